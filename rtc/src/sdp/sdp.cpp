// SDP writer and parser for the descriptions this stack exchanges.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "tolvexan/rtc/description.hpp"

namespace tolvexan::rtc {

namespace {

// Anything longer is refused before a line is split, so the size of the input bounds the work: 256
// * 1024 is 262144 bytes.
constexpr std::size_t kMaxSdpSize = 256 * 1024;
// The count is tested before a section is added, so the sixteenth m= line is still taken and the
// seventeenth fails the parse. The pairwise comparison of mids in check_mids relies on such a
// small number to stay cheap.
constexpr std::size_t kMaxSections = 16;
constexpr std::size_t kMaxFingerprints = 8;  // at one level: a few hash functions of one certificate

// The whole text has to be the number. from_chars skips no leading space and takes no plus sign,
// the pointer test refuses a rest as in "96x", and a value too large for T is an error: "300" as
// std::uint8_t gives nullopt, not 44.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The result points into the caller's text and copies nothing. A carriage return is dropped only
// at the end, which is how lines ending in CRLF lose it after a split at the line feed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Empty parts are dropped, so a run of separators counts as one: "a  b" split at the space gives
// two parts. A caller that takes parts by position therefore never sees an empty field; the later
// ones move up. The parts point into s and are valid only as long as its text is.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto pos = s.find(sep);
    auto part = s.substr(0, pos);
    if (!part.empty()) out.push_back(part);
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

// Only the exact word matches. nullopt is no error here: it lets the chain of attribute names in
// parse go on to the next one.
std::optional<Direction> parse_direction(std::string_view s) {
  if (s == "sendrecv") return Direction::sendrecv;
  if (s == "sendonly") return Direction::sendonly;
  if (s == "recvonly") return Direction::recvonly;
  if (s == "inactive") return Direction::inactive;
  return std::nullopt;
}

// Takes 1 to 256 visible ASCII characters, 0x21 to 0x7e. The cast matters where char is signed,
// since bytes from 0x80 up would be negative there. Unlike is_mid_token it lets separators such as
// / through.
bool valid_token(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
}

// Finds the entry of a payload type or appends one that has only its number, so rtpmap, fmtp and
// rtcp-fb lines may come in any order. Until the rtpmap is read the name stays empty, and parse
// uses that at its end to find entries left half described. The reference is good only until the
// next entry is appended.
Codec& codec_for(MediaSection& m, std::uint8_t pt) {
  for (auto& c : m.codecs)
    if (c.payload_type == pt) return c;
  Codec c;
  c.payload_type = pt;
  m.codecs.push_back(std::move(c));
  return m.codecs.back();
}

void write_line(std::string& out, std::string_view line) {
  out.append(line);
  out.append("\r\n");
}

// A mid from outside, short enough for an error text.
std::string shown_mid(std::string_view mid) { return std::string(mid.substr(0, 32)); }

// A mid is an identification tag, which is a token: one word of visible
// characters without the separators ( ) , / : ; < = > ? @ [ \ ] and the
// double quote. Anything else could not be written back into our own
// answer's a=mid and a=group lines as one word.
constexpr std::size_t kMaxMidSize = 256;
bool is_mid_token(std::string_view s) {
  if (s.empty() || s.size() > kMaxMidSize) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
    // The separators are looked up one by one, so "a=b" and "a:b" are refused while "audio-1"
    // passes.
    return std::string_view("\"(),/:;<=>?@[\\]").find(ch) == std::string_view::npos;
  });
}

}  // namespace

std::string_view to_string(SdpType type) { return type == SdpType::offer ? "offer" : "answer"; }

std::string_view to_string(Direction d) {
  switch (d) {
    case Direction::sendrecv: return "sendrecv";
    case Direction::sendonly: return "sendonly";
    case Direction::recvonly: return "recvonly";
    case Direction::inactive: return "inactive";
  }
  // Keeps a value that matches no case from running off the end of the function.
  return "inactive";
}

// Gives the same stream as the other side sees it: what is sendonly here is recvonly there.
// sendrecv and inactive read alike from both sides, and reversing twice gives the first value
// back.
Direction reverse(Direction d) {
  switch (d) {
    case Direction::sendonly: return Direction::recvonly;
    case Direction::recvonly: return Direction::sendonly;
    default: return d;
  }
}

