/*
 * Reads, builds and edits RTP packets. RtpView::parse checks the whole layout once and stores
 * offsets and spans into the caller's bytes, so the accessors can read without checks and the
 * packet must outlive the view. Extension elements are always read through walk_extensions, in the
 * one-byte or two-byte form named by the profile. build_rtp writes a packet from a header struct,
 * while set_rtp_extension parses an existing packet and replaces a value in place or rebuilds the
 * block.
 */
#include "tolvexan/rtc/rtp.hpp"

#include <algorithm>

#include "rtc_impl/rtp/bytes.hpp"

namespace tolvexan::rtc {
namespace {

bool is_one_byte(std::uint16_t profile) { return profile == kOneByteExtensionProfile; }
// The low four bits may hold anything, so sixteen profile values count as two-byte.
bool is_two_byte(std::uint16_t profile) { return (profile & 0xFFF0) == kTwoByteExtensionProfile; }

// Calls `f` for every element of an extension block; false when an element
// runs past the block.
template <typename F>
bool walk_extensions(std::uint16_t profile, std::span<const std::uint8_t> block, F&& f) {
  std::size_t i = 0;
  if (is_one_byte(profile)) {
    while (i < block.size()) {
      std::uint8_t b = block[i];
      // A zero byte is padding between or after elements and has no length.
      if (b == 0) {
        ++i;
        continue;
      }
      std::uint8_t id = b >> 4;
      if (id == 15) return true;  // reserved: ends the block
      // The low four bits store the length minus one: 0x52 is id 5 with 3 bytes. An empty element
      // cannot be expressed.
      std::size_t len = (b & 0x0F) + 1u;
      if (i + 1 + len > block.size()) return false;
      f(RtpExtension{id, block.subspan(i + 1, len)});
      i += 1 + len;
    }
    return true;
  }
  if (is_two_byte(profile)) {
    while (i < block.size()) {
      std::uint8_t id = block[i];
      // Padding is a lone zero byte here too, so it must be handled before reading a length.
      if (id == 0) {
        ++i;
        continue;
      }
      if (i + 2 > block.size()) return false;
      std::size_t len = block[i + 1];
      if (i + 2 + len > block.size()) return false;
      f(RtpExtension{id, block.subspan(i + 2, len)});
      i += 2 + len;
    }
  }
  // A block of any other profile is accepted without calling f, so its elements never show up.
  return true;
}

}  // namespace

Result<RtpView> RtpView::parse(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12) return Error("RTP packet shorter than its header", "rtp");
  if ((packet[0] >> 6) != 2) return Error("RTP packet with a version other than 2", "rtp");
  RtpView v;
  v.bytes_ = packet;
  // The low four bits count CSRCs of four bytes each: a count of 2 puts the next part at 20.
  std::size_t at = 12 + 4 * std::size_t{packet[0] & 0x0Fu};
  if (at > packet.size()) return Error("RTP CSRC list runs past the packet", "rtp");
  if (packet[0] & 0x10) {
    if (at + 4 > packet.size()) return Error("RTP extension header runs past the packet", "rtp");
    v.extension_profile_ = bytes::get16(packet, at);
    std::size_t len = 4 * std::size_t{bytes::get16(packet, at + 2)};
    if (at + 4 + len > packet.size()) return Error("RTP extension runs past the packet", "rtp");
    v.extension_block_ = packet.subspan(at + 4, len);
    // Walks once with an empty callback just to validate, which lets extensions() and extension()
    // ignore the result later.
    if (!walk_extensions(v.extension_profile_, v.extension_block_, [](const RtpExtension&) {}))
      return Error("malformed RTP header extension element", "rtp");
    at += 4 + len;
  }
  v.header_size_ = at;
  if (packet[0] & 0x20) {
    std::size_t pad = packet.back();
    // The count includes itself, so 0 is invalid. Adding at keeps the padding from reaching into
    // the header.
    if (pad == 0 || at + pad > packet.size()) return Error("bad RTP padding count", "rtp");
    v.padding_size_ = pad;
  }
  return v;
}

