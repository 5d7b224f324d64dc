// The virtual monitor: the program's root-enumerated display device for the
// virtual display driver, its state, switching it on and off, and the holds
// of the shares that need it (switched off a delay after the last one).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tolvexan/os/device_store.hpp"

namespace tolvexan::host {

struct VirtualMonitorState {
  enum Tag : std::uint32_t { Missing = 0, Off = 1, On = 2, Broken = 3 };
  Tag tag = Missing;
  std::uint32_t problem = 0;  // for Broken
  friend bool operator==(const VirtualMonitorState&, const VirtualMonitorState&) = default;
  // "Missing", "Off", "On", "Broken(n)".
  std::string debug_name() const;
};

inline constexpr std::string_view kVddHardwareId = "Root\\KelVDD";

struct DeviceInfoList {
  std::vector<os::DisplayDevice> devices;  // the program's own, in store order
  unsigned others = 0;                     // the driver's devices of other instance ids
};

// True when the upper-cased id begins with ROOT\TOLVEXAN_VDD\.
bool is_vdd_instance_id(std::string_view instance_id);

Result<DeviceInfoList> find_virtual_monitor_devices();
VirtualMonitorState devnode_state(const os::DisplayDevice& device);
VirtualMonitorState virtual_monitor_state();
// VIRTUAL_MONITOR_DEVICE_LOCK: serialises every enable and disable of the
// device; taken before the holds lock.
std::mutex& virtual_monitor_device_lock();

// Callers hold the device lock (turn on / off below do).
Result<void> set_virtual_monitor_enabled(bool enable);

// Takes a hold and switches the monitor on; no hold on failure.
Result<void> turn_virtual_monitor_on();
// Gives one hold back; the last one starts "virtual-monitor", which switches
// the monitor off after the off delay unless it was taken again meanwhile.
void spawn_virtual_monitor_thread();
// Switches an on monitor off at once; holds are not touched.
void turn_virtual_monitor_off();
void run_virtual_monitor_off_thread(std::uint64_t generation);
void name_virtual_monitor_device();

// CurrentBuildNumber of the (emulated) registry is 22000 or more.
bool windows_build_number();

// The delay of the switch-off after the last hold (10 s); tests shorten it.
void set_virtual_monitor_off_delay(std::chrono::milliseconds delay);

struct VirtualMonitorHolds {
  std::uint32_t holds = 0;
  std::uint64_t generation = 0;
};
VirtualMonitorHolds virtual_monitor_holds();

}  // namespace tolvexan::host
