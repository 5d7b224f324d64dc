// The main window's workers: the share, the account and remote-access
// tasks, the update and install steps and the viewer process, each on the
// window's runtime (or a thread of its own), answering through the window's
// queue.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "desktop/ui/main/system_steps.hpp"
#include "desktop/ui/main/window_app.hpp"

namespace tolvexan::desktop::ui::main_window {

class RuntimeWorkers final : public WindowWorkers {
 public:
  explicit RuntimeWorkers(base::Runtime& runtime, SystemSteps steps = SystemSteps::standard())
      : runtime_(runtime), steps_(std::move(steps)) {}

  void share(Notifier n, host::HostConfig config, host::ApprovalCallback consent,
             base::CancellationToken stop) override;
  void link_computer(Notifier n, std::string server, std::string name, std::string pin,
                     base::CancellationToken cancel) override;
  void rename_computer(Notifier n, std::string name) override;
  void turn_off_remote_access(Notifier n) override;
  void start_at_login(Notifier n, proto::remote::Saved settings) override;
  void set_service(Notifier n, bool on) override;
  void set_virtual_monitor(Notifier n, bool allow) override;
  void sign_in(Notifier n, std::string server, std::string name, base::CancellationToken cancel) override;
  void sign_out(Notifier n, proto::account::Saved account) override;
  void list_computers(Notifier n, proto::account::Saved account) override;
  void check_updates(Notifier n, std::string server, InstalledCopy copy) override;
  void update(Notifier n, std::string server, proto::UpdateManifest manifest, std::filesystem::path dir,
              bool already_installed) override;
  void install(Notifier n) override;
  Result<std::uint32_t> open_viewer(const std::vector<std::string>& args) override;
  Screen remote_access_screen() override;
  std::optional<InstalledCopy> installed_copy() override;
  bool service_installed() override;
  void ask_service_to_check_updates() override;
  void open_url(const std::string& url) override;
  Result<void> launch_installed_window(const std::filesystem::path& dir) override;

 private:
  base::Runtime& runtime_;
  SystemSteps steps_;
};

// The remote-access screen for the computer as it is now: RemoteOff (no
// remote.json, or its error) or RemoteOn, from remote.json, the login task,
// remote.pid, the service and its status pipe (blocks up to 0.5 s on it).
Screen remote_access_screen();

// Starts `program` with `args` (argv[0] is the program's path), standard
// input from /dev/null when `null_input`, the rest inherited, with `extra_env`
// ("NAME=value") added to the environment. A thread reaps it.
Result<std::uint32_t> start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    bool null_input, const std::vector<std::string>& extra_env = {});

}  // namespace tolvexan::desktop::ui::main_window
