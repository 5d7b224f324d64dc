// RTCP compound packets (RFC 3550, RFC 4585, RFC 5104) and transport-wide
// congestion-control feedback: parsing into plain values, and serializing
// the packets we send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::rtc::rtcp {

enum PacketType : std::uint8_t {
  kSenderReport = 200,
  kReceiverReport = 201,
  kSourceDescription = 202,
  kBye = 203,
  kApp = 204,
  kTransportFeedback = 205,
  kPayloadFeedback = 206,
};

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;  // at most 31
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;  // at most 31
  bool operator==(const ReceiverReport&) const = default;
};

enum SdesType : std::uint8_t { kCname = 1, kName = 2, kEmail = 3, kPhone = 4, kLoc = 5, kTool = 6, kNote = 7, kPriv = 8 };

struct SdesItem {
  std::uint8_t type = kCname;
  std::string value;  // at most 255 bytes
  bool operator==(const SdesItem&) const = default;
};
struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;  // at most 31
  bool operator==(const SourceDescription&) const = default;
};

struct Bye {
  std::vector<std::uint32_t> ssrcs;  // at most 31
  std::string reason;                // at most 255 bytes
  bool operator==(const Bye&) const = default;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FullIntraRequest {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t sequence = 0;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

struct GenericNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  struct Pair {
    std::uint16_t packet_id = 0;
    std::uint16_t lost_bitmask = 0;  // bit i: packet_id + i + 1 lost too
    bool operator==(const Pair&) const = default;
  };
  std::vector<Pair> pairs;
  bool operator==(const GenericNack&) const = default;

  // Every sequence number the pairs name, in order.
  std::vector<std::uint16_t> lost_sequences() const;
  // Pairs covering `lost` (in sending order, wrapping allowed).
  static GenericNack from_sequences(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                    std::span<const std::uint16_t> lost);
};

// Transport-wide feedback: the status of a run of transport-wide sequence
// numbers and, for those received, the arrival delta in 250 us ticks.
struct TransportWideFeedback {
  enum class Status : std::uint8_t { not_received = 0, small_delta = 1, large_delta = 2 };
  struct Packet {
    std::uint16_t sequence = 0;
    Status status = Status::not_received;
    std::int32_t delta_ticks = 0;  // small: 0..255, large: -32768..32767
    bool operator==(const Packet&) const = default;
  };
  static constexpr std::int64_t kTickMicros = 250;
  static constexpr std::int64_t kReferenceMicros = 64000;

  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, in 64 ms
  std::uint8_t feedback_count = 0;
  std::vector<Packet> packets;  // consecutive from base_sequence
  bool operator==(const TransportWideFeedback&) const = default;

  // Appends the next sequence number as lost, or as received `delta_micros`
  // after the previous one (rounded to ticks); false when the delta does not
  // fit the format (the caller starts a new feedback packet).
  void add_lost();
  bool add_received(std::int64_t delta_micros);
};

// Any other packet, kept as it came (count is the 5-bit field).
struct Unknown {
  std::uint8_t type = 0;
  std::uint8_t count = 0;
  std::vector<std::uint8_t> body;
  bool operator==(const Unknown&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Bye,
                            PictureLossIndication, FullIntraRequest, GenericNack,
                            TransportWideFeedback, Unknown>;

// Every packet of a compound (or reduced-size) RTCP datagram; an error when
// any header or length is inconsistent.
Result<std::vector<Packet>> parse_compound(std::span<const std::uint8_t> datagram);

// Appends one packet; an error when a field does not fit its wire form.
Result<void> serialize(const Packet& packet, std::vector<std::uint8_t>& out);
Result<std::vector<std::uint8_t>> serialize_compound(std::span<const Packet> packets);

}  // namespace tolvexan::rtc::rtcp
