// Text helpers for support codes, link codes, computer names and digests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvexan::proto {

// Groups of 4 bytes joined by one blank ("1234 5678 9012"); a group broken
// inside a character shows U+FFFD for it.
std::string group_support_code(std::string_view code);
// An 8-byte code as "ABCD-EFGH" when its fifth byte begins a character; any
// other text unchanged.
std::string format_link_code(std::string_view code);
// White space runs collapsed to one blank, trimmed, cut to 64 characters;
// none when nothing is left.
std::optional<std::string> clean_device_name(std::string_view name);
inline constexpr std::size_t kDeviceNameMaxChars = 64;
// Whether clean_device_name keeps the whole name: at most 64 characters once
// its white space runs are collapsed and trimmed.
bool device_name_fits(std::string_view name);
// The ASCII digits of a text, in order.
std::string digits_only(std::string_view text);
// Two lowercase hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace tolvexan::proto
