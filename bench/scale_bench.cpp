// The capture's picture scaler: a 1920 x 1080 screen to the widths of the
// lower quality rungs, next to libyuv's box and bilinear filters as
// references (the bilinear one is the closer kin of our triangle filter).
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/capture/scaler.hpp"
#include "host/capture/synthetic.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

void triangle(benchmark::State& state, tolvexan::host::FrameScaler scaler) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t h = kHeight * w / kWidth;
  const auto source = tolvexan::host::draw_test_pattern(kWidth, kHeight, 1);
  std::vector<std::uint8_t> dest(std::size_t{w} * h * 4);
  for (auto _ : state) {
    auto done = scaler.resize(source.data(), kWidth, kHeight, dest.data(), w, h);
    if (!done.ok()) {
      state.SkipWithError(done.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(dest.data());
  }
}

void libyuv_scale(benchmark::State& state, libyuv::FilterMode filter) {
  const auto w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(kHeight) * w / static_cast<int>(kWidth);
  const auto source = tolvexan::host::draw_test_pattern(kWidth, kHeight, 1);
  std::vector<std::uint8_t> dest(static_cast<std::size_t>(w) * h * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(source.data(), kWidth * 4, kWidth, kHeight, dest.data(), w * 4, w, h, filter);
    benchmark::DoNotOptimize(dest.data());
  }
}

// The scaler as the capture runs it: the fastest kernel here.
void BM_triangle(benchmark::State& state) { triangle(state, tolvexan::host::FrameScaler()); }

void BM_libyuv_box(benchmark::State& state) { libyuv_scale(state, libyuv::kFilterBox); }
void BM_libyuv_bilinear(benchmark::State& state) { libyuv_scale(state, libyuv::kFilterBilinear); }

}  // namespace

BENCHMARK(BM_triangle)->Arg(1440)->Arg(960)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libyuv_box)->Arg(1440)->Arg(960)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libyuv_bilinear)->Arg(1440)->Arg(960)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Each kernel this processor runs, by name.
  for (auto kernel : tolvexan::host::available_scale_kernels()) {
    benchmark::RegisterBenchmark((std::string("triangle_kernel/") + tolvexan::host::scale_kernel_name(kernel)).c_str(),
                                 [kernel](benchmark::State& state) { triangle(state, tolvexan::host::FrameScaler(kernel)); })
        ->Arg(1440)
        ->Arg(960)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
