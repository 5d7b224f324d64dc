// The data-channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK, carried with SCTP payload protocol id 50.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::rtc::dcep {

// SCTP payload protocol identifiers of WebRTC data channels.
enum Ppid : std::uint32_t {
  kControl = 50,
  kString = 51,
  kBinary = 53,
  kStringEmpty = 56,
  kBinaryEmpty = 57,
};

enum ChannelType : std::uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
  kPartialRexmit = 0x01,
  kPartialRexmitUnordered = 0x81,
  kPartialTimed = 0x02,
  kPartialTimedUnordered = 0x82,
};

struct Open {
  std::uint8_t channel_type = kReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;

  bool ordered() const { return (channel_type & 0x80) == 0; }
  bool operator==(const Open&) const = default;
};

struct Ack {
  bool operator==(const Ack&) const = default;
};

using ControlMessage = std::variant<Open, Ack>;

// Parses one message of payload protocol 50; an unknown type, a short
// message or lengths that do not add up are errors.
Result<ControlMessage> parse(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> serialize(const Open& open);
std::vector<std::uint8_t> serialize(const Ack& ack);

}  // namespace tolvexan::rtc::dcep
