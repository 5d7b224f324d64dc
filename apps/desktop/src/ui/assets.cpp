/*
 * Gives the fonts and icons linked into the program as spans over their bytes, without copying, so
 * they stay valid as long as the program runs.
 */
#include "desktop/ui/assets.hpp"

#define TVX_ASSET(name) extern "C" const std::uint8_t name##_begin[], name##_end[];
TVX_ASSET(tvx_font_poppins)
TVX_ASSET(tvx_font_poppins_medium)
TVX_ASSET(tvx_font_space_grotesk)
TVX_ASSET(tvx_font_jetbrains_mono)
TVX_ASSET(tvx_icon_256)
TVX_ASSET(tvx_icon_64)
#undef TVX_ASSET

namespace tolvexan::desktop::ui {
namespace {

// `end` is one past the last byte, so the difference is the size.
std::span<const std::uint8_t> between(const std::uint8_t* begin, const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

const Assets& assets() {
  // Filled by position: the order here must match the fields of Assets.
  static const Assets all{
      between(tvx_font_poppins_begin, tvx_font_poppins_end),
      between(tvx_font_poppins_medium_begin, tvx_font_poppins_medium_end),
      between(tvx_font_space_grotesk_begin, tvx_font_space_grotesk_end),
      between(tvx_font_jetbrains_mono_begin, tvx_font_jetbrains_mono_end),
      between(tvx_icon_256_begin, tvx_icon_256_end),
      between(tvx_icon_64_begin, tvx_icon_64_end),
  };
  return all;
}

}  // namespace tolvexan::desktop::ui
