// H.264 tracks between two of our peers: the negotiation of codecs and
// extensions, samples to RTP and back, RTCP both ways, the end of a track.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <set>
#include <cstdint>
#include <vector>

#include "peer_pair.hpp"
#include "rtc_impl/media/track_impl.hpp"
#include "rtc_impl/rtp/h264_packetizer.hpp"
#include "rtc_impl/transport/link_shaper.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace tolvexan::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using testing::PeerPair;
namespace asio = boost::asio;

// Packetization mode 1 is what permits FU-A fragments. The answerer puts this line in its answer
// even when the offered one names another level.
constexpr const char* kFormat = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

CodecParameters h264() { return CodecParameters{"video/H264", 90000, 0, kFormat, {}, 102}; }

// The order of the calls shows in the SDP: the playout delay registered first gets extension id 1
// and the transport-wide sequence id 2, and the nack lines come before transport-cc.
PeerPair::Media media(bool nack = true) {
  PeerPair::Media m;
  m.settings.register_video_codec(h264());
  if (nack) configure_nack(m.interceptors, m.settings);
  EXPECT_TRUE(m.settings.register_video_extension(std::string(kPlayoutDelayUri)).ok());
  m.settings.register_video_feedback({"transport-cc", ""});
  EXPECT_TRUE(m.settings.register_video_extension(std::string(kTransportWideSequenceUri)).ok());
  return m;
}

// The payload type is cleared because the track does not choose it; the number comes with the
// negotiation.
std::shared_ptr<LocalVideoTrack> screen_track() {
  TrackInit init;
  init.stream_id = "tolvexan-screen";
  init.track_id = "tolvexan-screen-video";
  init.label = "screen";
  auto codec = h264();
  codec.payload_type = 0;
  init.codec = codec;
  return LocalVideoTrack::create(init);
}

// Bytes from 1 to 251 keep start codes out of the body, and the salt makes units of equal size and
// header differ, so a mix-up shows in the comparison.
Bytes nal(std::uint8_t header, std::size_t size, std::uint8_t salt) {
  Bytes n(size);
  n[0] = header;
  for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(1 + (i * 7 + salt) % 251);
  return n;
}

Bytes annex_b(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The NAL units of single-NAL and FU-A payloads, in order.
std::vector<Bytes> depacketize(const std::vector<Bytes>& packets) {
  // Relies on packets being in sequence order. One that does not parse empties the whole result,
  // which then fails the caller's comparison.
  std::vector<Bytes> units;
  Bytes partial;
  for (const auto& p : packets) {
    auto v = RtpView::parse(p);
    if (!v) return {};
    auto payload = v->payload();
    if (payload.empty()) continue;
    std::uint8_t type = payload[0] & 0x1F;
    if (type == 28 && payload.size() >= 2) {
      // A start flag replaces whatever was pending with the rebuilt NAL header: reference bits
      // from the first byte, type from the second. That is also why the moved-from vector needs no
      // clearing below.
      if (payload[1] & 0x80) partial = {static_cast<std::uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F))};
      partial.insert(partial.end(), payload.begin() + 2, payload.end());
      if (payload[1] & 0x40) units.push_back(std::move(partial));
    } else {
      units.emplace_back(payload.begin(), payload.end());
    }
  }
  return units;
}

// Two peers with one screen track, kept together with the descriptions they agreed on. The
// negotiation runs one way: the receiver offers and the sender answers.
struct Connected {
  PeerPair pair;
  std::shared_ptr<LocalVideoTrack> track = screen_track();
  std::shared_ptr<RtpSender> sender;
  std::optional<Description> offer;
  std::optional<Description> answer;

