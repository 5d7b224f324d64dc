#include "host/capture/scaler_kernels.hpp"

#include <cstring>

#ifdef TVX_SCALE_X86
// GCC 12's AVX-512 headers start some intrinsics from a self-initialised
// undefined vector (`__m512i __Y = __Y;`), which -Wmaybe-uninitialized
// reports wherever an optimised build inlines them: dozens of warnings about
// the compiler's own headers, none about this file (GCC 13 silences them in
// the headers themselves). Off for those headers only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace tolvexan::host::scale {
namespace {

constexpr int kBits = FrameScaler::kWeightBits;

// The weights are never negative and sum to one, so a sum of bytes stays a
// byte once the fixed point is taken off.
inline std::uint8_t to_pixel(std::int32_t acc) {
  const std::int32_t v = (acc + (1 << (kBits - 1))) >> kBits;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

// The most tap pairs the vector column passes take; taller windows go
// through the plain loop.
constexpr std::uint32_t kMostPairs = 16;

// Values [from, to) of one output row.
template <typename T>
void column_plain(const T* const* rows, const std::int32_t* weights, std::uint32_t taps, std::size_t from,
                  std::size_t to, std::uint8_t* out) {
  for (std::size_t i = from; i < to; ++i) {
    std::int32_t acc = 0;
    for (std::uint32_t k = 0; k < taps; ++k) acc += weights[k] * rows[k][i];
    out[i] = to_pixel(acc);
  }
}

}  // namespace

void row_scalar(const std::uint8_t* in, std::uint8_t* out, const FrameScaler::Axis& axis) {
  const std::int32_t* weights = axis.weights.data();
  for (std::uint32_t x = 0; x < axis.to; ++x) {
    const std::uint8_t* p = in + std::size_t{axis.first[x]} * 4;
    const std::int32_t* w = weights + axis.offset[x];
    const std::uint32_t taps = axis.offset[x + 1] - axis.offset[x];
    std::int32_t acc[4] = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < taps; ++k, p += 4) {
      for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
    }
    std::uint8_t* o = out + std::size_t{x} * 4;
    for (int c = 0; c < 4; ++c) o[c] = to_pixel(acc[c]);
  }
}

void column_scalar(const Column& column, std::size_t from, std::size_t bytes, std::uint8_t* out,
                   std::vector<std::int32_t>& sums) {
  if (from >= bytes) return;
  sums.resize(bytes - from);
  std::int32_t* acc = sums.data();
  const std::size_t n = bytes - from;
  const std::uint8_t* row = column.rows[0] + from;
  const std::int32_t w0 = column.weights[0];
  for (std::size_t i = 0; i < n; ++i) acc[i] = w0 * row[i];
  for (std::uint32_t k = 1; k < column.taps; ++k) {
    row = column.rows[k] + from;
    const std::int32_t weight = column.weights[k];
    for (std::size_t i = 0; i < n; ++i) acc[i] += weight * row[i];
  }
  for (std::size_t i = 0; i < n; ++i) out[from + i] = to_pixel(acc[i]);
}

#ifdef TVX_SCALE_X86

namespace {

// (acc + half) >> bits; saturating to a byte is left to the packs.
inline __m128i round_sse2(__m128i acc) {
  return _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(1 << (kBits - 1))), kBits);
}

// The sum of one output pixel over its tap pairs: the bytes of two
// neighbouring pixels interleaved as 16-bit lanes (a0 b0 a1 b1 a2 b2 a3 b3)
// against their pair of weights, so that one multiply-add gives the four
// channels' partial sums.
template <int Pairs>
inline __m128i paired_sum(const std::uint8_t* p, const __m128i* w, int pairs) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  const int n = Pairs > 0 ? Pairs : pairs;
  for (int j = 0; j < n; ++j) {
    const __m128i wide =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + std::size_t(j) * 8)), zero);
    const __m128i lanes = _mm_unpacklo_epi16(wide, _mm_srli_si128(wide, 8));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(lanes, _mm_loadu_si128(w + j)));
  }
  return round_sse2(acc);
}

