/*
 * Checks the host's interceptors and its rate controller with packets and times made up by the
 * tests. Packets from rtp() and rtcp() go through a Rig, which holds one interceptor in a chain:
 * write() sends towards network, read() delivers towards application, and timeout() lets waiting
 * packets out. No real clock runs: time is the instant stamped on a message or passed to
 * timeout(), so waits can be compared to fractions of a microsecond. The interceptors that depend
 * on the link rate share a LinkEstimate cell with the test, which starts at 1 Mbit/s.
 */
#include "host/rtcp.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "tolvexan/rtc/media.hpp"
#include "tolvexan/rtc/rtcp.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;
using rtc::ChainMessage;
using rtc::MediaInstant;
using rtc::MessageKind;

// Well above the clock's zero, so that a test can also step back from it, as with kT0 - 5ms.
const MediaInstant kT0 = MediaInstant{} + 1000s;

// `payload` counts the body alone. The fixed RTP header adds 12 bytes and budgets are charged for
// the whole packet, so rtp(1188, ...) costs 1200.
ChainMessage rtp(std::size_t payload, MediaInstant at, std::uint16_t seq = 0, std::uint32_t ssrc = 0x1234,
                 std::vector<rtc::RtpHeader::Extension> ext = {}) {
  rtc::RtpHeader h;
  h.payload_type = 102;
  h.sequence = seq;
  h.ssrc = ssrc;
  h.extensions = std::move(ext);
  std::vector<std::uint8_t> body(payload, 0xAB);
  ChainMessage m;
  m.kind = MessageKind::rtp;
  m.bytes = *rtc::build_rtp(h, body);
  m.instant = at;
  return m;
}

ChainMessage rtcp(std::vector<rtc::rtcp::Packet> packets, MediaInstant at) {
  ChainMessage m;
  m.kind = MessageKind::rtcp;
  m.bytes = *rtc::rtcp::serialize_compound(packets);
  m.instant = at;
  return m;
}

