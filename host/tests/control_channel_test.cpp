// The "control" loop against a channel in memory: greeting order, the PIN
// gate, input, displays, clipboard and quality reports.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "base/watch.hpp"
#include "control_channel_support.hpp"
#include "host/control.hpp"
#include "layout_trigger.hpp"
#include "viewer/pin.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::MemoryChannel;
using C = proto::Control;

// The host's PIN key and the viewer's proof are both made from these values. `prove` changes
// nothing but the PIN, so a failed proof comes from the PIN and not from a differing device or
// fingerprint.
constexpr std::string_view kDevice = "d-77aa01";
constexpr std::string_view kPin = "246813";
constexpr std::string_view kViewerFp = "sha-256 11:22:33";
constexpr std::string_view kHostFp = "sha-256 aa:bb:cc";

// The top edge is left at its default. The default list puts display 2 at left 1280, flush against
// the right edge of the 1280 wide main display.
MonitorInfo listed_monitor(std::uint32_t id, std::int32_t left, bool primary) {
  MonitorInfo m;
  m.name = primary ? "Main display" : "Display 2";
  m.id = id;
  m.left = left;
  m.width = 1280;
  m.height = 720;
  m.primary = primary;
  return m;
}

// Two monitors, until the test changes them; the capture threads are stand-ins.
class TwoMonitors final : public CapturePlatform {
 public:
  bool fail_spawn = false;
  // Runs on the thread that starts the capture, before `fail_spawn` is looked at, so it sees
  // failing starts too.
  std::function<void()> on_spawn;
  std::shared_ptr<testing::LayoutTrigger> layout = std::make_shared<testing::LayoutTrigger>();
  std::vector<MonitorInfo> list_capture_monitors(const CaptureSource&) override {
    // The test replaces the list while the capture may be reading it from another thread, so both
    // sides take the mutex and the caller gets a copy.
    std::lock_guard lock(listed_mutex);
    return listed;
  }
  void relist(std::vector<MonitorInfo> now) {
    {
      std::lock_guard lock(listed_mutex);
      listed = std::move(now);
    }
    // Fired after the inner scope has released the mutex, so a listing made in response can take
    // it, and after the new list is in place, so that listing can't see the old one.
    layout->fire();
  }
  std::unique_ptr<LayoutWatch> watch_layout(const CaptureSource&) override { return layout->watch(layout); }
  std::mutex listed_mutex;
  std::vector<MonitorInfo> listed{listed_monitor(1, 0, true), listed_monitor(2, 1280, false)};
  bool outputs_attached() override { return true; }
  VirtualMonitorState virtual_monitor_state() override { return {}; }
  Result<void> turn_virtual_monitor_on() override { return Error("no virtual monitor"); }
  void give_virtual_monitor_back() override {}
  Result<CaptureGuard> spawn_capture_source(const CaptureSource&, const MonitorInfo& m,
                                            std::shared_ptr<FrameSlot>) override {
    if (on_spawn) on_spawn();
    if (fail_spawn) return Error(fmt::format("display {} is gone", m.id));
    // The guard has nothing to stop, because no capture thread was started.
    return CaptureGuard([] {});
  }
  std::optional<base::UnboundedSender<base::Unit>> start_keep_awake() override { return std::nullopt; }
  Clock::time_point now() override { return clock; }
  // Sleeping just moves the fake clock forward, so waits in the capture code take no real time.
  // The clock starts one hour after its epoch, which leaves room to subtract from it.
  void sleep_for(Clock::duration d) override { clock += d; }
  Clock::time_point clock = Clock::time_point{} + 1h;
};