// Four output pixels a store. The padding weights are zero, so the sums
// are those of row_scalar.
template <int Pairs>
void row_paired(const std::uint8_t* in, std::uint8_t* out, const FrameScaler::PairedTaps& taps) {
  const std::uint32_t* start = taps.start.data();
  const auto* w = reinterpret_cast<const __m128i*>(taps.weights.data());
  const int pairs = static_cast<int>(taps.pairs);
  const std::uint32_t to = taps.to;
  std::uint32_t x = 0;
  for (; x + 4 <= to; x += 4, w += 4 * pairs) {
    const __m128i v0 = paired_sum<Pairs>(in + std::size_t{start[x]} * 4, w, pairs);
    const __m128i v1 = paired_sum<Pairs>(in + std::size_t{start[x + 1]} * 4, w + pairs, pairs);
    const __m128i v2 = paired_sum<Pairs>(in + std::size_t{start[x + 2]} * 4, w + 2 * pairs, pairs);
    const __m128i v3 = paired_sum<Pairs>(in + std::size_t{start[x + 3]} * 4, w + 3 * pairs, pairs);
    // The weights are never negative, so only the top can overflow a byte.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(v0, v1), _mm_packs_epi32(v2, v3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{x} * 4), bytes);
  }
  for (; x < to; ++x, w += pairs) {
    const __m128i v = paired_sum<Pairs>(in + std::size_t{start[x]} * 4, w, pairs);
    const __m128i zero = _mm_setzero_si128();
    const std::int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(v, zero), zero));
    std::memcpy(out + std::size_t{x} * 4, &packed, 4);
  }
}

#define TVX_AVX2 __attribute__((target("avx2")))

// The sums start at half of one, so that the shift rounds them as
// to_pixel does.
TVX_AVX2 inline __m256i half_avx2() { return _mm256_set1_epi32(1 << (kBits - 1)); }
TVX_AVX2 inline __m256i shift_avx2(__m256i acc) { return _mm256_srai_epi32(acc, kBits); }

// One output pixel of two rows (the low and the high lane): four taps of
// each row loaded at once and spread by byte shuffles into the lanes of two
// tap pairs (b0 b1 g0 g1 r0 r1 a0 a1 as 16-bit lanes), each against its
// pair of weights.
template <int Quads>
TVX_AVX2 inline __m256i quad_sum(const std::uint8_t* p0, const std::uint8_t* p1, const std::int32_t* w, int quads,
                                 __m256i& seen) {
  const __m256i even = _mm256_setr_epi8(0, -128, 4, -128, 1, -128, 5, -128, 2, -128, 6, -128, 3, -128, 7, -128,  //
                                        0, -128, 4, -128, 1, -128, 5, -128, 2, -128, 6, -128, 3, -128, 7, -128);
  const __m256i odd = _mm256_setr_epi8(8, -128, 12, -128, 9, -128, 13, -128, 10, -128, 14, -128, 11, -128, 15, -128,
                                       8, -128, 12, -128, 9, -128, 13, -128, 10, -128, 14, -128, 11, -128, 15, -128);
  __m256i acc = half_avx2();
  const int n = Quads > 0 ? Quads : quads;
  for (int q = 0; q < n; ++q) {
    // Two broadcast loads and a blend, which keep the shuffle unit free
    // for the byte shuffles.
    const __m256i a = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + std::size_t(q) * 16)));
    const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + std::size_t(q) * 16)));
    const __m256i v = _mm256_blend_epi32(a, b, 0xf0);
    seen = _mm256_and_si256(seen, v);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(v, even), _mm256_set1_epi32(w[2 * q])));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(v, odd), _mm256_set1_epi32(w[2 * q + 1])));
  }
  return shift_avx2(acc);
}