double micros(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e3; }
double millis(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// Only for messages that hold a valid RTP packet, as the parse result is dereferenced.
std::uint16_t seq_of(const ChainMessage& m) { return rtc::RtpView::parse(m.bytes)->sequence(); }

// One interceptor between capturing ends.
template <typename T>
struct Rig {
  // The same object that the chain holds, typed as T so that tests can read its budget and
  // counters. The cast gives null if the factory makes some other type.
  std::shared_ptr<T> self;
  std::vector<ChainMessage> network, application;
  // Declared last because members are built in order of declaration: self must exist before it is
  // handed to the chain, and on destruction the chain goes before the vectors that its callbacks
  // fill.
  rtc::InterceptorChain chain;

  // The callbacks hold `this`, so a Rig must stay where it was built.
  explicit Rig(rtc::InterceptorFactory factory)
      : self(std::dynamic_pointer_cast<T>(*factory())),
        chain({self}, [this](ChainMessage m) { network.push_back(std::move(m)); },
              [this](ChainMessage m) { application.push_back(std::move(m)); }) {}
};

// Lines logged to a target at `level` while `f` runs.
template <typename F>
std::string logged(std::string_view directives, F&& f) {
  // The filter applies beyond this call, so the one from the environment is put back below for the
  // tests that follow.
  base::log::set_filter(*base::log::Filter::parse(directives));
  testing::internal::CaptureStderr();
  f();
  std::string out = testing::internal::GetCapturedStderr();
  base::log::set_filter(base::log::Filter::from_env());
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Moves on by one character and not by the length of the match, so overlapping matches count
  // too: "aa" is found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- Pacer --------------------------------------------------------------------

TEST(Pacer, KeyFrameBurstLeavesFourAtOnceThenPaced) {
  auto estimate = LinkEstimate::create();  // 1 Mbit/s
  Rig<Pacer> rig(pacer_interceptor(estimate));
  // 1 Mbit/s is 125 000 bytes/s, and the pacer sends at 1.5 times that.
  EXPECT_DOUBLE_EQ(rig.self->rate(), 187'500);
  rig.chain.timeout(kT0);  // the last refill, then a long pause
  EXPECT_FALSE(rig.chain.next_timeout()) << "nothing waits";

  // Ten seconds would earn 1 875 000 bytes, but the bucket holds at most 20 ms worth: 187 500 x
  // 0.02 = 3750.
  const MediaInstant burst = kT0 + 10s;
  // The budget each packet finds: the full bucket, then what the previous left.
  std::vector<double> before{3750};
  for (int i = 0; i < 10; ++i) {
    // A packet leaves whenever the budget is not negative, even if it costs more than is left. The
    // fourth finds 150, leaves and takes it to -1050, so the fifth has to wait.
    rig.chain.write(rtp(1188, burst, static_cast<std::uint16_t>(i)));
    if (i < 4) before.push_back(rig.self->budget());
  }
  ASSERT_EQ(rig.network.size(), 4u);
  EXPECT_EQ(before, (std::vector<double>{3750, 2550, 1350, 150, -1050}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(seq_of(rig.network[i]), i);
    EXPECT_EQ(rig.network[i].instant, burst);
  }

  // The fifth when the refill has brought the budget back to 0: 5.6 ms.
  auto next = rig.chain.next_timeout();
  ASSERT_TRUE(next);
  EXPECT_NEAR(micros(*next - burst), 5600, 0.01);
  rig.chain.timeout(*next);
  ASSERT_EQ(rig.network.size(), 5u);
  EXPECT_EQ(seq_of(rig.network[4]), 4);
  EXPECT_EQ(rig.network[4].instant, *next);

  // The rest follow one per 1200 / 187500 s = 6.4 ms, in order.
  for (int guard = 0; rig.self->waiting() > 0 && guard < 100; ++guard) rig.chain.timeout(*rig.chain.next_timeout());
  ASSERT_EQ(rig.network.size(), 10u);
  for (int i = 5; i < 10; ++i) {
    EXPECT_EQ(seq_of(rig.network[i]), i);
    EXPECT_NEAR(millis(rig.network[i].instant - rig.network[i - 1].instant),
                6.4, 0.001);
  }
  EXPECT_FALSE(rig.chain.next_timeout());
}

TEST(Pacer, SmallEstimateStillPacesAtTheFloor) {
  auto estimate = LinkEstimate::create();
  estimate->store(1000);  // 187.5 bytes/s: below the floor
  Rig<Pacer> rig(pacer_interceptor(estimate));
  EXPECT_DOUBLE_EQ(rig.self->rate(), 1000);
  rig.chain.timeout(kT0);
  // At the floor of 1000 bytes/s the 20 ms bucket holds 20 bytes, just what this packet costs: 12
  // of header and 8 of payload. The next one goes 112 bytes into debt, which takes 112 ms to earn
  // back.
  rig.chain.write(rtp(8, kT0 + 60s));    // budget 20: leaves, -> 0
  rig.chain.write(rtp(100, kT0 + 60s));  // budget 0: leaves, -> -112
  rig.chain.write(rtp(100, kT0 + 60s));  // waits
  EXPECT_EQ(rig.network.size(), 2u);
  EXPECT_DOUBLE_EQ(rig.self->budget(), -112);
  EXPECT_NEAR(millis(*rig.chain.next_timeout() - (kT0 + 60s)), 112, 1e-6);
}

TEST(Pacer, TimeoutsComeNoSoonerThanAMillisecondAfterTheRefill) {
  auto estimate = LinkEstimate::create();
  estimate->store(100'000'000);  // 18.75 MB/s: 12 bytes take well under 1 ms
  Rig<Pacer> rig(pacer_interceptor(estimate));
  // With no earlier refill to measure from, the budget starts at 0 and not at a full bucket. Zero
  // still lets one packet out.
  rig.chain.write(rtp(0, kT0));  // first ever: budget 0, leaves, -> -12
  rig.chain.write(rtp(0, kT0));
  EXPECT_EQ(rig.network.size(), 1u);
  // The 12 bytes owed are earned back in 0.64 microseconds, so the minimum of 1 ms decides.
  EXPECT_EQ(*rig.chain.next_timeout(), kT0 + 1ms);
  // A clock that goes back does not refill.
  rig.chain.timeout(kT0 - 5ms);
  EXPECT_EQ(rig.network.size(), 1u);
  rig.chain.timeout(kT0 + 1ms);
  EXPECT_EQ(rig.network.size(), 2u);
}

TEST(Pacer, RtcpPassesWhileRtpWaitsAndReadsPassThrough) {
  auto estimate = LinkEstimate::create();
  Rig<Pacer> rig(pacer_interceptor(estimate));
  rig.chain.timeout(kT0);
  // As in the burst test four leave at once, which keeps two waiting for the RTCP message to
  // overtake.
  for (int i = 0; i < 6; ++i) rig.chain.write(rtp(1188, kT0 + 1s, static_cast<std::uint16_t>(i)));
  ASSERT_EQ(rig.network.size(), 4u);
  rig.chain.write(rtcp({rtc::rtcp::PictureLossIndication{1, 2}}, kT0 + 1s));
  ASSERT_EQ(rig.network.size(), 5u);
  EXPECT_EQ(rig.network.back().kind, MessageKind::rtcp);
  EXPECT_EQ(rig.self->waiting(), 2u);

  rig.chain.read(rtcp({rtc::rtcp::ReceiverReport{7, {}}}, kT0 + 1s));
  EXPECT_EQ(rig.application.size(), 1u);

  // Closing drops what waits.
  rig.chain.close();
  EXPECT_FALSE(rig.chain.next_timeout());
}

TEST(Pacer, FollowsTheEstimateAsItChanges) {
  auto estimate = LinkEstimate::create();
  Rig<Pacer> rig(pacer_interceptor(estimate));
  rig.chain.timeout(kT0);
  for (int i = 0; i < 5; ++i) rig.chain.write(rtp(1188, kT0 + 1s, static_cast<std::uint16_t>(i)));
  ASSERT_EQ(rig.network.size(), 4u);
  // Stored after the packets were queued: the wait has to follow the rate of now, not the one in
  // force when the fifth packet was written.
  estimate->store(2'000'000);  // 375 000 B/s: the 1050 bytes owed take 2.8 ms
  EXPECT_NEAR(micros(*rig.chain.next_timeout() - (kT0 + 1s)), 2800, 0.01);
}

// ---- ResendBudget ---------------------------------------------------------------

TEST(ResendBudget, BurstOfResendsPassesFiveThenDropsAndLogsAtPowersOfTwo) {
  auto estimate = LinkEstimate::create();
  // Resends get a quarter of the estimate, 125 000 / 4 = 31 250 bytes/s, and the bucket holds 200
  // ms of it: 6250 bytes.
  Rig<ResendBudget> rig(resend_budget_interceptor(estimate));
  std::string log = logged("tolvexan_host::rtcp=debug", [&] {
    for (int i = 0; i < 9; ++i) {
      auto m = rtp(1200, kT0, static_cast<std::uint16_t>(i));
      m.retransmission = true;
      // Unlike the pacer's, this budget never goes into debt: a resend passes only when all of its
      // 1212 bytes are there. 6250 - 5 x 1212 = 190, so the sixth to the ninth are dropped.
      rig.chain.write(std::move(m));
      if (i == 0) {
        EXPECT_DOUBLE_EQ(rig.self->budget(), 6250 - 1212);  // started full
      }
    }
  });
  ASSERT_EQ(rig.network.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seq_of(rig.network[i]), i);
  EXPECT_EQ(rig.self->dropped(), 4u);
  EXPECT_EQ(count_of(log, "resend budget: dropped a NACK resend"), 3u) << log;
  // The newline in these searches pins the whole number: without it dropped=1 would also match
  // dropped=10.
  EXPECT_NE(log.find("dropped=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("dropped=2\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("dropped=3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("dropped=4\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DEBUG tolvexan_host::rtcp: resend budget"), std::string::npos) << log;

  // Refill at 31 250 B/s: 190 left, 1212 needed -> 32.6 ms later it passes.
  auto later = [&](std::chrono::microseconds dt) {
    auto m = rtp(1200, kT0 + dt, 99);
    m.retransmission = true;
    rig.chain.write(std::move(m));
  };
  // 190 + 31 250 x 0.0325 = 1205.6, about six bytes short of 1212.
  later(32'500us);
  EXPECT_EQ(rig.network.size(), 5u);
  later(32'800us);  // budget 190 + 31250 x 0.0328 = 1215 (the refill of the drop above counted)
  EXPECT_EQ(rig.network.size(), 6u);
  // And it never holds more than 200 ms of resends.
  later(100s);
  EXPECT_NEAR(rig.self->budget(), 6250 - 1212, 1e-6);
}

TEST(ResendBudget, OrdinaryPacketsAndRtcpAreUntouched) {
  auto estimate = LinkEstimate::create();
  Rig<ResendBudget> rig(resend_budget_interceptor(estimate));
  for (int i = 0; i < 50; ++i) rig.chain.write(rtp(1200, kT0, static_cast<std::uint16_t>(i)));
  rig.chain.write(rtcp({rtc::rtcp::PictureLossIndication{1, 2}}, kT0));
  EXPECT_EQ(rig.network.size(), 51u);
  EXPECT_EQ(rig.self->budget(), 0) << "no budget used or even started";
  auto m = rtp(1200, kT0, 77);
  m.retransmission = true;
  rig.chain.write(std::move(m));
  EXPECT_EQ(rig.network.size(), 52u);
  EXPECT_DOUBLE_EQ(rig.self->budget(), 6250 - 1212);
}

// ---- NoPlayoutDelay --------------------------------------------------------------

rtc::StreamInfo stream(std::uint32_t ssrc, std::vector<rtc::Extmap> ext) {
  rtc::StreamInfo s;
  s.ssrc = ssrc;
  s.payload_type = 102;
  s.clock_rate = 90000;
  s.mime_type = "video/H264";
  s.extensions = std::move(ext);
  return s;
}

TEST(NoPlayoutDelay, StampsZeroOnTheNegotiatedId) {
  const std::string uri(rtc::kPlayoutDelayUri);
  const std::string twcc(rtc::kTransportWideSequenceUri);
  struct Case {
    const char* name;
    std::uint16_t id;
    std::vector<rtc::RtpHeader::Extension> before;
    std::vector<rtc::RtpHeader::Extension> after;
  };
  // `before` is what the packet carries when written, `after` what must leave, sorted by id. Id 1
  // is the transport-wide sequence number, whose two bytes must survive the rewrite. Id 200 needs
  // the two-byte header form, as ids in the one-byte form end at 14.
  const Case cases[] = {
      {"added to a packet without extensions", 3, {}, {{3, {0, 0, 0}}}},
      {"added after the other extensions", 3, {{1, {0x12, 0x34}}}, {{1, {0x12, 0x34}}, {3, {0, 0, 0}}}},
      {"overwritten in place", 3, {{1, {0x12, 0x34}}, {3, {0x01, 0x00, 0x64}}}, {{1, {0x12, 0x34}}, {3, {0, 0, 0}}}},
      {"replaced when its length differs", 3, {{3, {0x05}}, {1, {0x12, 0x34}}}, {{1, {0x12, 0x34}}, {3, {0, 0, 0}}}},
      {"an id past the one-byte form", 200, {{1, {0x12, 0x34}}}, {{1, {0x12, 0x34}}, {200, {0, 0, 0}}}},
  };
  for (const auto& c : cases) {
    Rig<NoPlayoutDelay> rig(no_playout_delay_interceptor());
    rig.chain.bind_local_stream(stream(0x1234, {{1, twcc}, {c.id, uri}}));
    auto sent = rtp(500, kT0, 42, 0x1234, c.before);
    rig.chain.write(sent);
    ASSERT_EQ(rig.network.size(), 1u) << c.name;
    auto view = rtc::RtpView::parse(rig.network[0].bytes);
    ASSERT_TRUE(view) << c.name;
    std::vector<rtc::RtpHeader::Extension> got;
    for (const auto& e : view->extensions()) got.push_back({e.id, {e.data.begin(), e.data.end()}});
    // A replaced extension may end up behind the others, so their order in the packet is not
    // compared.
    std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    EXPECT_EQ(got, c.after) << c.name;
    EXPECT_EQ(view->sequence(), 42) << c.name;
    EXPECT_EQ(view->payload().size(), 500u) << c.name;
    // The last byte shows that the body was moved whole when the header grew.
    EXPECT_EQ(view->payload()[499], 0xAB) << c.name;
  }
}

TEST(NoPlayoutDelay, OnlyStreamsThatNegotiatedItAreStamped) {
  const std::string uri(rtc::kPlayoutDelayUri);
  Rig<NoPlayoutDelay> rig(no_playout_delay_interceptor());
  rig.chain.bind_local_stream(stream(1, {{2, std::string(rtc::kTransportWideSequenceUri)}}));  // without it
  rig.chain.bind_local_stream(stream(2, {{256, uri}}));                                       // id too large
  rig.chain.bind_local_stream(stream(3, {{5, uri}}));
  // One packet per SSRC, in order, so network[i] belongs to SSRC i + 1. SSRC 4 was never bound.
  for (std::uint32_t ssrc : {1u, 2u, 3u, 4u}) rig.chain.write(rtp(100, kT0, 0, ssrc));
  std::vector<bool> stamped;
  for (const auto& m : rig.network) stamped.push_back(rtc::RtpView::parse(m.bytes)->extension(5).has_value());
  EXPECT_EQ(stamped, (std::vector<bool>{false, false, true, false}));
  // Looking for id 5 says little about SSRC 2, which was bound with another id, so check that it
  // got no extension at all. An id has one byte in the packet, and 256 cut to a byte would be 0.
  EXPECT_FALSE(rtc::RtpView::parse(rig.network[1].bytes)->has_extension());

  // Unbound: no longer stamped; RTCP and packets that do not parse pass as they are.
  rig.chain.unbind_local_stream(stream(3, {{5, uri}}));
  rig.chain.write(rtp(100, kT0, 0, 3));
  EXPECT_FALSE(rtc::RtpView::parse(rig.network.back().bytes)->has_extension());
  rig.chain.bind_local_stream(stream(3, {{5, uri}}));
  ChainMessage junk;
  // Three bytes are less than the 12-byte fixed header, so this cannot parse and must leave byte
  // for byte.
  junk.bytes = {0x80, 0x66, 0x00};
  rig.chain.write(junk);
  EXPECT_EQ(rig.network.back().bytes, junk.bytes);
}

// ---- Feedback --------------------------------------------------------------------

TEST(Feedback, StoresTheLastEstimateAndMarksKeyframeRequests) {
  auto estimate = LinkEstimate::create();
  Rig<Feedback> rig(feedback_interceptor(estimate));

  // No estimate attribute: the cell keeps its value.
  rig.chain.read(rtcp({rtc::rtcp::ReceiverReport{7, {}}}, kT0));
  EXPECT_EQ(estimate->bps(), 1'000'000u);
  EXPECT_FALSE(rig.application.back().keyframe_request);

  auto with_estimates = rtcp({rtc::rtcp::ReceiverReport{7, {}}}, kT0);
  // Both values are logged but only the last is kept. Fractions are cut, not rounded: 1 234 567.9
  // is stored as 1 234 567 and logged as 1234 kbps.
  with_estimates.link_estimates = {1'500'000.7, 1'234'567.9};
  std::string log = logged("tolvexan_host::rtcp=trace", [&] { rig.chain.read(with_estimates); });
  EXPECT_EQ(estimate->bps(), 1'234'567u);
  EXPECT_NE(log.find("TRACE tolvexan_host::rtcp: link estimate kbps=1500\n"), std::string::npos) << log;
  EXPECT_NE(log.find("link estimate kbps=1234\n"), std::string::npos) << log;

  // Negative saturates at 0.
  auto negative = rtcp({rtc::rtcp::ReceiverReport{7, {}}}, kT0);
  negative.link_estimates = {-3};
  rig.chain.read(negative);
  EXPECT_EQ(estimate->bps(), 0u);

  // PLI or FIR anywhere in the batch: a keyframe request, once.
  rig.chain.read(rtcp({rtc::rtcp::ReceiverReport{7, {}}, rtc::rtcp::PictureLossIndication{7, 9}}, kT0));
  EXPECT_TRUE(rig.application.back().keyframe_request);
  rig.chain.read(rtcp({rtc::rtcp::FullIntraRequest{7, 0, {{9, 1}}}}, kT0));
  EXPECT_TRUE(rig.application.back().keyframe_request);
  // A NACK asks for lost packets again and not for a new key frame, so the flag stays off.
  rig.chain.read(rtcp({rtc::rtcp::GenericNack::from_sequences(7, 9, std::vector<std::uint16_t>{5})}, kT0));
  EXPECT_FALSE(rig.application.back().keyframe_request);
  // None of the batches since the negative one carried an estimate, so its 0 is still there.
  EXPECT_EQ(estimate->bps(), 0u);

  // Writes pass untouched.
  rig.chain.write(rtp(100, kT0));
  EXPECT_EQ(rig.network.size(), 1u);
}

// ---- the rate controller behind the stack's interface ---------------------------------

TEST(ScreenRateController, AdaptsTheStacksPacketResults) {
  auto controller = make_screen_rate_controller();
  EXPECT_EQ(controller->estimate(), 1'000'000);
  // Ten packets, three lost, not app-limited: the ScreenRate decrease.
  std::vector<rtc::PacketResult> results;
  for (int i = 0; i < 10; ++i) {
    // Each result starts out as lost, with no arrival. Packets 2, 5 and 8 stay so, which leaves
    // seven received. Arrival is a plain duration, here counted from the first departure plus 30
    // ms of path delay.
    rtc::PacketResult r{kT0 + i * 20ms, std::nullopt, 1250};
    if (i % 3 != 2) r.arrival = std::chrono::nanoseconds(i * 20ms + 30ms);
    results.push_back(r);
  }
  controller->on_feedback(kT0 + 200ms, results);
  // Seven packets of 1250 bytes over the 180 ms between the first and last departure are 388 889
  // bit/s, and 0.85 of that is about 330 556.
  EXPECT_NEAR(controller->estimate(), 0.85 * 7 * 1250 * 8 / 0.18, 1e-6);
  // Each call makes its own controller.
  EXPECT_EQ(make_screen_rate_controller()->estimate(), 1'000'000);
}

}  // namespace
}  // namespace tolvexan::host