  // a receives only (it offers), b sends the track (it answers).
  bool connect(PeerPair::Media ma, Configuration cb, PeerPair::Media mb) {
    if (!pair.create(pair.config(), std::move(ma), std::move(cb), std::move(mb))) return false;
    bool added = false;
    pair.a->pc->add_transceiver("video", Direction::recvonly, [&](Result<void> r) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      added = true;
    });
    pair.b->pc->add_track(track, [&](Result<std::shared_ptr<RtpSender>> r) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      sender = *r;
    });
    // Both additions must be finished before negotiate(), so that the offer has its video section
    // and the answerer has a track to send in it.
    if (!pair.run_until([&] { return added && sender; })) return false;
    // Codecs are filled in by the negotiation, so an empty list is right at this point.
    EXPECT_TRUE(sender->parameters()->codecs.empty());
    pair.negotiate();
    if (!pair.run_until([&] { return pair.connected(); })) return false;
    offer = pair.a->pc->local_description();
    answer = pair.b->pc->local_description();
    return !pair.signalling_error && offer && answer;
  }
  bool connect() { return connect(media(), pair.config(), media()); }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Media, OfferAndAnswerCarryTheCodecExtensionsAndTheSendingTrack) {
  Connected c;
  ASSERT_TRUE(c.connect());
  auto offer = c.offer->to_sdp();
  auto answer = c.answer->to_sdp();
  EXPECT_TRUE(contains(offer, "a=recvonly\r\n")) << offer;
  EXPECT_TRUE(contains(offer, "a=rtpmap:102 H264/90000\r\n"));
  // One string over three lines pins their order as well as their presence.
  EXPECT_TRUE(contains(offer, "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 transport-cc\r\n"));
  EXPECT_TRUE(contains(offer, std::string("a=extmap:1 ") + std::string(kPlayoutDelayUri) + "\r\n"));
  EXPECT_TRUE(contains(offer, std::string("a=extmap:2 ") + std::string(kTransportWideSequenceUri) + "\r\n"));
  // The offerer has no track to send, so it has no stream or track id to name.
  EXPECT_FALSE(contains(offer, "a=msid:"));

  EXPECT_TRUE(contains(answer, "a=sendonly\r\n")) << answer;
  EXPECT_TRUE(contains(answer, std::string("a=fmtp:102 ") + kFormat + "\r\n"));
  EXPECT_TRUE(contains(answer, "a=msid:tolvexan-screen tolvexan-screen-video\r\n"));
  // The SSRC is the one the track already had when it was created, which lets the receiver tie
  // incoming packets to this section.
  EXPECT_TRUE(contains(answer, "a=ssrc:" + std::to_string(c.track->ssrc()) + " cname:"));

  // The parameters may still be empty when the connection is up, so the test waits for them.
  ASSERT_TRUE(c.pair.run_until([&] { return !c.sender->parameters()->codecs.empty(); }));
  auto params = *c.sender->parameters();
  EXPECT_EQ(params.codecs[0].payload_type, 102);
  EXPECT_EQ(params.codecs[0].fmtp, kFormat);
  EXPECT_EQ(params.ssrcs, std::vector<std::uint32_t>{c.track->ssrc()});
  EXPECT_EQ(c.track->ssrcs(), std::vector<std::uint32_t>{c.track->ssrc()});
  EXPECT_EQ(params.extensions.size(), 2u);
  ASSERT_TRUE(c.pair.close_both());
}

