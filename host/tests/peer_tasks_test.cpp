// The peer's tasks without a network: keyframe requests, the media writer,
// the data-channel dispatcher; the held candidates; the SDP and ICE helpers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/watch.hpp"
#include "control_channel_support.hpp"
#include "host/peer.hpp"
#include "host/peer_events.hpp"
#include "host/peer_tasks.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::MemoryChannel;
namespace rtcp = rtc::rtcp;

// Times are passed in rather than read from a clock, so the one-second limit is checked without
// waiting. The limit runs from the last accepted request, and refused ones leave it where it was.
TEST(KeyframeRequests, AtMostOneASecondAndTheFirstKindCounts) {
  KeyframeRequestFilter filter;
  const auto t0 = KeyframeRequestFilter::Clock::time_point{} + 1h;
  const std::vector<rtcp::Packet> rr_and_pli{rtcp::ReceiverReport{}, rtcp::PictureLossIndication{}};
  const std::vector<rtcp::Packet> fir_then_pli{rtcp::FullIntraRequest{}, rtcp::PictureLossIndication{}};
  const std::vector<rtcp::Packet> report_only{rtcp::ReceiverReport{}};
  // A receiver report alone asks for nothing and does not start the second either, as the next
  // line is accepted at the same instant.
  EXPECT_EQ(filter.accept(report_only, t0), std::nullopt);
  EXPECT_EQ(filter.accept(rr_and_pli, t0), "PLI");
  EXPECT_EQ(filter.accept(rr_and_pli, t0 + 300ms), std::nullopt) << "too soon, and not kept for later";
  EXPECT_EQ(filter.accept(fir_then_pli, t0 + 999ms), std::nullopt);
  // The last accepted request was at t0, so 1200 ms have passed. Had the refusal at 999 ms moved
  // the start, only 201 ms would have, and this would be refused too.
  EXPECT_EQ(filter.accept(fir_then_pli, t0 + 1200ms), "FIR");
  EXPECT_EQ(filter.accept(rr_and_pli, t0 + 100ms), std::nullopt) << "a clock that went back tells nothing";
  // Exactly 1000 ms after the one accepted at 1200 ms: the bound itself is enough.
  EXPECT_EQ(filter.accept(rr_and_pli, t0 + 2200ms), "PLI");
}

TEST(MediaWriter, WaitsForTheCodecThenWritesEveryUnitWithItsDuration) {
  base::Runtime rt(2);
  struct Written {
    std::size_t size;
    std::chrono::nanoseconds duration;
    std::uint32_t ssrc;
    std::uint8_t pt;
  };
  // The log and the counter are held by shared pointer, so copies of the callbacks still fill the
  // ones the test reads. Neither has a lock: read them only once the writer is known to have
  // ended.
  auto log = std::make_shared<std::vector<Written>>();
  auto asks = std::make_shared<int>(0);
  VideoOutput out;
  out.parameters = [asks]() -> Result<rtc::SendParameters> {
    rtc::SendParameters p;
    // The first three asks give an empty codec list and the fourth lists payload type 102, which
    // is why the count below is 4 and each write carries 102.
    if (++*asks > 3) p.codecs.push_back(rtc::CodecParameters{"video/H264", 90000, 0, "", {}, 102});
    return p;
  };
  out.ssrcs = [] { return std::vector<std::uint32_t>{}; };
  out.write = [log](std::span<const std::uint8_t> unit, std::chrono::nanoseconds d, std::uint32_t ssrc,
                    std::uint8_t pt) -> Result<void> {
    // Logged before the error is returned, so the failed unit of 2 bytes appears in the log as
    // well.
    log->push_back({unit.size(), d, ssrc, pt});
    if (unit.size() == 2) return Error("the track is closed");  // lost, the writer goes on
    return {};
  };
  auto [tx, rx] = base::bounded_channel<EncodedUnit>(kUnitChannelCapacity);
  auto keyframe = std::make_shared<std::atomic<bool>>(false);
  // The units are queued before the writer is spawned. With nobody receiving yet, three fit and
  // the fourth is reported as full instead of blocking.
  ASSERT_EQ(tx.try_send(EncodedUnit{std::vector<std::uint8_t>(5), 1s}), base::BoundedSender<EncodedUnit>::TrySend::sent);
  ASSERT_EQ(tx.try_send(EncodedUnit{std::vector<std::uint8_t>(2), 1ms}), base::BoundedSender<EncodedUnit>::TrySend::sent);
  ASSERT_EQ(tx.try_send(EncodedUnit{std::vector<std::uint8_t>(3), 33ms}), base::BoundedSender<EncodedUnit>::TrySend::sent);
  ASSERT_EQ(tx.try_send(EncodedUnit{std::vector<std::uint8_t>(9), 1ms}), base::BoundedSender<EncodedUnit>::TrySend::full);
  auto writer = rt.spawn(write_video_samples(out, 0xabcdef01u, std::move(rx), keyframe, 1ms));
  ASSERT_TRUE(eventually([&] { return keyframe->load(); }));
  // The sender is still held here, so the writer must keep waiting for more units even if it has
  // written all three.
  ASSERT_TRUE(writer.wait_blocking_for(0ms) == false);
  { auto last = std::move(tx); }  // the pump has ended
  ASSERT_TRUE(writer.wait_blocking_for(10s));
  EXPECT_EQ(*asks, 4) << "asked until a codec was listed";
  // Three entries: the sizes 5, 2 and 3. The refused 9-byte unit was never queued, and the failed
  // write of the second did not stop the third.
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[0].duration, 1s);
  EXPECT_EQ((*log)[1].duration, 1ms);
  EXPECT_EQ((*log)[2].size, 3u);
  for (const auto& w : *log) {
    EXPECT_EQ(w.ssrc, 0xabcdef01u) << "the track's own SSRC when it lists none";
    EXPECT_EQ(w.pt, 102);
  }
}