// Session-level lines have to come before the first m= line, because whatever follows one belongs
// to that section; parse reads them back by the same rule. Values are written as they are held,
// without a check: whether the mids and the group can be read back is for check_mids to say.
std::string Description::to_sdp() const {
  std::string out;
  write_line(out, "v=0");
  // These are the six parts that parse asks of an origin. It reads only the two numbers back, so
  // the fixed address carries no information.
  write_line(out, fmt::format("o=- {} {} IN IP4 127.0.0.1", session_id, session_version));
  write_line(out, "s=-");
  write_line(out, "t=0 0");
  if (!bundle.empty()) {
    std::string group = "a=group:BUNDLE";
    for (const auto& mid : bundle) group += " " + mid;
    write_line(out, group);
  }
  if (ice_lite) write_line(out, "a=ice-lite");
  write_line(out, "a=msid-semantic: WMS *");
  if (ice_ufrag) write_line(out, "a=ice-ufrag:" + *ice_ufrag);
  if (ice_pwd) write_line(out, "a=ice-pwd:" + *ice_pwd);
  for (const auto& f : fingerprints) write_line(out, "a=fingerprint:" + f);
  if (setup) write_line(out, "a=setup:" + *setup);
  for (const auto& m : media) {
    std::string formats;
    for (const auto& f : m.formats) formats += " " + f;
    // Each format brings its own leading space, which is why the pattern has none before the last
    // field. Formats 96 and 97 end the line in " 96 97", and a section without formats leaves no
    // space behind.
    write_line(out, fmt::format("m={} {} {}{}", m.kind, m.port, m.protocol, formats));
    // Fixed as well: the addresses to reach this side at are in the candidate lines, and parse
    // skips c= lines.
    write_line(out, "c=IN IP4 0.0.0.0");
    if (!m.is_application()) write_line(out, "a=rtcp:9 IN IP4 0.0.0.0");
    if (m.ice_ufrag) write_line(out, "a=ice-ufrag:" + *m.ice_ufrag);
    if (m.ice_pwd) write_line(out, "a=ice-pwd:" + *m.ice_pwd);
    write_line(out, "a=ice-options:trickle");
    for (const auto& f : m.fingerprints) write_line(out, "a=fingerprint:" + f);
    if (m.setup) write_line(out, "a=setup:" + *m.setup);
    write_line(out, "a=mid:" + m.mid);
    // A data section is described by its SCTP values, the others by their RTP ones. Direction,
    // codecs and header extensions held by an application section are not written.
    if (m.is_application()) {
      if (m.sctp_port) write_line(out, fmt::format("a=sctp-port:{}", *m.sctp_port));
      if (m.max_message_size) write_line(out, fmt::format("a=max-message-size:{}", *m.max_message_size));
    } else {
      for (const auto& e : m.extmaps) write_line(out, fmt::format("a=extmap:{} {}", e.id, e.uri));
      write_line(out, fmt::format("a={}", to_string(m.direction)));
      if (m.rtcp_mux) write_line(out, "a=rtcp-mux");
      if (m.rtcp_rsize) write_line(out, "a=rtcp-rsize");
      for (const auto& c : m.codecs) {
        // A single channel is left out, as in "96 VP8/90000", while two give "111 opus/48000/2".
        if (c.channels > 1)
          write_line(out, fmt::format("a=rtpmap:{} {}/{}/{}", c.payload_type, c.name, c.clock_rate, c.channels));
        else
          write_line(out, fmt::format("a=rtpmap:{} {}/{}", c.payload_type, c.name, c.clock_rate));
        for (const auto& fb : c.feedback) write_line(out, fmt::format("a=rtcp-fb:{} {}", c.payload_type, fb));
        if (!c.fmtp.empty()) write_line(out, fmt::format("a=fmtp:{} {}", c.payload_type, c.fmtp));
      }
    }
    // Attributes and candidates are held with their name but without the "a=", the way parse
    // stores them. A line it did not recognise thus goes out with the same text, though after the
    // known ones.
    for (const auto& a : m.attributes) write_line(out, "a=" + a);
    for (const auto& c : m.candidates) write_line(out, "a=" + c);
    if (m.end_of_candidates) write_line(out, "a=end-of-candidates");
  }
  return out;
}