TEST(Media, SamplesArriveAsRtpAndRtcpGoesBack) {
  Connected c;
  ASSERT_TRUE(c.connect());
  // Samples written before the SSRC is listed are accepted but dropped, which would leave the
  // packet count below short.
  ASSERT_TRUE(c.pair.run_until([&] { return !c.track->ssrcs().empty(); }));
  const auto ssrc = c.track->ssrc();

  // Three access units: parameter sets and a keyframe in FU-A pieces, then
  // two small ones; their durations move the timestamp.
  std::vector<std::vector<Bytes>> units = {
      {nal(0x67, 12, 1), nal(0x68, 4, 2), nal(0x65, 20000, 3)},
      {nal(0x41, 900, 4)},
      {nal(0x41, 1188, 5), nal(0x41, 1189, 6)},
  };
  // A duration moves the timestamp of the next unit, not of its own, so the third one has no
  // effect on the stamps checked below.
  std::vector<std::chrono::nanoseconds> durations = {1s, 1ms, 33'333'333ns};
  // From a thread of its own, as the host's writer does.
  std::thread writer([&] {
    for (std::size_t i = 0; i < units.size(); ++i) {
      auto unit = annex_b(units[i]);
      auto r = c.track->write_sample(unit, durations[i], ssrc, 102);
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    }
  });
  // Joined here because the thread uses this function's locals by reference.
  writer.join();

  ASSERT_TRUE(c.pair.run_until([&] { return !c.pair.a->tracks.empty(); }));
  auto remote = c.pair.a->tracks.front();
  EXPECT_EQ(remote->ssrc(), ssrc);
  EXPECT_EQ(remote->codec().payload_type, 102);
  std::vector<Bytes> packets;
  bool reading = false;
  // Each event asks for the next, so one read is outstanding at a time and reading tells whether
  // it still waits. Anything other than an RTP packet ends the chain of reads.
  std::function<void()> read = [&] {
    reading = true;
    remote->next_event([&](Result<RemoteTrackEvent> e) {
      reading = false;
      ASSERT_TRUE(e.ok());
      if (e->kind != RemoteTrackEvent::Kind::rtp) return;
      packets.push_back(e->packet);
      read();
    });
  };
  read();
  // 20000 bytes make 17 FU-A pieces; 1188 fits one packet, 1189 does not.
  const std::size_t expected = 2 + 17 + 1 + 1 + 2;
  // That makes 23 packets. A fragment carries 1186 bytes of the unit, so the 19999 bytes after the
  // keyframe's header need 17, and the 1188 after the header of the last unit need 2.
  ASSERT_TRUE(c.pair.run_until([&] { return packets.size() == expected; })) << packets.size();

  std::vector<Bytes> sent;
  // Access units are flattened here because the payloads show NAL units alone; the marker bits
  // checked below show where each access unit ends.
  for (const auto& u : units) sent.insert(sent.end(), u.begin(), u.end());
  EXPECT_EQ(depacketize(packets), sent);
  auto first = RtpView::parse(packets.front());
  ASSERT_TRUE(first.ok());
  // The test does not know the first timestamp, so the stamps are compared as distances from it.
  std::uint32_t t0 = first->timestamp();
  std::vector<std::uint32_t> unit_stamps;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto v = RtpView::parse(packets[i]);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->ssrc(), ssrc);
    EXPECT_EQ(v->payload_type(), 102);
    // The cast lets the expected number wrap past 65535 along with the sender's.
    EXPECT_EQ(v->sequence(), static_cast<std::uint16_t>(first->sequence() + i));
    EXPECT_LE(v->payload().size(), kMaxVideoPayload);
    // The marker sits on the last packet of an access unit, so this collects one stamp for each
    // unit.
    if (v->marker()) unit_stamps.push_back(v->timestamp() - t0);
  }
  // One second is 90000 ticks and the following millisecond adds 90.
  EXPECT_EQ(unit_stamps, (std::vector<std::uint32_t>{0, 90000, 90090}));

  // A PLI from the receiver reaches the sender's RTCP reader.
  std::optional<Result<std::vector<rtcp::Packet>>> batch;
  // Reads on until a batch holds a PLI or a read fails, since reports may arrive first and would
  // otherwise be taken for the answer.
  std::function<void()> read_rtcp = [&] {
    c.track->read_rtcp([&](Result<std::vector<rtcp::Packet>> r) {
      bool pli = r.ok() && std::any_of(r->begin(), r->end(), [](const rtcp::Packet& p) {
                   return std::holds_alternative<rtcp::PictureLossIndication>(p);
                 });
      if (!r.ok() || pli)
        batch = std::move(r);
      else
        read_rtcp();  // reports and other feedback
    });
  };
  read_rtcp();
  rtcp::Packet pli = rtcp::PictureLossIndication{0, ssrc};
  auto datagram = rtcp::serialize_compound(std::span<const rtcp::Packet>(&pli, 1));
  ASSERT_TRUE(datagram.ok());
  std::optional<Result<void>> wrote;
  remote->write_rtcp(*datagram, [&](Result<void> r) { wrote = r; });
  // The write's completion and the arrival at the sender may come in either order, so both are
  // awaited.
  ASSERT_TRUE(c.pair.run_until([&] { return batch.has_value() && wrote.has_value(); }));
  EXPECT_TRUE(wrote->ok());
  ASSERT_TRUE(batch->ok()) << batch->error().to_string();

  // Closing ends the remote track's events and the sender's RTCP reads.
  ASSERT_TRUE(reading);
  // Cleared before a new read is set waiting, so that the value seen after the close can come from
  // the close alone.
  batch.reset();
  read_rtcp();
  ASSERT_TRUE(c.pair.close_both());
  ASSERT_TRUE(c.pair.run_until([&] { return !reading && batch.has_value(); }));
  EXPECT_FALSE(batch->ok());
  // A closed track reports an error, unlike one that is not negotiated yet, which takes the sample
  // and drops it.
  EXPECT_FALSE(c.track->write_sample(annex_b(units[1]), 1ms, ssrc, 102).ok());
  std::optional<RemoteTrackEvent> after;
  // Reading again after the end gives another ended event instead of waiting for a packet that
  // cannot come.
  remote->next_event([&](Result<RemoteTrackEvent> e) { after = *e; });
  ASSERT_TRUE(c.pair.run_until([&] { return after.has_value(); }));
  EXPECT_EQ(after->kind, RemoteTrackEvent::Kind::ended);
}