// Runs the real loop on its own runtime and holds the far end of everything the loop touches: the
// channel, the input recorder, the capture platform, the two watches and the list of PIN events. A
// test calls `inputs`, adjusts the result if needed, calls `start`, and ends with `finish`.
// Members are destroyed in reverse order, so the runtime, declared first, goes last.
class ControlChannel : public ::testing::Test {
 protected:
  base::Runtime rt{2};
  RecorderHandles recorder;
  std::shared_ptr<TwoMonitors> platform = std::make_shared<TwoMonitors>();
  std::shared_ptr<ScreenCapture> capture = std::make_shared<ScreenCapture>(CaptureSource::screen(), platform);
  std::shared_ptr<MemoryChannel> channel = std::make_shared<MemoryChannel>();
  std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
  base::WatchSender<ScreenSize> sizes;
  base::WatchSender<std::optional<QualityStep>> quality;
  std::vector<PinEvent> events;
  std::mutex events_mutex;
  std::shared_ptr<PinFailureLog> failures = std::make_shared<PinFailureLog>();
  std::optional<base::JoinHandle<void>> loop;

  // Builds a new input thread and new watches on every call and replaces the senders in the
  // fixture. A test must therefore call it before it uses `sizes` or `quality`, and a second call
  // would cut the first loop off from them.
  ControlChannelInputs inputs(bool video, bool with_pin, bool shell = false) {
    auto input = spawn_input_thread(recorder);
    EXPECT_TRUE(input.ok());
    // The size starts at 0 x 0, which is why a greeting sent before any picture size carries
    // zeros.
    auto [size_tx, size_rx] = base::watch<ScreenSize>(ScreenSize{0, 0});
    auto [quality_tx, quality_rx] = base::watch<std::optional<QualityStep>>(std::nullopt);
    sizes = std::move(size_tx);
    quality = std::move(quality_tx);
    std::optional<PinSettings> settings;
    if (with_pin)
      settings = PinSettings{std::string(kDevice), session::SecretText(session::derive_pin_key(kDevice, kPin)), failures};
    auto report = [this](PinEvent e) {
      // The gate may report from a runtime thread while the test reads `events`. The callback also
      // holds the fixture's address, so the loop has to end before the fixture goes away.
      std::lock_guard lock(events_mutex);
      events.push_back(std::move(e));
    };
    ControlChannelInputs in{.input = std::move(*input),
                            .gate = PinGate::create(std::move(settings), kViewerFp, kHostFp, report)};
    in.name = "office-pc";
    in.os = "Linux";
    in.keyframe_wanted = keyframe;
    in.screen_size = size_rx;
    in.current_quality = quality_rx;
    in.capture = capture;
    in.video = video;
    in.shell = shell;
    return in;
  }

  // The channel is read at this moment, so a test that wants a different one must replace it
  // before calling `start`.
  void start(ControlChannelInputs in) { loop = rt.spawn(run_control_channel(channel, std::move(in))); }

  void finish() {
    channel->closed();
    // Waits for the loop to return, with a limit so that a loop that ignores the closed event
    // fails the test instead of hanging it.
    ASSERT_TRUE(loop->wait_blocking_for(10s));
  }

  // The whole proof with `pin`; returns the host's pin_result.
  C::PinResult prove(std::string_view pin) {
    auto [pending, message] = viewer::start_viewer_pin(kDevice, pin, kViewerFp, kHostFp);
    // The pending half of the proof sits in an optional because `finish_viewer_pin` takes it in
    // that form.
    std::optional<viewer::PendingPin> slot(std::move(pending));
    channel->send(C::PinStart{message});
    auto reply = channel->next();
    EXPECT_TRUE(reply.ok() && reply->get<C::PinReply>()) << (reply.ok() ? reply->to_json() : "nothing");
    if (!reply.ok() || !reply->get<C::PinReply>()) return {};
    auto confirm = viewer::finish_viewer_pin(slot, reply->get<C::PinReply>()->msg, reply->get<C::PinReply>()->confirm);
    // If the viewer's side yields no confirm, a random one is sent in its place. The host then
    // still has to judge the attempt, and its answer and count of tries can be checked for a wrong
    // PIN.
    channel->send(C::PinConfirm{confirm.value_or(viewer::random_pin_confirm())});
    auto result = channel->next();
    EXPECT_TRUE(result.ok() && result->get<C::PinResult>());
    return result.ok() && result->get<C::PinResult>() ? *result->get<C::PinResult>() : C::PinResult{};
  }

