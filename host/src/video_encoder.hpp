// The H.264 encoder that the video pump holds, and the choice between the
// hardware and the software encoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "host/encode.hpp"
#include "host/encode_mf.hpp"

namespace tolvexan::host {

enum class EncoderKind { openh264, mediafoundation };

// "openh264" or "mediafoundation": the words of the logs and of TOLVEXAN_ENCODER.
const char* encoder_kind_name(EncoderKind kind);

class VideoEncoder {
 public:
  explicit VideoEncoder(OpenH264Encoder encoder) : inner_(std::move(encoder)) {}
  explicit VideoEncoder(MfEncoder encoder) : inner_(std::move(encoder)) {}

  EncoderKind kind() const;
  // `at`: when the picture is handed over (see OpenH264Encoder::encode).
  Result<std::optional<AccessUnit>> encode(const CapturedFrame& frame, bool keyframe,
                                           std::chrono::steady_clock::time_point at);
  // The target of the current quality step, before every frame.
  void set_rate(std::uint32_t bitrate, float frame_rate);
  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint32_t bitrate() const;

 private:
  std::variant<OpenH264Encoder, MfEncoder> inner_;
};

using HardwareEncoderOpener =
    std::function<Result<MfEncoder>(std::uint32_t, std::uint32_t, float, std::uint32_t)>;

// TOLVEXAN_ENCODER; nothing when unset or not valid UTF-8.
std::optional<std::string> encoder_choice_from_env();

// "openh264": the software encoder only. Otherwise the hardware encoder first;
// when it cannot be opened the software encoder, except with "mediafoundation",
// which returns the hardware encoder's error.
Result<VideoEncoder> open_video_encoder(std::uint32_t width, std::uint32_t height, float frame_rate,
                                        std::uint32_t bitrate);
Result<VideoEncoder> open_video_encoder(const std::optional<std::string>& choice,
                                        const HardwareEncoderOpener& open_hardware,
                                        std::uint32_t width, std::uint32_t height, float frame_rate,
                                        std::uint32_t bitrate);

// The video pump's encoder supply for one session: once three hardware
// encoders have failed to encode, only the software encoder is opened.
class EncoderSupply {
 public:
  static constexpr int kHardwareFailures = 3;

  EncoderSupply();  // the environment's choice and the platform's hardware encoder
  EncoderSupply(std::optional<std::string> choice, HardwareEncoderOpener open_hardware);

  Result<VideoEncoder> open(std::uint32_t width, std::uint32_t height, float frame_rate,
                            std::uint32_t bitrate);
  // The pump drops an encoder whose encode failed and tells the supply.
  void encode_failed(const VideoEncoder& encoder);
  bool software_only() const { return hardware_failures_ >= kHardwareFailures; }

 private:
  std::optional<std::string> choice_;
  HardwareEncoderOpener open_hardware_;
  int hardware_failures_ = 0;
};

}  // namespace tolvexan::host
