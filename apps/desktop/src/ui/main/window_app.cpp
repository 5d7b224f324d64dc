/*
 * Holds the window's current screen and moves it along from two sides: events that workers and the
 * sharing host post to one queue, and commands from the user. process_events drains the queue,
 * then fits the window's shape, the periodic checks and the repaint timers to the screen that
 * results. run_command changes the screen at once and passes longer work to the workers with a
 * notifier, through which the outcome comes back as an event. The tokens for sharing, linking and
 * signing in also serve as "still running" flags, so the moment one is cleared decides which late
 * results are accepted.
 */
#include "desktop/ui/main/window_app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/text.hpp"
#include "desktop/account/account.hpp"
#include "desktop/build_info.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "proto/codes.hpp"

namespace tolvexan::desktop::ui::main_window {

namespace {

constexpr const char* kUiLog = "tolvexan::ui";
// 21600 s is six hours.
constexpr auto kUpdateCheckPeriod = std::chrono::seconds(21600);
constexpr auto kDeviceListPeriod = std::chrono::seconds(10);
constexpr auto kCodeRepaint = std::chrono::milliseconds(500);

// Joins one lambda per event type into a single visitor. With no catch-all among them, a new kind
// of UiEvent does not compile until apply handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A screen that waits for the user: a second start may replace it.
bool waits_for_user(const Screen& s) {
  // Screens left out here, such as Code, RemoteLinking and RemoteBusy, have work under way;
  // handle_window_request then brings the window forward without changing them.
  return is<screen::Start>(s) || is<screen::Ended>(s) || is<screen::RemoteOff>(s) ||
         is<screen::ConnectSignedOut>(s) || is<screen::Connect>(s) || is<screen::RemoteOn>(s);
}

// The text below spells the number out, so a changed limit stops the build until the text follows.
static_assert(proto::kDeviceNameMaxChars == 64, "the note names the limit");
// Also a marker: SaveName and CancelRename compare the note with this text, so that they clear
// this message and leave other notes alone.
constexpr const char* kNameTooLong = "That name is too long: a computer's name has at most 64 characters.";

bool is_banner_screen(const Screen& s) { return is<screen::Live>(s) || is<screen::RemoteLive>(s); }

// A helper asking or connected: no late account or remote-access result
// takes the screen from them.
bool holds_a_helper(const Screen& s) { return is<screen::Asking>(s) || is_banner_screen(s); }

}  // namespace

// Returns the message to show, or nothing for a good pair. The form is checked before the match,
// so "12345" and "54321" give the message about digits. An empty PIN passes all_of and is caught
// by the length test.
std::optional<std::string> check_pin_pair(const std::string& pin, const std::string& again) {
  const bool digits = std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (pin.size() < 6 || pin.size() > 12 || !digits) return std::string("A PIN has 6 to 12 digits, nothing else.");
  if (pin != again) return std::string("The two PINs differ.");
  return std::nullopt;
}

// The question on the window's queue, then the user's answer; no when the
// window is gone or the question is dropped unanswered. Everything it uses
// lives in its own frame.
base::Task<bool> ask_consent(Notifier notifier, proto::Person helper) {
  auto [reply, answer] = base::oneshot<bool>();
  ConsentRequest request{std::move(reply), std::move(helper)};
  // A value coming back from send means the question was not queued, which counts as a no.
  if (notifier.tx.send(UiEvent(ui_event::Asking{std::move(request)})).has_value()) co_return false;
  // Woken only after the send, so the frame this causes finds the question already in the queue.
  if (notifier.repaint) (*notifier.repaint)();
  auto waiting = answer.recv();
  auto got = co_await std::move(waiting);
  co_return got.value_or(false);
}

// ask_consent takes its arguments by value, so each question's coroutine owns its notifier and
// helper and does not depend on this callable staying alive.
host::ApprovalCallback ask_consent_in_window(Notifier notifier) {
  return std::make_shared<const std::function<base::Task<bool>(proto::Person)>>(
      [notifier](proto::Person helper) { return ask_consent(notifier, std::move(helper)); });
}

WindowApp::WindowApp(ShareOptions options, WindowControls& controls, WindowWorkers& workers, Repaint repaint)
    : options_(std::move(options)), controls_(controls), workers_(workers), repaint_(std::move(repaint)) {
  auto [tx, rx] = base::unbounded_channel<UiEvent>();
  events_tx_ = std::move(tx);
  events_rx_ = std::move(rx);
  version_text_ = version_text();
  if (!workers_.installed_copy()) {
    install_status_ = "Just for you (no administrator needed), with a Start menu entry";
  }
  // Counts as a fetch, so the periodic list refresh is due 10 s from now at the earliest.
  // last_update_check_ is not set here, which lets the first process_events go straight to the
  // update check.
  last_device_list_ = Clock::now();
}

void WindowApp::apply_start_mode(StartMode mode) {
  switch (mode) {
    case StartMode::Home: break;
    case StartMode::Share: start_sharing(); break;
    case StartMode::Remote: screen_ = workers_.remote_access_screen(); break;
  }
}

// --- the drain -------------------------------------------------------------

void WindowApp::apply_host(const host::HostEvent& event) {
  // share_token_ is left alone here: after Ended the sharing still counts as running until
  // ShareEnded arrives, and start_sharing does nothing in between.
  if (const auto* code = event.get<host::HostEvent::Code>()) {
    screen_ = screen::Code{code->code, code->expires_at};
  } else if (const auto* connecting = event.get<host::HostEvent::Connecting>()) {
    screen_ = screen::Connecting{connecting->helper};
  } else if (const auto* connected = event.get<host::HostEvent::Connected>()) {
    TVX_INFO(kUiLog, "window: live helper={}", connected->helper.email);
    screen_ = screen::Live{connected->helper};
  } else if (const auto* ended = event.get<host::HostEvent::Ended>()) {
    TVX_INFO(kUiLog, "window: session over reason={}", ended->text);
    // The Stop command sets this flag only on the Starting and Code screens, so stopping a live
    // session still shows Ended with its reason.
    if (stopped_by_user_) {
      screen_ = screen::Start{};
    } else {
      screen_ = screen::Ended{ended->text};
    }
  }
}

void WindowApp::apply(UiEvent event, Clock::time_point now) {
  std::visit(
      Overloaded{
          [&](ui_event::Host& e) { apply_host(e.event); },
          [&](ui_event::Asking& e) {
            // The reply now lives in the screen, so replacing the screen drops it and ask_consent
            // answers no. That is why the RemoteScreen and AccountScreen handlers test
            // holds_a_helper first.
            screen_ = screen::Asking{std::move(e.request.reply), std::move(e.request.helper)};
            controls_.restore();
            controls_.focus();
            controls_.request_attention();
          },
          [&](ui_event::ShareEnded& e) {
            // Clearing the token is what allows a new share or an update. Without an error the
            // screen stays as the last host event left it, for example on Ended.
            share_token_.reset();
            if (e.error) {
              TVX_WARN(kUiLog, "session: {}", *e.error);
              if (stopped_by_user_) {
                screen_ = screen::Start{};
              } else {
                screen_ = screen::Start{"Could not start: " + *e.error};
              }
            }
            // Reset last, since the error branch above still reads it to keep a failure after the
            // user's own Stop off the screen.
            stopped_by_user_ = false;
          },
          [&](ui_event::Quit&) { controls_.close(); },
          [&](ui_event::RemoteScreen& e) {
            // CancelLink leaves RemoteOff with no link token, so a late RemoteLinking or
            // RemoteBusy from the cancelled link would bring back a screen the user has left.
            // RemoteOn is let through even then.
            if (is<screen::RemoteOff>(screen_) && !link_token_ && !is<screen::RemoteOn>(e.screen)) return;
            if (const auto* off = std::get_if<screen::RemoteOff>(&e.screen); off && off->error) {
              TVX_INFO(kUiLog, "window: remote access error={}", *off->error);
            }
            // Worked out before e.screen is moved from. The token must outlast the screens in
            // between, or CancelLink could no longer reach the worker; a final screen releases it
            // even when a helper keeps that screen from showing.
            const bool keeps_link = is<screen::RemoteLinking>(e.screen) || is<screen::RemoteBusy>(e.screen);
            if (!holds_a_helper(screen_)) screen_ = std::move(e.screen);
            if (!keeps_link) link_token_.reset();
          },
          [&](ui_event::AccountScreen& e) {
            // With no token on the signed-out screen, these two kinds can only repeat it or revive
            // a cancelled sign-in, so they are ignored. A Connect screen is still accepted.
            const bool late = !sign_in_token_ && is<screen::ConnectSignedOut>(screen_) &&
                              (is<screen::ConnectSignedOut>(e.screen) || is<screen::SignInLinking>(e.screen));
            if (holds_a_helper(screen_)) {
              // The result is not shown over a helper, but a final one still ends the sign-in, so
              // its token must go.
              if (!is<screen::RemoteBusy>(e.screen) && !is<screen::SignInLinking>(e.screen)) sign_in_token_.reset();
              return;
            }
            if (!late) {
              screen_ = std::move(e.screen);
              // Fetches the list at once instead of leaving the screen without one until the 10 s
              // period comes round.
              if (const auto* connect = std::get_if<screen::Connect>(&screen_); connect && !connect->device_list) {
                refresh_computers(now);
              }
            }
            if (!is<screen::RemoteBusy>(screen_) && !is<screen::SignInLinking>(screen_)) sign_in_token_.reset();
          },
          [&](ui_event::Computers& e) {
            // The user may have left the Connect screen while the list was on its way; the result
            // is then dropped.
            auto* connect = std::get_if<screen::Connect>(&screen_);
            if (connect == nullptr) return;
            if (auto* error = std::get_if<std::string>(&e.result)) {
              connect->error = std::move(*error);
              // A failed refresh keeps the list already shown. With none yet, an empty list ends
              // the waiting state.
              if (!connect->device_list) connect->device_list.emplace();
              return;
            }
            auto& list = std::get<std::vector<Device>>(e.result);
            const auto online = std::count_if(list.begin(), list.end(), [](const Device& d) { return d.online; });
            TVX_INFO(kUiLog, "window: computers count={} online={}", list.size(), online);
            connect->device_list = std::move(list);
          },
          [&](ui_event::UpdateChecked& e) {
            if (!e.offer) {
              // The status is first set by CheckForUpdates, so background checks stay silent until
              // the user has asked once.
              if (update_status_) {
                TVX_INFO(kUiLog, "window: up to date");
                update_status_ = "Up to date";
              }
            } else {
              TVX_INFO(kUiLog, "window: update available version={} build={} installed={}",
                       e.offer->manifest.version, e.offer->manifest.build, e.offer->already_installed);
            }
            // Stored when empty too, which withdraws an earlier offer. While an offer is held,
            // process_events starts no periodic check.
            offered_update_ = std::move(e.offer);
          },
          [&](ui_event::UpdateCheckFailed& e) {
            if (update_status_) update_status_ = "Could not check: " + e.error;
          },
          [&](ui_event::Installed& e) {
            if (!e.error) {
              TVX_INFO(kUiLog, "window: installed, the installed copy opened");
              controls_.close();
            } else {
              TVX_WARN(kUiLog, "window: install failed error={}", *e.error);
              install_status_ = "Could not install: " + *e.error;
            }
          },
          [&](ui_event::Updated& e) {
            if (e.error) {
              TVX_WARN(kUiLog, "window: update failed error={}", *e.error);
              screen_ = screen::Start{"Could not update: " + *e.error};
              return;
            }
            TVX_INFO(kUiLog, "window: updated, reopening");
            auto copy = workers_.installed_copy();
            if (!copy) {
              screen_ = screen::Start{};
              return;
            }
            auto launched = workers_.launch_installed_window(copy->dir);
            // This window closes only after the new one has been started; otherwise a failed start
            // would leave the user with no window.
            if (launched.ok()) {
              controls_.close();
            } else {
              screen_ = screen::Start{"Updated; open tolvexan again (" + launched.error().to_string() + ")"};
            }
          },
      },
      event);
}

// --- the frame work ----------------------------------------------------------

void WindowApp::set_banner_form(bool wanted) {
  // process_events calls this on each pass, so only a change may act: a repeat would overwrite
  // saved_position_ with the banner's own place.
  if (wanted == banner_) return;
  banner_ = wanted;
  if (wanted) {
    saved_position_ = controls_.outer_position();
    controls_.set_decorated(false);
    controls_.set_inner_size(kBannerWidth, kBannerHeight);
    controls_.set_always_on_top(true);
    if (auto monitor = controls_.monitor_size()) {
      // Centred across the monitor. On one 100 narrower than the banner the sum gives -50, which
      // is raised to 0 so that the left edge stays visible.
      controls_.set_outer_position(Point{std::max((monitor->first - kBannerWidth) * 0.5f, 0.0f), kBannerTop});
    }
  } else {
    controls_.set_always_on_top(false);
    controls_.set_decorated(true);
    // Only the position is remembered; the size goes back to the normal one, whatever it was
    // before the banner.
    controls_.set_inner_size(kNormalWidth, kNormalHeight);
    if (saved_position_) {
      controls_.set_outer_position(*saved_position_);
      saved_position_.reset();
    }
  }
}

// The queue is emptied first, so the steps below see only the final screen: one that came and went
// within a single drain changes neither the window's shape nor the log.
void WindowApp::process_events(Clock::time_point now) {
  while (auto event = events_rx_.try_recv()) apply(std::move(*event), now);

  set_banner_form(is_banner_screen(screen_));
  if (!offered_update_ && (!last_update_check_ || now - *last_update_check_ >= kUpdateCheckPeriod)) {
    // Set here as well because check_for_updates returns early without an installed copy; the
    // condition would otherwise hold again on the next pass.
    last_update_check_ = now;
    check_for_updates(now);
  }
  if (is<screen::Connect>(screen_)) {
    if (now - last_device_list_ >= kDeviceListPeriod) refresh_computers(now);
    // Asks for a later frame, so that a window nobody touches still comes back here to refresh the
    // list.
    controls_.repaint_after(kDeviceListPeriod);
  }
  if (is<screen::Code>(screen_)) controls_.repaint_after(kCodeRepaint);
  const std::string_view name = screen_name(screen_);
  if (name != last_screen_name_) {
    last_screen_name_ = std::string(name);
    TVX_INFO(kUiLog, "window: screen screen={}", name);
  }
}

void WindowApp::handle_window_request(std::optional<WindowRequest> request) {
  if (!request) return;
  TVX_INFO(kUiLog, "window: opened again, coming forward request={}", request_log_name(*request));
  if (waits_for_user(screen_)) {
    switch (*request) {
      case WindowRequest::Share: start_sharing(); break;
      case WindowRequest::Remote: screen_ = workers_.remote_access_screen(); break;
      case WindowRequest::Home: screen_ = screen::Start{}; break;
    }
  }
  controls_.restore();
  controls_.focus();
}

ViewContext WindowApp::view_context(std::int64_t unix_now) const {
  ViewContext v;
  if (offered_update_) {
    v.offered_update = fmt::format("{} (build {})", offered_update_->manifest.version, offered_update_->manifest.build);
  }
  v.install_status = install_status_;
  v.update_status = update_status_;
  v.shown_name = options_.name;
  v.version_text = version_text_;
  v.now = unix_now;
  // The value start_sharing fixed for the latest share, not the option as it stands now.
  v.view_only = share_view_only_;
  v.installed = workers_.installed_copy().has_value();
  return v;
}

// Cancels a running share and gives it up to two seconds to report its end. Other events that
// arrive meanwhile are taken off the queue and discarded.
void WindowApp::on_exit() {
  auto token = std::move(share_token_);
  // Moving out of an optional leaves it engaged, so it has to be emptied separately.
  share_token_.reset();
  if (!token) return;
  token->cancel();
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Waits only for the time left: an unrelated event after 1.5 s leaves 0.5 s, so a stream of
    // events cannot stretch the two seconds.
    auto event = events_rx_.recv_blocking(deadline - now);
    if (!event) break;  // timeout or closed
    if (std::holds_alternative<ui_event::ShareEnded>(*event)) break;
  }
}

