#include "host/capture/scaler.hpp"

#include <libyuv/planar_functions.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvexan::host {
namespace {
// Whether every alpha byte is 255: the pixels ANDed together eight bytes at
// a time (a loop the compiler vectorises), a block at a time so that a
// transparent picture is told early.
bool fully_opaque(const std::uint8_t* p, std::size_t bytes) {
  constexpr std::uint8_t kAlphaBytes[8] = {0, 0, 0, 255, 0, 0, 0, 255};
  std::uint64_t alpha_mask;
  std::memcpy(&alpha_mask, kAlphaBytes, 8);
  constexpr std::size_t kBlock = 4096;
  std::size_t i = 0;
  for (; i + kBlock <= bytes; i += kBlock) {
    std::uint64_t all = ~0ull;
    for (std::size_t j = 0; j < kBlock; j += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + i + j, 8);
      all &= v;
    }
    if ((all & alpha_mask) != alpha_mask) return false;
  }
  for (i += 3; i < bytes; i += 4) {
    if (p[i] != 255) return false;
  }
  return true;
}
}  // namespace

void FrameScaler::triangle_weights(Axis& axis, std::uint32_t from, std::uint32_t to) {
  if (axis.from == from && axis.to == to && !axis.first.empty()) return;
  axis.from = from;
  axis.to = to;
  axis.first.assign(to, 0);
  axis.offset.assign(std::size_t{to} + 1, 0);
  axis.weights.clear();
  const double scale = static_cast<double>(from) / to;
  // Shrinking widens the kernel by the factor; growing keeps support 1.
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter_scale;
  std::vector<double> w;
  for (std::uint32_t x = 0; x < to; ++x) {
    const double center = (x + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = std::min<std::int64_t>(from, static_cast<std::int64_t>(std::ceil(center + support)));
    w.clear();
    double sum = 0;
    for (std::int64_t i = lo; i < hi; ++i) {
      const double t = std::abs((static_cast<double>(i) + 0.5 - center) / filter_scale);
      const double v = t < 1.0 ? 1.0 - t : 0.0;
      w.push_back(v);
      sum += v;
    }
    // Trim the zero weights at both ends.
    std::size_t a = 0, b = w.size();
    while (a < b && w[a] == 0.0) ++a;
    while (b > a && w[b - 1] == 0.0) --b;
    if (a == b || sum <= 0.0) {  // cannot happen for positive sizes; keep one tap all the same
      a = 0;
      b = 1;
      w.assign(1, 1.0);
      sum = 1.0;
    }
    axis.first[x] = static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(a));
    // Fixed point, rounded, the rounding error put on the largest weight so
    // that a flat picture stays flat.
    constexpr std::int32_t one = 1 << kWeightBits;
    std::int32_t total = 0;
    std::size_t biggest = axis.weights.size();
    for (std::size_t k = a; k < b; ++k) {
      const auto q = static_cast<std::int32_t>(std::lround(w[k] / sum * one));
      if (biggest == axis.weights.size() || q > axis.weights[biggest]) biggest = axis.weights.size();
      axis.weights.push_back(q);
      total += q;
    }
    axis.weights[biggest] += one - total;
    axis.offset[std::size_t{x} + 1] = static_cast<std::uint32_t>(axis.weights.size());
  }
}

void FrameScaler::pair_taps(PairedTaps& out, const Axis& axis) {
  if (out.from == axis.from && out.to == axis.to && out.built) return;
  out.from = axis.from;
  out.to = axis.to;
  out.built = true;
  out.start.assign(axis.to, 0);
  out.weights.clear();
  std::uint32_t most = 1;
  for (std::uint32_t x = 0; x < axis.to; ++x) most = std::max(most, axis.offset[x + 1] - axis.offset[x]);
  const std::uint32_t taps = (most + 1) & ~1u;
  // A window wider than the source row cannot be shifted inside it.
  if (taps > axis.from) {
    out.pairs = 0;
    return;
  }
  out.pairs = taps / 2;
  out.weights.reserve(std::size_t{axis.to} * out.pairs * 4);
  std::vector<std::int32_t> window(taps);
  for (std::uint32_t x = 0; x < axis.to; ++x) {
    // The window starts at the first tap, or earlier where it would run
    // past the row's end; the taps it holds beyond the filter weigh nothing.
    const std::uint32_t start = std::min(axis.first[x], axis.from - taps);
    out.start[x] = start;
    std::fill(window.begin(), window.end(), 0);
    for (auto k = axis.offset[x]; k < axis.offset[x + 1]; ++k) {
      window[axis.first[x] - start + (k - axis.offset[x])] = axis.weights[k];
    }
    for (std::uint32_t j = 0; j < taps; j += 2) {
      const auto pair = static_cast<std::int32_t>((static_cast<std::uint32_t>(window[j + 1]) << 16) |
                                                  (static_cast<std::uint32_t>(window[j]) & 0xffffu));
      out.weights.insert(out.weights.end(), 4, pair);  // one for each channel's lane pair
    }
  }
}