// 5% of what the sender sends is lost on the way; the receiver's NACKs get
// every packet back.
TEST(Media, LossOnTheLinkIsRecoveredByNack) {
  Connected c;
  auto sender_config = c.pair.config();
  // The loss is set in the sender's configuration, so media is dropped while NACKs on the way back
  // are not.
  sender_config.impairment.loss = 0.05;
  // A fixed seed gives the same series of loss draws in every run.
  sender_config.impairment.seed = 11;
  auto receiving = media();
  configure_rtcp_reports(receiving.interceptors);
  auto sending = media();
  configure_rtcp_reports(sending.interceptors);
  ASSERT_TRUE(c.connect(std::move(receiving), sender_config, std::move(sending)));
  ASSERT_TRUE(c.pair.run_until([&] { return !c.track->ssrcs().empty(); }));

  // A keyframe, then small units every 10 ms.
  constexpr int kUnits = 80;
  int written = 0;
  asio::steady_timer pace(c.pair.io);
  // Writes one unit and sets the timer for the next, 80 in all, so the stream lasts about 0.8 s
  // and resends happen while newer packets are still arriving.
  std::function<void()> write = [&] {
    // The keyframe takes 2 packets for the parameter sets and 26 fragments for 30000 bytes. The
    // later units are three NAL units, each small enough for a packet of its own.
    auto unit = written == 0 ? annex_b({nal(0x67, 12, 1), nal(0x68, 4, 2), nal(0x65, 30000, 3)})
                             : annex_b({nal(0x41, 1000, 4), nal(0x41, 1000, 5), nal(0x41, 600, 6)});
    EXPECT_TRUE(c.track->write_sample(unit, 10ms, c.track->ssrc(), 102).ok());
    if (++written == kUnits) return;
    pace.expires_after(10ms);
    pace.async_wait([&](boost::system::error_code ec) {
      // A cancelled wait arrives here with an error and must not write another unit.
      if (!ec) write();
    });
  };
  write();

  ASSERT_TRUE(c.pair.run_until([&] { return !c.pair.a->tracks.empty(); }));
  auto remote = c.pair.a->tracks.front();
  // Sequence numbers as offsets from the first that came, which keeps them
  // ordered across a wrap.
  std::set<int> seen;
  std::optional<std::uint16_t> first;
  int highest = 0;
  int late = 0;
  std::function<void()> read = [&] {
    remote->next_event([&](Result<RemoteTrackEvent> e) {
      if (!e.ok() || e->kind != RemoteTrackEvent::Kind::rtp) return;
      auto v = RtpView::parse(e->packet);
      ASSERT_TRUE(v.ok());
      if (!first) first = v->sequence();
      // The difference is narrowed to 16 signed bits: from a first number of 65530, sequence 3
      // gives -65527, which becomes 9. Offsets stay right as long as a packet is less than 32768
      // away from the first.
      int offset = static_cast<std::int16_t>(v->sequence() - *first);
      // A packet below the highest offset came after one that was sent later, which is how a
      // resend shows.
      if (offset < highest) ++late;
      highest = std::max(highest, offset);
      seen.insert(offset);
      read();
    });
  };
  read();
  // 28 packets for the keyframe and three for each unit after it; a loss
  // right at the end cannot be noticed, so the last few may be missing.
  const std::size_t total = 28 + 3 * (kUnits - 1);
  // Done when every unit is written, the offsets reach to within 4 of the total of 265, and there
  // are as many offsets as the span has places, so no gap is left. Offsets are in a set, so a
  // packet that arrives twice counts once.
  ASSERT_TRUE(c.pair.run_until([&] {
    if (written < kUnits || seen.empty()) return false;
    auto span = static_cast<std::size_t>(*seen.rbegin() - *seen.begin() + 1);
    return span >= total - 4 && seen.size() == span;
  })) << "seen " << seen.size() << " of " << total;
  // Without this the test would also pass on a link that dropped nothing.
  EXPECT_GT(late, 0) << "no packet was lost and resent";
  ASSERT_TRUE(c.pair.close_both());
}

