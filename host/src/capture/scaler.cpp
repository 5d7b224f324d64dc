#include "host/capture/scaler.hpp"

#include <libyuv/planar_functions.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host/capture/scaler_kernels.hpp"

namespace tolvexan::host {
namespace {
// Whether every alpha byte is 255: the pixels ANDed together eight bytes at
// a time (a loop the compiler vectorises), a block at a time so that a
// transparent picture is told early.
bool fully_opaque(const std::uint8_t* p, std::size_t bytes) {
  constexpr std::uint8_t kAlphaBytes[8] = {0, 0, 0, 255, 0, 0, 0, 255};
  std::uint64_t alpha_mask;
  std::memcpy(&alpha_mask, kAlphaBytes, 8);
  const auto all_of = [p](std::size_t from, std::size_t to) {
    std::uint64_t all = ~0ull;
    for (std::size_t j = from; j < to; j += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + j, 8);
      all &= v;
    }
    return all;
  };
  constexpr std::size_t kBlock = 4096;
  std::size_t i = 0;
  for (; i + kBlock <= bytes; i += kBlock) {
    if ((all_of(i, i + kBlock) & alpha_mask) != alpha_mask) return false;
  }
  const std::size_t words = i + (bytes - i) / 8 * 8;
  if ((all_of(i, words) & alpha_mask) != alpha_mask) return false;
  for (i = words + 3; i < bytes; i += 4) {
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

namespace {

// The filter windows of one axis for the vector passes: each output pixel's
// taps in a window a multiple of `group` wide, starting at its first tap or
// earlier where it would run past the row's end (the taps beyond the filter
// weigh nothing). `out` takes the window's start and width and, for each
// output pixel, `pack` the window's weights; a window wider than the source
// row cannot be shifted inside it, and gives a width of 0 and nothing else.
template <typename Taps, typename Axis, typename Pack>
std::uint32_t build_windows(Taps& out, const Axis& axis, std::uint32_t group, Pack pack) {
  out.from = axis.from;
  out.to = axis.to;
  out.built = true;
  out.start.assign(axis.to, 0);
  out.weights.clear();
  std::uint32_t most = 1;
  for (std::uint32_t x = 0; x < axis.to; ++x) most = std::max(most, axis.offset[x + 1] - axis.offset[x]);
  const std::uint32_t taps = (most + group - 1) / group * group;
  if (taps > axis.from) return 0;
  out.weights.reserve(std::size_t{axis.to} * taps * 2);
  std::vector<std::int32_t> window(taps);
  for (std::uint32_t x = 0; x < axis.to; ++x) {
    const std::uint32_t start = std::min(axis.first[x], axis.from - taps);
    out.start[x] = start;
    std::fill(window.begin(), window.end(), 0);
    for (auto k = axis.offset[x]; k < axis.offset[x + 1]; ++k) {
      window[axis.first[x] - start + (k - axis.offset[x])] = axis.weights[k];
    }
    for (std::uint32_t j = 0; j < taps; j += 2) pack(window[j], window[j + 1]);
  }
  return taps;
}

// Two 16-bit weights in one 32-bit lane, the first in the low half.
std::int32_t weight_pair(std::int32_t first, std::int32_t second) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(second) << 16) |
                                   (static_cast<std::uint32_t>(first) & 0xffffu));
}

}  // namespace

void FrameScaler::pair_taps(PairedTaps& out, const Axis& axis) {
  if (out.from == axis.from && out.to == axis.to && out.built) return;
  const std::uint32_t taps = build_windows(out, axis, 2, [&](std::int32_t a, std::int32_t b) {
    out.weights.insert(out.weights.end(), 4, weight_pair(a, b));  // one for each channel's lane pair
  });
  out.pairs = taps / 2;
}

