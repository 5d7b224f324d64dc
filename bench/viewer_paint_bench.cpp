// The viewer window's cost of showing one 1920 x 1080 picture under the GL
// of this machine (Mesa's software renderer on a headless test machine):
// the upload of the two planes and the shader's draw, waited for with
// glFinish. Needs an X display (Xvfb will do); without one it skips. The
// CPU time is the whole process's: a software renderer draws on worker
// threads of its own, and that sum is what other load on the machine
// stretches the wall time of.
#include <benchmark/benchmark.h>

#include <GLFW/glfw3.h>

#include <memory>

#include "desktop/ui/viewer/video_paint.hpp"

namespace {

using tolvexan::desktop::ui::viewer::YuvPipeline;
using tolvexan::viewer::DecodedFrame;

struct Gl {
  GLFWwindow* window = nullptr;
  std::unique_ptr<YuvPipeline> pipeline;
  explicit Gl(bool visible = false) {
    if (glfwInit() != GLFW_TRUE) return;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, visible ? GLFW_TRUE : GLFW_FALSE);
    window = glfwCreateWindow(1920, 1080, "paint", nullptr, nullptr);
    if (window == nullptr) return;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);
    pipeline = YuvPipeline::create();
  }
  ~Gl() {
    pipeline.reset();
    if (window != nullptr) glfwDestroyWindow(window);
    glfwTerminate();
  }
};

// One window for every benchmark of the run, left to the end of the process.
Gl& gl_once() {
  static Gl* gl = new Gl;
  return *gl;
}

// The window the X server shows, for the benchmarks that swap.
Gl& shown_once() {
  static Gl* gl = new Gl(true);
  return *gl;
}

DecodedFrame frame_1080p() {
  DecodedFrame f;
  f.width = 1920;
  f.height = 1080;
  f.y.resize(std::size_t{1920} * 1080);
  f.uv.resize(std::size_t{1920} * 540);
  for (std::size_t i = 0; i < f.y.size(); ++i) f.y[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < f.uv.size(); ++i) f.uv[i] = static_cast<std::uint8_t>(i * 3);
  f.bt709 = true;
  return f;
}

// A new picture every time: both planes uploaded, then drawn.
void BM_PaintNewFrame1080p(benchmark::State& state) {
  Gl& gl = gl_once();
  if (!gl.pipeline) return state.SkipWithError("no OpenGL 3.3 window (is DISPLAY set?)");
  const DecodedFrame frame = frame_1080p();
  glViewport(0, 0, 1920, 1080);
  std::uint64_t serial = 0;
  for (auto _ : state) {
    gl.pipeline->prepare(frame, ++serial);
    gl.pipeline->paint();
    glFinish();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.y.size() + frame.uv.size()));
}
BENCHMARK(BM_PaintNewFrame1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// A repaint of the picture already uploaded: the draw only.
void BM_RepaintSameFrame1080p(benchmark::State& state) {
  Gl& gl = gl_once();
  if (!gl.pipeline) return state.SkipWithError("no OpenGL 3.3 window (is DISPLAY set?)");
  const DecodedFrame frame = frame_1080p();
  glViewport(0, 0, 1920, 1080);
  gl.pipeline->prepare(frame, 1);
  for (auto _ : state) {
    gl.pipeline->prepare(frame, 1);
    gl.pipeline->paint();
    glFinish();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepaintSameFrame1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// What the window does for each new picture, on a window the X server
// shows: the clear, the upload and the draw, then the swap that puts the
// picture on the screen (with a software renderer the drawing itself
// happens there).
void BM_ShowNewFrame1080p(benchmark::State& state) {
  Gl& gl = shown_once();
  if (!gl.pipeline) return state.SkipWithError("no OpenGL 3.3 window (is DISPLAY set?)");
  glfwMakeContextCurrent(gl.window);
  const DecodedFrame frame = frame_1080p();
  std::uint64_t serial = 0;
  for (auto _ : state) {
    glViewport(0, 0, 1920, 1080);
    glClear(GL_COLOR_BUFFER_BIT);
    gl.pipeline->prepare(frame, ++serial);
    gl.pipeline->paint();
    glfwSwapBuffers(gl.window);
    glFinish();
  }
  glfwMakeContextCurrent(gl_once().window);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShowNewFrame1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The same shown window without a picture: a cleared buffer swapped. What
// the window system and the renderer's swap cost by themselves at this
// size (with a software renderer: the copy of the back buffer to the X
// server), which no change to the picture's paint can take away.
void BM_SwapClearedWindow1080p(benchmark::State& state) {
  Gl& gl = shown_once();
  if (!gl.pipeline) return state.SkipWithError("no OpenGL 3.3 window (is DISPLAY set?)");
  glfwMakeContextCurrent(gl.window);
  for (auto _ : state) {
    glViewport(0, 0, 1920, 1080);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(gl.window);
    glFinish();
  }
  glfwMakeContextCurrent(gl_once().window);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SwapClearedWindow1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
