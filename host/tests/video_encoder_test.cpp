/*
 * Checks how an encoder is picked between Media Foundation hardware and OpenH264 software: by a
 * requested name, by an environment variable, and after repeated hardware failures. Opener takes
 * the place of the hardware opener, counts its calls, and either refuses or returns an MfEncoder
 * over a transform that opens well but fails on encode. EncoderSupply reacts to failures only as
 * they are reported, so each failed encoder goes to encode_failed before the next one is opened.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/video_encoder.hpp"

using tolvexan::Error;
using tolvexan::Result;
using tolvexan::host::EncoderKind;
using tolvexan::host::MfEncoder;

namespace {

// A hardware transform that fails every encode with an error event.
class FailingTransform : public tolvexan::os::HardwareTransform {
 public:
  std::string friendly_name() const override { return "Broken GPU"; }
  Result<void> set_codec_value(tolvexan::os::CodecSetting, tolvexan::os::CodecValue) override { return {}; }
  Result<void> set_output_type(const tolvexan::os::H264OutputType&) override { return {}; }
  Result<bool> set_nv12_input_type(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
  Result<bool> provides_samples() override { return true; }
  Result<void> begin_streaming() override { return {}; }
  // The setup calls above succeed, so the failure first shows up in encode. The text given here
  // reaches the caller behind the friendly name: "Broken GPU failed: device removed".
  Result<std::optional<tolvexan::os::TransformEvent>> poll_event() override {
    return std::optional<tolvexan::os::TransformEvent>(
        tolvexan::os::TransformEvent{tolvexan::os::TransformEventKind::error, "device removed"});
  }
  Result<tolvexan::os::TransformOutput> process_output(std::size_t) override { return tolvexan::os::TransformOutput{}; }
  Result<void> use_first_available_output_type() override { return {}; }
  Result<void> process_input(std::span<const std::uint8_t>, std::int64_t, std::int64_t) override { return {}; }
  void end_stream() override {}
};

struct Opener {
  int calls = 0;
  bool works = false;
  // The returned function points back to this object, so the Opener must outlive it and any supply
  // that holds it. It reads works when called, so a change made after fn() still counts.
  tolvexan::host::HardwareEncoderOpener fn() {
    return [this](std::uint32_t w, std::uint32_t h, float fps, std::uint32_t bitrate) -> Result<MfEncoder> {
      ++calls;
      if (!works) return Error("no hardware H.264 encoder");
      return MfEncoder::open_with(std::make_unique<FailingTransform>(), w, h, fps, bitrate,
                                  tolvexan::host::EncoderClock::system());
    };
  }
};

}  // namespace

TEST(OpenVideoEncoder, ChoiceByVariable) {
  using tolvexan::host::open_video_encoder;
  Opener o;
  // With no name given, hardware is tried once and its failure is swallowed in favour of software.
  auto unset = open_video_encoder(std::nullopt, o.fn(), 64, 32, 30, 500'000);
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(unset->kind(), EncoderKind::openh264);
  EXPECT_EQ(o.calls, 1);

  // An unknown name does not count as an error; it also ends at software.
  auto other = open_video_encoder(std::string("vaapi"), o.fn(), 64, 32, 30, 500'000);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->kind(), EncoderKind::openh264);

  // Asking for hardware by name rules out the fallback, so the opener's own error comes through.
  auto hardware = open_video_encoder(std::string("mediafoundation"), o.fn(), 64, 32, 30, 500'000);
  ASSERT_FALSE(hardware.ok());
  EXPECT_EQ(hardware.error().message(), "no hardware H.264 encoder");

  o.calls = 0;
  // The opener would now succeed, so a software result shows that the name decided and not a
  // hardware failure.
  o.works = true;
  auto software = open_video_encoder(std::string("openh264"), o.fn(), 64, 32, 30, 500'000);
  ASSERT_TRUE(software.ok());
  EXPECT_EQ(software->kind(), EncoderKind::openh264);
  EXPECT_EQ(o.calls, 0);  // the hardware encoder is never touched

  // On this platform the real opener finds no hardware encoder.
  auto real = open_video_encoder(std::nullopt, MfEncoder::open, 64, 32, 30, 500'000);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->kind(), EncoderKind::openh264);
}

TEST(EncoderSupply, SoftwareOnlyAfterThreeFailedHardwareEncoders) {
  Opener o;
  o.works = true;
  tolvexan::host::EncoderSupply supply(std::nullopt, o.fn());
  tolvexan::host::CapturedFrame frame;
  frame.width = 64;
  frame.height = 32;
  // Four bytes for each pixel: 64 * 32 * 4 = 8192 bytes.
  frame.pixels.assign(64 * 32 * 4, 90);
  for (int i = 0; i < 3; ++i) {
    auto encoder = supply.open(64, 32, 30, 500'000);
    ASSERT_TRUE(encoder.ok());
    ASSERT_EQ(encoder->kind(), EncoderKind::mediafoundation);
    auto out = encoder->encode(frame, false, std::chrono::steady_clock::now());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "Broken GPU failed: device removed");
    // The supply hears of the failure only through this call. Three such reports switch it to
    // software.
    supply.encode_failed(*encoder);
  }
  EXPECT_TRUE(supply.software_only());
  auto encoder = supply.open(64, 32, 30, 500'000);
  ASSERT_TRUE(encoder.ok());
  EXPECT_EQ(encoder->kind(), EncoderKind::openh264);
  // Still three after the fourth open, so the supply went to software without asking the hardware
  // opener again.
  EXPECT_EQ(o.calls, 3);
  encoder->set_rate(600'000, 15);
  auto out = encoder->encode(frame, true, std::chrono::steady_clock::now());
  ASSERT_TRUE(out.ok());
  // There are two layers: the Result tells whether encoding failed, the optional inside it whether
  // a unit came out.
  EXPECT_TRUE(out->has_value());
}

// The environment belongs to the whole process, so the variable is cleared at the start and again
// at the end to keep other tests unaffected.
TEST(EncoderChoice, FromTheEnvironment) {
  using tolvexan::host::encoder_choice_from_env;
  ::unsetenv("TOLVEXAN_ENCODER");
  EXPECT_EQ(encoder_choice_from_env(), std::nullopt);
  ::setenv("TOLVEXAN_ENCODER", "openh264", 1);
  EXPECT_EQ(encoder_choice_from_env(), "openh264");
  ::setenv("TOLVEXAN_ENCODER", "open\xFFh264", 1);  // not UTF-8: counts as unset
  // The hex escape ends at the h, which is no hex digit, so the value is "open", the byte 0xFF and
  // "h264". That byte cannot occur in UTF-8.
  EXPECT_EQ(encoder_choice_from_env(), std::nullopt);
  ::unsetenv("TOLVEXAN_ENCODER");
}
