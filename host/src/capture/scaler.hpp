// Picture scaling for the width cap of the sources and the quality rungs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "host/capture/frame.hpp"

namespace tolvexan::host {

// The widest frame a source publishes; wider captures are scaled down.
inline constexpr std::uint32_t kMaxFrameWidth = 1920;

// Area-averaging resizer of whole BGRA pictures; the fourth byte is alpha and
// colour is weighted by it while filtering. Keeps its working buffers.
class FrameScaler {
 public:
  // Resizes `source` (w x h, tight rows) into `dest` (dw x dh, tight rows).
  Result<void> resize(const std::uint8_t* source, std::uint32_t w, std::uint32_t h,
                      std::uint8_t* dest, std::uint32_t dw, std::uint32_t dh);

 private:
  std::vector<std::uint8_t> premultiplied_;
};

// Nothing when the frame already has that size; otherwise a new frame of that
// size with the same sequence, or an error when the frame's buffer is not a
// picture of its stated size or the resize failed.
Result<std::optional<CapturedFrame>> scale_frame(FrameScaler& scaler, const CapturedFrame& frame,
                                                 std::uint32_t width, std::uint32_t height);

// The size a source publishes a capture of this size at: widths above 1920
// become 1920, the height following in proportion, rounded down to even.
std::pair<std::uint32_t, std::uint32_t> capped_frame_size(std::uint32_t width, std::uint32_t height);

}  // namespace tolvexan::host