// The sums stay 16-bit values for the vertical pass, which then spreads
// them for its multiply-adds with one shuffle where bytes need three.
template <int Quads>
TVX_AVX2 bool rows_quad(const std::uint8_t* in0, const std::uint8_t* in1, std::uint16_t* out0, std::uint16_t* out1,
                        const FrameScaler::QuadTaps& taps) {
  const std::uint32_t* start = taps.start.data();
  const std::int32_t* w = taps.weights.data();
  const int quads = static_cast<int>(taps.quads);
  const int step = 2 * quads;
  const std::uint32_t to = taps.to;
  // The weights are never negative and sum to one, so a sum never passes
  // 255; the bound is kept all the same, as the byte pass's saturation does.
  const __m256i top = _mm256_set1_epi16(255);
  __m256i seen = _mm256_set1_epi8(-1);  // every byte read, ANDed
  std::uint32_t x = 0;
  for (; x + 4 <= to; x += 4, w += 4 * step) {
    const std::size_t s0 = std::size_t{start[x]} * 4, s1 = std::size_t{start[x + 1]} * 4;
    const std::size_t s2 = std::size_t{start[x + 2]} * 4, s3 = std::size_t{start[x + 3]} * 4;
    const __m256i v0 = quad_sum<Quads>(in0 + s0, in1 + s0, w, quads, seen);
    const __m256i v1 = quad_sum<Quads>(in0 + s1, in1 + s1, w + step, quads, seen);
    const __m256i v2 = quad_sum<Quads>(in0 + s2, in1 + s2, w + 2 * step, quads, seen);
    const __m256i v3 = quad_sum<Quads>(in0 + s3, in1 + s3, w + 3 * step, quads, seen);
    const __m256i a = _mm256_min_epi16(_mm256_packs_epi32(v0, v1), top);  // pixels x, x + 1 of both rows
    const __m256i b = _mm256_min_epi16(_mm256_packs_epi32(v2, v3), top);  // x + 2, x + 3
    auto* o0 = reinterpret_cast<__m128i*>(out0 + std::size_t{x} * 4);
    auto* o1 = reinterpret_cast<__m128i*>(out1 + std::size_t{x} * 4);
    _mm_storeu_si128(o0, _mm256_castsi256_si128(a));
    _mm_storeu_si128(o0 + 1, _mm256_castsi256_si128(b));
    _mm_storeu_si128(o1, _mm256_extracti128_si256(a, 1));
    _mm_storeu_si128(o1 + 1, _mm256_extracti128_si256(b, 1));
  }
  for (; x < to; ++x, w += step) {
    const std::size_t s = std::size_t{start[x]} * 4;
    const __m256i v = quad_sum<Quads>(in0 + s, in1 + s, w, quads, seen);
    const __m256i a = _mm256_min_epi16(_mm256_packs_epi32(v, _mm256_setzero_si256()), top);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out0 + std::size_t{x} * 4), _mm256_castsi256_si128(a));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out1 + std::size_t{x} * 4), _mm256_extracti128_si256(a, 1));
  }
  return _mm256_testc_si256(seen, _mm256_set1_epi32(static_cast<int>(0xff000000u))) != 0;
}

// The weight pairs and row pairs of a column: an odd last row is paired
// with itself at weight zero.
struct ColumnPairs {
  std::uint32_t count = 0;
  std::int32_t weights[kMostPairs];
  const std::uint8_t* upper[kMostPairs];
  const std::uint8_t* lower[kMostPairs];
};

// Weights k and k + 1 as two 16-bit halves, the second 0 past the last tap.
std::int32_t weight_pair(const std::int32_t* weights, std::uint32_t taps, std::uint32_t k) {
  const std::uint32_t hi = k + 1 < taps ? static_cast<std::uint32_t>(weights[k + 1]) : 0u;
  return static_cast<std::int32_t>((hi << 16) | (static_cast<std::uint32_t>(weights[k]) & 0xffffu));
}

bool pair_rows(const Column& column, ColumnPairs& out) {
  out.count = (column.taps + 1) / 2;
  if (out.count > kMostPairs) return false;
  for (std::uint32_t j = 0; j < out.count; ++j) {
    const std::uint32_t k = 2 * j;
    const bool two = k + 1 < column.taps;
    out.weights[j] = weight_pair(column.weights, column.taps, k);
    out.upper[j] = column.rows[k];
    out.lower[j] = two ? column.rows[k + 1] : column.rows[k];
  }
  return true;
}

}  // namespace

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

void row_sse2(const std::uint8_t* in, std::uint8_t* out, const FrameScaler::PairedTaps& taps) {
  switch (taps.pairs) {
    case 1: return row_paired<1>(in, out, taps);
    case 2: return row_paired<2>(in, out, taps);
    case 3: return row_paired<3>(in, out, taps);
    default: return row_paired<0>(in, out, taps);
  }
}