  // The list expected while both default monitors are attached; `current` is the id of the
  // captured one.
  C::Displays displays_with(std::uint32_t current) {
    return C::Displays{{proto::DisplayInfo{1, "Main display", 1280, 720, true},
                        proto::DisplayInfo{2, "Display 2", 1280, 720, false}},
                       current};
  }
};

TEST_F(ControlChannel, SupportSessionGreetsWithScreenDisplaysAbilities) {
  // Without a PIN the fixture starts the capture itself before the loop runs, so the display list
  // can name monitor 1 as current.
  ASSERT_TRUE(capture->start().ok());
  start(inputs(true, false));
  EXPECT_EQ(channel->next().value(), C(C::Screen{0, 0, "office-pc", "Linux"}));
  EXPECT_EQ(channel->next().value(), C(displays_with(1)));
  EXPECT_EQ(channel->next().value(), C(C::Abilities{false}));
  // The pump's first picture gives its size.
  sizes.send({1920, 1080});
  EXPECT_EQ(channel->next().value(), C(C::Screen{1920, 1080, "office-pc", "Linux"}));
  finish();
}

TEST_F(ControlChannel, GreetsOnlyOnceTheChannelHasOpened) {
  channel = std::make_shared<MemoryChannel>(false);
  start(inputs(false, false));
  // Nothing can signal that a message was not sent, so the test waits a short while and expects
  // silence.
  EXPECT_EQ(channel->next_tag(200ms), "(nothing)");
  channel->opened();
  // No video: no screen and no displays.
  EXPECT_EQ(channel->next().value(), C(C::Abilities{false}));
  finish();
}

TEST_F(ControlChannel, NothingButThePinActsBeforeItIsProved) {
  start(inputs(true, true, true));
  EXPECT_EQ(channel->next().value(), C(C::PinRequired{std::string(kDevice)}));
  // The size changes while the gate is still shut. It is not announced then, but the greeting
  // after the proof carries 800 x 600 instead of 0 x 0.
  sizes.send({800, 600});
  channel->send(C::PointerMove{0.5, 0.5});
  channel->send(C::Key{"KeyA", true});
  channel->send(C::RequestKeyframe{});
  channel->send(C::SelectDisplay{2});
  channel->send(C::Clipboard{"secret"});
  channel->send(C::Abilities{true});
  // Sent last, so its answer shows that the loop has gone past the messages before it. If one of
  // them had been answered, that answer would come out first.
  channel->send(C::PinConfirm{viewer::random_pin_confirm()});
  // Only the confirm gets an answer: no reply was outstanding.
  EXPECT_EQ(channel->next().value(), C(C::PinResult{false, "Unexpected message.", 3}));
  // Checked after the confirm was answered, when the keyframe request and the display choice have
  // already been through the loop.
  EXPECT_FALSE(keyframe->load());
  EXPECT_FALSE(capture->is_running());

  // The stray confirm cost no try, as three were left. The correct proof is counted as an attempt
  // as well, so two are left afterwards.
  EXPECT_EQ(prove(kPin), (C::PinResult{true, std::nullopt, 2}));
  // The capture starts now, then the viewer is greeted.
  EXPECT_EQ(channel->next().value(), C(C::Screen{800, 600, "office-pc", "Linux"}));
  EXPECT_EQ(channel->next().value(), C(displays_with(1)));
  EXPECT_EQ(channel->next().value(), C(C::Abilities{true}));
  EXPECT_TRUE(capture->is_running());
  EXPECT_TRUE(keyframe->load());
  {
    std::lock_guard lock(events_mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<PinAccepted>(events[0]));
  }
  EXPECT_EQ(failures->size(), 0u) << "a proved attempt is taken back";
  channel->send(C::PointerMove{0.5, 0.5});
  ASSERT_TRUE(eventually([&] { return !recorder.log().empty(); }));
  // The first log entry is this move, so the earlier pointer and key messages never reached the
  // recorder. The middle of a 1280 x 720 monitor at the origin is 640,360.
  EXPECT_EQ(recorder.log().front(), "move 0.500 0.500 @ 640,360") << "nothing from before the PIN";
  finish();
}

