/*
 * Installs and removes the virtual monitor against a system kept in a temporary folder, then
 * checks the devices, registry values, trusted publishers and files that result. SetUp points
 * TOLVEXAN_SYSTEM_ROOT at a fresh folder for each test, so the os functions and the DeviceStore
 * opened on root_ see the same state, and TearDown deletes it. Tests prepare a starting state
 * through the os functions, call install or remove, and read the outcome back the same way.
 */
#include "host/virtual_monitor_install.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "host/virtual_monitor.hpp"
#include "tolvexan/os/device_store.hpp"

namespace tolvexan::host {
namespace {

namespace fs = std::filesystem;

class VirtualMonitorInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tolvexan-vdd-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("TOLVEXAN_SYSTEM_ROOT", root_.c_str(), 1);
    folder_ = root_ / "program" / "virtual-display";
  }
  void TearDown() override {
    unsetenv("TOLVEXAN_SYSTEM_ROOT");
    fs::remove_all(root_);
  }
  // A listing that fails reads as no devices.
  std::vector<os::DisplayDevice> devices() { return os::DeviceStore(root_).list_display_devices().value_or(std::vector<os::DisplayDevice>{}); }
  fs::path root_;
  fs::path folder_;
};

TEST_F(VirtualMonitorInstallTest, InstallsOffWithItsSettingsThenAlready) {
  auto first = install_virtual_monitor(folder_);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, InstallOutcome::Now);
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::Off);
  auto all = devices();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].instance_id, "ROOT\\TOLVEXAN_VDD\\0000");
  EXPECT_EQ(all[0].friendly_name, "tolvexan virtual monitor");
  EXPECT_TRUE(all[0].driver_inf.has_value());
  for (auto name : {"vdd_settings.xml", "KelVDD.inf", "KelVDD.cat", "KelVDD.dll", "LICENSE-Virtual-Display-Driver.txt"}) {
    EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  }
  // Opened as binary so that line ends are compared exactly as they were written.
  std::ifstream settings(folder_ / "vdd_settings.xml", std::ios::binary);
  std::stringstream text;
  text << settings.rdbuf();
  const std::string written = text.str();
  EXPECT_EQ(written, vdd_settings_text());
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 28);
  EXPECT_EQ(os::registry_read_string(kVddSettingsKey, kVddPathValue), folder_.string());
  // The publisher was trusted only for the driver update.
  EXPECT_FALSE(os::certificate_store_has("TrustedPublisher", "tolvexan-vdd-publisher"));

  ASSERT_TRUE(turn_virtual_monitor_on());
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::On);
  // Runs with the monitor switched on, to show that a repeated install neither switches it off nor
  // adds a second device.
  auto second = install_virtual_monitor(folder_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, InstallOutcome::Already);
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::On);  // unchanged
  EXPECT_EQ(devices().size(), 1u);
}

TEST_F(VirtualMonitorInstallTest, AForeignDeviceOfTheDriverIsLeftAlone) {
  // The hardware id is the driver's, but the instance id is not the one our install creates. That
  // makes the device foreign, and the install stops before it writes its folder or registry value.
  ASSERT_TRUE(os::DeviceStore(root_).add_device({"ROOT\\DISPLAY\\0000", {"Root\\KelVDD"}, 0, "oem1.inf", ""}));
  auto r = install_virtual_monitor(folder_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, InstallOutcome::Foreign);
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(os::registry_read_string(kVddSettingsKey, kVddPathValue));
}

TEST_F(VirtualMonitorInstallTest, SettingsElsewhereAndATrustedPublisherStay) {
  ASSERT_TRUE(os::registry_write_string(kVddSettingsKey, kVddPathValue, "/elsewhere"));
  // Present before the install, so it must survive it. In the first test the install added the
  // publisher itself and took it away again.
  ASSERT_TRUE(os::certificate_store_add("TrustedPublisher", "tolvexan-vdd-publisher", {1, 2, 3}));
  ASSERT_TRUE(install_virtual_monitor(folder_));
  EXPECT_EQ(os::registry_read_string(kVddSettingsKey, kVddPathValue), std::optional<std::string>("/elsewhere"));
  EXPECT_TRUE(os::certificate_store_has("TrustedPublisher", "tolvexan-vdd-publisher"));

  ASSERT_TRUE(remove_virtual_monitor(folder_));
  EXPECT_TRUE(devices().empty());
  // The value names another folder than folder_, so the removal leaves it in place.
  EXPECT_EQ(os::registry_read_string(kVddSettingsKey, kVddPathValue), std::optional<std::string>("/elsewhere"));
}

TEST_F(VirtualMonitorInstallTest, RemoveTakesDevicePackageAndKey) {
  ASSERT_TRUE(install_virtual_monitor(folder_));
  ASSERT_TRUE(remove_virtual_monitor(folder_));
  EXPECT_TRUE(devices().empty());
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::Missing);
  EXPECT_FALSE(os::registry_read_string(kVddSettingsKey, kVddPathValue));
  // The key itself is gone, not just the value in it.
  EXPECT_FALSE(fs::exists(root_ / "registry" / "SOFTWARE" / "KelVDD"));
  // is_empty throws if the path does not exist, so the folder stays and only the package in it
  // goes.
  EXPECT_TRUE(fs::is_empty(root_ / "driver_store"));
  // Nothing installed: still fine.
  ASSERT_TRUE(remove_virtual_monitor(folder_));
}

TEST_F(VirtualMonitorInstallTest, AFailedDriverUpdateIsReturnedAndUntrusts) {
  fs::create_directories(root_ / "devices");
  // Names the operation that the device store is to fail. The temporary stream closes at the end
  // of this statement, so the text is on disk before the install reads it.
  std::ofstream(root_ / "devices" / "fail") << "update_driver\n";
  auto r = install_virtual_monitor(folder_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(os::certificate_store_has("TrustedPublisher", "tolvexan-vdd-publisher"));
  // The device stays for the next install, which goes on from the files.
  fs::remove(root_ / "devices" / "fail");
  auto again = install_virtual_monitor(folder_);
  ASSERT_TRUE(again);
  // Now and not Already: the device from the failed run is there, but its driver update had not
  // gone through. The count below shows that this device was used again.
  EXPECT_EQ(*again, InstallOutcome::Now);
  EXPECT_EQ(devices().size(), 1u);
}

}  // namespace
}  // namespace tolvexan::host