// Covers a track outside a connection, then the same track offered to two connections at once.
TEST(Media, TrackThatIsNotNegotiatedDropsSamplesAndOneTrackBelongsToOneConnection) {
  auto track = screen_track();
  // The SSRC exists from creation on, but ssrcs() lists it after negotiation.
  EXPECT_NE(track->ssrc(), 0u);
  EXPECT_TRUE(track->ssrcs().empty());
  // Success although the sample goes nowhere, so a writer may start before the connection is up.
  // The SSRC is checked even then, as the next line shows.
  EXPECT_TRUE(track->write_sample(annex_b({nal(0x65, 100, 1)}), 1ms, track->ssrc(), 102).ok());
  EXPECT_FALSE(track->write_sample(annex_b({nal(0x65, 100, 1)}), 1ms, track->ssrc() + 1, 102).ok());

  PeerPair pair;
  ASSERT_TRUE(pair.create(pair.config(), media(), pair.config(), media()));
  std::vector<Result<std::shared_ptr<RtpSender>>> added;
  pair.a->pc->add_track(track, [&](auto r) { added.push_back(r); });
  pair.b->pc->add_track(track, [&](auto r) { added.push_back(r); });
  std::optional<Result<void>> audio;
  pair.a->pc->add_transceiver("audio", Direction::recvonly, [&](Result<void> r) { audio = r; });
  ASSERT_TRUE(pair.run_until([&] { return added.size() == 2 && audio; }));
  // Exactly one connection gets the track; which one depends on whose attach runs first, so the
  // test does not say.
  EXPECT_NE(added[0].ok(), added[1].ok());
  // media() registers video formats alone, and an audio transceiver is refused.
  EXPECT_FALSE(audio->ok());
  ASSERT_TRUE(pair.close_both());
}

