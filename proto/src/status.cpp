/*
 * Turns Status and Command into JSON lines and back, and cuts a byte stream into such lines.
 * Status is coded by hand because its state is flattened: "state" and "helper" sit beside "name",
 * so the reader buffers the members other than "name" and state_from then picks the alternative.
 * On the receiving side, bytes go through LineReader::feed, next_line is called until it yields
 * none, and its lines go to from_json; finish comes last, at the end of the stream.
 */
#include "proto/status.hpp"

#include <array>

#include "base/text.hpp"
#include "proto/json_kit.hpp"

namespace tolvexan::proto {

namespace j = json;

namespace {

// Indexed by State::Value's alternative index, and state_from switches on the same numbers, so
// this order, the variant and the cases must change together.
constexpr std::array<std::string_view, 5> kStates = {"starting", "online", "offline", "connected", "paused"};
// Indexed by the numeric value of CommandKind, as is kCommandNames; both must follow the enum's
// order.
constexpr std::array<std::string_view, 4> kCommands = {"disconnect", "pause", "resume", "check_updates"};
constexpr std::array<std::string_view, 4> kCommandNames = {"Disconnect", "Pause", "Resume", "CheckUpdates"};

constexpr auto kConnected = j::variant<State::Connected>("connected", "Connected",
                                                        j::field("helper", &State::Connected::helper));

// The state from the members that "name" left over.
bool state_from(std::vector<j::Content>& rest, State& out, std::string& err) {
  // Points into rest, which keeps its size here, and the tag's own entry is not moved from, so the
  // pointer stays good.
  const j::Content* tag = nullptr;
  j::Content others;
  others.kind = j::Content::Kind::Map;
  // Keys and values alternate, so a member takes two entries.
  for (std::size_t k = 0; k + 1 < rest.size(); k += 2) {
    if (rest[k].s == "state") {
      if (tag) {
        err = j::duplicate_field("state");
        return false;
      }
      tag = &rest[k + 1];
      std::size_t idx;
      // Checking the name here reports an unknown state before a later duplicate: with "x" and
      // then a second "state", the error is about "x".
      if (!j::content_variant_name(*tag, kStates.data(), kStates.size(), true, idx, err)) return false;
      continue;
    }
    others.items.push_back(std::move(rest[k]));
    others.items.push_back(std::move(rest[k + 1]));
  }
  if (!tag) {
    err = j::missing_field("state");
    return false;
  }
  std::size_t idx = 0;
  // The name already passed in the loop, so this call just recovers its index.
  j::content_variant_name(*tag, kStates.data(), kStates.size(), true, idx, err);
  switch (idx) {
    case 0: out = State::Starting{}; return true;
    case 1: out = State::Online{}; return true;
    case 2: out = State::Offline{}; return true;
    case 3: {
      State::Connected c;
      // The leftover members are examined for this state alone; with "online", a stray "helper" is
      // ignored whatever its value.
      if (!j::struct_from_content(others, c, kConnected, "State::", err)) return false;
      out = std::move(c);
      return true;
    }
    default: out = State::Paused{}; return true;
  }
}

}  // namespace

std::string_view State::wire_name() const { return kStates[value.index()]; }

void Status::serialize(j::Writer& w) const {
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("state");
  w.string(state.wire_name());
  // The helper is a member of the outer object, as in
  // {"name":"a","state":"connected","helper":{...}}.
  if (const auto* c = state.get<State::Connected>()) {
    w.key("helper");
    c->helper.serialize(w);
  }
  w.end_object();
}

bool Status::deserialize(j::Reader& r, Status& out) {
  out = Status{};
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek(j::msg::eof_value);
  // An array is refused here, though records such as Person also accept that form.
  if (c != '{') return r.invalid_type("struct Status");
  if (!r.enter()) return false;
  bool have_name = false, first = true, ok = true;
  std::vector<j::Content> rest;
  std::string& key = r.key_buffer();
  int rc;
  while (ok && (rc = r.next_key(key, first)) == 1) {
    if (key == "name") {
      if (have_name) {
        ok = r.fail_custom(j::duplicate_field("name"));
        break;
      }
      have_name = true;
      ok = r.colon() && j::read_value(r, out.name);
      continue;
    }
    // The state may come before or after its helper, so members are kept until the object has been
    // read. The key is copied because the loop reuses its buffer.
    rest.emplace_back();
    rest.back().kind = j::Content::Kind::String;
    rest.back().s = key;
    rest.emplace_back();
    ok = r.colon() && r.content(rest.back());
  }
  if (ok && rc < 0) ok = false;
  // Checked before the state, so {} is reported as missing "name".
  if (ok && !have_name) ok = r.fail_custom(j::missing_field("name"));
  std::string err;
  if (ok && !state_from(rest, out.state, err)) ok = r.fail_custom(std::move(err));
  r.leave();
  if (!ok) {
    r.settle_object();
    return r.fix();
  }
  return r.end_object() || r.fix();
}

std::string Status::to_json() const { return j::to_text(*this, false); }
Result<Status> Status::from_json(std::string_view line) { return j::from_text<Status>(line); }

std::string_view wire_name(CommandKind k) { return kCommands[static_cast<std::size_t>(k)]; }
std::string_view debug_name(CommandKind k) { return kCommandNames[static_cast<std::size_t>(k)]; }
void serialize(j::Writer& w, CommandKind k) { w.string(wire_name(k)); }

// Takes a command either as "pause" or as {"pause":null}; in the second form the value must be
// null and no further member may follow.
bool deserialize(j::Reader& r, CommandKind& out) {
  int c = r.peek_ws();
  std::size_t idx = 0;
  if (c == '"') {
    if (!j::read_variant_name(r, kCommands.data(), kCommands.size(), idx)) return false;
    out = static_cast<CommandKind>(idx);
    return true;
  }
  if (c != '{') return r.fail_peek(c < 0 ? j::msg::eof_value : j::msg::expected_value);
  if (!r.enter()) return false;
  if (!j::read_variant_name(r, kCommands.data(), kCommands.size(), idx) || !r.colon()) return false;
  int v = r.peek_ws();
  if (v == 'n') {
    bool is_null;
    if (!r.null_or(is_null)) return false;
  } else if (v < 0) {
    return r.fail_peek(j::msg::eof_value);
  } else {
    return r.invalid_type("unit");
  }
  r.leave();
  int e = r.peek_ws();
  if (e == '}') {
    r.eat();
    out = static_cast<CommandKind>(idx);
    return true;
  }
  return r.fail(e < 0 ? j::msg::eof_object : j::msg::expected_value);
}

bool deserialize_content(const j::Content& c, CommandKind& out, std::string& err) {
  std::size_t idx = 0;
  if (!j::unit_enum_from_content(c, kCommands.data(), kCommands.size(), idx, err)) return false;
  out = static_cast<CommandKind>(idx);
  return true;
}

constexpr auto kCommand = j::record<Command>("Command", j::field("cmd", &Command::cmd));
TVX_JSON_IMPL_RECORD(Command, kCommand)

std::string status_line(const Status& s) { return s.to_json() + '\n'; }
std::string command_line(const Command& c) { return c.to_json() + '\n'; }

// Takes end bytes as the line and drops skip more for its LF: "a\r\nb" with (2, 1) yields "a" and
// leaves "b". The erase shifts the buffer, so scanning restarts at 0. UTF-8 is checked on the
// whole line, so a character split between two feeds is fine.
Result<std::optional<std::string>> LineReader::take(std::size_t end, std::size_t skip) {
  std::string line = buf_.substr(0, end);
  buf_.erase(0, end + skip);
  scanned_ = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!base::utf8::is_valid(line)) return Error("a status-pipe line is not UTF-8");
  return std::optional<std::string>(std::move(line));
}

Result<std::optional<std::string>> LineReader::next_line() {
  std::size_t at = buf_.find('\n', scanned_);
  if (at == std::string::npos) {
    // These bytes hold no LF, so the next search starts after them instead of rescanning a growing
    // line.
    scanned_ = buf_.size();
    // The cap includes the LF: with a cap of 4, "abc\n" passes, but "abcd" fails at once because
    // its LF would be the fifth byte.
    if (buf_.size() >= max_) return Error("a status-pipe line is longer than " + std::to_string(max_) + " bytes");
    return std::optional<std::string>();
  }
  if (at + 1 > max_) return Error("a status-pipe line is longer than " + std::to_string(max_) + " bytes");
  return take(at, 1);
}

// Takes the whole buffer as one line, so next_line must first have returned none; otherwise an LF
// could end up inside the result.
Result<std::optional<std::string>> LineReader::finish() {
  if (buf_.empty()) return std::optional<std::string>();
  if (buf_.size() > max_) return Error("a status-pipe line is longer than " + std::to_string(max_) + " bytes");
  return take(buf_.size(), 0);
}

}  // namespace tolvexan::proto