// Reads the lines in one pass and stops at the first bad one. Attributes go to the session until
// an m= line is seen, then to the latest section. What depends on several sections, such as
// inherited credentials, distinct mids and agreeing fingerprints, is checked after the loop, when
// all of them are known.
Result<Description> Description::parse(std::string_view sdp, SdpType type) {
  if (sdp.size() > kMaxSdpSize) return Error("SDP: the description is too large");
  Description d;
  d.type = type;
  // Null while the session level is being read. It points into d.media, whose elements may move
  // when a section is added, so it has to be set again right after every push_back.
  MediaSection* m = nullptr;
  bool seen_version = false;
  bool seen_origin = false;
  std::size_t number = 0;
  for (auto raw : split(sdp, '\n')) {
    ++number;
    auto line = trim(raw);
    if (line.empty()) continue;
    auto fail = [&](std::string_view why) {
      // The line comes from outside, so the error text quotes 80 characters of it at most.
      std::string shown(line.substr(0, 80));
      return Error(fmt::format("SDP: line {} ({}): {}", number, shown, why));
    };
    if (line.size() < 2 || line[1] != '=') return fail("not a type=value line");
    char kind = line[0];
    auto value = line.substr(2);
    // The first line that is not blank has to be v=0. A later v= line falls to the default case
    // below and is ignored.
    if (!seen_version) {
      if (kind != 'v' || value != "0") return fail("the description must start with v=0");
      seen_version = true;
      continue;
    }
    switch (kind) {
      case 'o': {
        auto parts = split(value, ' ');
        // In "- 42 2 IN IP4 host" the parts at 1 and 2 are the session's id and its version. Both
        // must fit 64 bits.
        if (parts.size() != 6) return fail("malformed origin");
        auto id = parse_number<std::uint64_t>(parts[1]);
        auto ver = parse_number<std::uint64_t>(parts[2]);
        if (!id || !ver) return fail("malformed origin");
        d.session_id = *id;
        d.session_version = *ver;
        seen_origin = true;
        break;
      }
      case 'm': {
        if (d.media.size() >= kMaxSections) return fail("too many media sections");
        auto parts = split(value, ' ');
        // Kind, port and protocol are required; a line without formats passes.
        if (parts.size() < 3) return fail("malformed media line");
        MediaSection section;
        section.kind = std::string(parts[0]);
        // A port may carry a count after a slash, which is dropped: "9/2" gives 9. Without a slash
        // find returns npos and substr keeps the whole text.
        auto port = parse_number<std::uint16_t>(parts[1].substr(0, parts[1].find('/')));
        if (!port) return fail("malformed port");
        section.port = *port;
        section.protocol = std::string(parts[2]);
        for (std::size_t i = 3; i < parts.size(); ++i) section.formats.emplace_back(parts[i]);
        if (section.kind != "application" && section.kind != "video" && section.kind != "audio")
          return fail("unknown media kind");
        // RTP has seven bits for the payload type, hence 0 to 127. A data section's format is a
        // name, so it is left out of this test.
        if (section.kind != "application")
          for (const auto& f : section.formats)
            if (!parse_number<std::uint8_t>(f) || *parse_number<std::uint8_t>(f) > 127)
              return fail("malformed payload type");
        d.media.push_back(std::move(section));
        m = &d.media.back();
        break;
      }
      case 'a': {
        // An attribute without a colon, such as rtcp-mux, becomes the name as a whole and its
        // argument stays empty. "mid:0" gives the name mid and the argument 0.
        auto colon = value.find(':');
        auto name = value.substr(0, colon);
        auto arg = colon == std::string_view::npos ? std::string_view{} : trim(value.substr(colon + 1));
        // Only the first word is judged, so "sha-256 AB:CD" is accepted on the strength of
        // "sha-256". The error is handed back for the caller to return, since a lambda cannot
        // leave parse itself.
        auto need_arg = [&]() -> std::optional<Error> {
          if (arg.empty() || !valid_token(arg.substr(0, arg.find(' ')))) return fail("missing or bad value");
          return std::nullopt;
        };
        if (name == "group") {
          auto parts = split(arg, ' ');
          if (parts.empty()) return fail("malformed group");
          // Groups of another kind are passed over. A second BUNDLE line replaces the first
          // instead of adding to it. Whether the names exist is left to check_mids, because the
          // sections usually come later.
          if (parts[0] == "BUNDLE") {
            d.bundle.clear();
            for (std::size_t i = 1; i < parts.size(); ++i) d.bundle.emplace_back(parts[i]);
          }
        } else if (name == "ice-lite") {
          d.ice_lite = true;
        } else if (name == "fingerprint") {
          if (auto e = need_arg()) return *e;
          auto sp = arg.find(' ');
          if (sp == std::string_view::npos || sp + 1 >= arg.size()) return fail("malformed fingerprint");
          auto& list = m ? m->fingerprints : d.fingerprints;
          if (list.size() >= kMaxFingerprints) return fail("too many fingerprints");
          list.emplace_back(arg);
        } else if (name == "ice-ufrag" || name == "ice-pwd" || name == "setup") {
          if (auto e = need_arg()) return *e;
          std::string v(arg);
          if (name == "setup" && v != "actpass" && v != "active" && v != "passive" && v != "holdconn")
            return fail("unknown setup role");
          // Each branch names an existing optional, so slot refers to the field itself and the
          // assignment below lands in the description. When a line is repeated at the same level,
          // the last one stands.
          auto& slot = name == "ice-ufrag" ? (m ? m->ice_ufrag : d.ice_ufrag)
                       : name == "ice-pwd" ? (m ? m->ice_pwd : d.ice_pwd)
                                           : (m ? m->setup : d.setup);
          slot = std::move(v);
        } else if (!m) {
          // Other session-level attributes are not needed.
        } else if (name == "mid") {
          if (!is_mid_token(arg)) return fail("the mid is not a token (one word without separators such as = or :)");
          m->mid = std::string(arg);
        } else if (auto dir = parse_direction(value)) {
          // The match was on the whole value, not only the name. A later direction line in the
          // same section overrides this one.
          m->direction = *dir;
        } else if (name == "rtcp-mux") {
          m->rtcp_mux = true;
        } else if (name == "rtcp-rsize") {
          m->rtcp_rsize = true;
        } else if (name == "sctp-port") {
          auto port = parse_number<std::uint16_t>(arg);
          if (!port) return fail("malformed sctp-port");
          m->sctp_port = *port;
        } else if (name == "max-message-size") {
          auto size = parse_number<std::uint64_t>(arg);
          if (!size) return fail("malformed max-message-size");
          m->max_message_size = *size;
        } else if (name == "candidate") {
          if (m->candidates.size() >= 64) return fail("too many candidates");
          // Foundation, component, transport, priority, address, port, the word typ and the type
          // make eight; whatever follows them is optional. The fields are only counted here, and
          // the text is kept whole.
          if (split(arg, ' ').size() < 8) return fail("malformed candidate");
          m->candidates.emplace_back(value);
        } else if (name == "end-of-candidates") {
          m->end_of_candidates = true;
        } else if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb") {
          // "96 VP8/90000" splits at the first space into the payload type 96 and the rest, which
          // may hold spaces of its own.
          auto sp = arg.find(' ');
          if (sp == std::string_view::npos) return fail("malformed " + std::string(name));
          auto pt_text = arg.substr(0, sp);
          auto rest = trim(arg.substr(sp + 1));
          if (pt_text == "*" && name == "rtcp-fb") {
            for (auto& c : m->codecs) c.feedback.emplace_back(rest);
            // Leaves the switch and goes on with the next line. The star is not a number and would
            // be refused just below.
            break;
          }
          auto pt = parse_number<std::uint8_t>(pt_text);
          if (!pt || *pt > 127) return fail("malformed payload type");
          if (m->codecs.size() >= 64) return fail("too many payload types");
          auto& c = codec_for(*m, *pt);
          if (name == "rtpmap") {
            auto parts = split(rest, '/');
            // "VP8/90000" has two parts and leaves the channel count as it was; "opus/48000/2" has
            // three and sets it to 2.
            if (parts.size() < 2 || parts.size() > 3) return fail("malformed rtpmap");
            auto rate = parse_number<std::uint32_t>(parts[1]);
            if (!rate) return fail("malformed clock rate");
            c.name = std::string(parts[0]);
            c.clock_rate = *rate;
            if (parts.size() == 3) {
              auto ch = parse_number<std::uint16_t>(parts[2]);
              if (!ch) return fail("malformed channel count");
              c.channels = *ch;
            }
          } else if (name == "fmtp") {
            c.fmtp = std::string(rest);
          } else {
            if (c.feedback.size() >= 16) return fail("too many rtcp-fb lines");
            c.feedback.emplace_back(rest);
          }
        } else if (name == "extmap") {
          auto sp = arg.find(' ');
          if (sp == std::string_view::npos) return fail("malformed extmap");
          auto id_text = arg.substr(0, sp);
          // The id may carry a direction, as in "3/sendonly". Only the 3 is kept, and to_sdp
          // writes the extension back without it.
          id_text = id_text.substr(0, id_text.find('/'));
          auto id = parse_number<std::uint16_t>(id_text);
          if (!id || *id == 0 || *id > 255) return fail("malformed extmap id");
          auto uri = trim(arg.substr(sp + 1));
          // Whatever follows the URI is dropped, so an extension's own parameters are not kept.
          uri = uri.substr(0, uri.find(' '));
          m->extmaps.push_back(Extmap{*id, std::string(uri)});
        } else if (name == "rtcp" || name == "ice-options" || name == "sendrecv") {
          // Implied by rtcp-mux and trickle.
        } else {
          if (m->attributes.size() >= 128) return fail("too many attributes");
          m->attributes.emplace_back(value);
        }
        break;
      }
      default:
        break;  // s=, t=, c=, b= ... carry nothing this stack needs
    }
  }
  if (!seen_version) return Error("SDP: the description is empty");
  if (!seen_origin) return Error("SDP: the description has no origin line");
  if (d.media.empty()) return Error("SDP: the description has no media section");
  for (std::size_t i = 0; i < d.media.size(); ++i) {
    auto& section = d.media[i];
    // A section without a mid is named after its position, so the second one becomes "1". If
    // another section already calls itself "1", check_mids refuses the pair.
    if (section.mid.empty()) section.mid = std::to_string(i);
    // Port 0 marks a rejected section, which needs neither ICE credentials nor a fingerprint of
    // its own.
    if (section.port == 0) {
      // A rejected section's formats are not looked at; drop those left half described.
      std::erase_if(section.codecs, [](const Codec& c) { return c.name.empty(); });
      continue;
    }
    // Asks for the value in force, not the section's own: one set of credentials at session level,
    // or in the section that tags the group, is enough for all that inherit it.
    if (!d.ice_ufrag_of(section) || !d.ice_pwd_of(section))
      return Error(fmt::format("SDP: media section {} has no ICE credentials", section.mid));
    if (!d.fingerprint_of(section))
      return Error(fmt::format("SDP: media section {} has no fingerprint", section.mid));
    for (const auto& c : section.codecs)
      if (c.name.empty())
        return Error(fmt::format("SDP: payload type {} of section {} has no rtpmap", c.payload_type, section.mid));
  }
  // Has to come after the loop above, which fills in the missing mids; before it they would be
  // refused as empty.
  TVX_CHECK(d.check_mids());
  // Called for its checks alone. The list it returns is not kept in the description.
  TVX_CHECK(d.certificate_fingerprints());
  return d;
}

