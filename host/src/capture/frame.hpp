// Captured pictures: the frame that every capture source publishes and the
// tight, even-sized copy that sources make of a mapped picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::host {

// One captured picture: rows from top to bottom, each exactly width x 4
// bytes (B, G, R, A) with no padding; width and height even, at least 2.
// Immutable once published; shared by reference count.
struct CapturedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Assigned by FrameSlot::publish; whatever a source puts here is overwritten.
  std::uint64_t sequence = 0;

  // The buffer holds exactly width x height x 4 bytes and both sides are even
  // and at least 2.
  bool is_valid() const;
};

// An encoder's check of its input: the frame has the encoder's size and a
// buffer that holds the whole picture.
Result<void> check_frame_for_encoder(const CapturedFrame& frame, std::uint32_t width, std::uint32_t height);

// A tight copy of a mapped picture with the last column and row of an odd
// size dropped. Nothing when the picture is smaller than 2 x 2, the pitch is
// shorter than a row, or the source is too short for its stated size.
std::optional<CapturedFrame> copy_bgra_even(const std::uint8_t* source, std::size_t source_length,
                                            std::uint32_t width, std::uint32_t height,
                                            std::uint64_t row_pitch, std::uint64_t sequence);

}  // namespace tolvexan::host