// Three wrong proofs take the count from 2 to 1 to 0. After that the loop still answers, but it
// turns an attempt down before the exchange begins.
TEST_F(ControlChannel, WrongPinsUseUpTheTriesAndEndTheSession) {
  start(inputs(true, true));
  EXPECT_EQ(channel->next_tag(), "pin_required");
  EXPECT_EQ(prove("000000"), (C::PinResult{false, "Wrong PIN.", 2}));
  EXPECT_EQ(prove("111111"), (C::PinResult{false, "Wrong PIN.", 1}));
  EXPECT_EQ(prove("222222"), (C::PinResult{false, "Wrong PIN. No tries left.", 0}));
  auto [pending, message] = viewer::start_viewer_pin(kDevice, kPin, kViewerFp, kHostFp);
  // The right PIN no longer helps: the start message is answered with a result instead of the
  // usual reply. That is why this step can't go through `prove`, which expects a reply first.
  channel->send(C::PinStart{message});
  EXPECT_EQ(channel->next().value(), C(C::PinResult{false, "No tries left.", 0}));
  std::lock_guard lock(events_mutex);
  ASSERT_FALSE(events.empty());
  // The first event is already the final refusal, so the two earlier wrong PINs were not reported
  // as events of their own.
  auto* refused = std::get_if<PinRefused>(&events.front());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->message, "Wrong PIN. No tries left.");
  EXPECT_FALSE(capture->is_running());
  finish();
}

TEST_F(ControlChannel, ACaptureThatCannotStartRefusesAfterTheRightPin) {
  // Set before the loop starts, because the capture is started by the loop once the PIN is proved.
  platform->fail_spawn = true;
  start(inputs(true, true));
  EXPECT_EQ(channel->next_tag(), "pin_required");
  // The viewer is told the PIN was right before the capture is tried. The failure then reaches the
  // host's events, while the viewer gets neither a greeting nor a further message.
  EXPECT_EQ(prove(kPin), (C::PinResult{true, std::nullopt, 2}));
  EXPECT_EQ(channel->next_tag(300ms), "(nothing)");
  std::lock_guard lock(events_mutex);
  // The first event is left for the acceptance; the second is the refusal that follows from the
  // failed capture.
  ASSERT_EQ(events.size(), 2u);
  auto* refused = std::get_if<PinRefused>(&events[1]);
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(refused->message.starts_with("The other computer could not start sharing: ")) << refused->message;
  EXPECT_TRUE(refused->message.ends_with(".")) << refused->message;
  finish();
}

TEST_F(ControlChannel, InputReachesTheInputThreadInOrderAndIsReleasedAtTheEnd) {
  ASSERT_TRUE(capture->start().ok());
  start(inputs(true, false));
  // Takes the greeting of screen, displays and abilities off the queue, so later reads see just
  // what the test provokes.
  for (int i = 0; i < 3; ++i) channel->next().value();
  channel->send(C::PointerMove{0.25, 0.75});
  channel->send(C::PointerButton{proto::MouseButton::Right, true, 0.25, 0.75});
  channel->send(C::PointerButton{proto::MouseButton::Right, false, 0.25, 0.75});
  channel->send(C::Wheel{0, -120});
  channel->send(C::Key{"ShiftLeft", true});
  channel->send(C::Text{"hi"});
  channel->send(C::Key{"KeyQ", true});
  // The closed event is queued behind the input, so the loop handles the seven messages before it
  // ends.
  channel->closed();
  ASSERT_TRUE(loop->wait_blocking_for(10s));
  // Seven messages give eleven entries: a button message first moves the pointer to its own
  // position, which adds two, and the release at the end adds two more. The right button was
  // already let go, so it isn't released again.
  const std::vector<std::string> expected{
      "move 0.250 0.750", "move 0.250 0.750", "button Right down", "move 0.250 0.750", "button Right up",
      "wheel 0 -120",     "key ShiftLeft down", "text hi",         "key KeyQ down",
      // The end of the channel releases what is held, modifiers last.
      "key KeyQ up",      "key ShiftLeft up"};
  // The input thread works on its own time, so the log may still be growing after the loop has
  // returned.
  ASSERT_TRUE(eventually([&] { return recorder.log().size() >= expected.size(); })) << recorder.log().size();
  EXPECT_EQ(recorder.log(), expected);
}

