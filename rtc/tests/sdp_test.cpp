/*
 * Checks session descriptions from text to answer. Offers held as strings are parsed, written out
 * and parsed again, and altered copies must be refused with an error that names the fault. Mid
 * tokens and certificate fingerprints have tables of their own, covering what is accepted, refused
 * or merged. The last test hands a parsed offer to a peer connection and examines the answer it
 * creates asynchronously. The tests share one constant offer, which several of them edit by
 * searching for exact pieces of its text.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "peer_pair.hpp"
#include "tolvexan/rtc/description.hpp"

namespace tolvexan::rtc {
namespace {

// Other tests find and replace exact substrings of this text, so a changed line here must be
// changed in their searches too. ICE credentials, fingerprint and setup stand in the video section
// alone. The application section has none of its own, which lets the first test check how a
// bundled section without them is parsed.
const char* kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
    "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\na=mid:0\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
    "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 transport-cc\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:97 VP8/90000\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\na=mid:1\r\na=sctp-port:5000\r\na=max-message-size:65536\r\n"
    "a=candidate:1 1 UDP 2130706431 127.0.0.1 5000 typ host\r\na=end-of-candidates\r\n";

TEST(Sdp, ParsesBundleOfVideoAndApplicationAndWritesItBack) {
  auto d = Description::parse(kOffer, SdpType::offer);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  // Fatal on a mismatch, because the lines below index into the sections.
  ASSERT_EQ(d->media.size(), 2u);
  EXPECT_EQ(d->bundle, (std::vector<std::string>{"0", "1"}));
  const auto& video = d->media[0];
  EXPECT_EQ(video.direction, Direction::recvonly);
  ASSERT_EQ(video.codecs.size(), 2u);
  EXPECT_EQ(video.codecs[0].name, "H264");
  EXPECT_EQ(video.codecs[0].feedback, (std::vector<std::string>{"nack", "nack pli", "transport-cc"}));
  EXPECT_EQ(video.extmaps.at(0).id, 3);
  // The application section takes the session's and the first section's values.
  const auto& app = d->media[1];
  // The field stays empty when the section has no a=ice-ufrag line; the parser does not copy abcd
  // into it from the video section.
  EXPECT_FALSE(app.ice_ufrag);
  EXPECT_EQ(app.max_message_size, 65536u);
  EXPECT_TRUE(app.end_of_candidates);
  ASSERT_EQ(app.candidates.size(), 1u);

  // The round trip compares parsed values and not text, so the writer is free to order or format
  // lines differently. What it loses from codecs, extension maps or candidates shows up as a
  // difference from the first parse.
  auto again = Description::parse(d->to_sdp(), SdpType::offer);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->media[0].codecs, video.codecs);
  EXPECT_EQ(again->media[0].extmaps, video.extmaps);
  EXPECT_EQ(again->media[1].candidates, app.candidates);
}

TEST(Sdp, MalformedDescriptionsAreErrorsThatNameTheLine) {
  std::string good = kOffer;
  struct Case {
    std::string text;
    std::string expected;
  };
  // Works on a fresh copy each time, so cases do not build on one another. The text searched for
  // must occur in the offer: otherwise find gives npos and std::string::replace throws
  // std::out_of_range. An empty replacement deletes the line.
  auto replace = [&](std::string from, std::string to) {
    auto s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each case built from the offer breaks one thing. Port 99999 is above 65535, and payload type
  // 300 does not fit RTP's seven bits. The "no rtpmap" case turns the rtpmap line of 97 into an
  // fmtp line, so 97 is still listed in the m= line but has no codec name.
  std::vector<Case> cases = {
      {"", "empty"},
      {"hello", "not a type=value"},
      {"v=1\r\n", "v=0"},
      {replace("o=- 4611731400430051336 2 IN IP4 127.0.0.1", "o=- x 2 IN IP4 127.0.0.1"), "origin"},
      {replace("m=video 9 ", "m=video 99999 "), "port"},
      {replace("m=video 9 UDP/TLS/RTP/SAVPF 96 97", "m=video 9 UDP/TLS/RTP/SAVPF 96 300"), "payload type"},
      {replace("a=rtpmap:97 VP8/90000", "a=rtpmap:97 VP8"), "rtpmap"},
      {replace("a=rtpmap:97 VP8/90000", "a=rtpmap:97 VP8/fast"), "clock rate"},
      {replace("a=extmap:3 ", "a=extmap:0 "), "extmap"},
      {replace("a=sctp-port:5000", "a=sctp-port:-1"), "sctp-port"},
      {replace("a=setup:actpass", "a=setup:sideways"), "setup"},
      {replace("a=fingerprint:sha-256 AA:BB", "a=fingerprint:sha-256"), "fingerprint"},
      {replace("a=fingerprint:sha-256 AA:BB\r\n", ""), "no fingerprint"},
      {replace("a=ice-pwd:0123456789012345678901\r\n", ""), "no ICE credentials"},
      {replace("a=rtpmap:97 VP8/90000\r\n", "a=fmtp:97 x=1\r\n"), "no rtpmap"},
      {replace("a=candidate:1 1 UDP 2130706431 127.0.0.1 5000 typ host", "a=candidate:1 1 UDP"), "candidate"},
      {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n", "no media section"},
  };
  for (const auto& c : cases) {
    auto d = Description::parse(c.text, SdpType::offer);
    // Fatal, since the next line reads an error that exists only when parsing failed.
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_NE(d.error().to_string().find(c.expected), std::string::npos) << d.error().to_string();
  }
}

// A mid is written back into our answer's a=mid and BUNDLE lines, so one
// that is not a single token is refused, in text and in a description built
// by hand alike.
TEST(Sdp, MidThatIsNotATokenIsRefused) {
  // The last entry is 257 characters, one more than the longest mid accepted in the second loop.
  // In "m\x01id" the escape ends at the i because that is no hex digit; a letter from a to f there
  // would be taken into the escape.
  for (const std::string& mid : std::vector<std::string>{"0 1", "a=b", "0xa=sctp-port:5000", "x/y", "\"q\"", "<v>", "a,b", "[0]", "a;b", "m\x01id",
                          "caf\xc3\xa9", std::string(257, 'm')}) {
    std::string text = kOffer;
    // The count 9 is the length of "a=mid:1\r\n", line ending included. The BUNDLE line still
    // names 1, yet the error expected is the one about the token.
    text.replace(text.find("a=mid:1\r\n"), 9, "a=mid:" + mid + "\r\n");
    auto d = Description::parse(text, SdpType::offer);
    ASSERT_FALSE(d.ok()) << mid;
    EXPECT_NE(d.error().to_string().find("the mid is not a token"), std::string::npos) << d.error().to_string();
  }
  for (const std::string& mid : std::vector<std::string>{"1", "video-0", "a.b_c~!#$%&'*+^`{|}", std::string(256, 'm')}) {
    std::string text = kOffer;
    text.replace(text.find("a=mid:1\r\n"), 9, "a=mid:" + mid + "\r\n");
    // The group has to name the new mid as well, so that the section and the BUNDLE line agree.
    // The 10 is the length of "BUNDLE 0 1".
    text.replace(text.find("BUNDLE 0 1"), 10, "BUNDLE 0 " + mid);
    auto d = Description::parse(text, SdpType::offer);
    ASSERT_TRUE(d.ok()) << mid << ": " << d.error().to_string();
    EXPECT_EQ(d->media[1].mid, mid);
  }

  auto d = Description::parse(kOffer, SdpType::offer);
  ASSERT_TRUE(d.ok());
  // Changing the parsed object goes round the parser's own check, so check_mids has to find the
  // space and the equals sign by itself.
  d->media[1].mid = "1 a=sctp-port:9";
  // With the bad mid absent from the group, the error can come only from the section. The message
  // counts sections from 0, so the second one is "media section 1".
  d->bundle = {"0"};
  auto mids = d->check_mids();
  ASSERT_FALSE(mids.ok());
  EXPECT_NE(mids.error().to_string().find("media section 1 is not a token"), std::string::npos)
      << mids.error().to_string();
}

TEST(Sdp, FingerprintIsTheFirstLineLowerCased) {
  // Spaces before the attribute, after its colon and at the line's end are dropped, and the sha-1
  // line that follows is ignored.
  EXPECT_EQ(sdp_fingerprint("v=0\r\n  a=fingerprint: sha-256 AB:CD \r\na=fingerprint:sha-1 00\r\n"), "sha-256 ab:cd");
  // An empty first fingerprint ends the search: the valid line after it is not used instead.
  EXPECT_EQ(sdp_fingerprint("a=fingerprint:\na=fingerprint:sha-256 AB\n"), std::nullopt);
  // The attribute name is matched with its case, although the value is lower-cased.
  EXPECT_EQ(sdp_fingerprint("A=FINGERPRINT:sha-256 AB\n"), std::nullopt);
  EXPECT_EQ(sdp_fingerprint("v=0\n"), std::nullopt);
}

// Which fingerprints of a description the remote certificate must match,
// and which descriptions are refused: a session level and two bundled
// sections, each with the lines given.
TEST(Sdp, CertificateFingerprintsOfADescription) {
  const std::string a256 = "sha-256 " + std::string("AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89");
  const std::string b256 = "sha-256 " + std::string("11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00");
  const std::string a384 = "sha-384 12:34:56:78:9A:BC:DE:F0";
  const std::string a512 = "sha-512 FE:DC:BA:98:76:54:32:10";
  auto lower = [](std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* name;
    std::vector<std::string> session, video, application;
    std::vector<std::string> expected;  // empty: refused with `error`
    const char* error = "";
  };
  // Two different sha-256 values are refused wherever they stand, so a media section does not
  // override the session level. Different hash functions may stand side by side and are returned
  // in the order given, with repeats merged. A function that cannot be checked is fatal when it
  // comes first and is left out when it comes later. In the last case substr(8) cuts off "sha-256
  // " to put an upper-case name before the same digits.
  const Case cases[] = {
      {"one fingerprint, on each section", {}, {a256}, {a256}, {lower(a256)}},
      {"one fingerprint, at the session level only", {a256}, {}, {}, {lower(a256)}},
      {"the same at both levels", {a256}, {a256}, {a256}, {lower(a256)}},
      {"different at the two levels", {b256}, {a256}, {a256}, {}, "name two different certificates (two sha-256"},
      {"two media sections that disagree", {}, {a256}, {b256}, {}, "name two different certificates"},
      {"sha-256 with sha-384 and sha-512 beside it",
       {},
       {a256, a384, a512},
       {a256, a384, a512},
       {lower(a256), lower(a384), lower(a512)}},
      {"only a hash function that cannot be checked",
       {},
       {"md5 AA:BB"},
       {"md5 AA:BB"},
       {},
       "the first fingerprint uses the hash function md5, which this side cannot check"},
      {"one that cannot be checked first", {}, {"sha3-256 AA:BB", a256}, {a256}, {}, "hash function sha3-256"},
      {"one that cannot be checked after sha-256", {}, {a256, "sha3-256 AA:BB"}, {a256}, {lower(a256)}},
      {"upper-case hex beside lower-case hex", {"SHA-256 " + a256.substr(8)}, {lower(a256)}, {a256}, {lower(a256)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n";
    // Appends at the current end of the text, so the place of each call decides the level: before
    // the first m= line it is the session, after it the section just opened.
    auto lines = [&](const std::vector<std::string>& values) {
      for (const auto& v : values) text += "a=fingerprint:" + v + "\r\n";
    };
    lines(c.session);
    text += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
            "a=ice-pwd:0123456789012345678901\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n";
    lines(c.video);
    text += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n";
    lines(c.application);
    auto d = Description::parse(text, SdpType::offer);
    if (c.expected.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_NE(d.error().to_string().find(c.error), std::string::npos) << d.error().to_string();
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    auto fingerprints = d->certificate_fingerprints();
    ASSERT_TRUE(fingerprints.ok());
    EXPECT_EQ(*fingerprints, c.expected);
    // What names the connection to the application is one the certificate
    // must match, in the text and in the description written again.
    EXPECT_EQ(sdp_fingerprint(text), fingerprints->front());
    EXPECT_EQ(sdp_fingerprint(d->to_sdp()), fingerprints->front());
  }
}

// The answerer takes the offer's mids, payload types and extension ids.
TEST(Sdp, AnswerTakesTheOffersMidsAndPayloadTypes) {
  testing::PeerPair pair;
  ASSERT_TRUE(pair.create());
  // The local numbers differ from the offer's on purpose: payload type 102 against 96 and
  // extension id 5 against 3. An answer that kept its own numbering would therefore fail below.
  VideoSetup video;
  video.direction = Direction::sendonly;
  video.codecs = {Codec{102, "H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                        {"nack", "nack pli", "goog-remb"}}};
  video.extmaps = {Extmap{5, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}};
  pair.b->pc->set_video(video);
  auto offer = Description::parse(kOffer, SdpType::offer);
  ASSERT_TRUE(offer.ok());
  // The optional tells "no answer yet" from an answer that is an error.
  std::optional<Result<Description>> answer;
  // The answer is requested inside this callback so that the offer has been applied by then. A
  // failed ASSERT here leaves only the lambda; the wait below then fails because no answer
  // arrives.
  pair.b->pc->set_remote_description(*offer, [&](Result<void> r) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    pair.b->pc->create_answer([&](Result<Description> a) { answer = std::move(a); });
  });
  ASSERT_TRUE(pair.run_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(answer->ok()) << answer->error().to_string();
  const auto& d = answer->value();
  ASSERT_EQ(d.media.size(), 2u);
  EXPECT_EQ(d.media[0].mid, "0");
  EXPECT_EQ(d.media[1].mid, "1");
  EXPECT_EQ(d.bundle, (std::vector<std::string>{"0", "1"}));
  // VP8 is gone because the local setup has H264 alone.
  ASSERT_EQ(d.media[0].codecs.size(), 1u);
  EXPECT_EQ(d.media[0].codecs[0].payload_type, 96);
  // Only feedback both sides list survives: transport-cc is missing locally and goog-remb is
  // missing from the offer.
  EXPECT_EQ(d.media[0].codecs[0].feedback, (std::vector<std::string>{"nack", "nack pli"}));
  EXPECT_EQ(d.media[0].extmaps.at(0).id, 3);
  EXPECT_EQ(d.media[0].direction, Direction::sendonly);
  EXPECT_EQ(d.media[0].setup, "active");
  EXPECT_EQ(d.media[1].sctp_port, 5000);
  ASSERT_TRUE(pair.close_both());
}

}  // namespace
}  // namespace tolvexan::rtc
