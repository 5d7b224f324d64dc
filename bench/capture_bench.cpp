// Capture cost of one 1920 x 1080 frame through MIT-SHM and through XGetImage,
// on a private Xvfb server.
#include <benchmark/benchmark.h>

#include "../tests/support/xvfb.hpp"
#include "tolvexan/os/x11_screen.hpp"

namespace {

using namespace tolvexan;

// The server starts on the first call and lives until the program exits. A failed start is
// remembered too, so later benchmarks get null at once and are skipped instead of trying again.
const test::Xvfb* server() {
  static std::optional<test::Xvfb> xvfb = [] {
    std::string error;
    auto s = test::Xvfb::start(&error, "1920x1080x24");
    if (!s) fprintf(stderr, "Xvfb: %s\n", error.c_str());
    return s;
  }();
  return xvfb ? &*xvfb : nullptr;
}

void capture_frame(benchmark::State& state, bool shm) {
  if (!server()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  auto grabber = os::ScreenGrabber::open({0, 0, 1920, 1080}, {server()->display(), shm});
  if (!grabber) {
    state.SkipWithError(grabber.error().to_string().c_str());
    return;
  }
  std::vector<std::uint8_t> pixels;
  for (auto _ : state) {
    if (!grabber->grab(pixels)) state.SkipWithError("grab failed");
    benchmark::DoNotOptimize(pixels.data());
  }
  // One frame is 1920 * 1080 * 4 = 8294400 bytes; the product is taken in 64 bits because 32
  // signed bits would overflow at the 259th frame.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
  // Taken from the grabber, not from shm, so the report names the method really in use.
  state.SetLabel(grabber->method() == os::GrabMethod::shared_memory ? "MIT-SHM" : "XGetImage");
}

void BM_capture_1080p_shm(benchmark::State& state) { capture_frame(state, true); }
void BM_capture_1080p_get_image(benchmark::State& state) { capture_frame(state, false); }

BENCHMARK(BM_capture_1080p_shm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_capture_1080p_get_image)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
