#include "desktop/cli/connect.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/log.hpp"
#include "desktop/account/account.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/ui/viewer/window.hpp"

namespace tolvexan::desktop {

bool headless_allowed() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

namespace {

constexpr const char* kConnectLog = "tolvexan::connect";

// The account's computer named `computer` (its id, else its name), online.
// `name` is set once it is found.
Result<viewer::ComputerTarget> find_online_computer(base::Runtime& runtime, const proto::account::Saved& account,
                                                    const std::string& computer, std::optional<std::string>& name) {
  TVX_TRY(auto devices, fetch_computers(runtime, account.server, account.token));
  TVX_TRY(const proto::Device* device, find_computer_by_name(devices, computer));
  name = device->name;
  if (!device->online) return Error(fmt::format("{} is offline", device->name));
  return viewer::ComputerTarget{device->id, device->name};
}

}  // namespace

Result<void> run_connect(const std::string& server, const ConnectArgs& args) {
  // The app must be signed in, to help someone by code too.
  TVX_TRY(auto account, load_account(server));
  if (!account) return not_signed_in(server);
  base::Runtime runtime;

  viewer::ViewerSessionTarget target;
  if (args.code) {
    target = viewer::CodeTarget{*args.code};
  } else if (!args.computer) {
    return Error("say which computer, or give a --code");
  } else {
    std::optional<std::string> name;  // once the computer is found
    auto found = find_online_computer(runtime, *account, *args.computer, name);
    if (!found.ok()) {
      // The window says why, as it does for what fails once it is open;
      // the command still ends with the error.
      if (!args.headless) {
        auto shown = ui::viewer::run_ended_viewer_window(runtime, name, found.error().to_string());
        if (!shown.ok()) TVX_WARN(kConnectLog, "{}", shown.error().to_string());
      }
      return std::move(found).error();
    }
    target = std::move(*found);
  }

  if (args.headless && !headless_allowed()) return Error(std::string(kHeadlessRefused));
  viewer::ViewerSessionOptions options;
  options.clipboard = !args.no_clipboard;
  options.video = true;
  if (!args.headless) {
    return ui::viewer::run_viewer_window(runtime, account->server, account->token, std::move(target), options);
  }
  return run_headless_viewer(runtime, account->server, account->token, std::move(target), options);
}

}  // namespace tolvexan::desktop
