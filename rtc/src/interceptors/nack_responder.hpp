// The sending side of NACK (RFC 4585): keeps the last packets of every
// local stream that negotiated "nack" and sends them again, unchanged (same
// SSRC and sequence number), when the receiver asks for them. A resend is
// handed on from this position, tagged as a retransmission.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "rtc_impl/interceptors/common.hpp"

namespace tolvexan::rtc::interceptors {

struct NackResponderOptions {
  // Packets kept per stream; a power of two.
  std::size_t history = 1024;
};

class NackResponder final : public Interceptor {
 public:
  explicit NackResponder(NackResponderOptions options = {});

  void handle_write(ChainMessage message) override;
  void handle_read(ChainMessage message) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;
  void close() override;

 private:
  struct Slot {
    std::int64_t sequence = -1;  // unwrapped; -1: empty
    std::vector<std::uint8_t> bytes;
  };
  struct History {
    SequenceUnwrapper unwrapper;
    std::vector<Slot> slots;
  };

  void resend(std::uint32_t ssrc, const std::vector<std::int64_t>& sequences, MediaInstant instant);

  NackResponderOptions options_;
  std::map<std::uint32_t, History> streams_;
};

}  // namespace tolvexan::rtc::interceptors