TVX_AVX2 bool rows_avx2(const std::uint8_t* in0, const std::uint8_t* in1, std::uint16_t* out0, std::uint16_t* out1,
                        const FrameScaler::QuadTaps& taps) {
  switch (taps.quads) {
    case 1: return rows_quad<1>(in0, in1, out0, out1, taps);
    case 2: return rows_quad<2>(in0, in1, out0, out1, taps);
    default: return rows_quad<0>(in0, in1, out0, out1, taps);
  }
}

// Two rows at a time: their bytes interleaved as 16-bit lanes against the
// pair of their weights, 16 bytes of the row a step.
std::size_t column_sse2(const Column& column, std::size_t from, std::size_t bytes, std::uint8_t* out) {
  ColumnPairs p;
  if (!pair_rows(column, p)) return from;
  __m128i weights[kMostPairs];
  for (std::uint32_t j = 0; j < p.count; ++j) weights[j] = _mm_set1_epi32(p.weights[j]);
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = from;
  for (; i + 16 <= bytes; i += 16) {
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    for (std::uint32_t j = 0; j < p.count; ++j) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.upper[j] + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.lower[j] + i));
      const __m128i lo = _mm_unpacklo_epi8(a, b);  // a0 b0 a1 b1 ... a7 b7
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), weights[j]));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), weights[j]));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), weights[j]));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), weights[j]));
    }
    const __m128i bytes16 = _mm_packus_epi16(_mm_packs_epi32(round_sse2(acc0), round_sse2(acc1)),
                                             _mm_packs_epi32(round_sse2(acc2), round_sse2(acc3)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes16);
  }
  return i;
}

// The same over the 16-bit rows, 32 values a step: one shuffle a 16
// values interleaves two rows. The packs work within each 128-bit half and
// undo the interleaving's order; a last swap of the middle quarters puts the
// bytes of the two halves back in their places.
// The most common windows (one or two pairs) with their counts known, so
// that weights and rows stay in registers.
template <int Pairs>
TVX_AVX2 std::size_t column_pairs(const __m256i* weights, const std::uint16_t* const* upper,
                                  const std::uint16_t* const* lower, std::uint32_t pairs, std::size_t values,
                                  std::uint8_t* out) {
  const int n = Pairs > 0 ? Pairs : static_cast<int>(pairs);
  const __m256i half = half_avx2();
  std::size_t i = 0;
  for (; i + 32 <= values; i += 32) {
    __m256i acc0 = half, acc1 = half, acc2 = half, acc3 = half;
    for (int j = 0; j < n; ++j) {
      const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper[j] + i));
      const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper[j] + i + 16));
      const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower[j] + i));
      const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower[j] + i + 16));
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), weights[j]));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), weights[j]));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), weights[j]));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), weights[j]));
    }
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(shift_avx2(acc0), shift_avx2(acc1)),
                                               _mm256_packs_epi32(shift_avx2(acc2), shift_avx2(acc3)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(packed, 0xd8));
  }
  return i;
}

TVX_AVX2 void column_avx2(const WideColumn& column, std::size_t values, std::uint8_t* out) {
  const std::uint32_t pairs = (column.taps + 1) / 2;
  if (pairs > kMostPairs) return column_plain(column.rows, column.weights, column.taps, 0, values, out);
  __m256i weights[kMostPairs];
  const std::uint16_t* upper[kMostPairs];
  const std::uint16_t* lower[kMostPairs];
  for (std::uint32_t j = 0; j < pairs; ++j) {
    weights[j] = _mm256_set1_epi32(weight_pair(column.weights, column.taps, 2 * j));
    upper[j] = column.rows[2 * j];
    lower[j] = 2 * j + 1 < column.taps ? column.rows[2 * j + 1] : upper[j];
  }
  std::size_t done = 0;
  switch (pairs) {
    case 1: done = column_pairs<1>(weights, upper, lower, pairs, values, out); break;
    case 2: done = column_pairs<2>(weights, upper, lower, pairs, values, out); break;
    default: done = column_pairs<0>(weights, upper, lower, pairs, values, out); break;
  }
  column_plain(column.rows, column.weights, column.taps, done, values, out);
}

#define TVX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni")))

namespace {

// The packs work within each 128-bit lane, interleaving their two sources
// 64 bits at a time; this puts the first source's halves before the second's.
TVX_AVX512 inline __m512i pack_order_512(__m512i v) {
  return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), v);
}

