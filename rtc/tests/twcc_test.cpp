/*
 * Checks how packets are numbered for transport-wide congestion control, how a receiver reports
 * their arrival, and how the sender's controller turns reports into results per packet. TwccPair
 * joins two interceptor chains without a network: a test writes packets to the sender, copies what
 * it put out into the receiver at instants of its own choosing, and calls feed_back to bring the
 * reports home. Time is a value carried by the messages, and a packet is lost by not being copied.
 * FakeRate ends the path by recording the results and giving an estimate the test sets. A separate
 * test edits the header extensions of single packets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "chain_support.hpp"
#include "rtc_impl/interceptors/congestion_controller.hpp"
#include "rtc_impl/interceptors/twcc_receiver.hpp"
#include "rtc_impl/interceptors/twcc_sender.hpp"

namespace tolvexan::rtc {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;
using Feedback = rtcp::TransportWideFeedback;

constexpr std::uint32_t kSsrc = 0xABCD;
constexpr std::uint8_t kTwccId = 5;
// Id 3 is there so that a packet can carry an element of its own beside the number.
const std::vector<Extmap> kExtensions = {{3, std::string(kPlayoutDelayUri)},
                                         {kTwccId, std::string(kTransportWideSequenceUri)}};

// Reads the number high byte first: 0x12, 0x34 gives 0x1234. An unstamped packet or an element of
// another length gives nullopt and not zero, since zero is a valid number after the wrap.
std::optional<std::uint16_t> twcc_number(const ChainMessage& m) {
  auto v = RtpView::parse(m.bytes);
  if (!v) return std::nullopt;
  auto e = v->extension(kTwccId);
  if (!e || e->size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>(((*e)[0] << 8) | (*e)[1]);
}

// Copies each batch, so that a test can look at it after the call. The estimate ignores the
// feedback; a test changes `value` by hand to see how the chain passes on a new one.
struct FakeRate : RateController {
  std::vector<std::pair<MediaInstant, std::vector<PacketResult>>> calls;
  double value = 1'000'000;
  void on_feedback(MediaInstant now, const std::vector<PacketResult>& results) override {
    calls.emplace_back(now, results);
  }
  double estimate() const override { return value; }
};

TEST(RtpExtensionEdit, SetsTheElementInEveryFormOfPacket) {
  const Bytes payload = {1, 2, 3, 4, 5};
  const Bytes number = {0x12, 0x34};
  struct Case {
    const char* name;
    std::vector<RtpHeader::Extension> before;
    std::uint8_t id;
    Bytes data;
    std::uint16_t profile_after;
    std::vector<RtpHeader::Extension> after;
  };
  // The expected order shows the rule: data of the same length replaces the old in place, while
  // another length moves the element to the end. The one-byte form has room for ids up to 14, so
  // id 20 turns the whole block into the two-byte form, the element with id 3 included.
  std::vector<Case> cases = {
      {"no block", {}, 5, number, kOneByteExtensionProfile, {{5, number}}},
      {"one-byte block with another element", {{3, {0, 0, 0}}}, 5, number, kOneByteExtensionProfile,
       {{3, {0, 0, 0}}, {5, number}}},
      {"element there already", {{5, {9, 9}}, {3, {7}}}, 5, number, kOneByteExtensionProfile,
       {{5, number}, {3, {7}}}},
      {"element there with another length", {{5, {9}}, {3, {7}}}, 5, number, kOneByteExtensionProfile,
       {{3, {7}}, {5, number}}},
      {"two-byte block", {{200, {1, 2}}}, 5, number, kTwoByteExtensionProfile, {{200, {1, 2}}, {5, number}}},
      {"id that needs the two-byte form", {{3, {7}}}, 20, number, kTwoByteExtensionProfile,
       {{3, {7}}, {20, number}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The CSRC list lies before the extension block, the payload and padding after it. The checks
    // below see whether a block that changed its size disturbed either side.
    for (std::size_t padding : {0u, 3u}) {
      RtpHeader h{true, 102, 77, 9000, kSsrc, {11, 22}, c.before};
      auto packet = build_rtp(h, payload, padding).value();
      ASSERT_TRUE(set_rtp_extension(packet, c.id, c.data).ok());
      auto v = RtpView::parse(packet).value();
      EXPECT_EQ(v.extension_profile(), c.profile_after);
      std::vector<RtpHeader::Extension> got;
      for (const auto& e : v.extensions()) got.push_back({e.id, Bytes(e.data.begin(), e.data.end())});
      EXPECT_EQ(got, c.after);
      EXPECT_EQ(Bytes(v.payload().begin(), v.payload().end()), payload);
      EXPECT_EQ(v.padding_size(), padding);
      EXPECT_EQ(v.csrcs(), (std::vector<std::uint32_t>{11, 22}));
      EXPECT_TRUE(v.marker());
      EXPECT_EQ(v.sequence(), 77);
    }
  }
  // A block of a profile we do not know is left alone.
  Bytes odd = {0x90, 102, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x12, 0x34, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD, 9};
  // 0x90 is version 2 with the extension bit set. The block has profile 0x1234 and one word of
  // data, 0xAA to 0xDD, followed by a payload of one byte. The copy proves that a refused edit
  // changed nothing.
  Bytes copy = odd;
  EXPECT_FALSE(set_rtp_extension(odd, 5, number).ok());
  EXPECT_EQ(odd, copy);
  Bytes junk = {1, 2, 3};
  EXPECT_FALSE(set_rtp_extension(junk, 5, number).ok());
}

// Sender: congestion controller (1000) under the TWCC sender (2000);
// receiver: the TWCC receiver.
struct TwccPair {
  // The first number is a parameter so that a test can choose where the 16-bit count wraps.
  explicit TwccPair(std::uint16_t first_number)
      : rate(std::make_shared<FakeRate>()),
        sender({std::make_shared<interceptors::CongestionController>(rate),
                std::make_shared<interceptors::TwccSender>(first_number)}),
        receiver({std::make_shared<interceptors::TwccReceiver>()}) {
    sender.chain.bind_local_stream(video_stream(kSsrc, {{"transport-cc", ""}}, kExtensions));
    receiver.chain.bind_remote_stream(video_stream(kSsrc, {{"transport-cc", ""}}, kExtensions));
  }
  // Feedback the receiver sent by `now`, back into the sender.
  std::vector<Feedback> feed_back(MediaInstant now) {
    // std::get throws on any other kind of RTCP packet, so a stray one fails the test. The reports
    // reach the sender 1 ms after `now`: feeding back at 500 ms gives a call recorded at 501 ms.
    receiver.chain.timeout(now);
    std::vector<Feedback> fbs;
    for (const auto& p : receiver.take_rtcp()) fbs.push_back(std::get<Feedback>(p));
    for (const auto& fb : fbs) sender.chain.read(rtcp_datagram({fb}, now + 1ms));
    return fbs;
  }
  std::shared_ptr<FakeRate> rate;
  Harness sender;
  Harness receiver;
};

TEST(Twcc, StampsReportsAndMatchesAcrossTheWrap) {
  TwccPair pair(65533);
  auto t = t0();
  // Eight packets of growing size, one every 5 ms, half with a block of
  // their own; a resend of the first in the middle.
  for (int i = 0; i < 8; ++i) {
    std::vector<RtpHeader::Extension> ext;
    if (i % 2) ext.push_back({3, {0, 0, 0}});
    auto m = rtp_packet(kSsrc, static_cast<std::uint16_t>(100 + i), t + i * 5ms, 0, 200 + 10 * i, ext);
    if (i == 4) {
      // The resend leaves just before packet 104 and so takes index 4 and number 1, though its RTP
      // sequence is still 100. The numbers count what goes onto the wire, so a retransmission gets
      // a new one.
      ChainMessage resend = rtp_packet(kSsrc, 100, t + i * 5ms - 1ms, 0, 200);
      resend.retransmission = true;
      pair.sender.chain.write(std::move(resend));
    }
    pair.sender.chain.write(std::move(m));
  }
  auto& sent = pair.sender.network;
  ASSERT_EQ(sent.size(), 9u);
  std::vector<std::uint16_t> numbers;
  // 0xDEAD is not among the expected numbers, so a packet without one shows up in the comparison.
  for (const auto& m : sent) numbers.push_back(twcc_number(m).value_or(0xDEAD));
  EXPECT_EQ(numbers, (std::vector<std::uint16_t>{65533, 65534, 65535, 0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(sent[4].retransmission);
  // Other elements stay: the packets written with a block keep id 3.
  EXPECT_TRUE(RtpView::parse(sent[1].bytes).value().extension(3));

  // Numbers 65535 and 3 are lost; the rest arrive 40 ms after leaving, the
  // sixth 2.5 ms late (arrivals on multiples of 250 us: reported exactly).
  std::set<std::uint16_t> lost = {65535, 3};
  // Numbers 65535 and 3 sit at indexes 2 and 6 of `sent`, so 7 of the 9 packets get through. Index
  // 5, the late one, carries number 2.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (lost.count(*twcc_number(sent[i]))) continue;
    ChainMessage m = sent[i];
    m.instant = sent[i].instant + 40ms + (i == 5 ? 2500us : 0us);
    pair.receiver.chain.read(std::move(m));
  }
  EXPECT_EQ(pair.receiver.application.size(), 7u);
  auto when = t0() + 200ms;
  ASSERT_TRUE(pair.receiver.chain.next_timeout());
  // The receiver decides when its report is due; the later of that time and 200 ms is also after
  // the last arrival, at 75 ms.
  auto fbs = pair.feed_back(std::max(when, *pair.receiver.chain.next_timeout()));
  ASSERT_EQ(fbs.size(), 1u);
  EXPECT_EQ(fbs[0].base_sequence, 65533);
  // The lost packets have entries too. They can be listed because later numbers arrived after
  // them, up to number 5.
  EXPECT_EQ(fbs[0].packets.size(), 9u);

  ASSERT_EQ(pair.rate->calls.size(), 1u);
  const auto& results = pair.rate->calls[0].second;
  ASSERT_EQ(results.size(), sent.size());
  std::optional<std::chrono::nanoseconds> first_arrival;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].departure, sent[i].instant);
    EXPECT_EQ(results[i].size, sent[i].bytes.size());
    bool is_lost = lost.count(*twcc_number(sent[i])) > 0;
    EXPECT_EQ(results[i].arrival.has_value(), !is_lost);
    if (is_lost) continue;
    if (!first_arrival) first_arrival = results[i].arrival;
    // On the remote clock only differences mean something.
    auto expected = (sent[i].instant - sent[0].instant) + (i == 5 ? 2500us : 0us);
    EXPECT_EQ(*results[i].arrival - *first_arrival, expected);
  }

  // The estimate goes onto the feedback datagram the first time and
  // whenever it changes.
  ASSERT_EQ(pair.sender.application.size(), 1u);
  EXPECT_EQ(pair.sender.application[0].link_estimates, std::vector<double>{1'000'000});

  for (int i = 0; i < 3; ++i)
    pair.sender.chain.write(rtp_packet(kSsrc, static_cast<std::uint16_t>(200 + i), t0() + 300ms + i * 1ms));
  // `sent` refers to the sender's network list, which the writes above have made longer: indexes 9
  // to 11 are the new packets.
  for (std::size_t i = 9; i < sent.size(); ++i) {
    ChainMessage m = sent[i];
    m.instant += 40ms;
    pair.receiver.chain.read(std::move(m));
  }
  pair.feed_back(t0() + 500ms);
  ASSERT_EQ(pair.sender.application.size(), 2u);
  EXPECT_TRUE(pair.sender.application[1].link_estimates.empty());
  ASSERT_EQ(pair.rate->calls.size(), 2u);
  // Only the three new packets are reported, not the nine of the first round again.
  EXPECT_EQ(pair.rate->calls[1].second.size(), 3u);
  EXPECT_EQ(pair.rate->calls[1].first, t0() + 501ms);

  pair.rate->value = 750'000;
  // Any feedback will do to carry the changed estimate, so the first report is simply read again.
  pair.sender.chain.read(rtcp_datagram({fbs[0]}, t0() + 600ms));
  EXPECT_EQ(pair.sender.application.back().link_estimates, std::vector<double>{750'000});
}

TEST(Twcc, SplitsFeedbackWhereADeltaDoesNotFit) {
  TwccPair pair(10);
  auto t = t0();
  // Ten packets 1 ms apart, then a pause of 9 s (beyond the ±8.19 s a
  // delta can carry), then 900 more, too many for one packet.
  std::vector<MediaInstant> departures;
  for (int i = 0; i < 10; ++i) departures.push_back(t + i * 1ms);
  for (int i = 0; i < 900; ++i) departures.push_back(t + 9s + i * 1ms);
  for (std::size_t i = 0; i < departures.size(); ++i)
    pair.sender.chain.write(rtp_packet(kSsrc, static_cast<std::uint16_t>(i), departures[i], 0, 50));
  for (std::size_t i = 0; i < pair.sender.network.size(); ++i) {
    // One loss on each side of the pause, which begins at index 10.
    if (i == 3 || i == 15) continue;
    ChainMessage m = pair.sender.network[i];
    m.instant += 20ms;
    pair.receiver.chain.read(std::move(m));
  }
  auto fbs = pair.feed_back(t + 11s);
  // One cut at the pause and at least one among the 900 make three packets or more.
  ASSERT_GE(fbs.size(), 3u);
  std::size_t reported = 0;
  for (std::size_t k = 0; k < fbs.size(); ++k) {
    EXPECT_EQ(fbs[k].feedback_count, static_cast<std::uint8_t>(fbs[0].feedback_count + k));
    // Each report must start where the last one ended, so that no number is skipped or told twice:
    // if the first lists 10 packets, the second starts at 20.
    EXPECT_EQ(fbs[k].base_sequence, static_cast<std::uint16_t>(10 + reported));
    reported += fbs[k].packets.size();
    EXPECT_LE(rtcp::serialize_compound(std::vector<rtcp::Packet>{fbs[k]}).value().size(), 1000u);
  }
  EXPECT_EQ(reported, departures.size());

  // Together the results give every arrival, consistent across packets.
  std::vector<PacketResult> all;
  // The batches are joined in the order of the calls and must then match `departures` index by
  // index.
  for (const auto& [now, results] : pair.rate->calls) all.insert(all.end(), results.begin(), results.end());
  ASSERT_EQ(all.size(), departures.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].departure, departures[i]);
    EXPECT_EQ(all[i].arrival.has_value(), i != 3 && i != 15);
    if (all[i].arrival) {
      // Measured from the very first arrival, so this also holds across reports: index 10 must lie
      // 9 s after index 0.
      EXPECT_EQ(*all[i].arrival - *all[0].arrival, departures[i] - departures[0]);
    }
  }
}

TEST(Twcc, ControllerSkipsNumbersItNeverSentAndStreamsWithoutTheExtension) {
  auto rate = std::make_shared<FakeRate>();
  Harness h({std::make_shared<interceptors::CongestionController>(rate),
             std::make_shared<interceptors::TwccSender>(0)});
  h.chain.bind_local_stream(video_stream(kSsrc, {}, kExtensions));
  h.chain.bind_local_stream(video_stream(0x5555));  // not negotiated: not stamped
  h.chain.write(rtp_packet(0x5555, 1, t0()));
  EXPECT_FALSE(twcc_number(h.network.back()));
  // The packet of the other stream used up no number, so these three get 0, 1 and 2.
  for (int i = 0; i < 3; ++i) h.chain.write(rtp_packet(kSsrc, static_cast<std::uint16_t>(i), t0() + i * 1ms));

  // A report on numbers 65534 .. 4: only 0, 1, 2 were sent.
  Feedback fb;
  fb.base_sequence = 65534;
  fb.reference_time = 100;
  for (int i = 0; i < 7; ++i) fb.add_received(1000);
  h.chain.read(rtcp_datagram({fb}, t0() + 50ms));
  ASSERT_EQ(rate->calls.size(), 1u);
  const auto& r = rate->calls[0].second;
  ASSERT_EQ(r.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].departure, t0() + i * 1ms);
    // The reference time counts in steps of 64 ms, and each entry adds 1000 us. Number 0 is the
    // third entry after 65534 and 65535, so it arrived at 6,400,000 + 3,000 us: entries for
    // unknown numbers give no result but still move the clock.
    EXPECT_EQ(*r[i].arrival, std::chrono::microseconds(100 * 64000 + (i + 3) * 1000));
  }
}

}  // namespace
}  // namespace tolvexan::rtc