// Also meant to hold for a description that was not parsed, which is why an empty mid is tested
// although parse leaves none. Each mid is compared with those before it, so every pair is looked
// at once. A mid that is no token is reported by its position, not by its text.
Result<void> Description::check_mids() const {
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (media[i].mid.empty()) return Error(fmt::format("SDP: media section {} has no mid", i));
    if (!is_mid_token(media[i].mid))
      return Error(fmt::format("SDP: the mid of media section {} is not a token", i));
    for (std::size_t j = 0; j < i; ++j)
      if (media[j].mid == media[i].mid)
        return Error(fmt::format("SDP: two media sections have the mid {}", shown_mid(media[i].mid)));
  }
  // Each name in the group must belong to a section and appear once, so the first one always leads
  // to the section that the others inherit from. An empty group passes.
  for (std::size_t i = 0; i < bundle.size(); ++i) {
    if (!find_mid(bundle[i]))
      return Error(fmt::format("SDP: the BUNDLE group names the mid {}, which no media section has",
                               shown_mid(bundle[i])));
    for (std::size_t j = 0; j < i; ++j)
      if (bundle[j] == bundle[i])
        return Error(fmt::format("SDP: the BUNDLE group names the mid {} twice", shown_mid(bundle[i])));
  }
  return {};
}

