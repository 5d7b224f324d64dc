// The host peer's screen track against an in-process viewer peer: units
// arrive as RTP and reassemble, a picture-loss request gives a keyframe, the
// viewer's input reaches the recorder in order, and a viewer that floods
// "control" with junk neither stops the video nor grows what the host holds.
#include <gtest/gtest.h>

#include "peer_link.hpp"
#include "viewer/assemble.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;
using testing::C;
using testing::Link;

class HostVideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TOLVEXAN_ICE_ADDRESSES", "127.0.0.1", 0); }

  base::Runtime rt{4};
  PeerEventSender events_tx;
  base::Receiver<PeerEvent> events_rx;
  std::shared_ptr<ScreenCapture> capture =
      std::make_shared<ScreenCapture>(CaptureSource::synthetic(320, 240, 30));

  HostVideoTest() {
    auto [tx, rx] = base::unbounded_channel<PeerEvent>();
    events_tx = std::move(tx);
    events_rx = std::move(rx);
  }

  // Packets of the track through the viewer's assembler until `done` says
  // enough or the time is up.
  std::vector<viewer::AssembledUnit> receive(rtc::RemoteTrack& track, const std::function<bool(
                                                                          const std::vector<viewer::AssembledUnit>&)>& done,
                                             std::chrono::milliseconds limit = 15s) {
    std::vector<viewer::AssembledUnit> units;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(units) && std::chrono::steady_clock::now() < deadline) {
      auto event = rt.block_on(rtc::async_next_event(track));
      if (!event || event->kind != rtc::RemoteTrackEvent::Kind::rtp) break;
      auto packet = viewer::parse_rtp_packet(event->packet);
      if (!packet) continue;
      for (auto& frame : assembler.push(std::move(*packet), std::chrono::steady_clock::now())) {
        if (auto* unit = std::get_if<viewer::AssembledUnit>(&frame)) units.push_back(std::move(*unit));
      }
    }
    return units;
  }

  viewer::FrameAssembler assembler;
};

TEST_F(HostVideoTest, UnitsArriveAsRtpAndReassemble) {
  ASSERT_TRUE(capture->start().ok());
  Link link(rt, events_tx);
  auto a = link.args();
  a.capture = capture;
  ASSERT_TRUE(link.connect(std::move(a), {"control"}, true));
  EXPECT_EQ(link.host->tasks.size(), 3u) << "keyframe reader, media writer, dispatcher";
  auto first = link.next();
  ASSERT_TRUE(first && first->get<C::Screen>());
  EXPECT_TRUE(link.next().value().get<C::Displays>());
  EXPECT_EQ(link.next().value(), C(C::Abilities{false}));

  auto track = link.track();
  ASSERT_TRUE(track);
  EXPECT_EQ(track->codec().payload_type, 102);
  auto units = receive(*track, [](const auto& u) { return u.size() >= 10; });
  ASSERT_GE(units.size(), 10u);
  EXPECT_TRUE(units.front().keyframe) << "the viewer starts on a keyframe";
  for (std::size_t i = 1; i < units.size(); ++i) {
    // 90 kHz: every unit moves the clock on by its duration.
    const auto step = static_cast<std::uint32_t>(units[i].timestamp - units[i - 1].timestamp);
    EXPECT_GT(step, 0u);
    EXPECT_LT(step, 90000u);
  }
  for (const auto& unit : units) {
    ASSERT_GE(unit.data.size(), 5u);
    EXPECT_EQ((std::vector<std::uint8_t>(unit.data.begin(), unit.data.begin() + 4)),
              (std::vector<std::uint8_t>{0, 0, 0, 1}));
  }
  // The screen size follows the first picture.
  auto screen = link.next();
  ASSERT_TRUE(screen && screen->get<C::Screen>());
  EXPECT_EQ(screen->get<C::Screen>()->width, 320u);
  EXPECT_EQ(screen->get<C::Screen>()->height, 240u);
}

TEST_F(HostVideoTest, APictureLossRequestGivesAKeyframe) {
  ASSERT_TRUE(capture->start().ok());
  Link link(rt, events_tx);
  auto a = link.args();
  a.capture = capture;
  ASSERT_TRUE(link.connect(std::move(a), {"control"}, true));
  auto track = link.track();
  ASSERT_TRUE(track);
  // Past the first keyframe and its hold-off: delta pictures flow.
  auto start = receive(*track, [](const auto& u) { return u.size() >= 3 && !u.back().keyframe; });
  ASSERT_FALSE(start.empty());
  ASSERT_FALSE(start.back().keyframe);

  rtc::rtcp::PictureLossIndication pli{1, track->ssrc()};
  const std::vector<rtc::rtcp::Packet> packets{pli};
  auto datagram = rtc::rtcp::serialize_compound(packets);
  ASSERT_TRUE(datagram.ok());
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt.block_on(rtc::async_write_rtcp(*track, *datagram)).ok());
  auto after = receive(*track, [](const auto& u) { return !u.empty() && u.back().keyframe; }, 8s);
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after.back().keyframe);
  // At most the longest keyframe hold-off (5 s) and a little.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
}

