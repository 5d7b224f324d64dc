/*
 * Does the window's slow work away from its thread and reports back by posting events through the
 * Notifier. Most RuntimeWorkers methods only spawn a coroutine on the runtime and return; the
 * coroutine awaits the network or a blocking step and then posts the next screen or result. The
 * install runs on a thread of its own, while the small queries and program starts at the end run
 * directly on the caller's thread. After a change to remote access, the screen is mostly built
 * anew from the computer's settings, login task and service, so that it shows what the change
 * really left behind.
 */
#include "desktop/ui/main/workers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/account/account.hpp"
#include "desktop/account/remote_account.hpp"
#include "desktop/account/remote_link.hpp"
#include "desktop/account/settings_folder.hpp"
#include "desktop/account/sign_in.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/install/update.hpp"
#include "desktop/platform.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "desktop/system/service_setup.hpp"
#include "desktop/system/status_pipe.hpp"
#include "host/remote.hpp"
#include "host/signalling.hpp"
#include "host/virtual_monitor.hpp"
#include "session/pin_proof.hpp"
#include "session/spake2.hpp"
#include "viewer/api.hpp"

extern char** environ;

namespace tolvexan::desktop::ui::main_window {

namespace {

constexpr const char* kWorkerLog = "tolvexan::ui";

std::string with_causes(const Error& e) { return e.to_string(); }

constexpr std::string_view kScreenPausedLine =
    "Paused from the icon in the notification area, until resumed there or the computer restarts.";
constexpr std::string_view kScreenNoLoginTaskLine =
    "It doesn't start at login yet, so it's reachable only while tolvexan remote run runs in a terminal.";

// What the service does about a monitor, read anew each time.
ServiceSetup service_line() {
  // The order matters: without the service neither the Windows build nor the settings are looked
  // at, and the monitor choice is read only where a virtual monitor can be offered.
  if (!system::service_installed()) return ServiceSetup::NoService;
  if (!host::windows_build_number()) return ServiceSetup::NeedsWindows11;
  auto settings = load_remote_settings();
  // Settings that are missing or unreadable count as the automatic choice, so this line of the
  // screen has no error of its own.
  if (!settings.ok() || !*settings) return ServiceSetup::VirtualMonitorAuto;
  return (*settings)->no_virtual_monitor ? ServiceSetup::VirtualMonitorNever : ServiceSetup::VirtualMonitorAuto;
}

// Both PIN fields start empty, so after a failed attempt the person types the PIN again.
screen::RemoteOff remote_off(std::optional<std::string> error = std::nullopt) {
  return screen::RemoteOff{{}, {}, std::move(error)};
}

// Runs until the channel is closed and drained, which happens once the last sender is gone. Events
// are passed on one at a time, in the order in which the host sent them.
base::Task<void> forward_host_events_to_window(host::HostEventReceiver events, Notifier n) {
  while (true) {
    auto next = events.recv();
    auto event = co_await std::move(next);
    if (!event) break;
    n.post(ui_event::Host{std::move(*event)});
  }
}

// Runs one share from start to end. The forwarder starts before the flow, so the window sees host
// events while the share is still running, and ShareEnded is posted last, after the forwarder has
// passed on all that was left in the channel.
base::Task<void> run_window_share(Notifier n, host::HostConfig config, host::ApprovalCallback consent,
                                  base::CancellationToken stop) {
  std::optional<std::string> error;
  {
    auto [tx, rx] = base::unbounded_channel<host::HostEvent>();
    auto forwarding = forward_host_events_to_window(std::move(rx), n);
    auto spawning = base::spawn_here(std::move(forwarding));
    auto forwarder = co_await std::move(spawning);
    {
      // The only sender moves into the flow, and this inner block ends the flow before the join
      // below. A sender kept alive out here would hold the channel open, and the join would wait
      // forever.
      auto flow = host::run_support_code_flow(std::move(config), std::move(consent), std::move(tx), std::move(stop));
      auto ended = co_await std::move(flow);
      if (!ended.ok()) error = with_causes(ended.error());
    }
    auto joined = forwarder.join();
    (void)co_await std::move(joined);
  }
  // Posted on success and on failure alike; an empty error means that the share ended without one.
  n.post(ui_event::ShareEnded{std::move(error)});
}

// Posts the link code as soon as the server has given one, then a second screen once the person
// has finished or given up in the browser.
base::Task<void> sign_in_task(Notifier n, std::string server, std::string name, base::CancellationToken cancel) {
  LinkShown shown = [n](const proto::LinkStarted& link) mutable {
    TVX_DEBUG(kWorkerLog, "window: sign-in link code code={}", link.code);
    n.post(ui_event::AccountScreen{screen::SignInLinking{link.code, link.url}});
  };
  // The token is copied, not moved, because it is asked again after the await to tell a cancel
  // from a failure.
  auto linking = link_app_with(std::move(server), std::move(name), std::move(shown), cancel);
  auto linked = co_await std::move(linking);
  if (linked.ok()) {
    TVX_INFO(kWorkerLog, "window: signed in email={}", linked->email);
    // The list of computers is left unset, which is different from an empty list: it hasn't been
    // fetched yet.
    n.post(ui_event::AccountScreen{screen::Connect{linked->email, {}, std::nullopt, std::nullopt}});
  } else if (cancel.is_cancelled()) {
    // Looked at only after the link has failed, so a sign-in that succeeded just before the cancel
    // still counts. A cancel shows no error, since the person asked for it.
    n.post(ui_event::AccountScreen{screen::ConnectSignedOut{}});
  } else {
    n.post(ui_event::AccountScreen{screen::ConnectSignedOut{with_causes(linked.error())}});
  }
}

// Both outcomes lead to the signed-out screen; a failure only adds its text there.
base::Task<void> sign_out_task(Notifier n, proto::account::Saved account) {
  auto signing_out = sign_out_on_server(std::move(account));
  auto done = co_await std::move(signing_out);
  if (done.ok()) {
    n.post(ui_event::AccountScreen{screen::ConnectSignedOut{}});
  } else {
    n.post(ui_event::AccountScreen{screen::ConnectSignedOut{with_causes(done.error())}});
  }
}

// Answers in one of three ways: the list, an error text for the list's place, or the signed-out
// screen when the server no longer accepts the account. Only the last leaves the Connect screen.
base::Task<void> list_computers_task(Notifier n, proto::account::Saved account) {
  auto listing = viewer::list_devices(account.server, account.token);
  auto listed = co_await std::move(listing);
  if (listed.ok()) {
    n.post(ui_event::Computers{std::move(*listed)});
  } else if (viewer::is_signed_out(listed.error())) {
    (void)forget_account();
    n.post(ui_event::AccountScreen{
        screen::ConnectSignedOut{std::string("This app was signed out of the account. Sign in again.")}});
  } else {
    // A text instead of a list picks the string alternative of the result, which is how the window
    // tells a failure from an account without computers.
    n.post(ui_event::Computers{"Could not get your computers: " + with_causes(listed.error())});
  }
}

// Blocks while it reads the settings, the login task and the service, so the tasks below run it
// through spawn_blocking and not on the loop.
Screen remote_access_screen_now() { return remote_access_screen(); }

// The outcome of a start at login as the screen explains it.
Screen remote_access_screen_after_start(const proto::remote::Saved& settings, const Result<LoginTaskStart>& outcome) {
  // Takes name and owner from the settings that the caller already holds, and the running state
  // from the start's own outcome instead of a new look at the processes.
  screen::RemoteOn on;
  on.name = settings.name;
  on.owner = settings.owner;
  if (!outcome.ok()) {
    on.note = "Could not start it at login: " + with_causes(outcome.error());
  } else if (outcome->online) {
    // Only a start that came online counts as running. One that began but isn't online yet gets a
    // note with the path of its log, where the person can follow it.
    on.running = true;
  } else {
    on.note = "Starting; its log: " + outcome->log_path.string();
  }
  on.starts_at_login = true;
  on.service = service_line();
  return on;
}

// A blocking step of its own on the runtime's pool, awaited.
template <class F>
auto off_the_loop(F step) -> base::Task<std::invoke_result_t<F>> {
  auto running = base::spawn_blocking(std::move(step));
  co_return co_await std::move(running);
}

// Links this computer in four steps: make sure that it isn't linked yet, get the person's approval
// in the browser, save the link with the PIN, then install and start the login task. A failure in
// the first three goes back to the off screen through fail; from the save on the computer is
// linked, so a failed start is shown on the remote access screen instead.
base::Task<void> link_computer_task(Notifier n, std::string server, std::string name, std::string pin,
                                    base::CancellationToken cancel, SystemSteps steps) {
  // A cancelled link goes back to the plain off screen, without the error that the cancel itself
  // caused. The references stay valid because fail is called only inside this coroutine, while its
  // frame is alive.
  auto fail = [&](const Error& e) {
    n.post(ui_event::RemoteScreen{cancel.is_cancelled() ? remote_off() : remote_off(with_causes(e))});
  };
  // Settings that exist but can't be read stop the link here, before the server is asked for
  // anything. The PIN is wiped on this and the next two early exits, as it isn't needed after
  // them.
  auto existing = load_remote_settings();
  if (!existing.ok()) {
    session::wipe_text(pin);
    fail(existing.error());
    co_return;
  }
  if (*existing) {
    session::wipe_text(pin);
    fail(Error("remote access is already on: \"" + (*existing)->name + "\" on " + (*existing)->owner +
               "'s account"));
    co_return;
  }
  // The name is copied here, and the server isn't moved into the link call below, because the save
  // needs both again.
  proto::ClientInfo info{name, host::os_name(), 1};
  // Turns the server's reply into the error text when it refuses the link.
  LinkRefused refused = [](const base::net::HttpReply& reply) { return host::api_error_text(reply); };
  LinkShown shown = [n](const proto::LinkStarted& link) mutable {
    TVX_DEBUG(kWorkerLog, "window: remote access link code code={}", link.code);
    n.post(ui_event::RemoteScreen{screen::RemoteLinking{link.code, link.url}});
  };
  auto linking = run_browser_link(server, "/api/devices/link", std::move(info), std::move(refused),
                                  std::move(shown), cancel);
  auto answer = co_await std::move(linking);
  if (!answer.ok()) {
    session::wipe_text(pin);
    fail(answer.error());
    co_return;
  }
  // From here on the answer of the server is kept on this computer; the result holds the saved
  // name and owner that the last screen shows.
  auto linked = save_linked_computer(std::move(server), std::move(name), *answer, pin);
  if (!linked.ok()) {
    fail(linked.error());
    co_return;
  }
  proto::remote::Saved saved = std::move(linked).value();
  // Replaces the link code at once, since the code is used up and the login task may take a while
  // to start.
  n.post(ui_event::RemoteScreen{screen::RemoteBusy{"Starting\u2026"}});
  auto install = std::move(steps.install_login_task);
  auto starting = off_the_loop(std::move(install));
  auto started = co_await std::move(starting);
  // Captures by reference although it runs on another thread: this coroutine awaits the result
  // before saved and started go out of scope, and doesn't touch them meanwhile.
  auto after = [&saved, &started] { return remote_access_screen_after_start(saved, started); };
  auto computing = off_the_loop(std::move(after));
  Screen shown_after = co_await std::move(computing);
  n.post(ui_event::RemoteScreen{std::move(shown_after)});
}

// The screen is read again after success and failure alike, so it shows the name that is really
// saved and not the one that was typed.
base::Task<void> rename_computer_task(Notifier n, std::string name) {
  auto renaming = rename_computer(std::move(name));
  auto renamed = co_await std::move(renaming);
  auto computing = base::spawn_blocking(&remote_access_screen_now);
  Screen s = co_await std::move(computing);
  if (renamed.ok()) {
    TVX_INFO(kWorkerLog, "window: renamed name={}", *renamed);
  } else {
    TVX_INFO(kWorkerLog, "window: rename failed error={}", with_causes(renamed.error()));
    // Only the RemoteOn screen has a note. If remote access has gone off in the meantime, the
    // failure is found in the log alone.
    if (auto* on = std::get_if<screen::RemoteOn>(&s)) on->note = "Could not rename it: " + with_causes(renamed.error());
  }
  n.post(ui_event::RemoteScreen{std::move(s)});
}

// Takes the computer off the account: the login task first (its remote
// access ends with it), then the server and remote.json, then the service
// (which the removal from the account takes out itself).
base::Task<void> turn_off_remote_access_task(Notifier n, SystemSteps steps) {
  auto remove_task = std::move(steps.remove_login_task);
  auto ending = off_the_loop(std::move(remove_task));
  auto ended = co_await std::move(ending);
  std::optional<Error> failure;
  // When the login task can't be removed, the account isn't touched: the computer stays linked,
  // and the person can try again from the same screen.
  if (!ended.ok()) {
    failure = ended.error();
  } else {
    auto removing = remove_computer_from_account();
    auto removed = co_await std::move(removing);
    if (!removed.ok()) failure = removed.error();
  }
  if (!failure) {
    n.post(ui_event::RemoteScreen{remote_off()});
    co_return;
  }
  // A failure may come halfway. If the login task is gone but the server couldn't be reached, the
  // fresh screen shows remote access still on but no longer starting at login, and the note below
  // replaces the one it came with.
  auto computing = base::spawn_blocking(&remote_access_screen_now);
  Screen s = co_await std::move(computing);
  if (auto* on = std::get_if<screen::RemoteOn>(&s)) on->note = "Could not turn it off: " + with_causes(*failure);
  n.post(ui_event::RemoteScreen{std::move(s)});
}

// The last part of linking on its own, for a computer that is already linked: install and start
// the login task, then explain the outcome. It needs no network request of its own here, only the
// settings passed in.
base::Task<void> start_at_login_task(Notifier n, proto::remote::Saved settings, SystemSteps steps) {
  auto install = std::move(steps.install_login_task);
  auto starting = off_the_loop(std::move(install));
  auto started = co_await std::move(starting);
  auto after = [&settings, &started] { return remote_access_screen_after_start(settings, started); };
  auto computing = off_the_loop(std::move(after));
  Screen s = co_await std::move(computing);
  n.post(ui_event::RemoteScreen{std::move(s)});
}

// The service and virtual-monitor changes: the step, then the screen as the
// step left the computer, with the outcome as its note.
base::Task<void> service_change_task(Notifier n, std::function<Result<bool>()> step, std::string failure_prefix) {
  // The step has three outcomes: an error, false when administrator rights were refused, and true
  // when the change was made. The screen is read only after the step is done, as its service line
  // depends on it.
  auto changing = off_the_loop(std::move(step));
  auto changed = co_await std::move(changing);
  auto computing = base::spawn_blocking(&remote_access_screen_now);
  Screen s = co_await std::move(computing);
  std::optional<std::string> outcome;
  if (!changed.ok()) {
    TVX_INFO(kWorkerLog, "window: service change failed error={}", with_causes(changed.error()));
    outcome = failure_prefix + with_causes(changed.error());
  } else if (!*changed) {
    outcome = "Administrator rights weren't given: nothing changed.";
  }
  // After a successful change outcome is empty, and the screen keeps its own note, for example
  // that remote access is paused.
  if (auto* on = std::get_if<screen::RemoteOn>(&s); on && outcome) on->note = std::move(outcome);
  n.post(ui_event::RemoteScreen{std::move(s)});
}

base::Task<void> check_updates_task(Notifier n, std::string server, InstalledCopy copy) {
  // Moving copy.dir leaves copy.build readable, whichever argument is evaluated first, as they are
  // separate members.
  auto checking = check_for_update(std::move(server), std::move(copy.dir), copy.build);
  auto checked = co_await std::move(checking);
  if (!checked.ok()) {
    const std::string text = with_causes(checked.error());
    TVX_DEBUG(kWorkerLog, "checking for updates: {}", text);
    // A failed check has an event of its own. An UpdateChecked without an offer means something
    // else: the server answered and there is nothing to offer.
    n.post(ui_event::UpdateCheckFailed{text});
    co_return;
  }
  std::optional<UpdateOffer> offer;
  if (*checked) offer = UpdateOffer{std::move((*checked)->manifest), (*checked)->already_installed};
  n.post(ui_event::UpdateChecked{std::move(offer)});
}

base::Task<void> update_task(Notifier n, std::string server, proto::UpdateManifest manifest, std::filesystem::path dir,
                             bool already_installed) {
  // The install folder already holds the build, so nothing is downloaded, and the window gets the
  // same event as after a finished update.
  if (already_installed) {
    n.post(ui_event::Updated{});
    co_return;
  }
  auto installing = download_and_install_update(std::move(server), std::move(manifest), std::move(dir));
  auto installed = co_await std::move(installing);
  if (installed.ok()) {
    n.post(ui_event::Updated{});
  } else {
    n.post(ui_event::Updated{with_causes(installed.error())});
  }
}

// A child that has ended stays in the process table until its parent waits for it. The detached
// thread does that wait, so the caller neither blocks nor has to keep the pid.
void reap_on_the_side(pid_t pid) {
  try {
    std::thread([pid] {
      pthread_setname_np(pthread_self(), "viewer-wait");
      int status = 0;
      // A signal can interrupt the wait before the child has ended; only then is it repeated. Any
      // other error ends the thread.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The process runs on unwatched.
  }
}

}  // namespace

// Starts a program without waiting for it and returns its process id. The texts are gathered
// completely before the pointers into them are taken, because a growing vector moves its strings
// and would leave earlier pointers dangling. Both vectors must then live until posix_spawn has
// returned.
Result<std::uint32_t> start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    bool null_input, const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  // posix_spawn finds the end of the arguments, and of the environment below, by a null pointer.
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& extra : extra_env) {
    // An extra has the form NAME=value and replaces a variable of that name. The "=" belongs to
    // the compared prefix, so "LANG=C" removes "LANG=de" but leaves "LANGUAGE=de".
    const auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env_text, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env_text.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads an immediate end of file instead of sharing this process's standard input. Its
  // output and error streams are inherited as they are.
  if (null_input) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored in a started program, so SIGPIPE is set back to its default
  // for the child, whatever this process does with it.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // Returns the error number itself and doesn't report through errno. The path is used as given,
  // without a search through PATH.
  const int err = posix_spawn(&pid, argv_text[0].c_str(), &actions, &attr, argv.data(), envp.data());
  // Released before the result is looked at, so the error return below needs no cleanup.
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Error::from_errno(err, "starting " + program.string());
  // Needed only after a successful start; on failure there is no child to wait for.
  reap_on_the_side(pid);
  return static_cast<std::uint32_t>(pid);
}

// Builds the screen from what the computer holds now. Saved settings decide between off and on:
// unreadable ones give the off screen with the error, missing ones the plain off screen. The login
// task and the service then only fill in the details of the on screen.
Screen remote_access_screen() {
  auto settings = load_remote_settings();
  if (!settings.ok()) return remote_off(with_causes(settings.error()));
  if (!*settings) return remote_off();
  screen::RemoteOn on;
  on.name = (*settings)->name;
  on.owner = (*settings)->owner;
  // Without the login task's names it counts as missing.
  if (auto item = login_item_paths(); item.ok()) {
    on.starts_at_login = login_task_exists(item->task_name);
    on.running = running_remote_pid().has_value();
  }
  // While the service holds remote access, its copy runs it: whether this
  // user's own copy (only the icon then) runs beside it says nothing.
  std::optional<proto::Status> status;
  // The service is asked only if it is installed. Any answer counts as running, even a paused one;
  // no answer leaves what the login item check found.
  if (system::service_installed()) status = system::query_service_status();
  if (status) on.running = true;
  // At most one note is shown, and the running state comes first: a running copy has a note only
  // when paused. A stopped one is told apart by its login task, so with the task the line says
  // that it isn't running, and without it that it doesn't start at login.
  if (on.running) {
    if (status && status->state.get<proto::State::Paused>() != nullptr) on.note = std::string(kScreenPausedLine);
  } else if (on.starts_at_login) {
    on.note = "It isn't running.";
  } else {
    on.note = std::string(kScreenNoLoginTaskLine);
  }
  on.service = service_line();
  return on;
}

// Returns as soon as the task is queued. The outcome comes only as events, ending with ShareEnded,
// and the caller stops the share through its own copy of the token.
void RuntimeWorkers::share(Notifier n, host::HostConfig config, host::ApprovalCallback consent,
                           base::CancellationToken stop) {
  (void)runtime_.spawn(run_window_share(std::move(n), std::move(config), std::move(consent), std::move(stop)));
}

// The task gets its own copy of steps_ and moves a function out of that copy, so the workers'
// steps stay whole for the next call.
void RuntimeWorkers::link_computer(Notifier n, std::string server, std::string name, std::string pin,
                                   base::CancellationToken cancel) {
  (void)runtime_.spawn(link_computer_task(std::move(n), std::move(server), std::move(name), std::move(pin),
                                          std::move(cancel), steps_));
}

void RuntimeWorkers::rename_computer(Notifier n, std::string name) {
  (void)runtime_.spawn(rename_computer_task(std::move(n), std::move(name)));
}

void RuntimeWorkers::turn_off_remote_access(Notifier n) {
  (void)runtime_.spawn(turn_off_remote_access_task(std::move(n), steps_));
}

void RuntimeWorkers::start_at_login(Notifier n, proto::remote::Saved settings) {
  (void)runtime_.spawn(start_at_login_task(std::move(n), std::move(settings), steps_));
}

void RuntimeWorkers::set_service(Notifier n, bool on) {
  // Copies the function and the wanted state into the step, which runs later on another thread and
  // so mustn't refer back to this call.
  std::function<Result<bool>()> step = [set = steps_.set_service, on] { return set(on); };
  (void)runtime_.spawn(service_change_task(std::move(n), std::move(step), "Could not set it up: "));
}

void RuntimeWorkers::set_virtual_monitor(Notifier n, bool allow) {
  // Shares the task of the service change, so a refusal of administrator rights is explained with
  // the same line.
  std::function<Result<bool>()> step = [set = steps_.set_virtual_monitor, allow] { return set(allow); };
  (void)runtime_.spawn(service_change_task(std::move(n), std::move(step), "Could not change it: "));
}

void RuntimeWorkers::sign_in(Notifier n, std::string server, std::string name, base::CancellationToken cancel) {
  (void)runtime_.spawn(sign_in_task(std::move(n), std::move(server), std::move(name), std::move(cancel)));
}

void RuntimeWorkers::sign_out(Notifier n, proto::account::Saved account) {
  (void)runtime_.spawn(sign_out_task(std::move(n), std::move(account)));
}

void RuntimeWorkers::list_computers(Notifier n, proto::account::Saved account) {
  (void)runtime_.spawn(list_computers_task(std::move(n), std::move(account)));
}

void RuntimeWorkers::check_updates(Notifier n, std::string server, InstalledCopy copy) {
  (void)runtime_.spawn(check_updates_task(std::move(n), std::move(server), std::move(copy)));
}

void RuntimeWorkers::update(Notifier n, std::string server, proto::UpdateManifest manifest,
                            std::filesystem::path dir, bool already_installed) {
  (void)runtime_.spawn(
      update_task(std::move(n), std::move(server), std::move(manifest), std::move(dir), already_installed));
}

// On a thread of its own: the install copies the whole program.
void RuntimeWorkers::install(Notifier n) {
  try {
    // The thread gets a copy of n, because the catch below still needs the original when no thread
    // could be started. Either way exactly one Installed event reaches the window.
    std::thread([n, install = steps_.install_for_user, start = steps_.start_program]() mutable {
      std::optional<std::string> error;
      auto installed = install();
      if (!installed.ok()) {
        error = with_causes(installed.error());
      } else if (auto started = start(*installed); !started.ok()) {
        error = with_causes(started.error());
      }
      n.post(ui_event::Installed{std::move(error)});
    }).detach();
  } catch (const std::system_error& e) {
    n.post(ui_event::Installed{std::string(e.what())});
  }
}

// Starts this same program file again with other arguments and no standard input. An error here
// means that no process was started; how the viewer fares afterwards isn't reported.
Result<std::uint32_t> RuntimeWorkers::open_viewer(const std::vector<std::string>& args) {
  auto program = running_program();
  if (!program) return Error("the program's own file can't be found");
  return start_program(*program, args, true);
}

Screen RuntimeWorkers::remote_access_screen() { return main_window::remote_access_screen(); }

std::optional<InstalledCopy> RuntimeWorkers::installed_copy() { return installed_dir(); }

bool RuntimeWorkers::service_installed() { return system::service_installed(); }

void RuntimeWorkers::ask_service_to_check_updates() { system::send_pipe_command(proto::CommandKind::CheckUpdates); }

void RuntimeWorkers::open_url(const std::string& url) { desktop::open_url(url); }

// Success means that the process was started, not that its window is up. The process id is
// dropped, as the caller has no use for it here.
Result<void> RuntimeWorkers::launch_installed_window(const std::filesystem::path& dir) {
  auto started = start_program(dir / std::string(kWindowProgram), {}, true);
  if (!started.ok()) return started.error();
  return {};
}

}  // namespace tolvexan::desktop::ui::main_window
