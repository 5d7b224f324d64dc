/*
 * Puts the OpenH264 and the Media Foundation encoder behind one type and decides which of them to
 * open. VideoEncoder holds one of the two in a variant and passes each call to it. Opening follows
 * the choice from the environment or the caller, with software as the usual fallback.
 * EncoderSupply adds a memory of hardware failures across openings and stops trying the hardware
 * once there are too many.
 */
#include "host/video_encoder.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "base/text.hpp"

namespace tolvexan::host {
namespace {
constexpr const char* kVideoEncoderLog = "tolvexan_host::encode";

// Joins several lambdas into one callable, so that std::visit picks the one matching the encoder
// type held. The using line brings all their call operators into one overload set.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// The software path of both open functions below; a failed create is returned as the error, with
// nothing left to fall back on.
Result<VideoEncoder> open_software(std::uint32_t w, std::uint32_t h, float fps, std::uint32_t bitrate) {
  TVX_TRY(auto encoder, OpenH264Encoder::create(w, h, fps, bitrate));
  return VideoEncoder(std::move(encoder));
}
}  // namespace

const char* encoder_kind_name(EncoderKind kind) {
  return kind == EncoderKind::openh264 ? "openh264" : "mediafoundation";
}

EncoderKind VideoEncoder::kind() const {
  return std::holds_alternative<OpenH264Encoder>(inner_) ? EncoderKind::openh264
                                                         : EncoderKind::mediafoundation;
}

Result<std::optional<AccessUnit>> VideoEncoder::encode(const CapturedFrame& frame, bool keyframe,
                                                       std::chrono::steady_clock::time_point at) {
  // The hardware encoder stamps its samples from its own clock.
  return std::visit(Overloaded{[&](OpenH264Encoder& e) { return e.encode(frame, keyframe, at); },
                               [&](MfEncoder& e) { return e.encode(frame, keyframe); }},
                    inner_);
}

void VideoEncoder::set_rate(std::uint32_t bitrate, float frame_rate) {
  std::visit(Overloaded{[&](OpenH264Encoder& e) { e.set_rate(bitrate, frame_rate); },
                        [&](MfEncoder& e) { e.set_bitrate(bitrate, frame_rate); }},
             inner_);
}

std::uint32_t VideoEncoder::width() const {
  return std::visit([](const auto& e) { return e.width(); }, inner_);
}
std::uint32_t VideoEncoder::height() const {
  return std::visit([](const auto& e) { return e.height(); }, inner_);
}
std::uint32_t VideoEncoder::bitrate() const {
  return std::visit([](const auto& e) { return e.bitrate(); }, inner_);
}

std::optional<std::string> encoder_choice_from_env() {
  const char* value = std::getenv("TOLVEXAN_ENCODER");
  // Invalid UTF-8 counts as unset. An empty value is kept as an empty string, which matches
  // neither known word and so acts like no choice.
  if (value == nullptr || !base::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

Result<VideoEncoder> open_video_encoder(std::uint32_t width, std::uint32_t height, float frame_rate,
                                        std::uint32_t bitrate) {
  return open_video_encoder(encoder_choice_from_env(), MfEncoder::open, width, height, frame_rate,
                            bitrate);
}

Result<VideoEncoder> open_video_encoder(const std::optional<std::string>& choice,
                                        const HardwareEncoderOpener& open_hardware,
                                        std::uint32_t width, std::uint32_t height, float frame_rate,
                                        std::uint32_t bitrate) {
  // An empty optional compares unequal to both words, so no choice and an unknown word take the
  // same path: hardware first, then software.
  if (choice == "openh264") return open_software(width, height, frame_rate, bitrate);
  auto hardware = open_hardware(width, height, frame_rate, bitrate);
  if (hardware.ok()) return VideoEncoder(std::move(hardware).value());
  // Must come before the fallback: a caller who asked for this encoder by name gets its error
  // instead of a silent switch to software.
  if (choice == "mediafoundation") return std::move(hardware).error();
  TVX_WARN(kVideoEncoderLog, "hardware encoder unavailable, using OpenH264: {}", hardware.error().to_string());
  return open_software(width, height, frame_rate, bitrate);
}

EncoderSupply::EncoderSupply() : EncoderSupply(encoder_choice_from_env(), MfEncoder::open) {}

EncoderSupply::EncoderSupply(std::optional<std::string> choice, HardwareEncoderOpener open_hardware)
    : choice_(std::move(choice)), open_hardware_(std::move(open_hardware)) {}

Result<VideoEncoder> EncoderSupply::open(std::uint32_t width, std::uint32_t height, float frame_rate,
                                         std::uint32_t bitrate) {
  // Tested before the choice, so after the third hardware failure even "mediafoundation" gets the
  // software encoder.
  if (software_only()) return open_software(width, height, frame_rate, bitrate);
  return open_video_encoder(choice_, open_hardware_, width, height, frame_rate, bitrate);
}

// Counts failures over the supply's whole life: a success in between doesn't reset them, and
// failed openings aren't counted. The kind is read from the encoder, so call this before
// destroying it.
void EncoderSupply::encode_failed(const VideoEncoder& encoder) {
  if (encoder.kind() == EncoderKind::mediafoundation) ++hardware_failures_;
}

}  // namespace tolvexan::host