// Returns the first section of that kind, or null. The pointer is into media and does not survive
// a change to that vector.
const MediaSection* Description::find_media(std::string_view kind) const {
  for (const auto& m : media)
    if (m.kind == kind) return &m;
  return nullptr;
}

// Null when no section has the mid. After check_mids has passed, at most one can match.
const MediaSection* Description::find_mid(std::string_view mid) const {
  for (const auto& m : media)
    if (m.mid == mid) return &m;
  return nullptr;
}

namespace {
// A section's own value, else that of the section that tags its BUNDLE
// group, else the session's.
std::optional<std::string> inherited(const Description& d, const MediaSection& m,
                                     std::optional<std::string> MediaSection::*field,
                                     const std::optional<std::string>& session) {
  // With the group "0 1" and no ufrag in section 1, the value of section 0 is taken, and the
  // session's only if section 0 has none either.
  if (m.*field) return m.*field;
  bool bundled = std::find(d.bundle.begin(), d.bundle.end(), m.mid) != d.bundle.end();
  // Being found in the group proves that it is not empty, so front() is valid here.
  if (bundled)
    if (const auto* tag = d.find_mid(d.bundle.front()); tag && tag->*field) return tag->*field;
  return session;
}
}  // namespace

std::optional<std::string> Description::ice_ufrag_of(const MediaSection& m) const {
  return inherited(*this, m, &MediaSection::ice_ufrag, ice_ufrag);
}
std::optional<std::string> Description::ice_pwd_of(const MediaSection& m) const {
  return inherited(*this, m, &MediaSection::ice_pwd, ice_pwd);
}
// Follows the same order as inherited, but for a list, of which it returns the first line.
// certificate_fingerprints gathers them all.
std::optional<std::string> Description::fingerprint_of(const MediaSection& m) const {
  if (!m.fingerprints.empty()) return m.fingerprints.front();
  bool bundled = std::find(bundle.begin(), bundle.end(), m.mid) != bundle.end();
  if (bundled)
    if (const auto* tag = find_mid(bundle.front()); tag && !tag->fingerprints.empty()) return tag->fingerprints.front();
  if (!fingerprints.empty()) return fingerprints.front();
  return std::nullopt;
}

