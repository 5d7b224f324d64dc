#include "host/capture/scaler.hpp"

#include <libyuv/planar_functions.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tolvexan::host {
namespace {
bool fully_opaque(const std::uint8_t* p, std::size_t bytes) {
  for (std::size_t i = 3; i < bytes; i += 4) {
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

// One output row from the rows of the horizontal pass (`bytes` per row).
void filter_column(const std::uint8_t* rows, std::size_t bytes, std::uint8_t* out, std::uint32_t y,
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
  for (std::uint32_t y = first_row; y < last_row; ++y) {
    filter_row(input + std::size_t{y} * w * 4, rows_.data() + std::size_t{y} * row_bytes, horizontal_);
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
