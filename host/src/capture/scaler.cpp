#include "host/capture/scaler.hpp"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <fmt/format.h>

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
  // Screen pictures are opaque: weighting by alpha would change nothing.
  const bool weighted = !fully_opaque(source, bytes);
  const std::uint8_t* input = source;
  if (weighted) {
    premultiplied_.resize(bytes);
    libyuv::ARGBAttenuate(source, sw * 4, premultiplied_.data(), sw * 4, sw, sh);
    input = premultiplied_.data();
  }
  if (libyuv::ARGBScale(input, sw * 4, sw, sh, dest, tw * 4, tw, th, libyuv::kFilterBox) != 0) {
    return Error(fmt::format("scaling {}x{} to {}x{} failed", w, h, dw, dh));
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