TEST_F(ControlChannel, DisplayChoice) {
  ASSERT_TRUE(capture->start().ok());
  start(inputs(true, false));
  for (int i = 0; i < 3; ++i) channel->next().value();
  channel->send(C::SelectDisplay{9});  // no such display: a warning, nothing sent
  channel->send(C::SelectDisplay{2});
  // The first message to arrive is for display 2, which shows that the unknown display 9 was not
  // answered.
  EXPECT_EQ(channel->next().value(), C(displays_with(2)));
  EXPECT_TRUE(keyframe->load());
  // The new rectangle travels through the input thread and can arrive later than the display list.
  // Display 2 starts at left 1280.
  ASSERT_TRUE(eventually([&] { return recorder.monitor() == MonitorRect{1280, 0, 1280, 720}; }));
  // Cleared so that the check below can't pass on the flag left by the first switch.
  keyframe->store(false);
  channel->send(C::SelectDisplay{2});  // the one shown: sent again, with a keyframe
  EXPECT_EQ(channel->next().value(), C(displays_with(2)));
  EXPECT_TRUE(keyframe->load());
  finish();
}

// The host's monitors change during the session (a screen resized, a monitor
// taken away): the viewer gets the new display list, and the helper's pointer
// is mapped onto the captured monitor's new rectangle.
TEST_F(ControlChannel, MonitorsChangingUnderTheCaptureAreTold) {
  ASSERT_TRUE(capture->start().ok());
  start(inputs(true, false));
  for (int i = 0; i < 3; ++i) channel->next().value();
  MonitorInfo resized = listed_monitor(1, 0, true);
  resized.width = 1024;
  resized.height = 768;
  // The new list drops display 2 and keeps the captured display 1 with another size, so `current`
  // stays 1 while the list shrinks to one entry.
  platform->relist({resized});
  EXPECT_EQ(channel->next().value(), C(C::Displays{{proto::DisplayInfo{1, "Main display", 1024, 768, true}}, 1}));
  // Waits until the new rectangle is in use before moving the pointer, since a move sent earlier
  // could be mapped with the old one.
  ASSERT_TRUE(eventually([&] { return recorder.monitor() == MonitorRect{0, 0, 1024, 768}; }));
  channel->send(C::PointerMove{0.5, 0.5});
  ASSERT_TRUE(eventually([&] {
    auto log = recorder.log();
    // Half of 1024 x 768 is 512,384; the old rectangle would have given 640,360.
    return !log.empty() && log.back() == "move 0.500 0.500 @ 512,384";
  }));
  finish();
}