// Ends before the m= line, which the test writes itself because its payload types differ from case
// to case.
const char* kOfferHead =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0\r\n";
// Ids 7 and 9 differ from the 1 and 2 our own offers use, so an answer with our numbering would be
// caught. Id 4 is an extension that media() does not register.
const char* kVideoTail =
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
    "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\na=mid:0\r\n"
    "a=recvonly\r\na=rtcp-mux\r\n"
    "a=extmap:7 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:9 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:toffset\r\n";

// Which of the offered H.264 formats the answerer takes: the first with
// packetization mode 1 and a compatible profile, whatever its level.
TEST(Media, AnswererTakesTheFirstCompatibleH264FormatAndTheOffersExtensionIds) {
  struct Case {
    std::vector<std::pair<int, std::string>> offered;  // payload type, fmtp
    int expected;                                        // 0: the section is rejected
  };
  // In the first case 96 fails on its mode and 97 on the middle byte of its profile, 00 instead of
  // e0, which leaves 98. The second differs in the level byte alone, 34 instead of 1f, and is
  // accepted. The third offers other profiles, 4d and 64. In the fourth the mode is absent, which
  // H.264 over RTP reads as mode 0.
  std::vector<Case> cases = {
      {{{96, "packetization-mode=0;profile-level-id=42e01f"}, {97, "packetization-mode=1;profile-level-id=42001f"},
        {98, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}},
       98},
      {{{100, "packetization-mode=1;profile-level-id=42e034"}}, 100},
      {{{101, "packetization-mode=1;profile-level-id=4d001f"}, {102, "packetization-mode=1;profile-level-id=640c1f"}},
       0},
      {{{103, "profile-level-id=42e01f"}}, 0},
  };
  for (const auto& k : cases) {
    std::string sdp = kOfferHead;
    sdp += "m=video 9 UDP/TLS/RTP/SAVPF";
    for (const auto& [pt, fmtp] : k.offered) sdp += " " + std::to_string(pt);
    sdp += "\r\n";
    sdp += kVideoTail;
    for (const auto& [pt, fmtp] : k.offered) {
      sdp += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\n";
      // Offers less feedback than media() registers, so the answer can be checked for holding what
      // both sides have.
      sdp += "a=rtcp-fb:" + std::to_string(pt) + " nack pli\r\n";
      sdp += "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n";
    }
    PeerPair pair;
    ASSERT_TRUE(pair.create(pair.config(), media(), pair.config(), media()));
    auto offer = Description::parse(sdp, SdpType::offer);
    ASSERT_TRUE(offer.ok()) << offer.error().to_string();
    std::optional<Result<Description>> answer;
    // Added before the answer is made, so that there is something to send and the section becomes
    // sendonly.
    pair.b->pc->add_track(screen_track(), {});
    // The answer is asked for inside the completion because it is built from the remote
    // description, which has to be in place by then.
    pair.b->pc->set_remote_description(*offer, [&](Result<void> r) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      pair.b->pc->create_answer([&](Result<Description> a) { answer = std::move(a); });
    });
    ASSERT_TRUE(pair.run_until([&] { return answer.has_value(); }));
    if (k.expected == 0) {
      // Nothing else to take part in: no answer at all.
      EXPECT_FALSE(answer->ok());
    } else {
      ASSERT_TRUE(answer->ok()) << answer->error().to_string();
      const auto& m = answer->value().media.at(0);
      ASSERT_EQ(m.codecs.size(), 1u);
      EXPECT_EQ(m.codecs[0].payload_type, k.expected);
      // The answer states our own format line and does not echo the offered one: payload type 100
      // was offered with level 34 and comes back with 1f.
      EXPECT_EQ(m.codecs[0].fmtp, kFormat);
      EXPECT_EQ(m.codecs[0].feedback, std::vector<std::string>{"nack pli"});
      // Numbers come from the offer, in its order, and the unregistered extension is left out.
      EXPECT_EQ(m.extmaps, (std::vector<Extmap>{{7, std::string(kTransportWideSequenceUri)},
                                                 {9, std::string(kPlayoutDelayUri)}}));
      EXPECT_EQ(m.direction, Direction::sendonly);
    }
    ASSERT_TRUE(pair.close_both());
  }
}