namespace {

// The weights are never negative and sum to one, so a sum of bytes stays a
// byte once the fixed point is taken off.
inline std::uint8_t to_pixel(std::int32_t acc) {
  const std::int32_t v = (acc + (1 << (FrameScaler::kWeightBits - 1))) >> FrameScaler::kWeightBits;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

// One row through the horizontal weights (4 bytes a pixel).
void filter_row(const std::uint8_t* in, std::uint8_t* out, const FrameScaler::Axis& axis) {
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

#if defined(__SSE2__)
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
  // (acc + half) >> bits; saturating to a byte is left to the caller's packs.
  return _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(1 << (FrameScaler::kWeightBits - 1))),
                        FrameScaler::kWeightBits);
}

// One row through the paired horizontal taps, four output pixels a store.
// The same integer sums as filter_row (the padding weights are zero), so the
// same bytes out.
template <int Pairs>
void filter_row_paired(const std::uint8_t* in, std::uint8_t* out, const FrameScaler::PairedTaps& taps) {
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
#endif


// One output row from the rows of the horizontal pass (`bytes` per row).
void filter_column_plain(const std::uint8_t* rows, std::size_t bytes, std::uint8_t* out, std::uint32_t y,
                         const FrameScaler::Axis& axis, std::vector<std::int32_t>& sums) {
  const std::int32_t* w = axis.weights.data() + axis.offset[y];
  const std::uint32_t taps = axis.offset[y + 1] - axis.offset[y];
  sums.resize(bytes);
  std::int32_t* acc = sums.data();
  const std::uint8_t* row = rows + std::size_t{axis.first[y]} * bytes;
  const std::int32_t w0 = w[0];
  for (std::size_t i = 0; i < bytes; ++i) acc[i] = w0 * row[i];
  for (std::uint32_t k = 1; k < taps; ++k) {
    row += bytes;
    const std::int32_t weight = w[k];
    for (std::size_t i = 0; i < bytes; ++i) acc[i] += weight * row[i];
  }
  for (std::size_t i = 0; i < bytes; ++i) out[i] = to_pixel(acc[i]);
}

#if defined(__SSE2__)
// The same, two rows at a time: their bytes interleaved as 16-bit lanes
// against the pair of their weights, 16 bytes of the row per step. An odd
// last row is paired with itself at weight zero. The same integer sums as
// the plain loop, which does the row's last bytes and very tall windows.
void filter_column(const std::uint8_t* rows, std::size_t bytes, std::uint8_t* out, std::uint32_t y,
                   const FrameScaler::Axis& axis, std::vector<std::int32_t>& sums) {
  constexpr std::uint32_t kMostPairs = 16;
  const std::int32_t* w = axis.weights.data() + axis.offset[y];
  const std::uint32_t taps = axis.offset[y + 1] - axis.offset[y];
  const std::uint32_t pairs = (taps + 1) / 2;
  if (pairs > kMostPairs || bytes < 16) return filter_column_plain(rows, bytes, out, y, axis, sums);
  const std::uint8_t* first = rows + std::size_t{axis.first[y]} * bytes;
  __m128i weights[kMostPairs];
  const std::uint8_t* upper[kMostPairs];
  const std::uint8_t* lower[kMostPairs];
  for (std::uint32_t j = 0; j < pairs; ++j) {
    const std::uint32_t k = 2 * j;
    const bool two = k + 1 < taps;
    const std::uint32_t hi = two ? static_cast<std::uint32_t>(w[k + 1]) : 0u;
    weights[j] = _mm_set1_epi32(static_cast<int>((hi << 16) | (static_cast<std::uint32_t>(w[k]) & 0xffffu)));
    upper[j] = first + std::size_t{k} * bytes;
    lower[j] = two ? upper[j] + bytes : upper[j];
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(1 << (FrameScaler::kWeightBits - 1));
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    for (std::uint32_t j = 0; j < pairs; ++j) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper[j] + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower[j] + i));
      const __m128i lo = _mm_unpacklo_epi8(a, b);  // a0 b0 a1 b1 ... a7 b7
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), weights[j]));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), weights[j]));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), weights[j]));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), weights[j]));
    }
    const auto done = [&](__m128i acc) {
      return _mm_srai_epi32(_mm_add_epi32(acc, half), FrameScaler::kWeightBits);
    };
    const __m128i bytes16 = _mm_packus_epi16(_mm_packs_epi32(done(acc0), done(acc1)),
                                             _mm_packs_epi32(done(acc2), done(acc3)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes16);
  }
  for (; i < bytes; ++i) {
    std::int32_t acc = 0;
    for (std::uint32_t k = 0; k < taps; ++k) acc += w[k] * first[std::size_t{k} * bytes + i];
    out[i] = to_pixel(acc);
  }
}
#else
void filter_column(const std::uint8_t* rows, std::size_t bytes, std::uint8_t* out, std::uint32_t y,
                   const FrameScaler::Axis& axis, std::vector<std::int32_t>& sums) {
  filter_column_plain(rows, bytes, out, y, axis, sums);
}
#endif

}  // namespace

