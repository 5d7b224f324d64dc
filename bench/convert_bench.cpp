// BGRA to I420 at 1920 x 1080: our kernels against libyuv's ARGBToI420 (which
// rounds differently, so it is only the speed reference) and a plain memcpy of
// the BGRA frame.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/encode_convert.hpp"

namespace {

// Both dimensions are even, so the plane sizes below divide without remainder: 2073600 bytes of
// luma and two chroma planes of 960 x 540 = 518400 bytes, 3110400 bytes in all.
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// The picture is made on the first call and then shared by reference until the process ends.
// Callers fetch it before their timed loop, so the filling is not measured.
const std::vector<std::uint8_t>& source() {
  static const std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> v(std::size_t{kWidth} * kHeight * 4);
    // The fixed seed gives the same bytes in every run, which keeps the figures of two runs
    // comparable.
    std::mt19937 rng(7);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return px;
}

// Counts the BGRA bytes read, 8294400 per iteration, and not the smaller I420 output, so the rates
// of the converters and of the plain copy can be set side by side. The product has to be 64 bits
// wide: 32 unsigned bits would overflow at the 518th iteration.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

void BM_convert(benchmark::State& state, tolvexan::host::ConvertKernel kernel) {
  const auto& px = source();
  std::vector<std::uint8_t> out(kWidth * kHeight * 3 / 2);
  for (auto _ : state) {
    tolvexan::host::convert_bgra_to_i420_with(kernel, px.data(), kWidth, kHeight, out.data());
    // These two calls make the compiler treat the output as read by someone. Without them it could
    // drop writes that nothing in the loop uses.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

// As the host converts: a frame that the capture wrote a moment ago, from
// memory rather than the cache. Eight sources in turn, 66 MB together, are
// more than the last level cache holds.
constexpr int kColdSources = 8;

const std::vector<std::vector<std::uint8_t>>& cold_sources() {
  static const auto all = [] {
    // Eight copies of the same picture at different addresses: the cold runs differ from the warm
    // ones in where the bytes lie, not in what they are.
    std::vector<std::vector<std::uint8_t>> v(kColdSources, source());
    return v;
  }();
  return all;
}

void BM_convert_cold(benchmark::State& state, tolvexan::host::ConvertKernel kernel) {
  const auto& sources = cold_sources();
  std::vector<std::uint8_t> out(kWidth * kHeight * 3 / 2);
  std::size_t next = 0;
  for (auto _ : state) {
    tolvexan::host::convert_bgra_to_i420_with(kernel, sources[next].data(), kWidth, kHeight, out.data());
    // A source comes round again only after the other seven, about 58 MB, have been read, so its
    // own lines have been pushed out of the cache by then.
    next = (next + 1) % sources.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

void BM_libyuv_ARGBToI420_cold(benchmark::State& state) {
  const auto& sources = cold_sources();
  std::vector<std::uint8_t> out(kWidth * kHeight * 3 / 2);
  std::uint8_t* y = out.data();
  // The planes lie back to back with no padding: U starts at byte 2073600, V at 2592000, and V
  // ends at 3110400, the size of the buffer.
  std::uint8_t* u = y + kWidth * kHeight;
  std::uint8_t* v = u + kWidth * kHeight / 4;
  std::size_t next = 0;
  for (auto _ : state) {
    // libyuv names the format by its little-endian word, so its ARGB is B, G, R, A in memory, the
    // order of our source. The strides are in bytes: 7680 for the source, 1920 for Y and 960 for
    // each chroma plane.
    libyuv::ARGBToI420(sources[next].data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth, kHeight);
    next = (next + 1) % sources.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

void BM_libyuv_ARGBToI420(benchmark::State& state) {
  const auto& px = source();
  std::vector<std::uint8_t> out(kWidth * kHeight * 3 / 2);
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + kWidth * kHeight;
  std::uint8_t* v = u + kWidth * kHeight / 4;
  for (auto _ : state) {
    libyuv::ARGBToI420(px.data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth, kHeight);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

void BM_memcpy_bgra(benchmark::State& state) {
  const auto& px = source();
  std::vector<std::uint8_t> out(px.size());
  for (auto _ : state) {
    std::memcpy(out.data(), px.data(), px.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

void register_all() {
  for (auto kernel : tolvexan::host::available_convert_kernels()) {
    benchmark::RegisterBenchmark(
        (std::string("convert_bgra_to_i420/") + tolvexan::host::convert_kernel_name(kernel)).c_str(),
        BM_convert, kernel)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("libyuv_ARGBToI420", BM_libyuv_ARGBToI420)->Unit(benchmark::kMicrosecond);
  for (auto kernel : tolvexan::host::available_convert_kernels()) {
    // The scalar kernel is measured from the cache only.
    if (kernel == tolvexan::host::ConvertKernel::scalar) continue;
    benchmark::RegisterBenchmark(
        (std::string("convert_bgra_to_i420_cold/") + tolvexan::host::convert_kernel_name(kernel)).c_str(),
        BM_convert_cold, kernel)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("libyuv_ARGBToI420_cold", BM_libyuv_ARGBToI420_cold)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("memcpy_bgra", BM_memcpy_bgra)->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  // Registration has to come before RunSpecifiedBenchmarks, which runs what it finds registered.
  // It is done at run time because the list of kernels comes from a call.
  register_all();
  benchmark::Initialize(&argc, argv);
  // The summary's figure is the kernel the host runs.
  benchmark::AddCustomContext("convert_kernel",
                              tolvexan::host::convert_kernel_name(tolvexan::host::best_convert_kernel()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
