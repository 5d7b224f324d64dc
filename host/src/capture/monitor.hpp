// Monitors as capture knows them: their order, names and stable ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/records.hpp"

namespace tolvexan::host {

// One monitor: the source of the DisplayInfo that the viewer shows.
struct MonitorInfo {
  // "Main display" for the primary, "Display {}" with the 1-based position in
  // the sorted list for the others, "Test pattern" for the synthetic source.
  std::string name;
  // The display device number, stable across re-enumeration.
  std::uint32_t id = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// One monitor as a platform enumeration reports it, before ordering: its id
// and its rectangle in virtual-desktop coordinates, physical pixels.
using RawMonitor = proto::MonitorFacts;

// The raw record for the monitor with this device name; `collected` is the
// number of records collected before it, whose successor is the id when the
// name carries no number.
RawMonitor raw_monitor(std::string_view device_name, std::int32_t left, std::int32_t top,
                       std::int32_t right, std::int32_t bottom, bool primary,
                       std::size_t collected);

// The platform's monitor enumeration (X11 outputs, ...), filled in by the
// capture backend. It reports monitors in its own order and never fails: with
// no monitor attached the list is empty.
class MonitorEnumerator {
 public:
  virtual ~MonitorEnumerator() = default;
  virtual std::vector<RawMonitor> raw_monitors() = 0;
};

// The display order and names of the viewer's display list: primary first,
// the others by left edge, then by top edge (stable); sizes clamped at 0.
std::vector<MonitorInfo> sort_monitors(const std::vector<RawMonitor>& raw);

// The sorted monitor list of an enumeration.
std::vector<MonitorInfo> enumerate_monitors(MonitorEnumerator& enumerator);

// The single monitor of the synthetic test pattern.
MonitorInfo test_pattern_monitor(std::uint32_t width, std::uint32_t height);

}  // namespace tolvexan::host
