#include "desktop/cli/connect.hpp"

#include <fmt/format.h>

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
    TVX_TRY(auto devices, fetch_computers(runtime, account->server, account->token));
    TVX_TRY(const proto::Device* device, find_computer_by_name(devices, *args.computer));
    if (!device->online) return Error(fmt::format("{} is offline", device->name));
    target = viewer::ComputerTarget{device->id, device->name};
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