std::uint16_t RtpView::sequence() const { return bytes::get16(bytes_, 2); }
std::uint32_t RtpView::timestamp() const { return bytes::get32(bytes_, 4); }
std::uint32_t RtpView::ssrc() const { return bytes::get32(bytes_, 8); }
// i must be below csrc_count(); a larger one would read extension or payload bytes.
std::uint32_t RtpView::csrc(std::size_t i) const { return bytes::get32(bytes_, 12 + 4 * i); }

std::vector<std::uint32_t> RtpView::csrcs() const {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < csrc_count(); ++i) out.push_back(csrc(i));
  return out;
}

std::vector<RtpExtension> RtpView::extensions() const {
  std::vector<RtpExtension> out;
  walk_extensions(extension_profile_, extension_block_,
                  [&](const RtpExtension& e) { out.push_back(e); });
  return out;
}

std::optional<std::span<const std::uint8_t>> RtpView::extension(std::uint8_t id) const {
  std::optional<std::span<const std::uint8_t>> found;
  walk_extensions(extension_profile_, extension_block_, [&](const RtpExtension& e) {
    // Keeps the first match when an id occurs twice. An empty span is a found element without
    // data, unlike nullopt.
    if (!found && e.id == id) found = e.data;
  });
  return found;
}

// Appends to out. The limits are checked before the first write, and the later length error cuts
// out back, so a failure leaves it unchanged. The payload and extension data must not point into
// out, which may reallocate as it grows.
Result<void> build_rtp(const RtpHeader& h, std::span<const std::uint8_t> payload,
                       std::vector<std::uint8_t>& out, std::size_t padding) {
  if (h.csrcs.size() > 15) return Error("more than 15 CSRCs", "rtp");
  if (h.payload_type > 127) return Error("RTP payload type above 127", "rtp");
  if (padding > 255) return Error("RTP padding above 255 bytes", "rtp");
  bool one_byte = true;
  for (const auto& e : h.extensions) {
    if (e.id == 0) return Error("RTP header extension id 0", "rtp");
    if (e.data.size() > 255) return Error("RTP header extension longer than 255 bytes", "rtp");
    // The whole block uses a single form, so one element with id 15 or more, no data or over 16
    // bytes switches all of them to two-byte.
    if (e.id > 14 || e.data.empty() || e.data.size() > 16) one_byte = false;
  }
  std::size_t start = out.size();
  bytes::put8(out, 0x80u | (padding ? 0x20u : 0u) | (h.extensions.empty() ? 0u : 0x10u) |
                       static_cast<std::uint32_t>(h.csrcs.size()));
  bytes::put8(out, (h.marker ? 0x80u : 0u) | h.payload_type);
  bytes::put16(out, h.sequence);
  bytes::put32(out, h.timestamp);
  bytes::put32(out, h.ssrc);
  for (auto c : h.csrcs) bytes::put32(out, c);
  if (!h.extensions.empty()) {
    bytes::put16(out, one_byte ? kOneByteExtensionProfile : kTwoByteExtensionProfile);
    std::size_t length_at = out.size();
    // Placeholder for the word count, which is known only after the elements and their fill are
    // written.
    bytes::put16(out, 0);
    std::size_t block = out.size();
    for (const auto& e : h.extensions) {
      if (one_byte) {
        bytes::put8(out, (std::uint32_t{e.id} << 4) | static_cast<std::uint32_t>(e.data.size() - 1));
      } else {
        bytes::put8(out, e.id);
        bytes::put8(out, static_cast<std::uint32_t>(e.data.size()));
      }
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
    while ((out.size() - block) % 4) out.push_back(0);
    std::size_t words = (out.size() - block) / 4;
    if (words > 0xFFFF) {
      out.resize(start);
      return Error("RTP header extensions too long", "rtp");
    }
    bytes::set16(out, length_at, static_cast<std::uint32_t>(words));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  // The last byte holds the padding count including itself: 4 gives 0, 0, 0, 4.
  if (padding) {
    out.insert(out.end(), padding - 1, 0);
    out.push_back(static_cast<std::uint8_t>(padding));
  }
  return {};
}

Result<std::vector<std::uint8_t>> build_rtp(const RtpHeader& header,
                                            std::span<const std::uint8_t> payload,
                                            std::size_t padding) {
  std::vector<std::uint8_t> out;
  // The 64 is spare room for extensions; a larger block only costs a reallocation.
  out.reserve(12 + 4 * header.csrcs.size() + payload.size() + padding + 64);
  TVX_CHECK(build_rtp(header, payload, out, padding));
  return out;
}

Result<void> set_rtp_extension(std::vector<std::uint8_t>& packet, std::uint8_t id,
                               std::span<const std::uint8_t> data) {
  if (id == 0) return Error("RTP header extension id 0", "rtp");
  if (data.size() > 255) return Error("RTP header extension longer than 255 bytes", "rtp");
  TVX_TRY(auto view, RtpView::parse(packet));
  const bool had_block = view.has_extension();
  std::uint16_t profile = view.extension_profile();
  // An unknown block can't be walked, so rebuilding it would lose its content.
  if (had_block && !is_one_byte(profile) && !is_two_byte(profile))
    return Error("RTP header extension block of an unknown profile", "rtp");
  const bool fits_one_byte = id <= 14 && !data.empty() && data.size() <= 16;

  // The common case: the element is there with the same length.
  if (had_block && (is_two_byte(profile) || fits_one_byte)) {
    // Equal length lets the value be overwritten without moving the payload or touching any length
    // field.
    if (auto old = view.extension(id); old && old->size() == data.size()) {
      auto at = static_cast<std::size_t>(old->data() - packet.data());
      std::copy(data.begin(), data.end(), packet.begin() + static_cast<std::ptrdiff_t>(at));
      return {};
    }
  }

  // A two-byte block stays two-byte even if all would fit the short form. A one-byte block is
  // converted when the new element doesn't fit.
  bool one_byte = fits_one_byte && (!had_block || is_one_byte(profile));
  std::uint16_t new_profile = one_byte ? kOneByteExtensionProfile
                              : (had_block && is_two_byte(profile)) ? profile
                                                                    : kTwoByteExtensionProfile;
  // The new block with its 4-byte header.
  std::vector<std::uint8_t> block;
  // An upper estimate for an unchanged form; converting to two-byte adds a byte per element and
  // may need more.
  block.reserve(4 + view.extension_block().size() + 2 + data.size() + 3);
  bytes::put16(block, new_profile);
  bytes::put16(block, 0);
  auto put = [&](std::uint8_t element_id, std::span<const std::uint8_t> element) {
    if (one_byte) {
      bytes::put8(block, (std::uint32_t{element_id} << 4) | static_cast<std::uint32_t>(element.size() - 1));
    } else {
      bytes::put8(block, element_id);
      bytes::put8(block, static_cast<std::uint32_t>(element.size()));
    }
    block.insert(block.end(), element.begin(), element.end());
  };
  // Copies the other elements in order and drops every one with this id, so the new value ends up
  // last and once. The spans still point into packet, so this must finish before packet changes.
  for (const auto& e : view.extensions())
    if (e.id != id) put(e.id, e.data);
  put(id, data);
  while (block.size() % 4) block.push_back(0);
  if (block.size() / 4 - 1 > 0xFFFF) return Error("RTP header extensions too long", "rtp");
  // The count leaves out the block's own 4-byte header: 12 bytes give 2.
  bytes::set16(block, 2, static_cast<std::uint32_t>(block.size() / 4 - 1));

  // Splice the new block in where the old one was (or after the CSRCs):
  // the payload moves, but the packet is reallocated only when it must grow
  // past its capacity.
  const std::vector<std::uint8_t>& head = block;
  // Both sizes are read from the view before the insert or erase, which may invalidate its spans.
  // Without an old block old_size is 0 and the full block is inserted.
  const std::size_t fixed = 12 + 4 * view.csrc_count();
  const std::size_t old_size = view.header_size() - fixed;
  auto at = packet.begin() + static_cast<std::ptrdiff_t>(fixed);
  if (head.size() > old_size) {
    packet.insert(at, head.size() - old_size, 0);
  } else {
    // With equal sizes this erases nothing and the copy simply overwrites.
    packet.erase(at, at + static_cast<std::ptrdiff_t>(old_size - head.size()));
  }
  std::copy(head.begin(), head.end(), packet.begin() + static_cast<std::ptrdiff_t>(fixed));
  // Sets the extension bit, needed when the packet had no block before.
  packet[0] |= 0x10;
  return {};
}

}  // namespace tolvexan::rtc
