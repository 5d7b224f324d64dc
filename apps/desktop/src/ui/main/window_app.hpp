// The main window's state and its logic: the event drain, the frame work
// (banner form, timers, screen log), the reaction to a second start, the
// commands and the exit. Everything here runs on the window's thread; the
// toolkit is reached through WindowControls and the slow work through
// WindowWorkers, so the logic stands without a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "desktop/cli/share_options.hpp"
#include "desktop/install/program_files.hpp"
#include "desktop/ui/main/single_window.hpp"
#include "desktop/ui/main/window_state.hpp"
#include "desktop/ui/palette.hpp"
#include "host/support.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop::ui::main_window {

using Clock = std::chrono::steady_clock;

// Asks the window for a frame; safe from any thread, harmless once the
// window is gone.
using Repaint = std::shared_ptr<const std::function<void()>>;

// The window's queue and its repaint, as every worker gets them.
struct Notifier {
  base::UnboundedSender<UiEvent> tx;
  Repaint repaint;
  // Sends (a window that is gone drops the event), then asks for a frame.
  void post(UiEvent event) {
    (void)tx.send(std::move(event));
    if (repaint) (*repaint)();
  }
};

// What the window asks of its native window and the toolkit.
class WindowControls {
 public:
  virtual ~WindowControls() = default;
  virtual void close() = 0;
  virtual void restore() = 0;  // leave the minimized state
  virtual void focus() = 0;
  virtual void request_attention() = 0;
  virtual void copy_text(const std::string& text) = 0;
  virtual void repaint_after(Clock::duration delay) = 0;
  virtual std::optional<Point> outer_position() = 0;
  virtual void set_outer_position(Point at) = 0;
  virtual void set_decorated(bool on) = 0;
  virtual void set_inner_size(float width, float height) = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual std::optional<std::pair<float, float>> monitor_size() = 0;
};

// The slow parts: each starts its work and returns at once; the work
// answers through the notifier.
class WindowWorkers {
 public:
  virtual ~WindowWorkers() = default;
  virtual void share(Notifier n, host::HostConfig config, host::ApprovalCallback consent,
                     base::CancellationToken stop) = 0;
  virtual void link_computer(Notifier n, std::string server, std::string name, std::string pin,
                             base::CancellationToken cancel) = 0;
  virtual void rename_computer(Notifier n, std::string name) = 0;
  virtual void turn_off_remote_access(Notifier n) = 0;
  virtual void start_at_login(Notifier n, proto::remote::Saved settings) = 0;
  virtual void set_service(Notifier n, bool on) = 0;
  virtual void set_virtual_monitor(Notifier n, bool allow) = 0;
  virtual void sign_in(Notifier n, std::string server, std::string name, base::CancellationToken cancel) = 0;
  virtual void sign_out(Notifier n, proto::account::Saved account) = 0;
  virtual void list_computers(Notifier n, proto::account::Saved account) = 0;
  virtual void check_updates(Notifier n, std::string server, InstalledCopy copy) = 0;
  virtual void update(Notifier n, std::string server, proto::UpdateManifest manifest, std::filesystem::path dir,
                      bool already_installed) = 0;
  virtual void install(Notifier n) = 0;
  // Starts the program again with `args`; its process id.
  virtual Result<std::uint32_t> open_viewer(const std::vector<std::string>& args) = 0;
  // The remote-access screen for the computer as it is now (blocking).
  virtual Screen remote_access_screen() = 0;
  virtual std::optional<InstalledCopy> installed_copy() = 0;
  virtual bool service_installed() = 0;
  // Asks the service's remote access to look for an update too.
  virtual void ask_service_to_check_updates() = 0;
  // Opens an address of the server's in the browser.
  virtual void open_url(const std::string& url) = 0;
  // Starts the installed program in `dir` (after an update).
  virtual Result<void> launch_installed_window(const std::filesystem::path& dir) = 0;
};

// What the window asks of the user's consent: the callback that the host
// session awaits for each helper.
host::ApprovalCallback ask_consent_in_window(Notifier notifier);

class WindowApp {
 public:
  WindowApp(ShareOptions options, WindowControls& controls, WindowWorkers& workers, Repaint repaint);

  // The first screen.
  void apply_start_mode(StartMode mode);

  // First in every frame: the drain, then the frame work.
  void process_events(Clock::time_point now);
  // A second start's request, when there is one.
  void handle_window_request(std::optional<WindowRequest> request);
  ViewContext view_context(std::int64_t unix_now) const;
  void run_command(const WindowCommand& command);
  // The window closes: a running share is stopped and awaited up to 2 s.
  void on_exit();

  void start_sharing();
  void check_for_updates(Clock::time_point now);
  void refresh_computers(Clock::time_point now);

  Screen& screen() { return screen_; }
  const Screen& screen() const { return screen_; }
  bool banner() const { return banner_; }
  bool stopped_by_user() const { return stopped_by_user_; }
  bool sharing() const { return share_token_.has_value(); }
  bool linking() const { return link_token_.has_value(); }
  bool signing_in() const { return sign_in_token_.has_value(); }
  const std::optional<UpdateOffer>& offered_update() const { return offered_update_; }
  const std::optional<std::string>& update_status() const { return update_status_; }
  const std::optional<std::string>& install_status() const { return install_status_; }
  Notifier notifier() const { return Notifier{events_tx_, repaint_}; }
  const ShareOptions& options() const { return options_; }

 private:
  void apply(UiEvent event, Clock::time_point now);
  void apply_host(const host::HostEvent& event);
  void busy(std::string text);
  void open_viewer_process(const std::vector<std::string>& extra, const std::string& label);
  void set_banner_form(bool wanted);

  ShareOptions options_;
  WindowControls& controls_;
  WindowWorkers& workers_;
  Repaint repaint_;
  base::UnboundedSender<UiEvent> events_tx_;
  base::Receiver<UiEvent> events_rx_;
  std::string version_text_;
  std::optional<UpdateOffer> offered_update_;
  std::optional<std::string> install_status_;
  std::optional<std::string> update_status_;
  Screen screen_ = screen::Start{};
  std::optional<Clock::time_point> last_update_check_;
  Clock::time_point last_device_list_;
  std::string last_screen_name_;
  std::optional<base::CancellationToken> share_token_;
  std::optional<base::CancellationToken> link_token_;
  std::optional<base::CancellationToken> sign_in_token_;
  std::optional<Point> saved_position_;
  bool stopped_by_user_ = false;
  bool banner_ = false;
  bool share_view_only_ = false;
};

// "A PIN has 6 to 12 digits, nothing else." / "The two PINs differ.", or
// nothing for a good pair.
std::optional<std::string> check_pin_pair(const std::string& pin, const std::string& again);

}  // namespace tolvexan::desktop::ui::main_window
