// BGRA to planar I420, BT.601 limited range, with truncating integer
// arithmetic; shared by both H.264 encoders.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvexan::host {

// Ways to run the conversion; every one produces the same bytes.
enum class ConvertKernel { scalar, sse2, avx2, avx_vnni, avx512 };

// The kernels this processor can run, scalar first, the widest last.
std::vector<ConvertKernel> available_convert_kernels();
// The one convert_bgra_to_i420 runs: the widest.
ConvertKernel best_convert_kernel();
const char* convert_kernel_name(ConvertKernel kernel);

// Fills `i420` (width x height x 3 / 2 bytes: Y, then U, then V, no padding)
// from tightly packed BGRA rows. Width and height are even; alpha is ignored.
//   Y = ((66 R + 129 G + 25 B) >> 8) + 16
//   per 2 x 2 block, channel means (sum + 2) >> 2, then
//   U = ((112 B - 38 R - 74 G) >> 8) + 128, V = ((112 R - 94 G - 18 B) >> 8) + 128
// with arithmetic shifts and no rounding term before them.
void convert_bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                          std::uint8_t* i420);

// The same with a chosen kernel (for tests and benchmarks); the kernel must be
// one of available_convert_kernels().
void convert_bgra_to_i420_with(ConvertKernel kernel, const std::uint8_t* bgra,
                               std::uint32_t width, std::uint32_t height, std::uint8_t* i420);

}  // namespace tolvexan::host