// The track's queues, without a connection: one read at a time, the oldest
// dropped past the limit, a waiting read failed or ended by the close.
TEST(Media, TrackQueuesKeepTheNewestAndCloseEndsTheWaitingRead) {
  // Stands in for the connection: it records each batch of RTP packets and completes an RTCP write
  // on the spot.
  struct Owner : MediaOwner {
    std::vector<std::vector<Bytes>> sent;
    void media_send_rtp(std::vector<Bytes> packets) override { sent.push_back(std::move(packets)); }
    void media_send_rtcp(Bytes, TrackCompletion<void> done) override { done(Result<void>{}); }
  };
  auto owner = std::make_shared<Owner>();
  // Runs each function at once, so a callback that is due has already run when the call returns.
  // The checks below depend on that, as there is no event loop here.
  auto events = std::make_shared<EventQueue>([](std::function<void()> f) { f(); });

  LocalVideoTrack::Impl local(TrackInit{});
  ASSERT_TRUE(local.attach(owner, events));
  // A track that has an owner refuses a second attach, even by the same owner.
  EXPECT_FALSE(local.attach(owner, events));
  local.bind(102, 90000);
  // Zero for the SSRC and the payload type is accepted, and the packets still carry the bound 102.
  // The 2999 bytes after the NAL header make three fragments.
  ASSERT_TRUE(local.write_sample(annex_b({nal(0x65, 3000, 1)}), 1ms, 0, 0).ok());
  ASSERT_EQ(owner->sent.size(), 1u);
  EXPECT_EQ(owner->sent[0].size(), 3u);
  EXPECT_EQ(RtpView::parse(owner->sent[0][0])->payload_type(), 102);
  // Numbers the batches by sender SSRC and overfills the queue by five, so 0 to 4 are dropped and
  // the first two reads return 5 and 6.
  for (std::uint32_t i = 0; i < LocalVideoTrack::Impl::kMaxBatches + 5; ++i)
    local.deliver_rtcp({rtcp::PictureLossIndication{i, 0}});
  std::vector<std::uint32_t> order;
  for (int i = 0; i < 2; ++i)
    local.read_rtcp([&](Result<std::vector<rtcp::Packet>> r) {
      order.push_back(std::get<rtcp::PictureLossIndication>(r->at(0)).sender_ssrc);
    });
  EXPECT_EQ(order, (std::vector<std::uint32_t>{5, 6}));
  // Starts at 2 for the two batches already read and empties the queue, so that the next read has
  // to wait.
  for (std::size_t i = 2; i < LocalVideoTrack::Impl::kMaxBatches; ++i) local.read_rtcp([](auto) {});
  std::vector<bool> reads;
  local.read_rtcp([&](auto r) { reads.push_back(r.ok()); });
  local.read_rtcp([&](auto r) { reads.push_back(r.ok()); });  // a second waiting read is refused
  // The single false belongs to the second read, which is refused at once; the first is still
  // waiting and gets its error from close().
  EXPECT_EQ(reads, std::vector<bool>{false});
  local.close();
  EXPECT_EQ(reads, (std::vector<bool>{false, false}));
  EXPECT_FALSE(local.write_sample(annex_b({nal(0x65, 10, 1)}), 1ms, 0, 0).ok());

  RemoteTrack::Impl remote("0", 7, h264(), owner, events);
  // One packet more than fits, each holding its index as its one byte, so packet 0 is dropped and
  // the first event carries 1.
  for (std::size_t i = 0; i < RemoteTrack::Impl::kMaxQueued + 1; ++i) remote.push(Bytes(1, static_cast<std::uint8_t>(i)), {});
  std::optional<RemoteTrackEvent> event;
  remote.next_event([&](Result<RemoteTrackEvent> e) { event = *e; });
  ASSERT_TRUE(event);
  EXPECT_EQ(event->packet, Bytes(1, 1));
  // Takes out the rest, so the following read finds nothing and waits.
  for (std::size_t i = 1; i < RemoteTrack::Impl::kMaxQueued; ++i) remote.next_event([](auto) {});
  event.reset();
  remote.next_event([&](Result<RemoteTrackEvent> e) { event = *e; });
  EXPECT_FALSE(event);
  // The waiting read completes with an ended event, where a waiting RTCP read on a local track
  // gets an error.
  remote.end();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, RemoteTrackEvent::Kind::ended);
}