// While the loop is busy with a message (here a display switch, which
// restarts the capture), what the viewer sent after it waits in the channel.
TEST_F(ControlChannel, MessagesWaitInTheChannelWhileTheLoopIsBusy) {
  ASSERT_TRUE(capture->start().ok());
  // What waited in the channel at each capture restart, one entry per
  // switch: the loop goes on to the second switch as soon as it has sent the
  // first one's display list, while the test may not have looked yet.
  std::mutex waiting_mutex;
  std::vector<std::size_t> waiting;
  // Installed after the capture was started, so that first start adds no entry. The callback
  // refers to locals of this test, which must live until the loop has ended.
  platform->on_spawn = [&] {
    const std::size_t now = channel->events_rx.size();
    std::lock_guard lock(waiting_mutex);
    waiting.push_back(now);
  };
  // The queue is filled before the loop exists, which makes the counts exact. It holds 1 + 200 + 1
  // = 202 messages.
  channel->send(C::SelectDisplay{2});
  for (int i = 0; i < 200; ++i) channel->send(C::Wheel{0, static_cast<double>(i)});
  channel->send(C::SelectDisplay{1});
  start(inputs(true, false));
  for (int i = 0; i < 3; ++i) channel->next().value();
  EXPECT_EQ(channel->next().value(), C(displays_with(2)));
  EXPECT_EQ(channel->next().value(), C(displays_with(1)));
  {
    // Each switch's display list is sent after its restart: both are in.
    std::lock_guard lock(waiting_mutex);
    // Taking the first switch off the queue leaves 201 messages, and the second switch is the last
    // message, leaving 0. A loop that read ahead would show fewer than 201 at the first restart.
    EXPECT_EQ(waiting, (std::vector<std::size_t>{201, 0}));
  }
  ASSERT_TRUE(eventually([&] { return recorder.log().size() == 200; })) << recorder.log().size();
  // The wheel steps run from 0 to 199, so 200 entries ending in 199 mean that none was lost while
  // the loop was busy.
  EXPECT_EQ(recorder.log().back(), "wheel 0 199");
  finish();
}

TEST_F(ControlChannel, WithoutVideoTheInputIsIgnored) {
  // With a PIN but no video, the greeting after the proof is the abilities message alone.
  start(inputs(false, true));
  EXPECT_EQ(channel->next_tag(), "pin_required");
  EXPECT_EQ(prove(kPin), (C::PinResult{true, std::nullopt, 2}));
  EXPECT_EQ(channel->next().value(), C(C::Abilities{false}));
  channel->send(C::PointerMove{0.5, 0.5});
  channel->send(C::Clipboard{"x"});
  // Serves as a marker: the loop takes messages in order, so once the flag is set, the move and
  // the clipboard text before it have been dealt with.
  channel->send(C::RequestKeyframe{});
  EXPECT_TRUE(eventually([&] { return keyframe->load(); }));
  EXPECT_TRUE(recorder.log().empty());
  EXPECT_FALSE(capture->is_running());
  finish();
}

TEST_F(ControlChannel, MalformedTextIsDroppedAndBinaryControlIsActedOn) {
  start(inputs(false, false));
  EXPECT_EQ(channel->next_tag(), "abilities");
  channel->text("not json");
  // Valid JSON with an unknown tag, and on the next line a known tag with a field of the wrong
  // type. Both must be dropped without ending the loop.
  channel->text(R"({"t":"launch_rockets"})");
  channel->text(R"({"t":"pointer_move","x":"left"})");
  // Being handled after the three bad texts, this request shows that the loop survived them, and
  // that the binary flag makes no difference to a control message.
  channel->send(C::RequestKeyframe{}, true);
  EXPECT_TRUE(eventually([&] { return keyframe->load(); }));
  EXPECT_EQ(channel->pending(), 0u);
  finish();
}

// Fills in the three values the quality tests vary; the remaining fields stay fixed.
QualityStep step(std::uint32_t estimate, std::uint32_t bitrate, float fps) {
  return QualityStep{0, estimate, bitrate, fps, 1280, 720};
}

