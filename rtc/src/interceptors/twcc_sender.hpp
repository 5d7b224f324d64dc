// Stamps every outgoing RTP packet of the streams that negotiated the
// transport-wide sequence-number extension with the next number of one
// 16-bit sequence shared by all streams of the connection. Resends get
// fresh numbers: each is a packet of its own on the wire.
#pragma once

#include <cstdint>
#include <map>

#include "rtc_impl/interceptors/common.hpp"

namespace tolvexan::rtc::interceptors {

class TwccSender final : public Interceptor {
 public:
  explicit TwccSender(std::uint16_t first_sequence = 1) : next_(first_sequence) {}

  void handle_write(ChainMessage message) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;
  void close() override { streams_.clear(); }

 private:
  TransportWideIds streams_;
  std::uint16_t next_;
};

}  // namespace tolvexan::rtc::interceptors