TEST(Media, TimestampStepIsTheDurationAtTheClockRateTruncated) {
  EXPECT_EQ(rtp_ticks(1s, 90000), 90000u);
  EXPECT_EQ(rtp_ticks(1ms, 90000), 90u);
  // The exact value is 2999.99997 and the fraction is cut off. A running timestamp therefore
  // cannot be a sum of these steps without falling behind.
  EXPECT_EQ(rtp_ticks(33'333'333ns, 90000), 2999u);
  EXPECT_EQ(rtp_ticks(11'111ns, 90000), 0u);
  // A negative duration gives 0, so a timestamp cannot be moved backwards.
  EXPECT_EQ(rtp_ticks(-5ms, 90000), 0u);
  // 30 hours are 9,720,000,000 ticks, more than 32 bits hold; the result wraps to 1,130,065,408,
  // as RTP timestamps do.
  EXPECT_EQ(rtp_ticks(std::chrono::hours(30), 90000), static_cast<std::uint32_t>(30ull * 3600 * 90000));
}

TEST(LinkShaper, LossRateQueueAndDelay) {
  // Later instants are computed from this one and passed in, so the test does not sleep.
  auto t0 = LinkShaper::Clock::now();
  {
    LinkImpairment s;
    s.loss = 0.05;
    s.seed = 7;
    LinkShaper shaper(s);
    int passed = 0;
    for (int i = 0; i < 10000; ++i) passed += shaper.offer(t0, Bytes(100)) ? 1 : 0;
    // About 500 losses are expected with a standard deviation near 22, so a margin of 100 leaves
    // ample room for chance.
    EXPECT_NEAR(10000 - passed, 500, 100);
    // With neither rate nor delay set, whatever was let through can be released at the instant it
    // was offered.
    EXPECT_EQ(shaper.release(t0).size(), static_cast<std::size_t>(passed));
  }
  {
    // 80 kbit/s: a 1000-byte datagram takes 100 ms; the queue holds 2500 bytes.
    LinkImpairment s;
    s.rate_bps = 80000;
    s.queue_bytes = 2500;
    s.delay = 20ms;
    LinkShaper shaper(s);
    EXPECT_TRUE(shaper.offer(t0, Bytes(1000)));
    EXPECT_TRUE(shaper.offer(t0, Bytes(1000)));
    EXPECT_FALSE(shaper.offer(t0, Bytes(1000)));  // 2000 queued, 3000 would not fit
    EXPECT_EQ(shaper.overflowed(), 1u);
    // 100 ms to send the first datagram and 20 ms of delay on top.
    EXPECT_EQ(shaper.next_release(), t0 + 120ms);
    EXPECT_TRUE(shaper.release(t0 + 119ms).empty());
    EXPECT_EQ(shaper.release(t0 + 120ms).size(), 1u);
    // After 150 ms the first datagram has left the queue and half of the second, so 1000 more
    // bytes make 1500 and fit.
    EXPECT_TRUE(shaper.offer(t0 + 150ms, Bytes(1000)));  // 500 still queued then
    EXPECT_EQ(shaper.release(t0 + 220ms).size(), 1u);
    // The third has to wait until the second is sent at 200 ms, then takes 100 ms itself plus the
    // delay, although it was offered at 150 ms.
    EXPECT_EQ(shaper.next_release(), t0 + 320ms);
  }
}

}  // namespace
}  // namespace tolvexan::rtc
