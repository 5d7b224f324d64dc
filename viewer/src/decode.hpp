// H.264 decoding into tightly packed NV12 on the "decoder" thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "viewer/assemble.hpp"
#include "viewer/frame.hpp"

namespace tolvexan::viewer {

class H264Decoder {
 public:
  virtual ~H264Decoder() = default;
  virtual std::string_view name() const = 0;
  // One Annex-B access unit in; a picture when the decoder has one to give.
  virtual Result<std::shared_ptr<const DecodedFrame>> decode(std::span<const std::uint8_t> access_unit) = 0;
};

Result<std::unique_ptr<H264Decoder>> open_openh264_decoder();

// NAL units of an Annex-B buffer (3- and 4-byte start codes), without them.
std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> buffer);

struct ColourFlags {
  bool bt709 = false;
  bool full_range = false;
  bool operator==(const ColourFlags&) const = default;
};
// The colour description of an SPS NAL unit (header byte included); nothing
// when it cannot be read.
std::optional<ColourFlags> parse_sps_colour(std::span<const std::uint8_t> nal);

// What the decoder thread tells the session.
struct DecoderNotices {
  std::function<void(std::string_view name)> ready;
  std::function<void()> keyframe_wanted;
};

// Body of the "decoder" thread: decodes every unit from `frames` until the
// channel is closed and drained, publishing pictures into `slot`. After a
// failure it asks for a keyframe and skips units up to the next keyframe.
// `open` makes the decoder (OpenH264 by default).
void run_decoder_thread(base::Receiver<AssembledUnit> frames, DecoderNotices notices,
                        std::shared_ptr<DecodedFrameSlot> slot,
                        std::function<Result<std::unique_ptr<H264Decoder>>()> open = open_openh264_decoder);

}  // namespace tolvexan::viewer
