#include "host/capture/monitor.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <fmt/format.h>

namespace tolvexan::host {

std::optional<std::uint32_t> display_device_number(std::string_view name) {
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  constexpr std::string_view prefix = "\\\\.\\DISPLAY";
  while (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return value;
}

RawMonitor raw_monitor(std::string_view device_name, std::int32_t left, std::int32_t top,
                       std::int32_t right, std::int32_t bottom, bool primary,
                       std::size_t collected) {
  RawMonitor raw;
  raw.id = display_device_number(device_name)
               .value_or(static_cast<std::uint32_t>(collected + 1));
  raw.left = left;
  raw.top = top;
  raw.right = right;
  raw.bottom = bottom;
  raw.primary = primary;
  return raw;
}

namespace {
std::uint32_t side(std::int32_t low, std::int32_t high) {
  const std::int64_t d = std::int64_t{high} - low;
  return d < 0 ? 0 : static_cast<std::uint32_t>(d);
}
}  // namespace

std::vector<MonitorInfo> sort_monitors(const std::vector<RawMonitor>& raw) {
  std::vector<MonitorInfo> list;
  list.reserve(raw.size());
  for (const auto& r : raw) {
    list.push_back(MonitorInfo{{}, r.id, r.left, r.top, side(r.left, r.right),
                               side(r.top, r.bottom), r.primary});
  }
  std::stable_sort(list.begin(), list.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    return std::tuple(!a.primary, a.left, a.top) < std::tuple(!b.primary, b.left, b.top);
  });
  std::size_t position = 0;
  for (auto& m : list) {
    ++position;
    m.name = m.primary ? std::string("Main display") : fmt::format("Display {}", position);
  }
  return list;
}

std::vector<MonitorInfo> enumerate_monitors(MonitorEnumerator& enumerator) {
  return sort_monitors(enumerator.raw_monitors());
}

MonitorInfo test_pattern_monitor(std::uint32_t width, std::uint32_t height) {
  return MonitorInfo{"Test pattern", 1, 0, 0, width, height, true};
}

}  // namespace tolvexan::host