// --- sharing -----------------------------------------------------------------

void WindowApp::start_sharing() {
  // A token means a share is running or still winding down; a second one would overwrite the only
  // handle for cancelling the first.
  if (share_token_) return;
  share_view_only_ = options_.view_only;
  base::CancellationToken token;
  share_token_ = token;
  // Left over from an earlier Stop, the flag would hide how this share ends.
  stopped_by_user_ = false;
  screen_ = screen::Starting{};
  auto consent = ask_consent_in_window(notifier());
  // The worker gets its own token while share_token_ keeps the other, through which Stop and
  // on_exit cancel the share.
  workers_.share(notifier(), options_.host_config(), std::move(consent), std::move(token));
}

// --- commands ----------------------------------------------------------------

void WindowApp::busy(std::string text) { screen_ = screen::RemoteBusy{std::move(text)}; }

void WindowApp::check_for_updates(Clock::time_point now) {
  auto copy = workers_.installed_copy();
  if (!copy) return;
  // Makes a check the user asked for restart the six-hour period too.
  last_update_check_ = now;
  workers_.check_updates(notifier(), options_.server, std::move(*copy));
}

void WindowApp::refresh_computers(Clock::time_point now) {
  // Set before the account is read, so a missing or unreadable account is tried again after 10 s
  // and not on each frame.
  last_device_list_ = now;
  auto account = load_account(options_.server);
  if (!account.ok() || !*account) return;
  workers_.list_computers(notifier(), std::move(**account));
}