Result<void> FrameScaler::resize(const std::uint8_t* source, std::uint32_t w, std::uint32_t h,
                                 std::uint8_t* dest, std::uint32_t dw, std::uint32_t dh) {
  constexpr std::uint32_t kMaxSide = std::numeric_limits<int>::max() / 4;
  if (w == 0 || h == 0 || dw == 0 || dh == 0 || w > kMaxSide || dw > kMaxSide || h > kMaxSide ||
      dh > kMaxSide) {
    return Error(fmt::format("cannot scale {}x{} to {}x{}", w, h, dw, dh));
  }
  const int sw = static_cast<int>(w), sh = static_cast<int>(h);
  const int tw = static_cast<int>(dw), th = static_cast<int>(dh);
  const std::size_t bytes = std::size_t{w} * h * 4;
  // Screen pictures are opaque: multiplying by alpha would change nothing.
  const bool weighted = !fully_opaque(source, bytes);
  const std::uint8_t* input = source;
  if (weighted) {
    premultiplied_.resize(bytes);
    libyuv::ARGBAttenuate(source, sw * 4, premultiplied_.data(), sw * 4, sw, sh);
    input = premultiplied_.data();
  }
  triangle_weights(horizontal_, w, dw);
  triangle_weights(vertical_, h, dh);
  const std::size_t row_bytes = std::size_t{dw} * 4;
  rows_.resize(row_bytes * h);
  // Only the source rows that some output row reads go through the first pass.
  const std::uint32_t first_row = vertical_.first.front();
  const std::uint32_t last_row = vertical_.first.back() + (vertical_.offset.back() - vertical_.offset[dh - 1]);
#if defined(__SSE2__)
  pair_taps(paired_, horizontal_);
#endif
  for (std::uint32_t y = first_row; y < last_row; ++y) {
    const std::uint8_t* in_row = input + std::size_t{y} * w * 4;
    std::uint8_t* out_row = rows_.data() + std::size_t{y} * row_bytes;
#if defined(__SSE2__)
    switch (paired_.pairs) {
      case 0: break;
      case 1: filter_row_paired<1>(in_row, out_row, paired_); continue;
      case 2: filter_row_paired<2>(in_row, out_row, paired_); continue;
      case 3: filter_row_paired<3>(in_row, out_row, paired_); continue;
      default: filter_row_paired<0>(in_row, out_row, paired_); continue;
    }
#endif
    filter_row(in_row, out_row, horizontal_);
  }
  for (std::uint32_t y = 0; y < dh; ++y) {
    filter_column(rows_.data(), row_bytes, dest + std::size_t{y} * row_bytes, y, vertical_, sums_);
  }
  if (weighted) libyuv::ARGBUnattenuate(dest, tw * 4, dest, tw * 4, tw, th);
  return {};
}

Result<std::optional<CapturedFrame>> scale_frame(FrameScaler& scaler, const CapturedFrame& frame,
                                                 std::uint32_t width, std::uint32_t height) {
  if (frame.width == width && frame.height == height) return std::optional<CapturedFrame>{};
  if (frame.pixels.size() != std::uint64_t{frame.width} * frame.height * 4) {
    return Error(fmt::format("a {}x{} frame holds {} bytes", frame.width, frame.height,
                             frame.pixels.size()));
  }
  CapturedFrame out;
  out.width = width;
  out.height = height;
  out.sequence = frame.sequence;
  out.pixels.assign(std::size_t{width} * height * 4, 0);
  TVX_CHECK(scaler.resize(frame.pixels.data(), frame.width, frame.height, out.pixels.data(), width,
                          height));
  return std::optional<CapturedFrame>{std::move(out)};
}

std::pair<std::uint32_t, std::uint32_t> capped_frame_size(std::uint32_t width, std::uint32_t height) {
  if (width <= kMaxFrameWidth) return {width, height};
  const std::uint64_t h = std::uint64_t{height} * kMaxFrameWidth / width;
  return {kMaxFrameWidth, static_cast<std::uint32_t>(h) & ~1u};
}

}  // namespace tolvexan::host
