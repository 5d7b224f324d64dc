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
  // A new instance id "<enumerator>\\<name>\\nnnn" not yet in the store.
  Result<std::string> generate_instance_id(const std::string& enumerator, const std::string& name) const;
  // The driver update of the devices with this hardware id: the package's
  // INF is taken into the driver store (as "oemN.inf") and becomes their
  // driver. Refused unless the publisher is in TrustedPublisher
  // (`publisher` names the certificate there).
  Result<std::string> update_driver(const std::string& hardware_id, const std::filesystem::path& inf,
                                    const std::string& publisher);
  // Takes a package out of the driver store and off the devices using it.
  Result<void> uninstall_inf(const std::string& inf_name);

 private:
  Result<void> check_fail(const char* operation) const;
  Result<std::filesystem::path> path_of(const std::string& instance_id) const;
  std::filesystem::path root_;
  std::filesystem::path folder_;
};

// The emulated certificate stores: <root>/certificates/<store>/<name>.der.
enum class CertificateAdd { added, already_present };
Result<CertificateAdd> certificate_store_add(const std::string& store, const std::string& name,
                                             const std::vector<std::uint8_t>& der,
                                             const std::filesystem::path& root = system_root());
Result<void> certificate_store_remove(const std::string& store, const std::string& name,
                                      const std::filesystem::path& root = system_root());
bool certificate_store_has(const std::string& store, const std::string& name,
                           const std::filesystem::path& root = system_root());

// A registry string value under HKEY_LOCAL_MACHINE; nothing when the key or
// value is absent.
std::optional<std::string> registry_read_string(const std::string& key_path, const std::string& value,
                                                const std::filesystem::path& root = system_root());
Result<void> registry_write_string(const std::string& key_path, const std::string& value, const std::string& data,
                                   const std::filesystem::path& root = system_root());
void registry_delete_value(const std::string& key_path, const std::string& value,
                           const std::filesystem::path& root = system_root());
// Deletes the key when it holds neither values nor subkeys; true when gone.
bool registry_delete_key_if_empty(const std::string& key_path, const std::filesystem::path& root = system_root());

}  // namespace tolvexan::os
