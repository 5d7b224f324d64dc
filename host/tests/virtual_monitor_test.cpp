#include "host/virtual_monitor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../../tests/support/x_outputs.hpp"
#include "../../tests/support/xvfb.hpp"
#include "tolvexan/os/x11_screen.hpp"

namespace tolvexan::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh emulated system root for each test (each test runs in its own
// process under ctest, so the process-wide holds start at zero).
class VirtualMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvexan-vm-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("TOLVEXAN_SYSTEM_ROOT", root_.c_str(), 1);
    unsetenv("DISPLAY");  // the device alone, unless a test brings a display
    set_virtual_monitor_off_delay(50ms);
  }
  void TearDown() override {
    unsetenv("TOLVEXAN_SYSTEM_ROOT");
    fs::remove_all(root_);
  }
  void install(std::string instance = "ROOT\\TOLVEXAN_VDD\\0000", std::uint32_t problem = 22,
               std::optional<std::string> inf = "oem7.inf") {
    os::DeviceStore store(root_);
    ASSERT_TRUE(store.add_device({instance, {"Root\\KelVDD"}, problem, inf, ""}));
  }
  // Waits against a deadline for the state.
  bool state_becomes(VirtualMonitorState::Tag tag, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (virtual_monitor_state().tag == tag) return true;
      std::this_thread::sleep_for(5ms);
    }
    return virtual_monitor_state().tag == tag;
  }
  fs::path root_;
};

TEST_F(VirtualMonitorTest, StateFollowsTheFirstOwnDevice) {
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::Missing);
  // A device of the same driver under a foreign instance id never decides.
  install("ROOT\\DISPLAY\\0001", 0);
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::Missing);
  auto list = find_virtual_monitor_devices();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->others, 1u);
  install();
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::Off);
  os::DeviceStore store(root_);
  auto devices = store.list_display_devices();
  ASSERT_TRUE(devices);
  EXPECT_EQ((VirtualMonitorState{VirtualMonitorState::Broken, 43}).debug_name(), "Broken(43)");
  EXPECT_EQ(devnode_state({"x", {}, 43, {}, ""}).debug_name(), "Broken(43)");
}

TEST_F(VirtualMonitorTest, TurnOnErrors) {
  auto before = virtual_monitor_holds();
  auto missing = turn_virtual_monitor_on();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the virtual monitor isn't installed");
  EXPECT_EQ(virtual_monitor_holds().holds, before.holds);
  EXPECT_EQ(virtual_monitor_holds().generation, before.generation + 1);  // moved on all the same

  install("ROOT\\TOLVEXAN_VDD\\0000", 22, std::nullopt);
  auto installing = turn_virtual_monitor_on();
  ASSERT_FALSE(installing);
  EXPECT_EQ(installing.error().message(), "the virtual monitor is still being installed");
}

TEST_F(VirtualMonitorTest, SwitchesOffAfterTheLastHoldOnly) {
  install();
  ASSERT_TRUE(turn_virtual_monitor_on());
  ASSERT_TRUE(turn_virtual_monitor_on());
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::On);
  spawn_virtual_monitor_thread();
  // One hold is still open: no switch-off thread runs (give it several delays).
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::On);
  spawn_virtual_monitor_thread();
  EXPECT_TRUE(state_becomes(VirtualMonitorState::Off));
}

bool lists_virtual_monitor(const std::string& display) {
  auto monitors = os::list_screen_monitors(display);
  if (!monitors) return false;
  for (const auto& m : *monitors) {
    if (m.name == os::kVirtualMonitorName) return true;
  }
  return false;
}

// Names of this process's threads as the system shows them.
bool thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::ifstream(task.path() / "comm") >> comm;
    if (comm == name) return true;
  }
  return false;
}

