// The receiving side of NACK (RFC 4585): notices gaps in the sequence
// numbers of every remote stream that negotiated "nack" and asks the sender
// for the missing packets with Generic NACKs, a few times each.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "rtc_impl/interceptors/common.hpp"

namespace tolvexan::rtc::interceptors {

struct NackGeneratorOptions {
  // How often missing packets are asked for.
  MediaClock::duration interval = std::chrono::milliseconds(50);
  // A gap younger than this may still fill by reordering: not asked for yet.
  MediaClock::duration reorder_wait = std::chrono::milliseconds(5);
  // Between two requests for the same packet.
  MediaClock::duration retry_after = std::chrono::milliseconds(100);
  // A packet is given up after this many requests, or this long after the gap.
  int max_requests = 5;
  MediaClock::duration give_up_after = std::chrono::seconds(1);
  // Sequence numbers tracked behind the newest; a larger jump starts afresh.
  std::int64_t window = 512;
  // Our own SSRC in the NACKs; 0 draws one.
  std::uint32_t sender_ssrc = 0;
};

class NackGenerator final : public Interceptor {
 public:
  explicit NackGenerator(NackGeneratorOptions options = {});

  void handle_read(ChainMessage message) override;
  void handle_timeout(MediaInstant now) override;
  std::optional<MediaInstant> poll_timeout() const override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;
  void close() override;

 private:
  struct Missing {
    MediaInstant noticed;
    std::optional<MediaInstant> last_request;
    int requests = 0;
  };
  struct Stream {
    SequenceUnwrapper unwrapper;
    std::optional<std::int64_t> highest;
    std::map<std::int64_t, Missing> missing;
  };

  void received(Stream& stream, std::uint16_t sequence, MediaInstant instant);
  bool anything_missing() const;

  NackGeneratorOptions options_;
  std::map<std::uint32_t, Stream> streams_;
  std::optional<MediaInstant> next_tick_;
};

}  // namespace tolvexan::rtc::interceptors