void FrameScaler::quad_taps(QuadTaps& out, const Axis& axis) {
  if (out.from == axis.from && out.to == axis.to && out.built) return;
  const std::uint32_t taps = build_windows(
      out, axis, 4, [&](std::int32_t a, std::int32_t b) { out.weights.push_back(weight_pair(a, b)); });
  out.quads = taps / 4;
  out.covers = taps != 0 && out.start.front() == 0 && out.start.back() + taps == axis.from;
  for (std::uint32_t x = 0; x + 1 < axis.to && out.covers; ++x) out.covers = out.start[x + 1] <= out.start[x] + taps;
}

void FrameScaler::group_taps(GroupTaps& out, const PairedTaps& paired) {
  if (out.from == paired.from && out.to == paired.to && out.built) return;
  out.from = paired.from;
  out.to = paired.to;
  out.built = true;
  out.pairs = 0;
  out.groups = 0;
  out.covers = false;
  out.base.clear();
  out.index.clear();
  out.weights.clear();
  constexpr std::uint32_t kWindow = 16;  // pixels of one 512-bit load
  const std::uint32_t pairs = paired.pairs;
  const std::uint32_t taps = 2 * pairs;
  if (pairs == 0 || paired.from < kWindow || taps > kWindow) return;
  const std::uint32_t groups = (paired.to + 7) / 8 * 2;
  // A padding pixel reads the last one's window at no weight.
  const auto start = [&](std::uint32_t x) { return paired.start[std::min(x, paired.to - 1)]; };
  std::vector<std::uint32_t> base(groups);
  std::vector<GroupTaps::Line> index(groups, GroupTaps::Line{});
  std::vector<GroupTaps::Line> weights(std::size_t{groups} * pairs, GroupTaps::Line{});
  for (std::uint32_t g = 0; g < groups; ++g) {
    base[g] = std::min(start(4 * g), paired.from - kWindow);
    for (std::uint32_t j = 0; j < 4; ++j) {
      const std::uint32_t x = 4 * g + j;
      if (start(x) < base[g] || start(x) - base[g] + taps > kWindow) return;
      const std::uint32_t at = start(x) - base[g];
      for (std::uint32_t c = 0; c < 4; ++c) {
        const std::uint32_t lane = 4 * j + c;  // the 32-bit lane of pixel j's channel c
        index[g].bytes[4 * lane] = static_cast<std::uint8_t>(at * 4 + c);
        index[g].bytes[4 * lane + 2] = static_cast<std::uint8_t>((at + 1) * 4 + c);
        if (x >= paired.to) continue;
        for (std::uint32_t p = 0; p < pairs; ++p) {
          std::memcpy(weights[std::size_t{g} * pairs + p].bytes + 4 * lane,
                      &paired.weights[(std::size_t{x} * pairs + p) * 4], 4);
        }
      }
    }
  }
  out.pairs = pairs;
  out.groups = groups;
  out.covers = base.front() == 0 && base.back() + kWindow == paired.from;
  for (std::uint32_t g = 0; g + 1 < groups && out.covers; ++g) {
    out.covers = base[g] <= base[g + 1] && base[g + 1] <= base[g] + kWindow;
  }
  out.base = std::move(base);
  out.index = std::move(index);
  out.weights = std::move(weights);
}

std::vector<ScaleKernel> available_scale_kernels() {
  std::vector<ScaleKernel> kernels{ScaleKernel::scalar};
#ifdef TVX_SCALE_X86
  kernels.push_back(ScaleKernel::sse2);
  if (scale::has_avx2()) kernels.push_back(ScaleKernel::avx2);
  if (scale::has_avx512()) kernels.push_back(ScaleKernel::avx512);
#endif
  return kernels;
}

const char* scale_kernel_name(ScaleKernel kernel) {
  switch (kernel) {
    case ScaleKernel::scalar: return "scalar";
    case ScaleKernel::sse2: return "sse2";
    case ScaleKernel::avx2: return "avx2";
    case ScaleKernel::avx512: return "avx512";
  }
  return "?";
}

FrameScaler::FrameScaler() : kernel_(available_scale_kernels().back()) {}

