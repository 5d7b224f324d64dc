/*
 * Switches the virtual monitor on and off for users who each hold it. Turning it on counts a hold,
 * enables the device and then adds the monitor to the X display. Releasing the last hold starts a
 * detached thread that waits, then switches off only if nobody has turned the monitor on since.
 * One mutex guards the counters and is held briefly; the device lock covers the slow switching.
 * Where both are held, the device lock is taken first, and new code must keep that order.
 */
#include "host/virtual_monitor.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "tolvexan/os/x11_screen.hpp"

namespace tolvexan::host {

namespace {

constexpr const char* kVirtualMonitorLog = "tolvexan_host::virtual_monitor::imp";

std::mutex& device_lock() { return virtual_monitor_device_lock(); }

// The hold count and the generation, which goes up with each turn-on, change together under this
// mutex.
struct Holds {
  std::mutex mutex;
  VirtualMonitorHolds value;
};
Holds& holds() {  // VIRTUAL_MONITOR_HOLDS
  static Holds h;
  return h;
}

// How long a released monitor stays on, 10 seconds by default. The off thread reads it as its wait
// begins, so a change doesn't shorten or extend a wait already running.
std::atomic<long long> g_off_delay_ms{10'000};

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The virtual monitor on the X display ($DISPLAY) that captures look at;
// without a display there is only the device.
Result<void> show_virtual_monitor(bool on) {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as none. That is a success, so the device can still be switched
  // without an X server.
  if (display == nullptr || *display == '\0') {
    TVX_DEBUG(kVirtualMonitorLog, "virtual monitor: no X display, the device alone is switched");
    return {};
  }
  return on ? os::add_virtual_screen_monitor() : os::remove_virtual_screen_monitor();
}

}  // namespace

std::mutex& virtual_monitor_device_lock() {
  static std::mutex m;
  return m;
}

std::string VirtualMonitorState::debug_name() const {
  switch (tag) {
    case Missing: return "Missing";
    case Off: return "Off";
    case On: return "On";
    case Broken: return fmt::format("Broken({})", problem);
  }
  return "Missing";
}

bool is_vdd_instance_id(std::string_view instance_id) {
  // The closing backslash makes the name match whole: "root\tolvexan_vdd\0000" passes,
  // "ROOT\TOLVEXAN_VDD2\0000" doesn't.
  std::string prefix = fmt::format("ROOT\\{}\\", "TOLVEXAN_VDD");
  return upper_ascii(instance_id).rfind(prefix, 0) == 0;
}

Result<DeviceInfoList> find_virtual_monitor_devices() {
  os::DeviceStore store;
  TVX_TRY(auto all, store.list_display_devices());
  DeviceInfoList out;
  for (auto& d : all) {
    bool ours = false;
    for (auto& id : d.hardware_ids) {
      if (upper_ascii(id) == upper_ascii(kVddHardwareId)) ours = true;
    }
    if (!ours) continue;
    // A device with our hardware id but another instance path is only counted, so the functions
    // that switch or rename devices leave it alone.
    if (is_vdd_instance_id(d.instance_id)) {
      out.devices.push_back(d);
    } else {
      ++out.others;
    }
  }
  return out;
}

VirtualMonitorState devnode_state(const os::DisplayDevice& device) {
  if (device.problem == 0) return {VirtualMonitorState::On, 0};
  if (device.problem == os::kProblemDisabled) return {VirtualMonitorState::Off, 0};
  return {VirtualMonitorState::Broken, device.problem};
}

// A failed listing and an empty one both give the default state; only the log tells them apart.
// With several devices the first one decides.
VirtualMonitorState virtual_monitor_state() {
  auto list = find_virtual_monitor_devices();
  if (!list) {
    TVX_DEBUG(kVirtualMonitorLog, "virtual monitor: can't list the display devices: {}", list.error().to_string());
    return {};
  }
  if (list->devices.empty()) return {};
  return devnode_state(list->devices.front());
}

// Takes no lock itself: callers here already hold the device lock, and locking a std::mutex twice
// on one thread is undefined.
Result<void> set_virtual_monitor_enabled(bool enable) {
  TVX_TRY(auto list, find_virtual_monitor_devices());
  if (list.devices.empty()) return Error("the virtual monitor isn't installed");
  // Off: the monitor goes first, so that a device reading Off never leaves
  // it listed.
  if (!enable) TVX_CHECK(show_virtual_monitor(false));
  os::DeviceStore store;
  for (auto& d : list.devices) {
    // A device with any other problem code is neither on nor off, so the switch is tried on it in
    // both directions.
    bool already = enable ? d.problem == 0 : d.problem == os::kProblemDisabled;
    if (already) continue;
    if (enable && !d.driver_inf) return Error("the virtual monitor is still being installed");
    TVX_CHECK(store.set_enabled(d.instance_id, enable));
  }
  // On: the monitor itself, on this session's X display. A device already on
  // comes here too, so that a server that lost the monitor gets it back.
  if (enable) TVX_CHECK(show_virtual_monitor(true));
  return {};
}

Result<void> turn_virtual_monitor_on() {
  {
    // The hold is counted before waiting for the device lock, so an off thread that gets the lock
    // first already sees it and leaves the monitor on.
    std::lock_guard lock(holds().mutex);
    ++holds().value.holds;
    ++holds().value.generation;
  }
  std::lock_guard device(device_lock());
  auto started = std::chrono::steady_clock::now();
  auto r = set_virtual_monitor_enabled(true);
  if (!r) {
    std::lock_guard lock(holds().mutex);
    // A failed turn-on gives its hold back, so its caller has nothing to release.
    --holds().value.holds;
    return r;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  TVX_INFO(kVirtualMonitorLog, "virtual monitor on ms={}", ms.count());
  return {};
}

void spawn_virtual_monitor_thread() {
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard lock(holds().mutex);
    auto& v = holds().value;
    if (v.holds == 0) return;  // nothing held: an unbalanced release changes nothing
    // Only the drop from 1 to 0 starts a switch-off; from 2 to 1 the function just returns. The
    // generation is copied under the lock, to be compared after the delay.
    if (--v.holds == 0) generation = v.generation;
  }
  if (!generation) return;
  try {
    std::thread([g = *generation] {
      pthread_setname_np(pthread_self(), "virtual-monitor");
      run_virtual_monitor_off_thread(g);
    }).detach();
  } catch (const std::system_error& e) {
    TVX_WARN(kVirtualMonitorLog, "virtual monitor: {}", e.what());
  }
}

void run_virtual_monitor_off_thread(std::uint64_t generation) {
  std::this_thread::sleep_for(std::chrono::milliseconds(g_off_delay_ms.load()));
  // Held from the check through the switching, so a turn-on arriving meanwhile waits and then
  // enables the device again.
  std::lock_guard device(device_lock());
  bool off = false;
  {
    std::lock_guard lock(holds().mutex);
    // The count alone isn't enough. Release at generation 7, turn on (8), release again: the first
    // thread finds 0 holds but generation 8 and stands down, so the second release gets its full
    // delay.
    off = holds().value.holds == 0 && holds().value.generation == generation;
  }
  if (!off) return;
  auto r = set_virtual_monitor_enabled(false);
  if (!r) {
    TVX_WARN(kVirtualMonitorLog, "virtual monitor: can't turn it off: {}", r.error().to_string());
  } else {
    TVX_INFO(kVirtualMonitorLog, "virtual monitor off");
  }
}

void turn_virtual_monitor_off() {
  std::lock_guard device(device_lock());
  // Goes by the device's state and not by the holds, so a monitor in use is switched off too. Off
  // and broken devices are left alone.
  if (virtual_monitor_state().tag != VirtualMonitorState::On) return;
  auto r = set_virtual_monitor_enabled(false);
  if (!r) {
    TVX_WARN(kVirtualMonitorLog, "virtual monitor: can't turn it off: {}", r.error().to_string());
  } else {
    TVX_INFO(kVirtualMonitorLog, "virtual monitor off (left on before)");
  }
}

void name_virtual_monitor_device() {
  auto list = find_virtual_monitor_devices();
  if (!list) return;
  os::DeviceStore store;
  for (auto& d : list->devices) {
    auto r = store.set_friendly_name(d.instance_id, "tolvexan virtual monitor");
    if (!r) TVX_DEBUG(kVirtualMonitorLog, "virtual monitor: naming it: {}", r.error().to_string());
  }
}

// Tells whether the build number is at least 22000; it doesn't return the number. " 22631 " gives
// true, "21999" false, and a missing, empty or non-numeric value false.
bool windows_build_number() {
  auto text = os::registry_read_string("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber");
  if (!text) return false;
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so the 64-bit sum can't overflow however long the text is.
    if (n > 0xffffffffULL) return false;
  }
  return n >= 22000;
}

void set_virtual_monitor_off_delay(std::chrono::milliseconds delay) { g_off_delay_ms.store(delay.count()); }

// Returns a copy made under the lock, so both counters belong to the same moment.
VirtualMonitorHolds virtual_monitor_holds() {
  std::lock_guard lock(holds().mutex);
  return holds().value;
}

}  // namespace tolvexan::host