// On X11 the device is real: switched on, XRandR lists a monitor over the
// screen where there was none, and the capture counts it as attached;
// switched off by the "virtual-monitor" thread, it is gone again.
TEST_F(VirtualMonitorTest, OnX11AMonitorComesAndGoesWithTheDevice) {
  std::string error;
  auto server = test::Xvfb::start(&error, "800x600x24");
  ASSERT_TRUE(server) << error;
  ASSERT_TRUE(test::switch_outputs_off(server->display()));
  auto before = os::list_screen_monitors(server->display());
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());
  EXPECT_FALSE(os::screen_outputs_attached(server->display()).value_or(true));

  setenv("DISPLAY", server->display().c_str(), 1);
  install();
  // The switch-off thread lives for the delay: long enough that a test thread kept off the processor for a while
  // still finds it.
  set_virtual_monitor_off_delay(2s);
  ASSERT_TRUE(turn_virtual_monitor_on());
  auto monitors = os::list_screen_monitors(server->display());
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().name, os::kVirtualMonitorName);
  EXPECT_EQ(monitors->front().right - monitors->front().left, 800);
  EXPECT_EQ(monitors->front().bottom - monitors->front().top, 600);
  EXPECT_TRUE(monitors->front().primary);
  EXPECT_TRUE(os::screen_outputs_attached(server->display()).value_or(false));

  spawn_virtual_monitor_thread();
  // Looked for until it is seen or has done its work.
  bool named = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !named && std::chrono::steady_clock::now() < deadline;) {
    named = thread_named("virtual-monitor");
    if (named || virtual_monitor_state().tag == VirtualMonitorState::Off) break;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(named) << "the switch-off ran on a thread without its name";
  EXPECT_TRUE(state_becomes(VirtualMonitorState::Off));
  EXPECT_FALSE(lists_virtual_monitor(server->display()));
  EXPECT_FALSE(os::screen_outputs_attached(server->display()).value_or(true));
  unsetenv("DISPLAY");
}

TEST_F(VirtualMonitorTest, ATurnOnDuringTheDelayKeepsItOn) {
  install();
  set_virtual_monitor_off_delay(300ms);
  ASSERT_TRUE(turn_virtual_monitor_on());
  auto before = virtual_monitor_holds().generation;
  spawn_virtual_monitor_thread();
  ASSERT_TRUE(turn_virtual_monitor_on());  // a new share within the delay
  EXPECT_EQ(virtual_monitor_holds().generation, before + 1);
  // The first thread wakes, sees another generation and a hold: nothing happens.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::On);
}

TEST_F(VirtualMonitorTest, TurnOffNowLeavesHoldsAlone) {
  install("ROOT\\TOLVEXAN_VDD\\0000", 0);
  auto before = virtual_monitor_holds();
  turn_virtual_monitor_off();
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::Off);
  EXPECT_EQ(virtual_monitor_holds().holds, before.holds);
  EXPECT_EQ(virtual_monitor_holds().generation, before.generation);
}

TEST_F(VirtualMonitorTest, AFailedSwitchOffLeavesItOn) {
  install();
  ASSERT_TRUE(turn_virtual_monitor_on());
  std::ofstream(root_ / "devices" / "fail") << "disable\n";
  spawn_virtual_monitor_thread();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(virtual_monitor_state().tag, VirtualMonitorState::On);
}

TEST_F(VirtualMonitorTest, BuildNumberAndInstanceIds) {
  struct Case {
    const char* value;
    bool supported;
  };
  for (auto c : {Case{"19045", false}, Case{"22000", true}, Case{"22631 ", true}, Case{"+22631", true},
                 Case{"", false}, Case{"abc", false}, Case{"+", false}, Case{"99999999999", false}}) {
    ASSERT_TRUE(os::registry_write_string("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber",
                                          c.value, root_));
    EXPECT_EQ(windows_build_number(), c.supported) << "'" << c.value << "'";
  }
  EXPECT_TRUE(is_vdd_instance_id("root\\tolvexan_vdd\\0000"));
  EXPECT_FALSE(is_vdd_instance_id("ROOT\\TOLVEXAN_VDD"));
}

TEST_F(VirtualMonitorTest, NamingSetsTheFriendlyName) {
  install();
  name_virtual_monitor_device();
  auto devices = os::DeviceStore(root_).list_display_devices();
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->front().friendly_name, "tolvexan virtual monitor");
}

}  // namespace
}  // namespace tolvexan::host
