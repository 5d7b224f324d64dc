// The capture's picture scaler: a 1920 x 1080 screen to the widths of the
// lower quality rungs, next to libyuv's box filter as a reference.
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <vector>

#include "host/capture/scaler.hpp"
#include "host/capture/synthetic.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

void BM_triangle(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t h = kHeight * w / kWidth;
  const auto source = tolvexan::host::draw_test_pattern(kWidth, kHeight, 1);
  std::vector<std::uint8_t> dest(std::size_t{w} * h * 4);
  tolvexan::host::FrameScaler scaler;
  for (auto _ : state) {
    auto done = scaler.resize(source.data(), kWidth, kHeight, dest.data(), w, h);
    if (!done.ok()) {
      state.SkipWithError(done.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(dest.data());
  }
}

void BM_libyuv_box(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(kHeight) * w / static_cast<int>(kWidth);
  const auto source = tolvexan::host::draw_test_pattern(kWidth, kHeight, 1);
  std::vector<std::uint8_t> dest(static_cast<std::size_t>(w) * h * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(source.data(), kWidth * 4, kWidth, kHeight, dest.data(), w * 4, w, h, libyuv::kFilterBox);
    benchmark::DoNotOptimize(dest.data());
  }
}

}  // namespace

BENCHMARK(BM_triangle)->Arg(1440)->Arg(960)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libyuv_box)->Arg(1440)->Arg(960)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
