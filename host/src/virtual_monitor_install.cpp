/*
 * Sets up the virtual display driver for the program's own root device and takes it away again.
 * Installing writes the settings and package files, points the driver's registry value at the
 * folder, adds a device if there is none, binds the driver to it and leaves it off; removing works
 * back through device, package and registry. Both begin with find_virtual_monitor_devices, so
 * devices of other instance ids are told apart before anything changes. Switching happens under
 * the device lock shared with the rest of the virtual monitor code. A step that fails ends the
 * call without undoing the earlier ones.
 */
#include "host/virtual_monitor_install.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <vector>
#include <fstream>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "host/virtual_monitor.hpp"
#include "tolvexan/os/device_store.hpp"

namespace tolvexan::host {

namespace {

namespace fs = std::filesystem;
constexpr const char* kVirtualMonitorInstallLog = "tolvexan_host::virtual_monitor::imp";
constexpr const char* kPublisher = "tolvexan-vdd-publisher";

// The package this platform carries: the emulated display stack reads only
// the INF's class and hardware id; the catalog and library stand in for the
// signed parts of the package.
std::string utf16le_with_bom(const std::string& ascii) {
  // FF FE is the byte order mark of little-endian UTF-16. Each character then takes two bytes, low
  // byte first, so 'K' becomes 4B 00; this holds for ASCII input only.
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::string package_inf() {
  return utf16le_with_bom(
      "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Display\r\n"
      "ClassGuid={4D36E968-E325-11CE-BFC1-08002BE10318}\r\nCatalogFile=KelVDD.cat\r\n\r\n"
      "[Standard.NTamd64]\r\n%DeviceName%=KelVDD_Install, Root\\KelVDD\r\n\r\n"
      "[KelVDD_Install.NT]\r\nUmdfLibrary=KelVDD.dll\r\n\r\n[Strings]\r\nDeviceName=\"Virtual Display\"\r\n");
}

// Built once, on the first call, and kept until the program ends, so the returned reference stays
// valid.
const std::vector<std::uint8_t>& publisher_certificate() {
  static const std::vector<std::uint8_t> der = [] {
    std::string text = "emulated code-signing certificate of the virtual display driver package";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }();
  return der;
}

// The mutex is not recursive, and turn_virtual_monitor_on and turn_virtual_monitor_off take it
// themselves, so neither may be called while it is held here.
std::mutex& install_device_lock() { return virtual_monitor_device_lock(); }

Result<void> write_file(const fs::path& path, const std::string& bytes) {
  return base::write_file_atomically(path, bytes).context("writing " + path.string());
}

// Compares paths byte by byte, without normalising them: "C:\Vdd" equals "c:\vdd" but not
// "C:\Vdd\". The casts are needed because std::tolower is undefined for negative char values.
bool equal_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

const char* install_outcome_name(InstallOutcome outcome) {
  switch (outcome) {
    case InstallOutcome::Already: return "Already";
    case InstallOutcome::Now: return "Now";
    case InstallOutcome::Foreign: return "Foreign";
  }
  // Reached only by a value outside the enum.
  return "Now";
}

std::string vdd_settings_text() {
  static const char* const lines[] = {
      "<?xml version='1.0' encoding='utf-8'?>",
      "<!-- Written by tolvexan: its virtual monitor, turned on only while a remote session finds no monitor. -->",
      "<vdd_settings>",
      "    <monitors>",
      "        <count>1</count>",
      "    </monitors>",
      "    <gpu>",
      "        <friendlyname>default</friendlyname>",
      "    </gpu>",
      "    <resolutions>",
      "        <resolution><width>1920</width><height>1080</height><refresh_rate>60</refresh_rate></resolution>",
      "        <resolution><width>1280</width><height>720</height><refresh_rate>60</refresh_rate></resolution>",
      "        <resolution><width>1366</width><height>768</height><refresh_rate>60</refresh_rate></resolution>",
      "        <resolution><width>1600</width><height>900</height><refresh_rate>60</refresh_rate></resolution>",
      "        <resolution><width>2560</width><height>1440</height><refresh_rate>60</refresh_rate></resolution>",
      "    </resolutions>",
      "    <logging>",
      "        <SendLogsThroughPipe>false</SendLogsThroughPipe>",
      "        <logging>false</logging>",
      "        <debuglogging>false</debuglogging>",
      "    </logging>",
      "    <cursor>",
      "        <HardwareCursor>false</HardwareCursor>",
      "    </cursor>",
      "    <iddcx>",
      "        <D3D12SwapChain>false</D3D12SwapChain>",
      "    </iddcx>",
      "</vdd_settings>",
  };
  std::string out;
  for (auto* l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Foreign is returned before anything is written. Already still refreshes the settings file. Now
// covers a new device as well as an existing one whose driver had to be installed again.
Result<InstallOutcome> install_virtual_monitor(const fs::path& folder) {
  TVX_TRY(auto list, find_virtual_monitor_devices());
  if (list.devices.empty() && list.others > 0) return InstallOutcome::Foreign;
  TVX_CHECK(base::make_folders(folder, base::FileAccess::usual).context("creating " + folder.string()));
  TVX_CHECK(write_file(folder / "vdd_settings.xml", vdd_settings_text()));

  // A value that is already there is never overwritten, since it may belong to another
  // installation of the driver; a different folder is only logged.
  auto found = os::registry_read_string(kVddSettingsKey, kVddPathValue);
  if (!found) {
    TVX_CHECK(os::registry_write_string(kVddSettingsKey, kVddPathValue, folder.string()));
  } else if (!equal_nocase(*found, folder.string())) {
    TVX_INFO(kVirtualMonitorInstallLog, "virtual monitor: the driver's settings are elsewhere already; left as they are path={}", *found);
  }

  if (!list.devices.empty()) {
    // Only a device that is plainly on or off and has a driver INF counts as installed. A broken
    // one, or one without an INF, falls through and gets the package again, without a second
    // device being added.
    auto state = devnode_state(list.devices.front());
    if ((state.tag == VirtualMonitorState::Off || state.tag == VirtualMonitorState::On) &&
        list.devices.front().driver_inf) {
      return InstallOutcome::Already;
    }
  }

  TVX_CHECK(write_file(folder / "KelVDD.inf", package_inf()));
  TVX_CHECK(write_file(folder / "KelVDD.cat", "emulated catalog of the virtual display driver\n"));
  TVX_CHECK(write_file(folder / "KelVDD.dll", "emulated driver library of the virtual display driver\n"));
  TVX_CHECK(write_file(folder / "LICENSE-Virtual-Display-Driver.txt",
                       "The virtual display driver package is another party's work under the MIT licence.\n"));

  auto started = std::chrono::steady_clock::now();
  os::DeviceStore store;
  if (list.devices.empty()) {
    // The device is added with the disabled problem code, so it does not start out switched on.
    TVX_TRY(auto id, store.generate_instance_id("ROOT", "TOLVEXAN_VDD"));
    TVX_CHECK(store.add_device({id, {std::string(kVddHardwareId)}, os::kProblemDisabled, std::nullopt,
                                "tolvexan virtual monitor"}));
  }
  {
    // A failure here is only logged, because the same call after the driver update has to succeed
    // anyway. The block releases the lock before the update.
    std::lock_guard lock(install_device_lock());
    auto r = set_virtual_monitor_enabled(false);
    if (!r) TVX_DEBUG(kVirtualMonitorInstallLog, "virtual monitor: disabling the new device: {}", r.error().to_string());
  }
  // The publisher is trusted just for the update. The result tells whether this call added the
  // certificate; one that was there before is left in place.
  TVX_TRY(auto trust, os::certificate_store_add("TrustedPublisher", kPublisher, publisher_certificate()));
  // The result is kept rather than returned at once, so that the certificate is taken out again
  // after a failed update too.
  auto updated = store.update_driver(std::string(kVddHardwareId), folder / "KelVDD.inf", kPublisher);
  if (trust == os::CertificateAdd::added) {
    auto r = os::certificate_store_remove("TrustedPublisher", kPublisher);
    if (!r) TVX_WARN(kVirtualMonitorInstallLog, "virtual monitor: the driver's publisher stays trusted: {}", r.error().to_string());
  }
  if (!updated) return std::move(updated).error();
  {
    std::lock_guard lock(install_device_lock());
    // Now a failure ends the install: success means the device was left off.
    TVX_CHECK(set_virtual_monitor_enabled(false));
  }
  name_virtual_monitor_device();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  TVX_INFO(kVirtualMonitorInstallLog, "virtual monitor installed ms={} reboot=false state={}", ms.count(),
           virtual_monitor_state().debug_name());
  return InstallOutcome::Now;
}

// Also runs through with no device present, and then still clears the registry. The files in the
// folder are not deleted.
Result<void> remove_virtual_monitor(const fs::path& folder) {
  TVX_TRY(auto list, find_virtual_monitor_devices());
  os::DeviceStore store;
  std::vector<std::string> infs;
  for (auto& d : list.devices) {
    // The INF name is compared with the last one kept, so devices in a row sharing a package give
    // one entry: A, A, B becomes A, B.
    if (d.driver_inf && (infs.empty() || infs.back() != *d.driver_inf)) infs.push_back(*d.driver_inf);
    // Devices go before their packages; a failure here stops the removal with packages and
    // registry untouched.
    TVX_CHECK(store.remove_device(d.instance_id));
  }
  for (auto& inf : infs) {
    auto r = store.uninstall_inf(inf);
    if (!r) TVX_WARN(kVirtualMonitorInstallLog, "virtual monitor: its driver package stays: {} inf={}", r.error().to_string(), inf);
  }
  auto path = os::registry_read_string(kVddSettingsKey, kVddPathValue);
  // A value naming another folder is not this installation's and stays.
  if (path && equal_nocase(*path, folder.string())) os::registry_delete_value(kVddSettingsKey, kVddPathValue);
  // The settings key lies under the maker key, so it must go first; the maker key is tried only
  // once that has succeeded.
  if (os::registry_delete_key_if_empty(kVddSettingsKey)) os::registry_delete_key_if_empty(kVddMakerKey);
  if (!list.devices.empty()) TVX_INFO(kVirtualMonitorInstallLog, "virtual monitor removed packages={}", infs.size());
  return {};
}

}  // namespace tolvexan::host
