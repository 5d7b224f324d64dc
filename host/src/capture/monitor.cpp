/*
 * Builds monitor lists from raw platform records, leaving ids, order and names to the proto
 * helpers; enumerate_monitors only feeds a fresh enumeration into sort_monitors.
 */
#include "host/capture/monitor.hpp"

namespace tolvexan::host {

RawMonitor raw_monitor(std::string_view device_name, std::int32_t left, std::int32_t top,
                       std::int32_t right, std::int32_t bottom, bool primary,
                       std::size_t collected) {
  return RawMonitor{proto::display_id(device_name, collected), left, top, right, bottom, primary};
}

std::vector<MonitorInfo> sort_monitors(const std::vector<RawMonitor>& raw) {
  const auto order = proto::display_order(raw);
  const auto described = proto::describe_displays(raw);
  std::vector<MonitorInfo> list;
  list.reserve(raw.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    // `order` holds indices into `raw`, while `described` is already in display order. Position k
    // therefore has to go through `order` for the raw record but not for the name and size.
    const RawMonitor& r = raw[order[k]];
    const proto::DisplayInfo& d = described[k];
    list.push_back(MonitorInfo{d.name, r.id, r.left, r.top, d.width, d.height, r.primary});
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
