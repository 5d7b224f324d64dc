/*
 * Copies mapped pictures into tight, even-sized frames and checks frames before encoding.
 * copy_bgra_even settles sizes and lengths before it reads the source, so its row loop needs no
 * bounds checks of its own.
 */
#include "host/capture/frame.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tolvexan::host {

bool CapturedFrame::is_valid() const {
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return false;
  // Widened before multiplying: in 32 bits a 65536x65536 picture would wrap to 0 and match an
  // empty buffer.
  return pixels.size() == std::uint64_t{width} * height * 4;
}

std::optional<CapturedFrame> copy_bgra_even(const std::uint8_t* source, std::size_t source_length,
                                            std::uint32_t width, std::uint32_t height,
                                            std::uint64_t row_pitch, std::uint64_t sequence) {
  if (width < 2 || height < 2) return std::nullopt;
  const std::uint64_t row_bytes = std::uint64_t{width} * 4;
  if (row_pitch < row_bytes) return std::nullopt;
  // row_pitch x (height - 1) cannot overflow for any picture that fits in memory,
  // but a hostile pitch could: check before multiplying.
  if (row_pitch > (UINT64_MAX - row_bytes) / (height - 1)) return std::nullopt;
  // The last row needs only its pixels, not a full pitch: 3x3 at pitch 16 needs 12 + 16 * 2 = 44
  // bytes.
  if (source == nullptr || source_length < row_bytes + row_pitch * (height - 1)) return std::nullopt;

  CapturedFrame frame;
  // Clearing the low bit turns 5 into 4; the check for at least 2 above keeps the result from
  // being 0.
  frame.width = width & ~1u;
  frame.height = height & ~1u;
  frame.sequence = sequence;
  const std::size_t out_row = std::size_t{frame.width} * 4;
  frame.pixels.resize(out_row * frame.height);
  for (std::uint32_t r = 0; r < frame.height; ++r) {
    std::memcpy(frame.pixels.data() + out_row * r, source + row_pitch * r, out_row);
  }
  return frame;
}

Result<void> check_frame_for_encoder(const CapturedFrame& frame, std::uint32_t width, std::uint32_t height) {
  if (frame.width != width || frame.height != height) {
    return Error(fmt::format("frame {}x{} does not match encoder {}x{}", frame.width, frame.height, width, height));
  }
  if (!frame.is_valid()) {
    return Error(fmt::format("frame buffer of {} bytes is not a {}x{} picture", frame.pixels.size(), frame.width,
                             frame.height));
  }
  return {};
}

}  // namespace tolvexan::host