TEST(MediaWriter, EndsWhenTheSenderCannotTell) {
  base::Runtime rt(1);
  VideoOutput out;
  out.parameters = []() -> Result<rtc::SendParameters> { return Error("the sender is closed"); };
  auto [tx, rx] = base::bounded_channel<EncodedUnit>(kUnitChannelCapacity);
  auto keyframe = std::make_shared<std::atomic<bool>>(false);
  // The sender stays alive during this call, so the writer can return only because asking for the
  // parameters failed, not because the stream ended.
  rt.block_on(write_video_samples(out, 1, std::move(rx), keyframe, 1ms));
  EXPECT_TRUE(tx.is_closed()) << "the pump sees the writer gone";
  EXPECT_FALSE(keyframe->load());
}

TEST(Dispatcher, OneControlLoopATerminalPerShellOthersDropped) {
  base::Runtime rt(2);
  auto [tx, rx] = base::unbounded_channel<std::shared_ptr<PeerChannel>>();
  auto input = session::thread_channel<InputEvent>();
  auto [size_tx, size_rx] = base::watch<ScreenSize>(ScreenSize{0, 0});
  auto [quality_tx, quality_rx] = base::watch<std::optional<QualityStep>>(std::nullopt);
  DispatchInputs in;
  in.channels = std::move(rx);
  // A gate made without settings is open from the start, so the channels need no PIN exchange in
  // this test.
  in.control.emplace(ControlChannelInputs{.input = input.first, .gate = PinGate::create(std::nullopt, "", "", {})});
  in.control->keyframe_wanted = std::make_shared<std::atomic<bool>>(false);
  in.control->screen_size = size_rx;
  in.control->current_quality = quality_rx;
  // Taken before the inputs are moved into the dispatcher, so that it and the control loop look at
  // the same flag.
  in.pin_passed = in.control->gate.pin_passed;
  in.terminal_word = std::make_shared<std::atomic<std::uint64_t>>(0);
  in.screen_size.emplace(std::move(size_tx));
  in.current_quality.emplace(std::move(quality_tx));
  auto dispatcher = rt.spawn(dispatch_data_channels(std::move(in)));

  auto control = std::make_shared<MemoryChannel>(true, "control");
  auto second = std::make_shared<MemoryChannel>(true, "control");
  auto shell1 = std::make_shared<MemoryChannel>(true, "shell");
  auto shell2 = std::make_shared<MemoryChannel>(true, "shell");
  auto other = std::make_shared<MemoryChannel>(true, "chat");
  // The order matters: the first channel labelled "control" is the one served, so it has to go
  // ahead of the second.
  for (auto& ch : {control, second, shell1, shell2, other}) tx.send(ch);
  EXPECT_EQ(control->next_tag(), "abilities");
  const std::string open = R"({"t":"open","cols":80,"rows":24})";
  shell1->text(open);
  shell2->text(open);
  // Both shells get an answer of their own, unlike the second control channel, which stays silent.
  EXPECT_EQ(shell1->next_tag(), "exit");
  EXPECT_EQ(shell2->next_tag(), "exit");
  // The 200 ms give an unwanted answer time to arrive. The check on the other channel follows it
  // and so needs no wait of its own.
  EXPECT_EQ(second->next_tag(200ms), "(nothing)") << "a second control channel is not served";
  EXPECT_EQ(other->next_tag(0ms), "(nothing)");

  // The stream ends while the control loop still runs: the dispatcher waits.
  { auto last = std::move(tx); }
  EXPECT_FALSE(dispatcher.wait_blocking_for(200ms));
  // Closing the control channel ends its loop, the last thing the dispatcher was waiting for.
  control->closed();
  EXPECT_TRUE(dispatcher.wait_blocking_for(10s));
}

