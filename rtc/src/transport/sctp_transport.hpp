// SCTP over DTLS with usrsctp in AF_CONN mode. usrsctp wakes the socket up
// on its own threads with a void* that stands for a registry id: the
// trampoline looks the transport up under the registry's lock and only posts
// to the strand, which reads the socket while the receiver takes more. What
// it leaves unread stays in the socket's buffer, so the other side's window
// closes and its sends wait.
#pragma once

#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "rtc_impl/runtime.hpp"

struct socket;

namespace tolvexan::rtc {

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  // All run on the strand.
  struct Events {
    std::function<void(std::span<const std::uint8_t>)> send_packet;  // to DTLS
    std::function<void()> on_connected;
    std::function<void(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data)> on_message;
    std::function<void(std::uint16_t stream, Error)> on_stream_error;
    std::function<void(std::uint16_t stream)> on_incoming_reset;
    std::function<void()> on_closed;  // the association ended
    // The bytes of a stream not yet acknowledged by the other side changed.
    std::function<void(std::uint16_t stream, std::size_t bytes)> on_buffered;
    // Asked before each read; false leaves what has arrived in the stack
    // until resume_receive(). Empty: always.
    std::function<bool()> may_receive;
  };

  struct Outgoing {
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> data;
    bool ordered = true;
    std::optional<std::uint16_t> max_retransmits;
    std::optional<std::uint32_t> max_packet_life_time_ms;
    std::function<void(Result<void>)> done;  // runs on the strand
  };

  // What SCTP packets may hold besides their 12-byte common header, on a
  // link of the usual size: packet, DTLS record and UDP datagram inside 1200
  // bytes.
  static constexpr std::uint32_t kPathMtu = 1200 - 12 - 37;
  // Between two peers on one computer: a packet is one DTLS record of the
  // most plain text a record holds, so a large message takes a fourteenth
  // of the packets.
  static constexpr std::uint32_t kLoopbackPathMtu = 16384 - 12;

  static Result<std::shared_ptr<SctpTransport>> create(Strand strand, Events events, std::size_t max_message_size,
                                                       std::uint32_t path_mtu = kPathMtu);
  ~SctpTransport();

  Result<void> connect(std::uint16_t local_port, std::uint16_t remote_port);
  // A decrypted SCTP packet from DTLS.
  void incoming(std::span<const std::uint8_t> packet);
  void send(Outgoing message);
  // Resets an outgoing stream once the messages queued before have left.
  void reset_stream(std::uint16_t stream);
  // Ends the association once what was sent has been acknowledged;
  // on_closed follows.
  void shutdown();
  // Aborts the association; nothing is reported afterwards.
  void close();
  bool is_connected() const { return connected_; }
  // Bytes of a stream queued here or handed to the stack and not yet
  // acknowledged (the stack tells when it has nothing left unacknowledged).
  std::size_t buffered(std::uint16_t stream) const;
  // Reads again what may_receive held back.
  void resume_receive() { service(); }

  // Trampolines' entry points, on the strand.
  void handle_packet(std::vector<std::uint8_t> packet);
  // Reads what the socket holds (while may_receive allows) and sends what
  // is queued.
  void service();

 private:
  SctpTransport(Strand strand, Events events, std::size_t max_message_size);
  void handle_receive(std::vector<std::uint8_t> data, std::uint16_t stream, std::uint32_t ppid, int flags);
  void handle_notification(std::span<const std::uint8_t> data);
  void handle_closed_socket();
  void receive();
  void flush();
  bool holds_nothing() const;
  void acknowledged(std::uint64_t handed);
  void report_buffered(std::uint16_t stream);
  bool try_send(Outgoing& message);
  void do_reset(std::uint16_t stream);

  Strand strand_;
  Events events_;
  std::size_t max_message_size_;
  std::uintptr_t id_ = 0;
  struct socket* socket_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
  // A queued message, or a stream reset when `reset` is set.
  struct Queued {
    Outgoing message;
    bool reset = false;
  };
  std::deque<Queued> queue_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> partial_;
  std::map<std::uint16_t, std::size_t> queued_bytes_;
  // Per stream: (hand-over number, bytes) of messages not yet acknowledged.
  std::map<std::uint16_t, std::deque<std::pair<std::uint64_t, std::size_t>>> unacknowledged_;
  std::uint64_t handed_ = 0;
  std::vector<std::uint8_t> receive_buffer_;
  // Set while a service is posted and not yet begun, so that a burst of
  // wake-ups posts one.
  std::shared_ptr<std::atomic<bool>> service_posted_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tolvexan::rtc