TEST_F(ControlChannel, QualityIsReportedWhenTheStepChanges) {
  auto in = inputs(false, false);
  // A short tick makes the loop look at the current step often, so the test needn't wait long for
  // a report.
  in.tick = 5ms;
  start(std::move(in));
  EXPECT_EQ(channel->next_tag(), "abilities");
  EXPECT_EQ(channel->next_tag(100ms), "(nothing)") << "no step before the pump's first encoder";
  // The numbers are cut down, not rounded: 2,500,999 becomes 2500, 1,999,999 becomes 1999 and
  // 29.97 becomes 29.
  quality.send(step(2'500'999, 1'999'999, 29.97f));
  EXPECT_EQ(channel->next().value(), C(C::Quality{2500, 1999, 29}));
  quality.send(step(2'500'999, 1'999'999, 29.97f));  // the same step: nothing
  quality.send(step(2'500'999, 1'999'999, 15.0f));
  // A second report for the repeated step would turn up here with 29 frames instead of 15.
  EXPECT_EQ(channel->next().value(), C(C::Quality{2500, 1999, 15}));
  finish();
}

TEST(ControlQuality, FrameRateIsTruncated) {
  EXPECT_EQ(quality_message(step(1000, 999, 29.99f)), C(C::Quality{1, 0, 29}));
  EXPECT_EQ(quality_message(step(0, 0, -1.0f)), C(C::Quality{0, 0, 0}));
  // Converting a NaN, a negative or an oversized float straight to an unsigned integer is
  // undefined in C++. These cases pin the results: NaN and -1 give 0, and 1e12 gives the largest
  // 32-bit value.
  EXPECT_EQ(quality_message(step(0, 0, std::nanf(""))), C(C::Quality{0, 0, 0}));
  EXPECT_EQ(quality_message(step(0, 0, 1e12f)), C(C::Quality{0, 0, std::numeric_limits<std::uint32_t>::max()}));
}

TEST_F(ControlChannel, ClipboardBothWaysOnceAllowed) {
  auto state = std::make_shared<session::MemoryClipboard::State>();
  auto in = inputs(true, false);
  in.clipboard = true;
  // The loop starts the clipboard thread through this function. It shares `state` with the test,
  // so the test can play the host's user and see what was written.
  in.start_clipboard = [state](session::ClipboardOutgoing out) {
    return session::spawn_clipboard_thread(std::move(out), std::make_unique<session::MemoryClipboard>(state), 5ms);
  };
  ASSERT_TRUE(capture->start().ok());
  start(std::move(in));
  for (int i = 0; i < 3; ++i) channel->next().value();
  channel->send(C::Clipboard{"from the viewer"});
  // Waits until the viewer's text has been written before the host's side changes, so the two
  // directions don't overlap.
  EXPECT_TRUE(state->wait([](auto& s) { return !s.written.empty(); }, 10000ms));
  state->set(std::string("from the host"));
  // The next message is the host's text, so the text that came from the viewer was not sent back
  // to it.
  EXPECT_EQ(channel->next().value(), C(C::Clipboard{"from the host"}));
  finish();
  EXPECT_TRUE(state->wait([](auto& s) { return s.dropped; }, 10000ms)) << "the clipboard thread ends with the loop";
}

// Calls the choice of the first message directly, without a loop. An unproved PIN comes before
// everything else, then the screen if there is video, and otherwise there is no first message.
TEST(ControlFirstMessage, ByPinAndVideo) {
  auto with_pin =
      PinGate::create(PinSettings{"dev", session::SecretText(std::string("k")), std::make_shared<PinFailureLog>()},
                      kViewerFp, kHostFp, {});
  auto open = PinGate::create(std::nullopt, kViewerFp, kHostFp, {});
  EXPECT_EQ(first_control_message(true, "n", "o", with_pin, 1, 2), C(C::PinRequired{"dev"}));
  EXPECT_EQ(first_control_message(true, "n", "o", open, 1, 2), C(C::Screen{1, 2, "n", "o"}));
  EXPECT_EQ(first_control_message(false, "n", "o", open, 1, 2), std::nullopt);
  // Setting the flag stands for a completed proof; from then on the gate counts as open and the
  // choice rests on video alone.
  with_pin.pin_passed->store(true);
  EXPECT_EQ(first_control_message(false, "n", "o", with_pin, 1, 2), std::nullopt);
}

}  // namespace
}  // namespace tolvexan::host
