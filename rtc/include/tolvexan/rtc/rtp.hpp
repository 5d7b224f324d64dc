// RTP packets (RFC 3550) with header extensions in the one-byte and
// two-byte forms (RFC 8285): a checked view over received bytes, and a
// builder for what we send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::rtc {

inline constexpr std::uint16_t kOneByteExtensionProfile = 0xBEDE;
inline constexpr std::uint16_t kTwoByteExtensionProfile = 0x1000;  // low 4 bits: app bits

struct RtpExtension {
  std::uint8_t id = 0;
  std::span<const std::uint8_t> data;
};

// A view over one RTP packet. `parse` checks every length, so the accessors
// never read outside the bytes; the bytes must outlive the view.
class RtpView {
 public:
  static Result<RtpView> parse(std::span<const std::uint8_t> packet);

  bool padding() const { return (bytes_[0] & 0x20) != 0; }
  bool marker() const { return (bytes_[1] & 0x80) != 0; }
  std::uint8_t payload_type() const { return bytes_[1] & 0x7F; }
  std::uint16_t sequence() const;
  std::uint32_t timestamp() const;
  std::uint32_t ssrc() const;
  std::size_t csrc_count() const { return bytes_[0] & 0x0F; }
  std::uint32_t csrc(std::size_t i) const;
  std::vector<std::uint32_t> csrcs() const;

  bool has_extension() const { return (bytes_[0] & 0x10) != 0; }
  std::uint16_t extension_profile() const { return extension_profile_; }
  // The extension block after its 4-byte header.
  std::span<const std::uint8_t> extension_block() const { return extension_block_; }
  // Elements of a one-byte or two-byte block; empty for any other profile.
  std::vector<RtpExtension> extensions() const;
  std::optional<std::span<const std::uint8_t>> extension(std::uint8_t id) const;

  std::size_t header_size() const { return header_size_; }
  std::size_t padding_size() const { return padding_size_; }
  std::span<const std::uint8_t> payload() const {
    return bytes_.subspan(header_size_, bytes_.size() - header_size_ - padding_size_);
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::span<const std::uint8_t> extension_block_;
  std::uint16_t extension_profile_ = 0;
  std::size_t header_size_ = 0;
  std::size_t padding_size_ = 0;
};

// Header fields of a packet to send. Extensions go in the one-byte form when
// every id is 1..14 with 1..16 bytes of data, otherwise in the two-byte form
// (ids 1..255, 0..255 bytes).
struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;  // at most 15
  struct Extension {
    std::uint8_t id = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const Extension&) const = default;
  };
  std::vector<Extension> extensions;
};

// Appends the packet to `out`; `padding` (0..255) bytes of RTP padding at
// the end, the last holding the count.
Result<void> build_rtp(const RtpHeader& header, std::span<const std::uint8_t> payload,
                       std::vector<std::uint8_t>& out, std::size_t padding = 0);
Result<std::vector<std::uint8_t>> build_rtp(const RtpHeader& header,
                                            std::span<const std::uint8_t> payload,
                                            std::size_t padding = 0);

// Sets header extension `id` of the packet in place to `data`, replacing an
// element with that id or adding one (and the block, when the packet has
// none). A one-byte block stays one when the element fits it (id 1..14,
// 1..16 bytes), otherwise the block turns two-byte. An error, leaving the
// packet as it was, when it does not parse or carries a block of another
// profile.
Result<void> set_rtp_extension(std::vector<std::uint8_t>& packet, std::uint8_t id,
                               std::span<const std::uint8_t> data);

}  // namespace tolvexan::rtc
