/*
 * Turns signalling text into the plain records the service works with, and the service's own
 * messages back into text, using proto::Signal in both directions. read parses a frame, copies out
 * the kind, session and reason that routing needs, and keeps a newly written frame for relaying.
 * The other methods wrap their arguments in one Signal alternative and serialize it. The codec
 * holds no state; make_signal_codec hands it out behind the SignalCodec interface.
 */
#include "server/proto_codec.hpp"

#include "proto/signal.hpp"

namespace tolvexan::server {

namespace {

using proto::Signal;

class ProtoSignalCodec : public SignalCodec {
 public:
  // A parse failure comes back as the parser's own error, and the service closes the connection
  // with its text. On success out.kind decides the routing, while out.frame is what the other side
  // receives.
  Result<InboundSignal> read(std::string_view text) const override {
    auto decoded = Signal::from_json(text);
    if (!decoded.ok()) return std::move(decoded).error();
    Signal& s = *decoded;
    InboundSignal out;
    using K = InboundSignal::Kind;
    // The chain has no final else: an alternative not named here, such as Welcome or Error, keeps
    // the kind InboundSignal starts with, and its session is not filled in.
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Signal::Accept>) {
            out.kind = K::accept;
            out.session = v.session;
          } else if constexpr (std::is_same_v<V, Signal::Decline>) {
            out.kind = K::decline;
            out.session = v.session;
            out.reason = v.reason;
          } else if constexpr (std::is_same_v<V, Signal::Offer>) {
            out.kind = K::offer;
            out.session = v.session;
          } else if constexpr (std::is_same_v<V, Signal::Answer>) {
            out.kind = K::answer;
            out.session = v.session;
          } else if constexpr (std::is_same_v<V, Signal::Candidate>) {
            out.kind = K::candidate;
            out.session = v.session;
          } else if constexpr (std::is_same_v<V, Signal::Bye>) {
            out.kind = K::bye;
            out.session = v.session;
            out.reason = v.reason;
          }
        },
        s.value);
    // Relayed frames are written anew: only the message's own fields pass.
    out.frame = s.to_json();
    return out;
  }

  // A host that came with a support code gets the code and its expiry; a linked computer gets
  // neither, as attach_host passes nullopt for both.
  std::string welcome(const std::optional<std::string>& code, std::optional<std::int64_t> expires_at) const override {
    return Signal(Signal::Welcome{code, expires_at}).to_json();
  }
  std::string host_name(const std::string& name) const override { return Signal(Signal::HostName{name}).to_json(); }
  std::string connect_request(const std::string& session, const Account& helper,
                              const std::vector<IceServerConfig>& ice) const override {
    return Signal(Signal::ConnectRequest{session, proto::Person{helper.email, helper.name}, to_wire(ice)}).to_json();
  }
  std::string accepted(const std::string& session, const std::string& name, const std::string& os) const override {
    // The records are filled by position. name and os are both strings, so swapping them would
    // still compile.
    return Signal(Signal::Accepted{session, proto::HostInfo{name, os}}).to_json();
  }
  std::string declined(const std::string& session, const std::optional<std::string>& reason) const override {
    return Signal(Signal::Declined{session, reason}).to_json();
  }
  std::string bye(const std::string& session, const std::optional<std::string>& reason) const override {
    return Signal(Signal::Bye{session, reason}).to_json();
  }
  std::string error(const std::string& message) const override { return Signal(Signal::Error{message}).to_json(); }
};

}  // namespace

std::vector<proto::IceServer> to_wire(const std::vector<IceServerConfig>& servers) {
  std::vector<proto::IceServer> out;
  for (const auto& s : servers) out.push_back(proto::IceServer{s.urls, s.username, s.credential});
  return out;
}

std::unique_ptr<SignalCodec> make_signal_codec() { return std::make_unique<ProtoSignalCodec>(); }

}  // namespace tolvexan::server