// Four output pixels of one row from its 16-pixel window: for each tap pair
// a byte permute puts the two taps of every pixel's channel in one 32-bit
// lane (the high bytes zeroed), which one dot product weighs.
template <int Pairs>
TVX_AVX512 inline __m512i group_sum(__m512i window, __m512i index, const __m512i* w, int pairs) {
  constexpr __mmask64 kLowBytes = 0x5555555555555555ull;
  const __m512i step = _mm512_set1_epi8(8);  // one tap pair on
  __m512i acc = _mm512_set1_epi32(1 << (kBits - 1));
  const int n = Pairs > 0 ? Pairs : pairs;
  for (int p = 0; p < n; ++p) {
    acc = _mm512_dpwssd_epi32(acc, _mm512_maskz_permutexvar_epi8(kLowBytes, index, window), _mm512_loadu_si512(w + p));
    index = _mm512_add_epi8(index, step);
  }
  return _mm512_srai_epi32(acc, kBits);
}

// Two groups (eight pixels) of two rows a step; the rows are padded to
// whole steps.
template <int Pairs>
TVX_AVX512 bool rows_group(const std::uint8_t* in0, const std::uint8_t* in1, std::uint16_t* out0,
                           std::uint16_t* out1, const FrameScaler::GroupTaps& taps) {
  const std::uint32_t* base = taps.base.data();
  const auto* index = reinterpret_cast<const __m512i*>(taps.index.data());
  const auto* w = reinterpret_cast<const __m512i*>(taps.weights.data());
  const int pairs = static_cast<int>(taps.pairs);
  const __m512i top = _mm512_set1_epi16(255);  // as in rows_quad
  __m512i seen = _mm512_set1_epi8(-1);         // every byte read, ANDed
  for (std::uint32_t g = 0; g < taps.groups; g += 2, w += 2 * pairs) {
    const std::size_t s0 = std::size_t{base[g]} * 4, s1 = std::size_t{base[g + 1]} * 4;
    const __m512i a0 = _mm512_loadu_si512(in0 + s0), a1 = _mm512_loadu_si512(in0 + s1);
    const __m512i b0 = _mm512_loadu_si512(in1 + s0), b1 = _mm512_loadu_si512(in1 + s1);
    seen = _mm512_ternarylogic_epi32(seen, _mm512_and_si512(a0, a1), _mm512_and_si512(b0, b1), 0x80);
    const __m512i i0 = _mm512_loadu_si512(index + g), i1 = _mm512_loadu_si512(index + g + 1);
    const __m512i a = _mm512_packs_epi32(group_sum<Pairs>(a0, i0, w, pairs), group_sum<Pairs>(a1, i1, w + pairs, pairs));
    const __m512i b = _mm512_packs_epi32(group_sum<Pairs>(b0, i0, w, pairs), group_sum<Pairs>(b1, i1, w + pairs, pairs));
    _mm512_storeu_si512(out0 + std::size_t{g} * 16, _mm512_min_epi16(pack_order_512(a), top));
    _mm512_storeu_si512(out1 + std::size_t{g} * 16, _mm512_min_epi16(pack_order_512(b), top));
  }
  const __m512i alpha = _mm512_set1_epi32(static_cast<int>(0xff000000u));
  const __m512i missing = _mm512_andnot_si512(seen, alpha);
  return _mm512_test_epi32_mask(missing, missing) == 0;
}

template <bool Masked>
TVX_AVX512 inline __m512i load_512(const std::uint16_t* p, __mmask32 m) {
  return Masked ? _mm512_maskz_loadu_epi16(m, p) : _mm512_loadu_si512(p);
}

