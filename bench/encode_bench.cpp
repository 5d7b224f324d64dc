// OpenH264 encode time per frame at each rung of the quality ladder for a
// 1920 x 1080 source, on the plain and on the busy test pattern; its
// processor time is that of the whole process, the encoder's threads with it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/capture/scaler.hpp"
#include "host/capture/synthetic.hpp"
#include "host/encode.hpp"
#include "host/quality.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 60;  // distinct pictures, cycled

std::vector<tolvexan::host::CapturedFrame> frames(std::uint32_t w, std::uint32_t h, bool busy) {
  tolvexan::host::FrameScaler scaler;
  std::vector<tolvexan::host::CapturedFrame> out;
  for (int i = 1; i <= kFrames; ++i) {
    tolvexan::host::CapturedFrame f;
    f.pixels = tolvexan::host::draw_test_pattern(kWidth, kHeight, static_cast<std::uint64_t>(i));
    if (busy) tolvexan::host::draw_busy_noise(f.pixels.data(), kWidth, kHeight, static_cast<std::uint64_t>(i));
    f.width = kWidth;
    f.height = kHeight;
    auto scaled = tolvexan::host::scale_frame(scaler, f, w, h);
    if (scaled.ok() && scaled->has_value()) f = std::move(**scaled);
    out.push_back(std::move(f));
  }
  return out;
}

void BM_encode(benchmark::State& state, std::uint64_t step, bool busy) {
  // The rung's size; a generous link so that the rate control has bits to spend.
  const auto q = tolvexan::host::quality_at_step(10'000'000, kWidth, kHeight, step);
  const auto pictures = frames(q.width, q.height, busy);
  auto made = tolvexan::host::OpenH264Encoder::create(q.width, q.height, q.fps, q.bitrate);
  if (!made.ok()) {
    state.SkipWithError(made.error().to_string().c_str());
    return;
  }
  auto encoder = std::move(made).value();
  std::size_t i = 0, bytes = 0, skipped = 0;
  for (auto _ : state) {
    // The pictures come at the rung's frame rate.
    const auto at = std::chrono::steady_clock::time_point{} +
                    std::chrono::microseconds(static_cast<std::int64_t>(static_cast<double>(i) * 1e6 / q.fps));
    auto out = encoder.encode(pictures[i % pictures.size()], i == 0, at);
    if (!out.ok()) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    if (out->has_value()) {
      bytes += (*out)->size();
    } else {
      ++skipped;
    }
    ++i;
  }
  state.counters["kbytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes) / 1000.0 / static_cast<double>(i));
  state.counters["skipped"] = static_cast<double>(skipped);
  state.SetLabel(std::to_string(q.width) + "x" + std::to_string(q.height) + " " +
                 std::to_string(q.bitrate / 1000) + " kbps");
}

void register_all() {
  for (bool busy : {false, true}) {
    for (std::uint64_t step = 0; step < 3; ++step) {
      const std::string name = std::string("openh264_encode/") + (busy ? "busy" : "plain") +
                               "/step" + std::to_string(step);
      benchmark::RegisterBenchmark(name.c_str(), BM_encode, step, busy)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          // The processor time of the encoder's own threads too.
          ->MeasureProcessCPUTime()
          ->Iterations(120);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
