// The decoded NV12 picture painted on the GPU: two textures (luma, and the
// interleaved chroma at half size), one triangle, and the colour conversion
// in the fragment shader.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <memory>

#include "viewer/frame.hpp"

namespace tolvexan::desktop::ui::viewer {

// The shader's uniforms, eight floats.
struct YuvParams {
  float y_offset = 0, y_scale = 0, c_scale = 0, linear_out = 0;
  float rv = 0, gu = 0, gv = 0, bu = 0;
  friend bool operator==(const YuvParams&, const YuvParams&) = default;
};

YuvParams yuv_params(bool bt709, bool full_range, bool linear_out);

// Chroma plane size of a w x h picture: ceil(w/2) x ceil(h/2).
inline std::array<std::uint32_t, 2> chroma_size(std::uint32_t w, std::uint32_t h) {
  return {w - w / 2, h - h / 2};
}

// The render resources of one window; made once the GL context is current.
class YuvPipeline {
 public:
  static std::unique_ptr<YuvPipeline> create();
  ~YuvPipeline();
  YuvPipeline(const YuvPipeline&) = delete;
  YuvPipeline& operator=(const YuvPipeline&) = delete;

  // Uploads the frame unless `serial` is the one already uploaded.
  void prepare(const tolvexan::viewer::DecodedFrame& frame, std::uint64_t serial);
  // Draws the current textures over the GL viewport; nothing before the
  // first upload. Drawn texel for texel, the luma is read unfiltered.
  void paint();

  std::uint64_t uploaded_serial() const { return uploaded_serial_; }
  std::uint64_t uploads() const { return uploads_; }

 private:
  YuvPipeline() = default;
  unsigned program_ = 0, vertex_array_ = 0, luma_ = 0, chroma_ = 0;
  int params_location_ = -1;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint64_t uploaded_serial_ = 0;
  std::uint64_t uploads_ = 0;
  YuvParams params_{};
  bool linear_out_ = false;
  bool luma_nearest_ = false;
};

// Places one picture on `rect` (points) of the window's draw list: a draw
// callback that sets viewport and scissor to the rectangle, uploads the
// frame when new, and draws; then the toolkit's render state comes back.
void add_video_callback(ImDrawList* painter, YuvPipeline& pipeline,
                        std::shared_ptr<const tolvexan::viewer::DecodedFrame> frame, std::uint64_t serial,
                        ImVec2 min, ImVec2 max);

}  // namespace tolvexan::desktop::ui::viewer
