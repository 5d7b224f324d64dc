/*
 * Drives MfEncoder against a scripted hardware transform and a fake clock, so deadlines and stalls
 * are tested without a device or real waiting. A test sets up a Script, and ScriptedTransform
 * reads its events and outputs from it and logs the encoder's calls into it. The transform asks
 * for input through an event, takes one frame per request, and announces finished output with
 * another event. The last tests cover the helpers for access units, NV12 layout and frame rates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "host/encode_mf.hpp"

using namespace std::chrono_literals;
using tolvexan::Error;
using tolvexan::Result;
using tolvexan::host::AccessUnit;
using tolvexan::host::CapturedFrame;
using tolvexan::host::MfEncoder;
using tolvexan::os::CodecSetting;
using tolvexan::os::CodecValue;
using tolvexan::os::TransformEvent;
using tolvexan::os::TransformEventKind;

namespace {

// Time moves only when the encoder sleeps or the test says so.
class FakeClock : public tolvexan::host::EncoderClock {
 public:
  time_point t{std::chrono::seconds(100)};
  time_point now() override { return t; }
  void sleep_for(std::chrono::nanoseconds d) override { t += d; }
};

// Shared by the test and the transform, which keeps a reference to it. It must be declared before
// the encoder so that it outlives it, since the encoder's end still writes to `calls`.
struct Script {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::string name = "Test Encoder";
  // Events and when they become visible.
  std::deque<std::pair<FakeClock::time_point, TransformEvent>> events;
  // Outputs handed out by process_output, in order.
  std::deque<tolvexan::os::TransformOutput> outputs;
  std::vector<std::string> calls;
  bool ask_again = true;  // a new input request after every input
  int output_delay = 0;   // inputs fed before the output of the first one appears
  int fed = 0;
  bool offer_nv12 = true;
  bool refuse_bitrate = false;
  bool refuse_low_latency = false;
  std::vector<std::int64_t> durations;

  // The event becomes visible `after` from the current fake time. Events are served strictly in
  // the order they were added, even if a later one is due sooner.
  void event(TransformEventKind kind, std::string status = {}, std::chrono::nanoseconds after = 0ms) {
    events.emplace_back(clock->t + after, TransformEvent{kind, std::move(status)});
  }
  static tolvexan::os::TransformOutput sample(std::vector<std::uint8_t> bytes) {
    return {tolvexan::os::OutputStatus::sample, true, std::move(bytes)};
  }
  // An access unit numbered n (survives tidying unchanged).
  static AccessUnit unit(std::uint8_t n) { return {0, 0, 1, 0x65, n}; }
};

class ScriptedTransform : public tolvexan::os::HardwareTransform {
 public:
  explicit ScriptedTransform(Script& s) : s_(s) {}
  std::string friendly_name() const override { return s_.name; }
  Result<void> set_codec_value(CodecSetting setting, CodecValue value) override {
    // Logged before the refusals below, so a refused setting still appears in `calls`.
    s_.calls.push_back("codec " + std::to_string(static_cast<int>(setting)) + "=" +
                       std::to_string(value.value));
    if (setting == CodecSetting::mean_bitrate && s_.refuse_bitrate) return Error("E_REFUSED");
    if (setting == CodecSetting::low_latency && s_.refuse_low_latency) return Error("E_NOTIMPL");
    return {};
  }
  Result<void> set_output_type(const tolvexan::os::H264OutputType& t) override {
    s_.calls.push_back("output " + std::to_string(t.frame_rate_numerator) + " " +
                       std::to_string(t.keyframe_interval));
    return {};
  }
  Result<bool> set_nv12_input_type(std::uint32_t, std::uint32_t, std::uint32_t) override {
    return s_.offer_nv12;
  }
  Result<bool> provides_samples() override { return false; }
  Result<void> begin_streaming() override {
    s_.calls.push_back("begin");
    // Grants the first input request; without it the encoder would have no leave to feed a frame.
    s_.event(TransformEventKind::need_input);
    return {};
  }
  Result<std::optional<TransformEvent>> poll_event() override {
    // Looks at the front event alone. After an input, the output event is due in 5 ms and the next
    // request in 1 ms, but the request stands behind the output and is seen at 5 ms as well.
    if (s_.events.empty() || s_.events.front().first > s_.clock->t) return std::optional<TransformEvent>{};
    TransformEvent e = std::move(s_.events.front().second);
    s_.events.pop_front();
    return std::optional<TransformEvent>{std::move(e)};
  }
  Result<tolvexan::os::TransformOutput> process_output(std::size_t) override {
    if (s_.outputs.empty()) return tolvexan::os::TransformOutput{};
    auto out = std::move(s_.outputs.front());
    s_.outputs.pop_front();
    return out;
  }
  Result<void> use_first_available_output_type() override {
    s_.calls.push_back("new output type");
    return {};
  }
  Result<void> process_input(std::span<const std::uint8_t> nv12, std::int64_t, std::int64_t duration) override {
    s_.calls.push_back("input " + std::to_string(nv12.size()));
    s_.durations.push_back(duration);
    ++s_.fed;
    // With a delay of 2, the third input is the first to produce output, and that output is unit
    // 1.
    if (s_.fed > s_.output_delay) {
      s_.outputs.push_back(Script::sample(Script::unit(static_cast<std::uint8_t>(s_.fed - s_.output_delay))));
      s_.event(TransformEventKind::have_output, {}, 5ms);
    }
    if (s_.ask_again) s_.event(TransformEventKind::need_input, {}, 1ms);
    return {};
  }
  void end_stream() override { s_.calls.push_back("end"); }

 private:
  Script& s_;
};

CapturedFrame frame(std::uint32_t w = 16, std::uint32_t h = 8) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.pixels.assign(std::size_t{w} * h * 4, 200);
  return f;
}

// Opens at 16 x 8, the default size of `frame`, with a bitrate of 1,000,000.
MfEncoder open(Script& s, float fps = 30.0f) {
  auto e = MfEncoder::open_with(std::make_unique<ScriptedTransform>(s), 16, 8, fps, 1'000'000, s.clock);
  EXPECT_TRUE(e.ok()) << e.error().to_string();
  return std::move(e).value();
}

std::optional<AccessUnit> encode_ok(MfEncoder& e, bool keyframe = false) {
  auto r = e.encode(frame(), keyframe);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : std::nullopt;
}

}  // namespace

TEST(MfEncoder, OpensWithTheCodecSettingsInOrder) {
  Script s;
  s.refuse_low_latency = true;  // logged and skipped
  {
    MfEncoder e = open(s, 29.5f);
    EXPECT_EQ(e.name(), "Test Encoder");
    // The value 885 is 29.5 x 30, worked out from the exact frame rate, while the output type gets
    // the rate rounded to 30. From the rounded rate it would have been 900.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"codec 0=1", "codec 1=0", "codec 2=1000000",
                                                 "codec 3=0", "codec 4=885", "output 30 885",
                                                 "begin"}));
  }
  // Leaving the scope destroyed the encoder, which ends the stream as its last call.
  EXPECT_EQ(s.calls.back(), "end");
  Script none;
  none.offer_nv12 = false;
  // With an empty name, the error message falls back to a general term for the encoder.
  none.name.clear();
  auto e = MfEncoder::open_with(std::make_unique<ScriptedTransform>(none), 16, 8, 30, 1, none.clock);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "hardware encoder takes no NV12");
}

TEST(MfEncoder, FeedsOnCreditAndReturnsOutputInOrder) {
  Script s;
  s.output_delay = 2;  // output arrives two frames late
  MfEncoder e = open(s);
  auto start = s.clock->t;
  // The frame is taken although no output comes back for it; an empty result here is a delay and
  // not a failure.
  EXPECT_EQ(encode_ok(e, true), std::nullopt);
  EXPECT_EQ(s.clock->t - start, MfEncoder::kDeadline);  // waited the output deadline
  EXPECT_EQ(s.calls[s.calls.size() - 2], "codec 5=1");  // keyframe asked before the input
  // An NV12 frame of 16 x 8 has 16 x 8 x 3 / 2 = 192 bytes.
  EXPECT_EQ(s.calls.back(), "input 192");
  EXPECT_EQ(encode_ok(e), std::nullopt);
  EXPECT_EQ(encode_ok(e), Script::unit(1));
  EXPECT_EQ(encode_ok(e), Script::unit(2));
  // An extra output arrives: the surplus stays queued, in order.
  s.outputs.push_back(Script::sample({0, 0, 1, 0x65, 99}));
  s.event(TransformEventKind::have_output);
  // The extra unit was queued first and is returned first. From here on, each real unit comes out
  // one call later than it would have.
  EXPECT_EQ(encode_ok(e), (AccessUnit{0, 0, 1, 0x65, 99}));
  EXPECT_EQ(encode_ok(e), Script::unit(3));
  EXPECT_EQ(encode_ok(e), Script::unit(4));
  EXPECT_EQ(encode_ok(e), Script::unit(5));
}

TEST(MfEncoder, SkipsTheFrameWithoutAnInputRequest) {
  Script s;
  s.ask_again = false;  // asks for input only once
  MfEncoder e = open(s);
  EXPECT_EQ(encode_ok(e), Script::unit(1));
  const auto start = s.clock->t;
  EXPECT_EQ(encode_ok(e), std::nullopt);
  // The encoder waits the full deadline for a request that never comes, then gives up on this
  // frame without feeding it.
  EXPECT_EQ(s.clock->t - start, MfEncoder::kDeadline);
  EXPECT_EQ(s.fed, 1);
}

TEST(MfEncoder, StreamChangeSetsANewOutputType) {
  Script s;
  MfEncoder e = open(s);
  // This output carries no picture. The encoder must choose a new output type and go on, so that
  // the same call still returns the real unit.
  s.outputs.push_back({tolvexan::os::OutputStatus::stream_change, false, {}});
  s.event(TransformEventKind::have_output);
  EXPECT_EQ(encode_ok(e), Script::unit(1));
  EXPECT_NE(std::find(s.calls.begin(), s.calls.end(), "new output type"), s.calls.end());
}

TEST(MfEncoder, ErrorEventFailsTheEncode) {
  Script s;
  MfEncoder e = open(s);
  s.event(TransformEventKind::error, "0x8000FFFF catastrophic failure");
  auto r = e.encode(frame(), false);
  ASSERT_FALSE(r.ok());
  // The transform's own status text is passed on behind the encoder's name, so the caller learns
  // what went wrong.
  EXPECT_EQ(r.error().message(), "Test Encoder failed: 0x8000FFFF catastrophic failure");
  // A frame of another size is turned down with both sizes named.
  auto wrong = e.encode(frame(18, 8), false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "frame 18x8 does not match encoder 16x8");
}

TEST(MfEncoder, StallNeedsFifteenCallsAndTwoSeconds) {
  Script s;
  s.output_delay = 1'000'000;  // never any output
  MfEncoder e = open(s);
  // Moves the clock so that the two conditions are met at different times. By call 15 just 0.5 +
  // 0.9 = 1.4 s have passed, so the count alone must not end it.
  s.clock->t += 500ms;  // the first empty call comes 0.5 s after opening
  // Each empty call costs the 60 ms output deadline: 15 calls take 0.9 s.
  int calls = 0;
  for (;;) {
    auto r = e.encode(frame(), false);
    ++calls;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(),
                fmt::format("Test Encoder gave nothing back for {} frames (2.0 s)", calls));
      break;
    }
    // Keeps the loop from running forever should the stall never be reported.
    ASSERT_LT(calls, 100);
  }
  EXPECT_GT(calls, 15);
  // After call 24 the time is 0.5 + 1.44 = 1.94 s, still short of the limit.
  EXPECT_EQ(calls, 25);  // 0.5 s + 25 x 60 ms = 2.0 s
}

TEST(MfEncoder, CheckStalledResetsOnOutputAndIgnoresABackwardClock) {
  Script s;
  MfEncoder e = open(s);
  // Twenty empty calls are more than fifteen, but with the clock standing still they must not
  // count as a stall.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(e.check_stalled(std::nullopt).ok());  // no time passed
  s.clock->t += 3s;
  EXPECT_FALSE(e.check_stalled(std::nullopt).ok());
  // An output clears the stall, so the empty calls further down start from a fresh count.
  EXPECT_TRUE(e.check_stalled(Script::unit(1)).ok());
  s.clock->t -= 10s;  // a clock that went backwards counts as no time
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(e.check_stalled(std::nullopt).ok());
}

TEST(MfEncoder, SetBitrateOnlyTellsTheTransformAChange) {
  Script s;
  MfEncoder e = open(s);
  // Drops the calls made while opening, so that the later comparisons see just what `set_bitrate`
  // and the encode add.
  s.calls.clear();
  e.set_bitrate(1'000'000, 10.0f);  // same bitrate, new frame rate: no codec call
  EXPECT_TRUE(s.calls.empty());
  encode_ok(e);
  // Durations are in units of 100 ns: at 10 frames per second a frame lasts 0.1 s, which is
  // 1,000,000 units.
  EXPECT_EQ(s.durations.back(), 1'000'000);
  s.refuse_bitrate = true;
  e.set_bitrate(2'000'000, 10.0f);
  // A refused change must leave the old value in place. Otherwise the next call with the same
  // bitrate would look like no change and would not be tried again.
  EXPECT_EQ(e.bitrate(), 1'000'000u);
  s.refuse_bitrate = false;
  e.set_bitrate(2'000'000, 10.0f);  // tried again
  EXPECT_EQ(e.bitrate(), 2'000'000u);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"input 192", "codec 2=2000000", "codec 2=2000000"}));
}

TEST(TidyAccessUnit, DropsDelimitersAndMarksConstrainedBaseline) {
  using tolvexan::host::tidy_access_unit;
  // The low five bits of the byte after a start code give the NAL type: 0x09 is a delimiter (9),
  // 0x67 a parameter set (7), 0x0C filler (12) and 0x65 a keyframe slice (5). The delimiter and
  // the filler go, and four-byte start codes shrink to three.
  const std::vector<std::uint8_t> in = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F,
                                        0, 0, 1, 0x0C, 0xFF, 0xFF, 0, 0, 1, 0x65, 0x88};
  // Profile 0x42 is baseline, and setting 0x40 in the next byte marks it as constrained.
  EXPECT_EQ(tidy_access_unit(in),
            (AccessUnit{0, 0, 1, 0x67, 0x42, 0x40, 0x1F, 0, 0, 1, 0x65, 0x88}));
  // Profile 100 is High, so its constraint byte must stay as it is.
  const std::vector<std::uint8_t> high = {0, 0, 1, 0x67, 100, 0x00, 0x28};
  EXPECT_EQ(tidy_access_unit(high), high);
  // Without a start code there is no unit to keep, and in the next case the stray bytes ahead of
  // the first start code are dropped.
  EXPECT_TRUE(tidy_access_unit({1, 2, 3, 4}).empty());
  EXPECT_EQ(tidy_access_unit({7, 7, 0, 0, 1, 0x41, 5}), (AccessUnit{0, 0, 1, 0x41, 5}));
}

TEST(MfHelpers, Nv12AndRates) {
  const std::vector<std::uint8_t> i420 = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 20, 21};  // 4 x 2
  std::vector<std::uint8_t> nv12(12);
  tolvexan::host::i420_to_nv12(i420.data(), 4, 2, nv12.data());
  // The Y bytes are copied as they are, then U and V alternate: 10, 11 and 20, 21 become 10, 20,
  // 11, 21.
  EXPECT_EQ(nv12, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 11, 21}));
  EXPECT_EQ(tolvexan::host::mf_frame_rate_numerator(29.5f), 30u);
  // A rate of 0.2 would round to 0, so it is raised to 1.
  EXPECT_EQ(tolvexan::host::mf_frame_rate_numerator(0.2f), 1u);
  EXPECT_EQ(tolvexan::host::mf_sample_duration(30.0f), 333'333);
  // A rate of zero can't be divided by; the result is one second in units of 100 ns.
  EXPECT_EQ(tolvexan::host::mf_sample_duration(0.0f), 10'000'000);
}
