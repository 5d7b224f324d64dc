// ICE on libnice. The agent runs on a GMainContext and a thread of its own;
// its callbacks only hand their events to the functions given at creation,
// which post them to the peer connection's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tolvexan/rtc/configuration.hpp"

namespace tolvexan::rtc {

enum class IceState { new_, checking, connected, failed, closed };

class IceTransport {
 public:
  // Each is called on libnice's thread (or inside a libnice call) and must
  // not block.
  struct Events {
    std::function<void(std::string candidate)> on_candidate;  // "candidate:..."
    std::function<void()> on_gathering_done;
    std::function<void(IceState)> on_state;
    std::function<void(std::vector<std::uint8_t>)> on_data;
  };

  static Result<std::unique_ptr<IceTransport>> create(const Configuration& config, Events events);
  ~IceTransport();

  const std::string& local_ufrag() const { return ufrag_; }
  const std::string& local_pwd() const { return pwd_; }

  struct Server {
    bool turn = false;
    std::string ip;
    std::uint16_t port = 3478;
    std::string username;
    std::string credential;
  };
  // STUN and TURN servers by address; before gather(). The first STUN
  // server is used.
  void set_servers(const std::vector<Server>& servers);

  void set_controlling(bool controlling);
  Result<void> gather();
  Result<void> set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  // A remote candidate ("candidate:..." or with "a="); mDNS names and other
  // components than 1 are skipped without error.
  Result<void> add_remote_candidate(std::string_view candidate);
  void remote_gathering_done();
  bool send(std::span<const std::uint8_t> datagram);
  // Whether both ends of the selected pair are loopback addresses (the two
  // peers share a computer, and a datagram may be as large as UDP allows).
  bool selected_pair_is_loopback() const;
  // Stops the agent's thread; nothing is reported afterwards. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit IceTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string ufrag_;
  std::string pwd_;
};

// Parses "stun:HOST[:PORT]" and "turn:HOST[:PORT][?transport=udp]"; false
// for other schemes.
struct IceUrl {
  bool turn = false;
  std::string host;
  std::uint16_t port = 3478;
};
Result<IceUrl> parse_ice_url(std::string_view url);

// Resolves the servers' host names on a thread of its own, never on the
// caller's, and gives `done` (on that thread, or at once when no name needs
// a look-up) the servers found within `limit`; a server whose name does not
// resolve in time is skipped with a log line.
void resolve_ice_servers(const std::vector<IceServer>& servers, std::chrono::milliseconds limit,
                         std::function<void(std::vector<IceTransport::Server>)> done);

// The look-up resolve_ice_servers uses (getaddrinfo); tests put a slow one in.
using HostLookup = std::function<std::optional<std::string>(const std::string& host)>;
void set_host_lookup_for_tests(HostLookup lookup);

}  // namespace tolvexan::rtc