// Expects lower case, which its caller below sees to. The names have to stay in step with those
// certificate_fingerprint can compute, since verify refuses a connection over a hash it cannot
// compute.
bool fingerprint_hash_supported(std::string_view hash) {
  return hash == "sha-1" || hash == "sha-224" || hash == "sha-256" || hash == "sha-384" || hash == "sha-512";
}

// A media-level line does not put a session-level one out of force here:
// the one certificate that the handshake presents has to match them all.
// Otherwise a description could name one certificate where the DTLS check
// looks and another where the application takes the connection's name.
Result<std::vector<std::string>> Description::certificate_fingerprints() const {
  // Points at the strings of this description instead of copying them. Session-level lines go
  // first, so they decide what counts as the first fingerprint below.
  std::vector<const std::string*> lines;
  for (const auto& f : fingerprints) lines.push_back(&f);
  for (const auto& m : media)
    for (const auto& f : m.fingerprints) lines.push_back(&f);
  if (lines.empty()) return Error("SDP: the description has no fingerprint");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string value = *lines[i];
    // Hash name and hex digits are both lowered, so "SHA-256 AB" and "sha-256 ab" count as the
    // same value.
    for (auto& c : value)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string hash = value.substr(0, value.find(' '));
    if (!fingerprint_hash_supported(hash)) {
      // Only later lines may use an unknown hash. As the first one has to be usable, a successful
      // result holds at least one fingerprint.
      if (i == 0)
        return Error(fmt::format("SDP: the first fingerprint uses the hash function {}, which this side cannot check",
                                 hash.substr(0, 32)));
      continue;  // another hash function of the same certificate, perhaps
    }
    bool known = false;
    // An exact repeat is dropped. Another value under the same hash cannot come from the same
    // certificate, so it is an error. The comparison includes the space after the name: for
    // sha-256 it covers 8 characters.
    for (const auto& seen : out) {
      if (seen == value) known = true;
      else if (seen.compare(0, hash.size() + 1, hash + " ") == 0)
        return Error(fmt::format("SDP: the fingerprints name two different certificates (two {} values)", hash));
    }
    if (!known) out.push_back(std::move(value));
  }
  return out;
}
std::optional<std::string> Description::setup_of(const MediaSection& m) const {
  return inherited(*this, m, &MediaSection::setup, setup);
}

// Looks for the first fingerprint line at either level without parsing the rest, so it also
// answers for text that parse would refuse. The value comes back in lower case, and its hash name
// is not checked.
std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
  for (auto raw : split(sdp, '\n')) {
    auto line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    constexpr std::string_view prefix = "a=fingerprint:";
    // substr gives what there is of a shorter line, so no test of the length is needed.
    if (line.substr(0, prefix.size()) != prefix) continue;
    auto rest = line.substr(prefix.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    // An empty value ends the search; a later fingerprint line is not tried in its place.
    if (rest.empty()) return std::nullopt;
    std::string out(rest);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return std::nullopt;
}

}  // namespace tolvexan::rtc
