// The inner loops of FrameScaler, one set for each kernel. Every one gives
// the same integer sums and the same rounding, so the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/capture/scaler.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define TVX_SCALE_X86 1
#endif

namespace tolvexan::host::scale {

// The rows that one output row of the vertical pass sums, with their weights.
struct Column {
  const std::uint8_t* const* rows;
  const std::int32_t* weights;
  std::uint32_t taps;
};

// The same over rows of 16-bit values, which the wide pass keeps.
struct WideColumn {
  const std::uint16_t* const* rows;
  const std::int32_t* weights;
  std::uint32_t taps;
};

// One row through the horizontal weights (4 bytes a pixel).
void row_scalar(const std::uint8_t* in, std::uint8_t* out, const FrameScaler::Axis& axis);
// Bytes [from, bytes) of one output row of the vertical pass.
void column_scalar(const Column& column, std::size_t from, std::size_t bytes, std::uint8_t* out,
                   std::vector<std::int32_t>& sums);

#ifdef TVX_SCALE_X86
bool has_avx2();
// With the byte permutes and 16-bit dot products the 512-bit pass uses.
bool has_avx512();
// Needs taps.pairs > 0.
void row_sse2(const std::uint8_t* in, std::uint8_t* out, const FrameScaler::PairedTaps& taps);
// Two rows through the same weights, into 16-bit values (each a byte's
// value); needs taps.quads > 0. Whether every alpha byte it read is 255.
bool rows_avx2(const std::uint8_t* in0, const std::uint8_t* in1, std::uint16_t* out0, std::uint16_t* out1,
               const FrameScaler::QuadTaps& taps);
// The same through the 512-bit layout; needs taps.pairs > 0, and rows of
// taps.groups x 4 pixels to write.
bool rows_avx512(const std::uint8_t* in0, const std::uint8_t* in1, std::uint16_t* out0, std::uint16_t* out1,
                 const FrameScaler::GroupTaps& taps);
// A prefix [from, result) of the row's bytes.
std::size_t column_sse2(const Column& column, std::size_t from, std::size_t bytes, std::uint8_t* out);
// The whole row, from the 16-bit rows of rows_avx2.
void column_avx2(const WideColumn& column, std::size_t values, std::uint8_t* out);
void column_avx512(const WideColumn& column, std::size_t values, std::uint8_t* out);
#endif

}  // namespace tolvexan::host::scale
