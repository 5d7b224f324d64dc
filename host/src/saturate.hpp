// Float to integer conversions that saturate instead of overflowing.
#pragma once

#include <cstdint>
#include <limits>

namespace tolvexan::host {

// Truncates towards zero; negative and NaN give 0, values past the top give
// the maximum.
template <typename Int, typename Float>
Int saturating_cast(Float value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<Float>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(value);
}

inline std::uint32_t saturating_u32(float value) { return saturating_cast<std::uint32_t>(value); }
inline std::uint32_t saturating_u32(double value) { return saturating_cast<std::uint32_t>(value); }

}  // namespace tolvexan::host
