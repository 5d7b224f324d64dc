/*
 * Converts data channel control messages between bytes and the Open and Ack types. An open message
 * has a fixed 12-byte header, with its numbers in big-endian order, followed by the label and then
 * the protocol. Parsing checks the type and the lengths before it copies text, and serializing
 * writes the fields in the same order.
 */
#include "rtc_impl/dcep/dcep.hpp"

#include <fmt/format.h>

namespace tolvexan::rtc::dcep {

namespace {
constexpr std::uint8_t kOpenType = 0x03;
constexpr std::uint8_t kAckType = 0x02;
constexpr std::size_t kOpenHeader = 12;

// The caller must have checked that `at + 1` is within the data. The bytes 0x01 0x02 give 258.
std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
         std::uint32_t{d[at + 3]};
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
}  // namespace

Result<ControlMessage> parse(std::span<const std::uint8_t> data) {
  if (data.empty()) return Error("data channel control message: empty");
  switch (data[0]) {
    case kAckType:
      // Only the type byte counts; bytes after it are ignored.
      return ControlMessage{Ack{}};
    case kOpenType: {
      if (data.size() < kOpenHeader) return Error("DATA_CHANNEL_OPEN: too short");
      Open open;
      open.channel_type = data[1];
      switch (open.channel_type) {
        case kReliable: case kReliableUnordered: case kPartialRexmit:
        case kPartialRexmitUnordered: case kPartialTimed: case kPartialTimedUnordered:
          break;
        default:
          return Error(fmt::format("DATA_CHANNEL_OPEN: unknown channel type {:#04x}", open.channel_type));
      }
      open.priority = be16(data, 2);
      open.reliability = be32(data, 4);
      std::size_t label_len = be16(data, 8);
      std::size_t protocol_len = be16(data, 10);
      // The match must be exact, so trailing bytes are refused too. A label of 4 bytes and an
      // empty protocol need 12 + 4 + 0 = 16 bytes. The sum is at most 131082, so it cannot
      // overflow, and once it holds both copies below stay within the data.
      if (kOpenHeader + label_len + protocol_len != data.size())
        return Error("DATA_CHANNEL_OPEN: label and protocol lengths do not match the message");
      auto text = reinterpret_cast<const char*>(data.data());
      // Copied by length, so zero bytes inside the text are kept and no terminator is needed.
      open.label.assign(text + kOpenHeader, label_len);
      open.protocol.assign(text + kOpenHeader + label_len, protocol_len);
      return ControlMessage{std::move(open)};
    }
    default:
      return Error(fmt::format("data channel control message: unknown type {:#04x}", data[0]));
  }
}

std::vector<std::uint8_t> serialize(const Open& open) {
  std::vector<std::uint8_t> out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kOpenType);
  out.push_back(open.channel_type);
  put16(out, open.priority);
  // The 32-bit value goes out as two halves, high half first, which is the order be32 reads.
  put16(out, static_cast<std::uint16_t>(open.reliability >> 16));
  put16(out, static_cast<std::uint16_t>(open.reliability));
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<std::uint8_t> serialize(const Ack&) { return {kAckType}; }

}  // namespace tolvexan::rtc::dcep
