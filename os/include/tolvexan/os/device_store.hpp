// The emulated display-device store and registry. Their state lives in files
// under the system root (TOLVEXAN_SYSTEM_ROOT; a temporary folder in tests):
//   devices/display/<n>          one device: "key=value" lines
//   devices/fail                 operation names ("list", "enable", "disable",
//                                "name") that fail, one a line
//   registry/<key path>/<value>  a string value, the key path's backslashes as
//                                folder separators
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvexan::os {

// TOLVEXAN_SYSTEM_ROOT, or /var/lib/tolvexan/system when unset.
std::filesystem::path system_root();

inline constexpr std::uint32_t kProblemDisabled = 22;

struct DisplayDevice {
  std::string instance_id;                 // e.g. ROOT\TOLVEXAN_VDD\0000
  std::vector<std::string> hardware_ids;   // e.g. Root\KelVDD
  std::uint32_t problem = 0;               // 0: no problem (the device runs)
  std::optional<std::string> driver_inf;   // the installed driver's INF name
  std::string friendly_name;
};

class DeviceStore {
 public:
  explicit DeviceStore(std::filesystem::path root = system_root());

  // Every display device, in store order.
  Result<std::vector<DisplayDevice>> list_display_devices() const;
  // The property change of one device: enabled clears its problem, disabled
  // sets problem 22.
  Result<void> set_enabled(const std::string& instance_id, bool enabled);
  Result<void> set_friendly_name(const std::string& instance_id, const std::string& name);
  Result<void> add_device(const DisplayDevice& device);
  Result<void> remove_device(const std::string& instance_id);

 private:
  Result<void> check_fail(const char* operation) const;
  Result<std::filesystem::path> path_of(const std::string& instance_id) const;
  std::filesystem::path folder_;
};

// A registry string value under HKEY_LOCAL_MACHINE; nothing when the key or
// value is absent.
std::optional<std::string> registry_read_string(const std::string& key_path, const std::string& value,
                                                const std::filesystem::path& root = system_root());
Result<void> registry_write_string(const std::string& key_path, const std::string& value, const std::string& data,
                                   const std::filesystem::path& root = system_root());

}  // namespace tolvexan::os