TEST(CandidateOutbox, HeldUntilTheAnswerThenInOrderAtMost256) {
  auto [tx, rx] = base::unbounded_channel<proto::Signal>();
  CandidateOutbox outbox("s-1", tx);
  for (int i = 0; i < 299; ++i) outbox.send_or_hold(proto::IceCandidate{fmt::format("candidate:{}", i), "0", 0, {}});
  // With this end marker 300 items have been offered. The first 256 are kept, candidates 0 to 255;
  // the later 43 candidates and the marker are dropped.
  outbox.send_or_hold(std::nullopt);
  EXPECT_EQ(rx.size(), 0u);
  outbox.release();
  ASSERT_EQ(rx.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    auto s = rx.try_recv();
    auto* c = s->get<proto::Signal::Candidate>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->session, "s-1");
    EXPECT_EQ(c->candidate->candidate, fmt::format("candidate:{}", i));
  }
  outbox.send_or_hold(std::nullopt);  // after the answer: at once
  auto marker = rx.try_recv();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->get<proto::Signal::Candidate>()->candidate, std::nullopt);
  // The held items went out with the first release, so a second one must not send them again.
  outbox.release();  // nothing more
  EXPECT_EQ(rx.size(), 0u);
}

// Both objects write into the same channels, so only the number given at construction tells their
// events apart.
TEST(HostPeerEventsTest, EveryEventNamesItsPeer) {
  auto [signals, signals_rx] = base::unbounded_channel<proto::Signal>();
  auto [events, events_rx] = base::unbounded_channel<PeerEvent>();
  auto [channels, channels_rx] = base::unbounded_channel<std::shared_ptr<PeerChannel>>();
  HostPeerEvents first(7, std::make_shared<CandidateOutbox>("s", signals), events, channels);
  HostPeerEvents second(8, std::make_shared<CandidateOutbox>("s", signals), events, channels);
  first.on_connection_state(rtc::PeerConnectionState::connected);
  second.on_connection_state(rtc::PeerConnectionState::connected);
  first.on_connection_state(rtc::PeerConnectionState::disconnected);  // logged only
  first.on_connection_state(rtc::PeerConnectionState::closed);
  second.on_connection_state(rtc::PeerConnectionState::failed);
  std::vector<std::pair<std::uint64_t, std::size_t>> seen;
  while (auto e = events_rx.try_recv()) seen.emplace_back(e->peer, e->event.index());
  // The second number is the index of the event's alternative: 0 for connected, 1 for failed, 2
  // for closed. Five calls give four events, as the disconnected state sends none. Reordering the
  // alternatives of the event type would break these numbers.
  const std::vector<std::pair<std::uint64_t, std::size_t>> expected{{7, 0}, {8, 0}, {7, 2}, {8, 1}};
  EXPECT_EQ(seen, expected);
}

TEST(Sdp, FingerprintAndVideo) {
  // Blanks before the attribute and around its value are dropped and the value is lowercased, so
  // fingerprints can be compared as plain text. The later sha-1 line is not looked at.
  EXPECT_EQ(sdp_fingerprint("v=0\r\n  a=fingerprint:  SHA-256 AB:cd:EF \r\na=fingerprint:sha-1 00\r\n"),
            "sha-256 ab:cd:ef");
  EXPECT_EQ(sdp_fingerprint("v=0\na=fingerprint:\na=fingerprint:sha-256 AA\n"), std::nullopt)
      << "the first such line decides";
  // Only the value is free in its case; the attribute name must be in lower case.
  EXPECT_EQ(sdp_fingerprint("v=0\nA=FINGERPRINT:sha-256 AA\n"), std::nullopt);
  EXPECT_EQ(sdp_fingerprint(""), std::nullopt);
  EXPECT_TRUE(sdp_has_video("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"));
  // Unlike the fingerprint search, this one accepts no blank before the line.
  EXPECT_FALSE(sdp_has_video("v=0\r\n m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"));
  EXPECT_FALSE(sdp_has_video("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
}

}  // namespace
}  // namespace tolvexan::host
