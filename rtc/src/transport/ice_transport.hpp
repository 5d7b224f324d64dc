// ICE on libnice. The agent runs on a GMainContext and a thread of its own;
// its callbacks only hand their events to the functions given at creation,
// which post them to the peer connection's strand.
#pragma once

#include <cstdint>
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

  void set_controlling(bool controlling);
  Result<void> gather();
  Result<void> set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  // A remote candidate ("candidate:..." or with "a="); mDNS names and other
  // components than 1 are skipped without error.
  Result<void> add_remote_candidate(std::string_view candidate);
  void remote_gathering_done();
  bool send(std::span<const std::uint8_t> datagram);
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

}  // namespace tolvexan::rtc
