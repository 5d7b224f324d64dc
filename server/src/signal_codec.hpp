// The service's view of signalling frames: what it needs to route a frame
// that a host or a viewer sent, and the frames it writes itself. The JSON
// lives behind this interface (proto_codec.cpp builds it on the wire records).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/store.hpp"

namespace tolvexan::server {

struct IceServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

struct InboundSignal {
  enum class Kind { accept, decline, offer, answer, candidate, bye, other };
  Kind kind = Kind::other;
  std::string session;                // empty for `other`
  std::optional<std::string> reason;  // decline, bye
  std::string frame;                  // the message written anew, for relaying
};

class SignalCodec {
 public:
  virtual ~SignalCodec() = default;
  // The decode error's text on failure.
  virtual Result<InboundSignal> read(std::string_view text) const = 0;
  virtual std::string welcome(const std::optional<std::string>& code,
                              std::optional<std::int64_t> expires_at) const = 0;
  virtual std::string host_name(const std::string& name) const = 0;
  virtual std::string connect_request(const std::string& session, const Account& helper,
                                      const std::vector<IceServerConfig>& ice_servers) const = 0;
  virtual std::string accepted(const std::string& session, const std::string& name, const std::string& os) const = 0;
  virtual std::string declined(const std::string& session, const std::optional<std::string>& reason) const = 0;
  virtual std::string bye(const std::string& session, const std::optional<std::string>& reason) const = 0;
  virtual std::string error(const std::string& message) const = 0;
};

}  // namespace tolvexan::server