// 64 values of one output row of the vertical pass, as column_pairs does
// 32; the last step of a row that is not whole steps loads and stores
// only the `rest` values left.
template <int Pairs, bool Rest>
TVX_AVX512 inline void column_step(const __m512i* weights, const std::uint16_t* const* upper,
                                   const std::uint16_t* const* lower, int pairs, std::size_t i, std::size_t rest,
                                   std::uint8_t* out) {
  const __mmask32 m0 = !Rest ? ~__mmask32{0} : rest >= 32 ? ~__mmask32{0} : (__mmask32{1} << rest) - 1;
  const __mmask32 m1 = !Rest ? ~__mmask32{0} : rest > 32 ? (__mmask32{1} << (rest - 32)) - 1 : 0;
  const __m512i half = _mm512_set1_epi32(1 << (kBits - 1));
  __m512i acc0 = half, acc1 = half, acc2 = half, acc3 = half;
  const int n = Pairs > 0 ? Pairs : pairs;
  for (int j = 0; j < n; ++j) {
    const __m512i a0 = load_512<Rest>(upper[j] + i, m0), a1 = load_512<Rest>(upper[j] + i + 32, m1);
    const __m512i b0 = load_512<Rest>(lower[j] + i, m0), b1 = load_512<Rest>(lower[j] + i + 32, m1);
    acc0 = _mm512_dpwssd_epi32(acc0, _mm512_unpacklo_epi16(a0, b0), weights[j]);
    acc1 = _mm512_dpwssd_epi32(acc1, _mm512_unpackhi_epi16(a0, b0), weights[j]);
    acc2 = _mm512_dpwssd_epi32(acc2, _mm512_unpacklo_epi16(a1, b1), weights[j]);
    acc3 = _mm512_dpwssd_epi32(acc3, _mm512_unpackhi_epi16(a1, b1), weights[j]);
  }
  const __m512i lo = _mm512_packs_epi32(_mm512_srai_epi32(acc0, kBits), _mm512_srai_epi32(acc1, kBits));
  const __m512i hi = _mm512_packs_epi32(_mm512_srai_epi32(acc2, kBits), _mm512_srai_epi32(acc3, kBits));
  const __m512i bytes = pack_order_512(_mm512_packus_epi16(lo, hi));
  if (Rest) {
    _mm512_mask_storeu_epi8(out + i, (__mmask64{1} << rest) - 1, bytes);
  } else {
    _mm512_storeu_si512(out + i, bytes);
  }
}

template <int Pairs>
TVX_AVX512 void column_group(const __m512i* weights, const std::uint16_t* const* upper,
                             const std::uint16_t* const* lower, std::uint32_t pairs, std::size_t values,
                             std::uint8_t* out) {
  const int n = static_cast<int>(pairs);
  std::size_t i = 0;
  for (; i + 64 <= values; i += 64) column_step<Pairs, false>(weights, upper, lower, n, i, 0, out);
  if (i < values) column_step<Pairs, true>(weights, upper, lower, n, i, values - i, out);
}

}  // namespace

bool has_avx512() {
  static const bool yes = has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni");
  return yes;
}

TVX_AVX512 bool rows_avx512(const std::uint8_t* in0, const std::uint8_t* in1, std::uint16_t* out0,
                            std::uint16_t* out1, const FrameScaler::GroupTaps& taps) {
  switch (taps.pairs) {
    case 1: return rows_group<1>(in0, in1, out0, out1, taps);
    case 2: return rows_group<2>(in0, in1, out0, out1, taps);
    case 3: return rows_group<3>(in0, in1, out0, out1, taps);
    default: return rows_group<0>(in0, in1, out0, out1, taps);
  }
}

TVX_AVX512 void column_avx512(const WideColumn& column, std::size_t values, std::uint8_t* out) {
  const std::uint32_t pairs = (column.taps + 1) / 2;
  if (pairs > kMostPairs) return column_plain(column.rows, column.weights, column.taps, 0, values, out);
  __m512i weights[kMostPairs];
  const std::uint16_t* upper[kMostPairs];
  const std::uint16_t* lower[kMostPairs];
  for (std::uint32_t j = 0; j < pairs; ++j) {
    weights[j] = _mm512_set1_epi32(weight_pair(column.weights, column.taps, 2 * j));
    upper[j] = column.rows[2 * j];
    lower[j] = 2 * j + 1 < column.taps ? column.rows[2 * j + 1] : upper[j];
  }
  switch (pairs) {
    case 1: return column_group<1>(weights, upper, lower, pairs, values, out);
    case 2: return column_group<2>(weights, upper, lower, pairs, values, out);
    default: return column_group<0>(weights, upper, lower, pairs, values, out);
  }
}

#endif  // TVX_SCALE_X86

}  // namespace tolvexan::host::scale