FrameScaler::FrameScaler(ScaleKernel kernel) : kernel_(kernel) {
  const auto kernels = available_scale_kernels();
  if (std::find(kernels.begin(), kernels.end(), kernel) == kernels.end()) kernel_ = kernels.back();
}

// Source rows y to y + count (1 or 2) of the horizontal pass into their
// ring slots, `stride` apart.
bool FrameScaler::filter_rows(const std::uint8_t* input, std::uint32_t w, std::uint32_t y, std::uint32_t count,
                              std::size_t stride, bool opaque_only) {
  const std::uint8_t* in0 = input + std::size_t{y} * w * 4;
#ifdef TVX_SCALE_X86
  if (wide()) {
    // The wide passes tell the rows' opacity from what they read, when that
    // is every pixel.
    const bool groups = kernel_ == ScaleKernel::avx512 && groups_.pairs > 0;
    const bool covers = groups ? groups_.covers : quads_.covers;
    if (opaque_only && !covers && !fully_opaque(in0, std::size_t{count} * w * 4)) return false;
    // A single row goes through with itself, its twin into the spare row.
    const std::uint8_t* in1 = count == 2 ? in0 + std::size_t{w} * 4 : in0;
    std::uint16_t* out0 = wide_rows_ + std::size_t{y % ring_rows_} * stride;
    std::uint16_t* out1 = wide_rows_ + std::size_t{count == 2 ? (y + 1) % ring_rows_ : ring_rows_} * stride;
    const bool opaque = groups ? scale::rows_avx512(in0, in1, out0, out1, groups_)
                               : scale::rows_avx2(in0, in1, out0, out1, quads_);
    return opaque || !opaque_only || !covers;
  }
#endif
  if (opaque_only && !fully_opaque(in0, std::size_t{count} * w * 4)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* in = in0 + std::size_t{i} * w * 4;
    std::uint8_t* out = ring_.data() + std::size_t{(y + i) % ring_rows_} * stride;
#ifdef TVX_SCALE_X86
    if (kernel_ != ScaleKernel::scalar && paired_.pairs > 0) {
      scale::row_sse2(in, out, paired_);
      continue;
    }
#endif
    scale::row_scalar(in, out, horizontal_);
  }
  return true;
}

Result<void> FrameScaler::resize(const std::uint8_t* source, std::uint32_t w, std::uint32_t h,
                                 std::uint8_t* dest, std::uint32_t dw, std::uint32_t dh) {
  constexpr std::uint32_t kMaxSide = std::numeric_limits<int>::max() / 4;
  if (w == 0 || h == 0 || dw == 0 || dh == 0 || w > kMaxSide || dw > kMaxSide || h > kMaxSide ||
      dh > kMaxSide) {
    return Error(fmt::format("cannot scale {}x{} to {}x{}", w, h, dw, dh));
  }
  triangle_weights(horizontal_, w, dw);
  triangle_weights(vertical_, h, dh);
#ifdef TVX_SCALE_X86
  if (kernel_ == ScaleKernel::avx2 || kernel_ == ScaleKernel::avx512) quad_taps(quads_, horizontal_);
  if (kernel_ != ScaleKernel::scalar) pair_taps(paired_, horizontal_);
  if (kernel_ == ScaleKernel::avx512) group_taps(groups_, paired_);
#endif
  // Screen pictures are opaque, and multiplying by alpha would change
  // nothing. The rows that the first pass reads are looked at just before
  // it filters them, while they are at hand; a transparent pixel starts the
  // picture again, multiplied.
  const std::size_t row = std::size_t{w} * 4;
  const std::uint32_t first_row = vertical_.first.front();
  const std::uint32_t last_row = vertical_.first.back() + (vertical_.offset.back() - vertical_.offset[dh - 1]);
  const bool weighted = !fully_opaque(source, row * first_row) ||
                        !fully_opaque(source + row * last_row, row * (h - last_row)) ||
                        !filter(source, w, h, dest, dw, dh, true);
  if (!weighted) return {};
  const int sw = static_cast<int>(w), sh = static_cast<int>(h);
  const int tw = static_cast<int>(dw), th = static_cast<int>(dh);
  premultiplied_.resize(row * h);
  libyuv::ARGBAttenuate(source, sw * 4, premultiplied_.data(), sw * 4, sw, sh);
  filter(premultiplied_.data(), w, h, dest, dw, dh, false);
  libyuv::ARGBUnattenuate(dest, tw * 4, dest, tw * 4, tw, th);
  return {};
}