void WindowApp::open_viewer_process(const std::vector<std::string>& extra, const std::string& label) {
  // For a device "abc" the arguments become --server, the server, connect, --, abc.
  std::vector<std::string> args{"--server", options_.server, "connect"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto started = workers_.open_viewer(args);
  std::string status;
  if (started.ok()) {
    TVX_INFO(kUiLog, "window: viewer opened pid={} target=[{}]", *started, fmt::join(extra, ", "));
    status = "Opening " + label + "\u2026";
  } else {
    status = "Could not open the viewer: " + started.error().to_string();
  }
  // The Connect screen's `error` field carries the status of a successful start as well; on
  // another screen the status is dropped.
  if (auto* connect = std::get_if<screen::Connect>(&screen_)) connect->error = std::move(status);
}

// The screen may have changed since the command was given, so branches that use a screen's data
// look it up first and do nothing when it is gone.
void WindowApp::run_command(const WindowCommand& command) {
  const auto now = Clock::now();
  switch (command.kind) {
    case CommandKind::Back: screen_ = screen::Start{}; break;
    case CommandKind::Share: start_sharing(); break;
    case CommandKind::AllowConnect:
    case CommandKind::DeclineConnect: {
      auto* asking = std::get_if<screen::Asking>(&screen_);
      // The reply can be sent once; a second click finds it gone and is ignored.
      if (asking == nullptr || !asking->reply) break;
      auto reply = std::move(*asking->reply);
      asking->reply.reset();
      const bool allow = command.kind == CommandKind::AllowConnect;
      (void)std::move(reply).send(allow);
      // Allowing moves on without waiting for the host. Declining stays on Asking until an event
      // replaces it.
      if (allow) screen_ = screen::Connecting{asking->helper};
      break;
    }
    case CommandKind::Stop:
      if (!share_token_) {
        screen_ = screen::Start{};
        break;
      }
      // Notes whether the stop came before any helper was involved. The screen is not changed
      // here; the events that follow the cancel do that.
      stopped_by_user_ = is<screen::Starting>(screen_) || is<screen::Code>(screen_);
      share_token_->cancel();
      break;
    case CommandKind::CopyCode:
      if (const auto* code = std::get_if<screen::Code>(&screen_)) controls_.copy_text(code->code);
      break;
    case CommandKind::Disconnect: break;
    case CommandKind::RemoteAccess: screen_ = workers_.remote_access_screen(); break;
    case CommandKind::TurnOn: {
      auto* off = std::get_if<screen::RemoteOff>(&screen_);
      if (off == nullptr) break;
      if (auto error = check_pin_pair(off->pin, off->pin_again)) {
        TVX_INFO(kUiLog, "window: remote access error={}", *error);
        off->error = std::move(error);
        break;
      }
      // Taken out before busy() replaces the screen, because `off` points into it and is invalid
      // afterwards.
      std::string pin = std::move(off->pin);
      off->pin.clear();
      base::CancellationToken token;
      link_token_ = token;
      busy("Getting a code\u2026");
      workers_.link_computer(notifier(), options_.server, options_.name, std::move(pin), std::move(token));
      break;
    }
    case CommandKind::OpenInBrowser:
      if (const auto* l = std::get_if<screen::RemoteLinking>(&screen_)) workers_.open_url(l->url);
      if (const auto* l = std::get_if<screen::SignInLinking>(&screen_)) workers_.open_url(l->url);
      break;
    case CommandKind::CancelLink:
      // Both branches clear the token at once instead of waiting for the worker. The screen set
      // here together with the missing token is how apply recognises late results of the cancelled
      // attempt.
      if (is<screen::SignInLinking>(screen_)) {
        if (sign_in_token_) sign_in_token_->cancel();
        sign_in_token_.reset();
        screen_ = screen::ConnectSignedOut{};
      } else {
        if (link_token_) link_token_->cancel();
        link_token_.reset();
        screen_ = screen::RemoteOff{};
      }
      break;
    case CommandKind::Rename:
      // An engaged name_edit means that renaming is under way; it starts out as the current name.
      if (auto* on = std::get_if<screen::RemoteOn>(&screen_)) on->name_edit = on->name;
      break;
    case CommandKind::SaveName: {
      auto* on = std::get_if<screen::RemoteOn>(&screen_);
      if (on == nullptr || !on->name_edit) break;
      // A name longer than a computer's name can be stays in the field, with
      // a word why, rather than being cut.
      if (!proto::device_name_fits(*on->name_edit)) {
        TVX_INFO(kUiLog, "window: rename refused, the name is too long characters={}",
                 base::utf8::count_scalars(*on->name_edit));
        on->note = kNameTooLong;
        break;
      }
      std::string typed = std::move(*on->name_edit);
      // Ends the editing even when the name turns out to be unusable or unchanged and no worker is
      // started.
      on->name_edit.reset();
      if (on->note == kNameTooLong) on->note.reset();
      auto cleaned = proto::clean_device_name(typed);
      if (!cleaned || cleaned->empty() || *cleaned == on->name) break;
      busy("Renaming\u2026");
      workers_.rename_computer(notifier(), std::move(*cleaned));
      break;
    }
    case CommandKind::CancelRename:
      if (auto* on = std::get_if<screen::RemoteOn>(&screen_)) {
        on->name_edit.reset();
        if (on->note == kNameTooLong) on->note.reset();
      }
      break;
    case CommandKind::TurnOff:
      busy("Turning off\u2026");
      workers_.turn_off_remote_access(notifier());
      break;
    case CommandKind::StartAtLogin: {
      auto settings = load_remote_settings();
      // Unreadable or absent settings leave the screen as it is, since the worker needs them.
      if (!settings.ok() || !*settings) break;
      busy("Starting\u2026");
      workers_.start_at_login(notifier(), std::move(**settings));
      break;
    }
    case CommandKind::ServiceOn:
    case CommandKind::ServiceOff: {
      const bool on = command.kind == CommandKind::ServiceOn;
      busy(on ? "Setting up the service\u2026" : "Removing the service\u2026");
      workers_.set_service(notifier(), on);
      break;
    }
    case CommandKind::SetVirtualMonitor:
      busy("Handing it to the service\u2026");
      workers_.set_virtual_monitor(notifier(), command.allow);
      break;
    case CommandKind::Connect: {
      // Read anew on each visit: a read error is shown on the signed-out screen, no account gives
      // that screen plain, and an account opens Connect with its list still to come.
      auto account = load_account(options_.server);
      if (!account.ok()) {
        screen_ = screen::ConnectSignedOut{account.error().to_string()};
      } else if (!*account) {
        screen_ = screen::ConnectSignedOut{};
      } else {
        screen_ = screen::Connect{(*account)->email, {}, std::nullopt, std::nullopt};
        refresh_computers(now);
      }
      break;
    }
    case CommandKind::SignIn: {
      base::CancellationToken token;
      // Set before the worker starts, so that its SignInLinking screen is not taken for a late
      // one.
      sign_in_token_ = token;
      busy("Getting a code\u2026");
      workers_.sign_in(notifier(), options_.server, options_.name, std::move(token));
      break;
    }
    case CommandKind::SignOut: {
      auto account = load_account(options_.server);
      if (account.ok() && *account) {
        busy("Signing out\u2026");
        workers_.sign_out(notifier(), std::move(**account));
      } else {
        screen_ = screen::ConnectSignedOut{};
      }
      break;
    }
    case CommandKind::ConnectTo: {
      const auto* connect = std::get_if<screen::Connect>(&screen_);
      // A refresh may have put in a shorter list since the click was drawn, so the index is
      // checked against the current one.
      if (connect == nullptr || !connect->device_list || command.index >= connect->device_list->size()) break;
      const Device device = (*connect->device_list)[command.index];
      // By the usual command-line convention "--" ends the options, so an id starting with "-" is
      // not read as one.
      open_viewer_process({"--", device.id}, device.name);
      break;
    }
    case CommandKind::ConnectCode: {
      auto* connect = std::get_if<screen::Connect>(&screen_);
      if (connect == nullptr) break;
      std::string digits = proto::digits_only(connect->code);
      // Counted after digits_only, so characters it removes do not matter. A wrong length leaves
      // the typed text in place to be corrected.
      if (digits.size() != 12) {
        connect->error = "The code has 12 digits.";
        break;
      }
      connect->code.clear();
      open_viewer_process({"--code", digits}, "the viewer");
      break;
    }
    case CommandKind::Update: {
      if (!offered_update_) break;
      auto copy = workers_.installed_copy();
      if (!copy) break;
      // Asked even during a share: the test below holds back only this window's own update, which
      // would end with the window closing.
      if (workers_.service_installed()) workers_.ask_service_to_check_updates();
      if (share_token_) break;
      TVX_INFO(kUiLog, "window: updating version={} build={}", offered_update_->manifest.version,
               offered_update_->manifest.build);
      busy("Updating to version " + offered_update_->manifest.version + "\u2026");
      workers_.update(notifier(), options_.server, offered_update_->manifest, copy->dir,
                      offered_update_->already_installed);
      break;
    }
    case CommandKind::CheckForUpdates:
      // Set before the check starts, because the UpdateChecked and UpdateCheckFailed handlers
      // write a status only where one already exists.
      update_status_ = "Checking\u2026";
      if (workers_.service_installed()) workers_.ask_service_to_check_updates();
      check_for_updates(now);
      break;
    case CommandKind::Install:
      install_status_ = "Installing\u2026";
      workers_.install(notifier());
      break;
  }
}

}  // namespace tolvexan::desktop::ui::main_window