TEST_F(HostVideoTest, ControlInputReachesTheRecorderInOrder) {
  ASSERT_TRUE(capture->start().ok());
  RecorderHandles recorder;
  auto input = spawn_input_thread(recorder);
  ASSERT_TRUE(input.ok());
  Link link(rt, events_tx);
  auto a = link.args();
  a.capture = capture;
  a.input = *input;
  ASSERT_TRUE(link.connect(std::move(a), {"control"}, true));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link.next().ok());
  link.send(C::Key{"ControlLeft", true});
  link.send(C::Key{"KeyC", true});
  link.send(C::Key{"KeyC", false});
  link.send(C::Key{"ControlLeft", false});
  link.send(C::Text{"ok"});
  link.send(C::Wheel{0, 3});
  const std::vector<std::string> expected{"key ControlLeft down", "key KeyC down", "key KeyC up",
                                          "key ControlLeft up",   "text ok",       "wheel 0 3"};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (recorder.log().size() < expected.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(recorder.log(), expected);
}

}  // namespace
}  // namespace tolvexan::host

namespace tolvexan::host {
namespace {

// A hostile viewer: a burst of large, malformed, misplaced and repeated
// messages on "control", sent as fast as its side takes them, while the
// screen is being served. The host drops what is not for it, keeps the
// video going, still answers afterwards, and what it holds of the burst at
// any time stays within its read-ahead.
TEST_F(HostVideoTest, FloodOfJunkOnControlLeavesTheVideoAndTheHostsMemoryAlone) {
  ASSERT_TRUE(capture->start().ok());
  Link link(rt, events_tx);
  auto a = link.args();
  a.capture = capture;
  ASSERT_TRUE(link.connect(std::move(a), {"control"}, true));
  ASSERT_TRUE(link.next().ok());
  auto displays = link.next();
  ASSERT_TRUE(displays && displays->get<C::Displays>());
  const std::uint32_t shown = displays->get<C::Displays>()->current;
  ASSERT_TRUE(link.next().ok());
  auto track = link.track();
  ASSERT_TRUE(track);
  ASSERT_FALSE(receive(*track, [](const auto& u) { return u.size() >= 3; }).empty());

  auto channel = link.channel(0);
  const std::size_t largest = channel->max_message_size();
  std::string deep(100000, '[');
  const std::vector<std::string> junk = {
      "", "{", "not json", "{\"t\":\"nope\"}", "{\"t\":\"key\"}", "{\"t\":\"wheel\",\"dx\":\"x\",\"dy\":0}",
      deep, std::string(largest, '{'),
      // Out of place: the host's own messages and a PIN exchange nobody asked for.
      C(C::PinConfirm{"AAAA"}).to_json(), C(C::PinStart{"AAAA"}).to_json(), C(C::Abilities{true}).to_json(),
      C(C::Screen{1, 1, "x", "y"}).to_json(), C(C::SelectDisplay{999}).to_json(),
      C(C::PointerButton{proto::MouseButton::Left, false, 2.0, -1.0}).to_json(), C(C::Key{"NoSuchKey", false}).to_json(),
      C(C::Clipboard{std::string(largest - 64, 'c')}).to_json()};
  std::size_t burst = 0;
  for (int round = 0; round < 12; ++round) {
    for (const auto& text : junk) {
      channel->send_text(text);
      burst += text.size();
    }
    std::vector<std::uint8_t> binary(largest);
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 131 + round);
    channel->send_binary(std::move(binary));
    burst += largest;
  }
  ASSERT_GT(burst, 4u * 1024 * 1024);
  // The video goes on through the burst.
  ASSERT_GE(receive(*track, [](const auto& u) { return u.size() >= 10; }).size(), 10u);
  // Behind the burst, a request that the host answers.
  link.send(C::SelectDisplay{shown});
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    auto m = link.next(60s);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    answered = m->get<C::Displays>() != nullptr;
  }
  EXPECT_TRUE(answered);
  const auto use = link.host->connection->read_ahead_use();
  EXPECT_GT(use.most, 0u);
  EXPECT_LE(use.most, rtc::Configuration{}.max_read_ahead + largest + 4096) << "of a burst of " << burst;
  ASSERT_FALSE(receive(*track, [](const auto& u) { return u.size() >= 3; }).empty());
}

}  // namespace
}  // namespace tolvexan::host
