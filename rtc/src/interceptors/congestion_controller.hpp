// The sending side of transport-wide congestion control: logs when each
// outgoing packet with a transport-wide sequence number left and how big it
// was, turns every incoming transport-wide feedback report into per-packet
// results for its RateController, and attaches the controller's estimate to
// that incoming datagram whenever it changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "rtc_impl/interceptors/common.hpp"

namespace tolvexan::rtc::interceptors {

struct CongestionControllerOptions {
  // The send log keeps at most this many packets and this much time.
  std::size_t max_packets = 65536;
  MediaClock::duration max_age = std::chrono::seconds(10);
};

class CongestionController final : public Interceptor {
 public:
  CongestionController(std::shared_ptr<RateController> rate, CongestionControllerOptions options = {});

  void handle_write(ChainMessage message) override;
  void handle_read(ChainMessage message) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;
  void close() override;

 private:
  struct Sent {
    MediaInstant departure{};
    std::uint64_t size = 0;
    bool sent = false;
  };

  void log(std::int64_t sequence, MediaInstant departure, std::uint64_t size);
  const Sent* find(std::int64_t sequence) const;
  std::vector<PacketResult> results(const rtcp::TransportWideFeedback& feedback) const;

  std::shared_ptr<RateController> rate_;
  CongestionControllerOptions options_;
  TransportWideIds streams_;
  SequenceUnwrapper unwrapper_;
  std::deque<Sent> log_;  // log_[i] is sequence first_ + i
  std::int64_t first_ = 0;
  std::optional<double> attached_;
};

}  // namespace tolvexan::rtc::interceptors
