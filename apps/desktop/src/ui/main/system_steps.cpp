#include "desktop/ui/main/system_steps.hpp"

#include <sodium.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "desktop/install.hpp"
#include "desktop/remote_settings.hpp"
#include "desktop/settings_folder.hpp"
#include "desktop/system/service_setup.hpp"
#include "desktop/ui/main/workers.hpp"
#include "host/virtual_monitor.hpp"
#include "tolvexan/os/elevation.hpp"

namespace tolvexan::desktop::ui::main_window {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStepsLog = "tolvexan::ui";

// The elevated steps take one subcommand and one path.
Result<void> run_step_elevated(const fs::path& program, const std::vector<std::string>& args) {
  if (args.size() != 2) return Error("an elevated step takes a subcommand and a path");
  return os::run_elevated_process(program, args[0], args[1]);
}

// Written after the service took the settings; failures only mean that the
// next start hands them over again.
void write_service_settings_file(const proto::remote::Saved& saved) {
  auto folder = config_dir();
  if (!folder.ok()) return;
  std::ofstream out(service_settings_path(*folder), std::ios::binary | std::ios::trunc);
  out << service_settings_fingerprint(saved);
}

void delete_service_settings_file() {
  auto folder = config_dir();
  if (!folder.ok()) return;
  std::error_code ec;
  fs::remove(service_settings_path(*folder), ec);
}

// Restarts the remote access of the login task so that it starts anew with
// the current settings and service; without a login task there is nothing
// to restart. A new copy that does not show within 5 s is no error.
Result<void> restart_login_task_remote() {
  TVX_TRY(auto item, login_item_paths());
  const auto before = running_remote_pid();
  if (!login_task_exists(item.task_name)) return {};
  TVX_CHECK(run_login_task(item.task_name));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now_running = running_remote_pid();
    if (now_running && now_running != before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

Result<bool> service_on_step() {
  TVX_TRY(auto saved, load_remote_settings());
  if (!saved) return Error("remote access is off");
  TVX_TRY(auto installed, system::request_system_install(*saved, &run_step_elevated));
  if (!installed) return false;
  write_service_settings_file(*saved);
  TVX_CHECK(restart_login_task_remote());
  return true;
}

Result<bool> service_off_step() {
  delete_service_settings_file();
  TVX_TRY(auto removed, system::request_system_uninstall(&run_step_elevated));
  if (!removed) return false;
  TVX_CHECK(restart_login_task_remote());
  return true;
}

Result<bool> virtual_monitor_step(bool allow) {
  if (allow && !host::windows_build_number()) return Error("the virtual monitor needs Windows 11");
  TVX_TRY(auto saved, load_remote_settings());
  if (!saved) return Error("remote access is off; turn it on with `tolvexan remote enable`");
  if (saved->no_virtual_monitor == !allow) return true;
  saved->no_virtual_monitor = !allow;
  // The service gets the new choice before remote.json does.
  if (system::service_installed()) {
    TVX_TRY(auto handed, system::request_system_install(*saved, &run_step_elevated));
    if (!handed) return false;
    write_service_settings_file(*saved);
  }
  TVX_CHECK(save_remote_settings(*saved));
  TVX_INFO(kStepsLog, "window: virtual monitor choice saved allow={}", allow);
  return true;
}

}  // namespace

std::string service_settings_text(const proto::remote::Saved& saved) {
  std::string text = saved.server + "\n" + saved.device + "\n" + saved.token + "\n" + saved.pin_key;
  if (saved.no_virtual_monitor) text += "\nno-virtual-monitor";
  return text;
}

std::string service_settings_fingerprint(const proto::remote::Saved& saved) {
  std::string text = service_settings_text(saved);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  sodium_memzero(text.data(), text.size());
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

SystemSteps SystemSteps::standard() {
  SystemSteps steps;
  steps.install_login_task = [] { return desktop::install_login_task({}); };
  steps.set_service = [](bool on) { return on ? service_on_step() : service_off_step(); };
  steps.set_virtual_monitor = &virtual_monitor_step;
  steps.remove_login_task = []() -> Result<void> {
    TVX_TRY(auto existed, desktop::remove_login_task());
    (void)existed;
    return {};
  };
  steps.install_for_user = [] { return desktop::install_for_user(); };
  steps.start_program = [](const fs::path& program) -> Result<void> {
    TVX_TRY(auto pid, main_window::start_program(program, {}, true));
    (void)pid;
    return {};
  };
  return steps;
}

}  // namespace tolvexan::desktop::ui::main_window
