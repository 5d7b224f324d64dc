// A signalling codec for the tests of the service's routing: frames are
// "kind|session|reason" lines, so that a test reads at a glance what the
// service sent. The real codec on the wire records has tests of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/service.hpp"

namespace tolvexan::server::testing {

// Keeps no state, so one instance can serve several peers. An absent value shows in two ways:
// welcome writes "-" in its place, while declined and bye leave the field out together with its
// bar.
class LineCodec : public SignalCodec {
 public:
  // Checks the kind before the session, so an unknown kind is reported even when the session is
  // missing too.
  Result<InboundSignal> read(std::string_view text) const override {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
      auto bar = text.find('|', start);
      // Runs at least once, so f[0] exists even for empty text. For "bye|s1|gone" the bars at 3
      // and 6 give "bye", "s1" and "gone".
      f.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    using K = InboundSignal::Kind;
    static const std::vector<std::pair<std::string, K>> kinds = {
        {"accept", K::accept}, {"decline", K::decline},     {"offer", K::offer},
        {"answer", K::answer}, {"candidate", K::candidate}, {"bye", K::bye}};
    InboundSignal s;
    s.frame = std::string(text);
    for (const auto& [name, kind] : kinds)
      if (f[0] == name) s.kind = kind;
    if (s.kind == K::other) {
      // These two are known kinds with no entry in the table: they are returned as K::other,
      // without a session, instead of as an error.
      if (f[0] == "welcome" || f[0] == "error") return s;
      return Error("unknown variant `" + f[0] + "`");
    }
    if (f.size() < 2) return Error("missing field `session`");
    s.session = f[1];
    // Fields after the third are dropped here, but s.frame still holds the whole text.
    if (f.size() > 2) s.reason = f[2];
    return s;
  }
  std::string welcome(const std::optional<std::string>& code, std::optional<std::int64_t> expires_at) const override {
    return "welcome|" + code.value_or("-") + "|" + (expires_at ? std::to_string(*expires_at) : "-");
  }
  std::string host_name(const std::string& name) const override { return "host_name|" + name; }
  std::string connect_request(const std::string& session, const Account& helper,
                              const std::vector<IceServerConfig>& ice) const override {
    // Writes only how many ICE servers there are, which keeps the frame to one short line.
    return "connect_request|" + session + "|" + helper.email + "|" + std::to_string(ice.size());
  }
  std::string accepted(const std::string& session, const std::string& name, const std::string& os) const override {
    return "accepted|" + session + "|" + name + "|" + os;
  }
  std::string declined(const std::string& session, const std::optional<std::string>& reason) const override {
    // A reason that is present but empty still leaves a trailing bar: "declined|s1|" against
    // "declined|s1".
    return "declined|" + session + (reason ? "|" + *reason : "");
  }
  std::string bye(const std::string& session, const std::optional<std::string>& reason) const override {
    return "bye|" + session + (reason ? "|" + *reason : "");
  }
  std::string error(const std::string& message) const override { return "error|" + message; }
};

// A socket that records what the service sends it.
class RecordingPeer : public SignalPeer {
 public:
  void send(std::string text) override {
    // Once closed, the peer drops what is sent, so frames holds only what came before the close.
    if (!closed) frames.push_back(std::move(text));
  }
  void close(std::string why) override {
    // The first close wins: a later call does not replace the reason.
    if (!closed) reason = std::move(why);
    closed = true;
  }
  void ping() override {
    if (!closed) ++pings;
  }
  // Gives an empty string when nothing was sent, so a test need not check frames first.
  std::string last() const { return frames.empty() ? std::string() : frames.back(); }
  std::vector<std::string> frames;
  int pings = 0;
  bool closed = false;
  std::string reason;
};

}  // namespace tolvexan::server::testing
