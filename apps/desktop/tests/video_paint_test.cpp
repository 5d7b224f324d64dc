// The picture's paint under the GL of this machine (Mesa's software
// renderer on a private Xvfb), read back from the framebuffer: drawn texel
// for texel and drawn scaled, in either order.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../tests/support/xvfb.hpp"
#include "desktop/ui/gl_driver.hpp"
#include "desktop/ui/viewer/video_paint.hpp"

namespace tolvexan::desktop::ui::viewer {
namespace {

using tolvexan::viewer::DecodedFrame;

class ViewerPaintOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = test::Xvfb::start(&error, "320x240x24");
    ASSERT_TRUE(server_) << error;
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    window_ = glfwCreateWindow(64, 64, "paint", nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    glfwMakeContextCurrent(window_);
    keep_gl_driver_loaded();
    pipeline_ = YuvPipeline::create();
    ASSERT_TRUE(pipeline_);
  }
  void TearDown() override {
    pipeline_.reset();
    if (window_ != nullptr) glfwDestroyWindow(window_);
    glfwTerminate();
    server_.reset();
    ::unsetenv("DISPLAY");
  }

  // The grey levels of the bottom row of a w x h viewport after painting.
  std::vector<int> paint_row(int w, int h) {
    glViewport(0, 0, w, h);
    glClear(GL_COLOR_BUFFER_BIT);
    pipeline_->paint();
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    std::vector<int> grey;
    for (int x = 0; x < w; ++x) grey.push_back(rgba[static_cast<std::size_t>(x) * 4]);
    return grey;
  }

  std::optional<test::Xvfb> server_;
  GLFWwindow* window_ = nullptr;
  std::unique_ptr<YuvPipeline> pipeline_;
};

TEST_F(ViewerPaintOnX, TexelForTexelExactAndScaledFiltered) {
  // Columns of black and white, full range, no colour: every luma texel
  // differs from its neighbours.
  DecodedFrame frame;
  frame.width = 8;
  frame.height = 4;
  frame.full_range = true;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    for (std::uint32_t x = 0; x < frame.width; ++x) frame.y.push_back(x % 2 == 0 ? 0 : 255);
  }
  frame.uv.assign(std::size_t{4} * 2 * 2, 128);
  pipeline_->prepare(frame, 1);

  const std::vector<int> exact{0, 255, 0, 255, 0, 255, 0, 255};
  const std::vector<int> halved{128, 128, 128, 128};  // each pixel halfway between two columns
  // Scaled, then texel for texel, then scaled again: the way a window is
  // resized to its first picture and later made smaller.
  auto near = [](std::vector<int> got, std::vector<int> want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] < want[i] - 2 || got[i] > want[i] + 2) return false;
    }
    return true;
  };
  const std::vector<int> first = paint_row(4, 4);
  EXPECT_TRUE(near(first, halved)) << ::testing::PrintToString(first);
  const std::vector<int> whole = paint_row(8, 4);
  EXPECT_TRUE(near(whole, exact)) << ::testing::PrintToString(whole);
  const std::vector<int> again = paint_row(4, 4);
  EXPECT_TRUE(near(again, halved)) << ::testing::PrintToString(again);
}

}  // namespace
}  // namespace tolvexan::desktop::ui::viewer
