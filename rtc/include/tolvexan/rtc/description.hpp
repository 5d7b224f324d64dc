// Session descriptions: the values of an SDP offer or answer, their writer
// and their parser. A description carries one BUNDLE group of at most one
// video section and one application (data channel) section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::rtc {

enum class SdpType { offer, answer };
std::string_view to_string(SdpType type);

enum class Direction { sendrecv, sendonly, recvonly, inactive };
std::string_view to_string(Direction direction);
// What the answerer's direction becomes for the offerer's one.
Direction reverse(Direction direction);

// One RTP payload format: rtpmap, fmtp and rtcp-fb lines of a payload type.
struct Codec {
  std::uint8_t payload_type = 0;
  std::string name;  // "H264"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;  // the format parameters line, empty when none
  std::vector<std::string> feedback;  // "nack", "nack pli", "transport-cc"
  bool operator==(const Codec&) const = default;
};

struct Extmap {
  std::uint16_t id = 0;
  std::string uri;
  bool operator==(const Extmap&) const = default;
};

struct MediaSection {
  std::string kind;  // "video", "audio" or "application"
  std::uint16_t port = 9;  // 0: rejected
  std::string protocol;  // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  std::vector<std::string> formats;  // payload types, or "webrtc-datachannel"
  std::string mid;
  Direction direction = Direction::sendrecv;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::vector<Codec> codecs;
  std::vector<Extmap> extmaps;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint64_t> max_message_size;
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  // Its a=fingerprint values in order ("sha-256 AB:CD:..."); ours carry one.
  std::vector<std::string> fingerprints;
  std::optional<std::string> setup;  // "actpass", "active", "passive"
  std::vector<std::string> candidates;  // "candidate:..." texts
  bool end_of_candidates = false;
  // Other attribute lines, without "a=", kept in order (msid, ssrc, ...).
  std::vector<std::string> attributes;

  bool is_application() const { return kind == "application"; }
};

struct Description {
  SdpType type = SdpType::offer;
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
  std::vector<std::string> bundle;  // mids of the BUNDLE group
  std::vector<MediaSection> media;
  // Session-level values, used for a section that has none of its own.
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<std::string> fingerprints;
  std::optional<std::string> setup;
  bool ice_lite = false;

  // The SDP text, lines ended by CR LF.
  std::string to_sdp() const;
  // Parses SDP text; an error names the line that is wrong.
  static Result<Description> parse(std::string_view sdp, SdpType type);
  // Every section has its own mid and the BUNDLE group names only sections
  // that exist; parse() checks it, and so does a peer given a description.
  Result<void> check_mids() const;
  // What the remote certificate must match: every fingerprint of the
  // description (session level and every section) whose hash function can
  // be checked, each once, lower case, the first line's first. Refused: a
  // description without one, two values of one hash function that differ
  // (two certificates), and a first line whose hash function cannot be
  // checked, since the first line is the one that names the connection to
  // the application (sdp_fingerprint). parse() checks it, and so does a
  // peer given a remote description.
  Result<std::vector<std::string>> certificate_fingerprints() const;

  const MediaSection* find_media(std::string_view kind) const;
  const MediaSection* find_mid(std::string_view mid) const;
  // A section's value, else the session's.
  std::optional<std::string> ice_ufrag_of(const MediaSection& m) const;
  std::optional<std::string> ice_pwd_of(const MediaSection& m) const;
  // The first fingerprint that applies to a section.
  std::optional<std::string> fingerprint_of(const MediaSection& m) const;
  std::optional<std::string> setup_of(const MediaSection& m) const;
};

// Whether a certificate's fingerprint can be checked with this hash
// function ("sha-256"; lower case).
bool fingerprint_hash_supported(std::string_view hash);

// The value of the first a=fingerprint line, lower case ("sha-256 ab:cd:...").
std::optional<std::string> sdp_fingerprint(std::string_view sdp);

}  // namespace tolvexan::rtc