bool FrameScaler::filter(const std::uint8_t* input, std::uint32_t w, std::uint32_t h, std::uint8_t* dest,
                         std::uint32_t dw, std::uint32_t dh, bool opaque_only) {
  // The horizontal pass runs just ahead of the vertical one, which reads its
  // rows from a ring that holds the tallest window and one row more.
  std::uint32_t most = 1;
  for (std::uint32_t y = 0; y < dh; ++y) most = std::max(most, vertical_.offset[y + 1] - vertical_.offset[y]);
  ring_rows_ = std::min(h, most + 1);
  const std::size_t row_bytes = std::size_t{dw} * 4;
  // The wide rows have room for the 512-bit pass's padding pixels, which
  // also keeps each of them on whole cache lines.
  const std::size_t stride = wide() ? (std::size_t{dw} + 7) / 8 * 8 * 4 : row_bytes;
  if (wide()) {
    constexpr std::size_t kLine = 64 / sizeof(std::uint16_t);
    wide_ring_.resize(stride * (std::size_t{ring_rows_} + 1) + kLine);
    const auto at = reinterpret_cast<std::uintptr_t>(wide_ring_.data()) % 64 / sizeof(std::uint16_t);
    wide_rows_ = wide_ring_.data() + (at == 0 ? 0 : kLine - at);
    wide_taps_.resize(most);
  } else {
    ring_.resize(row_bytes * (std::size_t{ring_rows_} + 1));
    taps_.resize(most);
  }
  // Only the source rows that some output row reads go through the first pass.
  const std::uint32_t last_row = vertical_.first.back() + (vertical_.offset.back() - vertical_.offset[dh - 1]);
  std::uint32_t next = vertical_.first.front();
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint32_t first = vertical_.first[y];
    const std::uint32_t taps = vertical_.offset[y + 1] - vertical_.offset[y];
    // Two rows at a time where they exist: the second's slot held a row
    // older than `first`, since taps < ring_rows_.
    while (next < first + taps) {
      const std::uint32_t count = next + 1 < last_row ? 2 : 1;
      if (!filter_rows(input, w, next, count, stride, opaque_only)) return false;
      next += count;
    }
    std::uint8_t* out = dest + std::size_t{y} * row_bytes;
    const std::int32_t* weights = vertical_.weights.data() + vertical_.offset[y];
#ifdef TVX_SCALE_X86
    if (wide()) {
      for (std::uint32_t k = 0; k < taps; ++k) {
        wide_taps_[k] = wide_rows_ + std::size_t{(first + k) % ring_rows_} * stride;
      }
      const scale::WideColumn column{wide_taps_.data(), weights, taps};
      if (kernel_ == ScaleKernel::avx512) {
        scale::column_avx512(column, row_bytes, out);
      } else {
        scale::column_avx2(column, row_bytes, out);
      }
      continue;
    }
#endif
    for (std::uint32_t k = 0; k < taps; ++k) {
      taps_[k] = ring_.data() + std::size_t{(first + k) % ring_rows_} * row_bytes;
    }
    const scale::Column column{taps_.data(), weights, taps};
    std::size_t done = 0;
#ifdef TVX_SCALE_X86
    if (kernel_ != ScaleKernel::scalar) done = scale::column_sse2(column, done, row_bytes, out);
#endif
    scale::column_scalar(column, done, row_bytes, out, sums_);
  }
  return true;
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
