/*
 * Registers a per-user logon task that runs `remote run`, starts and ends the copy it launches,
 * and takes it all away again. Installing builds the task definition, keeps it in the settings
 * folder, hands it to the scheduler and starts the task; what the new copy then adds to its log
 * tells whether it came up. Two sources say what runs: the scheduler, and the pid file that the
 * copy is found by; ending consults both, as a copy can run outside its task. A restart must take
 * the old copy's environment before ending it, because that is read from the live process.
 */
#include "desktop/install/login_item.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "desktop/account/settings_folder.hpp"
#include "desktop/install/firewall.hpp"
#include "desktop/install/program_files.hpp"
#include "desktop/platform.hpp"
#include "desktop/remote/remote_service.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "desktop/startup.hpp"
#include "tolvexan/os/folders.hpp"
#include "tolvexan/os/task_scheduler.hpp"

namespace tolvexan::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoginTarget = "tolvexan::remote";

// The log as far as it is written; nothing while there is none. What is
// not a plain file (a FIFO put there by someone else) is neither waited on
// nor read.
Result<std::string> log_bytes(const fs::path& p) {
  std::error_code ec;
  // The path itself is looked at, not what a link points to: a link to nowhere counts as there and
  // goes on to open_plain_file, instead of passing for a log not written yet.
  if (!fs::exists(fs::symlink_status(p, ec))) return std::string();
  auto fd = base::open_plain_file(p, O_RDONLY, 0600);
  if (!fd.ok()) return Error("its log " + p.string() + ": " + fd.error().message());
  auto bytes = base::read_all(*fd, kLogFileLimit * 2);
  ::close(*fd);
  return bytes;
}

// A variable set to nothing counts as unset, so callers fall through to their next choice. The
// pointer is into the environment itself: copy the text before anything changes that variable.
const char* setting(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The user the task runs for: this system has no security identifiers, so
// it is the user name.
std::string task_user() {
  // USERNAME wins over the account of the real user id, and USER is the last resort; with none of
  // them the name is empty. The name comes back unescaped.
  if (const char* name = setting("USERNAME")) return name;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  if (const char* name = setting("USER")) return name;
  return {};
}

}  // namespace

// The log goes to the first of three places: the folder in TOLVEXAN_CONFIG_DIR, the program's
// folder in the local data folder, or the settings folder. Only the second sets
// log_folder_is_ours, which install_login_task uses to pick how the folder is made. The task file
// is always in the settings folder.
Result<LoginItem> login_item_paths() {
  TVX_TRY(auto config, config_dir());
  LoginItem item;
  item.task_name = std::string(kLoginTaskName);
  if (const char* own = setting("TOLVEXAN_CONFIG_DIR")) {
    item.log_path = fs::path(own) / "remote.log";
  } else if (auto local = os::local_app_data_dir()) {
    item.log_path = *local / "tolvexan" / "remote.log";
    item.log_folder_is_ours = true;
  } else {
    item.log_path = config / "remote.log";
  }
  item.xml_path = config / "remote-task.xml";
  return item;
}

// One pass over the input, so the & of an entity just added is not escaped again: a&"b" becomes
// a&amp;&quot;b&quot;. Text that is already escaped would be escaped twice, so each value goes
// through here once.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Quotes by the Windows command-line rules, where a backslash is literal unless a run of them ends
// at a double quote. Each run is therefore only counted until the next character shows which case
// it is. Text without blanks, tabs or quotes comes back unchanged, backslashes included; empty
// text becomes "" so that it still counts as an argument.
std::string quote_windows_arg(std::string_view text) {
  if (!text.empty() && text.find_first_of(" \t\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The run is doubled and one more backslash escapes the quote itself: one backslash before a
      // quote becomes three.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string strip_verbatim_prefix(std::string_view path) {
  // \\?\C:\x becomes C:\x, as the colon is at index 5; \\?\UNC\srv\x has an N there and stays
  // whole, since cutting it would leave no valid path. The size check comes first and keeps index
  // 5 in range.
  if (path.size() >= 6 && path.substr(0, 4) == "\\\\?\\" && path[5] == ':') return std::string(path.substr(4));
  return std::string(path);
}

// The three values go into the XML as they are, so the caller escapes them first. The result is
// UTF-8 although its first line names UTF-16: it has to be converted before it is stored or
// registered.
std::string login_task_definition(std::string_view user, std::string_view command, std::string_view arguments) {
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo>\n";
  x += "    <Description>tolvexan: keeps this computer reachable from its owner's account while they are signed "
       "in.</Description>\n";
  x += "  </RegistrationInfo>\n";
  x += "  <Triggers>\n    <LogonTrigger>\n      <Enabled>true</Enabled>\n";
  x += "      <UserId>" + std::string(user) + "</UserId>\n    </LogonTrigger>\n  </Triggers>\n";
  x += "  <Principals>\n    <Principal id=\"Author\">\n";
  x += "      <UserId>" + std::string(user) + "</UserId>\n";
  x += "      <LogonType>InteractiveToken</LogonType>\n      <RunLevel>LeastPrivilege</RunLevel>\n";
  x += "    </Principal>\n  </Principals>\n";
  // IgnoreNew drops a start while an instance still runs, so a restart has to end the old one
  // first.
  x += "  <Settings>\n    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  x += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  x += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  // PT0S means no time limit; without this element Task Scheduler stops a task after three days.
  x += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  x += "    <RestartOnFailure>\n      <Interval>PT1M</Interval>\n      <Count>999</Count>\n    </RestartOnFailure>\n";
  x += "    <Priority>5</Priority>\n";
  x += "    <IdleSettings>\n      <StopOnIdleEnd>false</StopOnIdleEnd>\n      <RestartOnIdle>false</RestartOnIdle>\n";
  x += "    </IdleSettings>\n  </Settings>\n";
  x += "  <Actions Context=\"Author\">\n    <Exec>\n";
  x += "      <Command>" + std::string(command) + "</Command>\n";
  x += "      <Arguments>" + std::string(arguments) + "</Arguments>\n";
  x += "    </Exec>\n  </Actions>\n</Task>\n";
  return x;
}

// Each item is quoted for the command line first and the joined line is escaped for XML last; the
// other way round, the added quotes would go into the XML raw. A log at /a b/remote.log thus
// appears as &quot;/a b/remote.log&quot;. A settings folder chosen by variable is passed along
// with --env, so the copy started at login gets the same one.
std::string login_task_arguments(const fs::path& log_path, const std::vector<std::string>& extra) {
  std::vector<std::string> items{"remote", "run", "--log-file", strip_verbatim_prefix(log_path.string())};
  if (const char* own = setting("TOLVEXAN_CONFIG_DIR")) {
    items.push_back("--env");
    items.push_back(std::string("TOLVEXAN_CONFIG_DIR=") + own);
  }
  items.insert(items.end(), extra.begin(), extra.end());
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ' ';
    joined += quote_windows_arg(item);
  }
  return xml_escape(joined);
}

// Only the Settings section is searched, because the logon trigger has an Enabled element of its
// own. The answer is true unless that section says false outright: a missing section or element
// counts as enabled.
bool task_xml_says_enabled(std::string_view query) {
  std::string text;
  // UTF-16LE is recognized by its byte order mark or by a zero second byte, as in a leading <
  // stored as 3C 00. Anything else is taken as UTF-8.
  if (query.size() >= 2 && (query[1] == '\0' || (static_cast<unsigned char>(query[0]) == 0xFF &&
                                                 static_cast<unsigned char>(query[1]) == 0xFE))) {
    // Clearing the lowest bit of the size drops an odd last byte, so only whole two-byte units are
    // converted: 101 bytes become 100.
    text = os::utf16le_to_utf8(query.substr(0, query.size() & ~std::size_t{1}));
    while (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  } else {
    text = std::string(query);
  }
  std::string_view section;
  auto open = text.find("<Settings>");
  if (open != std::string::npos) {
    auto close = text.find("</Settings>", open);
    // 10 is the length of <Settings>, so the section starts right behind the tag. It is a view
    // into `text` and valid only as long as that is.
    if (close != std::string::npos) section = std::string_view(text).substr(open + 10, close - open - 10);
  }
  return section.find("<Enabled>false</Enabled>") == std::string_view::npos;
}

// Accepts one decimal number with blanks around it and at most one leading plus sign. A missing,
// unreadable, empty or otherwise worded file answers the same as no running copy.
std::optional<std::uint32_t> running_remote_pid() {
  auto path = remote_pid_path();
  if (!path.ok()) return std::nullopt;
  auto read = read_settings_file(*path);
  if (!read.ok() || !*read) return std::nullopt;
  std::string& text = **read;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size()) return std::nullopt;
  std::uint64_t n = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after every digit, so n is at most 4294967295 before the next step and the
    // multiplication can't overflow 64 bits. 4294967296 is refused rather than cut down to another
    // process's id.
    if (n > UINT32_MAX) return std::nullopt;
  }
  auto pid = static_cast<std::uint32_t>(n);
  // The number alone proves nothing, as the file can outlive its process and the id can be given
  // out again.
  if (!pid_file_names_running_copy(*path, pid)) return std::nullopt;
  return pid;
}

bool login_task_exists(const std::string& task) { return os::TaskScheduler().exists(task); }

// A query that fails reads as not enabled, while XML that doesn't mention the setting reads as
// enabled.
bool login_task_enabled(const std::string& task) {
  auto xml = os::TaskScheduler().query_xml(task);
  return xml.ok() && task_xml_says_enabled(*xml);
}

namespace {
// Returns without a word when the limit passes, so the caller has to look again to learn whether
// the copy has ended.
void wait_while_remote_runs(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running_remote_pid() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
}  // namespace

void end_login_task(const std::string& task) {
  (void)os::TaskScheduler().end(task);
  // The scheduler's answer is dropped above: what counts is whether the pid file still names a
  // running copy. With both waits used up, this function blocks for about ten seconds.
  wait_while_remote_runs(std::chrono::seconds(5));
  if (auto pid = running_remote_pid()) {
    // Looked at again once it is held: a copy that ended meanwhile has
    // left its id to whatever came next.
    base::ProcessHandle copy(*pid);
    if (!copy || running_remote_pid() != pid) return;
    TVX_INFO(kLoginTarget, "remote access still runs outside its task: ending it pid={}", *pid);
    copy.signal(SIGKILL);
    wait_while_remote_runs(std::chrono::seconds(5));
  }
}

namespace {

// The environment that remote.pid's running copy started with (its login
// session's, the X display among it): the copy started in its place comes
// up as that one did, also when the command that restarts it runs in a
// terminal without a display. Empty when none runs or it cannot be read.
std::vector<std::string> running_copy_environment() {
  auto pid = running_remote_pid();
  if (!pid) return {};
  // Taken only if the process read is the copy, before and after: a process
  // that got the id after the copy ended has an environment of its own.
  const auto started = base::process_start_ticks(*pid);
  if (!started || running_remote_pid() != pid) return {};
  auto read = base::read_small_file("/proc/" + std::to_string(*pid) + "/environ");
  if (!read.ok() || !*read || base::process_start_ticks(*pid) != started) return {};
  std::vector<std::string> entries;
  std::string_view rest = **read;
  while (!rest.empty()) {
    // Entries are separated by zero bytes: A=1, zero, B=2 gives two entries, and a piece without
    // an equals sign is left out. If the last one has no zero byte, find answers npos; both min
    // calls keep the cut within the text, as remove_prefix past the end is undefined.
    const auto end = std::min(rest.find('\0'), rest.size());
    if (rest.substr(0, end).find('=') != std::string_view::npos) entries.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return entries;
}

Result<void> start_task_now(const std::string& task, const std::vector<std::string>& environment) {
  auto r = os::TaskScheduler().run(task, environment);
  if (!r.ok()) return Error("schtasks /run failed: " + r.error().to_string());
  return {};
}
}  // namespace

Result<void> run_login_task(const std::string& task) {
  const auto environment = running_copy_environment();
  end_login_task(task);
  return start_task_now(task, environment);
}

Result<void> delete_login_task(const LoginItem& item) {
  (void)os::TaskScheduler().remove(item.task_name);
  std::error_code ec;
  // remove answers false both for a missing file and for a failure; only the failure sets `ec`, so
  // a file already gone is no error.
  if (!fs::remove(item.xml_path, ec) && ec) return Error(ec.message()).context(item.xml_path.string());
  return {};
}

namespace {

std::string ended_text(const fs::path& log_path) {
  return "remote access started at login ended as it started; its log: " + log_path.string();
}

// The copy's own last error is the cause and the sentence with the log's path is put around it.
// The advice on --no-banner is added only when that error contains the kNoWindowSystem text.
Error ended_at_start(std::string_view added, const fs::path& log_path) {
  const std::string last = last_error_in_log(added);
  std::string text = ended_text(log_path);
  if (last.find(kNoWindowSystem) != std::string::npos) {
    text +=
        "\nWithout an X display it needs `--no-banner`: `tolvexan remote install --no-banner` starts it at login "
        "without the banner (as `tolvexan remote run --no-banner` does in a terminal).";
  }
  return Error(last).context(std::move(text));
}

// `environment` empty: this process's own.
Result<LoginTaskStart> start_login_task_in(const LoginItem& item, std::chrono::milliseconds wait,
                                           const std::vector<std::string>& environment) {
  end_login_task(item.task_name);
  // What the new copy writes starts here: the last words of the one just
  // ended are not its.
  std::error_code ec;
  std::uintmax_t start = 0;
  // With no log yet the size can't be read and the start stays 0, so the whole new log counts.
  // With 5000 bytes before and 5600 later, only the last 600 are searched.
  if (auto size = fs::file_size(item.log_path, ec); !ec) start = size;
  TVX_CHECK(start_task_now(item.task_name, environment));

  const auto deadline = std::chrono::steady_clock::now() + wait;
  os::TaskScheduler scheduler;
  for (;;) {
    // Running out of time is not an error: the answer is "not online yet" with the log's path, and
    // the copy is left running. A wait of zero ends here at once.
    if (std::chrono::steady_clock::now() >= deadline) return LoginTaskStart{false, item.log_path};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Looked at before the log: a copy that has ended has written all it will.
    const bool runs = scheduler.running(item.task_name);
    auto read = log_bytes(item.log_path);
    // A log that can't be read is fatal only once the copy has ended; while it runs, the next
    // round tries again.
    if (!read.ok() && !runs) return std::move(read).error().context(ended_text(item.log_path));
    const std::string log = read.ok() ? std::move(*read) : std::string();
    // A log that is now shorter than it was at the start gives an empty view; substr from beyond
    // its end would throw.
    const std::string_view added =
        log.size() > start ? std::string_view(log).substr(static_cast<std::size_t>(start)) : std::string_view();
    // Tested before `runs`, so a copy that got online and ended within the same round still counts
    // as started.
    if (added.find("Online:") != std::string_view::npos) return LoginTaskStart{true, item.log_path};
    if (!runs) return ended_at_start(added, item.log_path);
  }
}

}  // namespace

Result<LoginTaskStart> start_login_task(const LoginItem& item, std::chrono::milliseconds wait) {
  // The argument is evaluated before the call, so the environment is taken while the old copy
  // still runs; start_login_task_in ends that copy as its first step.
  return start_login_task_in(item, wait, running_copy_environment());
}

Result<LoginTaskStart> install_login_task(const std::vector<std::string>& extra_args, std::chrono::milliseconds wait) {
  // A service that holds older settings gets the current ones first.
  refresh_service_settings();
  TVX_TRY(auto item, login_item_paths());
  auto program = running_program();
  if (!program) return Error("the running program's file can't be found");
  std::error_code ec;
  // The task starts later and from another folder, so it gets an absolute path with its links
  // resolved.
  auto canonical = fs::canonical(*program, ec);
  if (ec) return Error(ec.message()).context(program->string());
  // The log tells who connected: its folder is its user's alone, and the
  // program's own data folder is narrowed to that if an older build left it
  // open.
  const fs::path log_folder = item.log_path.parent_path();
  auto made = item.log_folder_is_ours ? base::make_own_folder(log_folder)
                                      : base::make_folders(log_folder, base::FileAccess::owner_only);
  if (!made.ok()) return std::move(made).error().context(log_folder.string());

  const std::string command =
      xml_escape(quote_windows_arg(strip_verbatim_prefix(gui_exe_path(canonical).string())));
  // FF FE is the byte order mark that goes with the UTF-16 named in the XML. The same bytes go
  // into the file and to the scheduler.
  const std::string definition =
      "\xFF\xFE" + os::utf8_to_utf16le(login_task_definition(xml_escape(task_user()), command,
                                                             login_task_arguments(item.log_path, extra_args)));
  if (auto made_settings = make_settings_folder(item.xml_path.parent_path()); !made_settings.ok()) {
    return std::move(made_settings).error().context(item.xml_path.parent_path().string());
  }
  if (auto written = base::write_file_atomically(item.xml_path, definition, base::FileAccess::owner_only);
      !written.ok()) {
    return std::move(written).error().context(item.xml_path.string());
  }
  // When the scheduler refuses, the file just written stays; the next install overwrites it and
  // remove_login_task deletes it.
  if (auto created = os::TaskScheduler().create(item.task_name, definition); !created.ok()) {
    return Error("schtasks /create failed: " + created.error().to_string());
  }
  // Set up anew from this terminal: the copy runs where it was asked for.
  return start_login_task_in(item, wait, {});
}

// Every line that starts with "Error: " replaces the one found before, so the last one wins, also
// when the log ends without a line break. If that last one has no text after the prefix, the
// fallback sentence is given, even with fuller errors above it.
std::string last_error_in_log(std::string_view log) {
  std::string_view found;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = log.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("Error: ", 0) == 0) found = line.substr(7);
    at = end + 1;
  }
  if (found.empty()) return "it ended without saying why";
  return std::string(found);
}

// Answers the state read back from the scheduler, not `on`. It changes only the task's enabled
// setting; no copy is started or ended here.
Result<bool> set_start_at_login(bool on) {
  TVX_TRY(auto item, login_item_paths());
  if (!login_task_exists(item.task_name)) {
    return Error("remote access isn't set up to start at login; set it up with:  tolvexan remote install");
  }
  if (auto r = os::TaskScheduler().set_enabled(item.task_name, on); !r.ok()) {
    return Error("schtasks /change failed: " + r.error().to_string());
  }
  return login_task_enabled(item.task_name);
}

Result<bool> remove_login_task() {
  TVX_TRY(auto item, login_item_paths());
  // Noted before anything is removed, since it is the answer. The end step below runs even without
  // a task, so a copy started by other means is ended too.
  const bool existed = login_task_exists(item.task_name);
  end_login_task(item.task_name);
  if (existed) {
    if (auto r = os::TaskScheduler().remove(item.task_name); !r.ok()) {
      return Error("schtasks /delete failed: " + r.error().to_string());
    }
  }
  std::error_code ec;
  fs::remove(item.xml_path, ec);
  TVX_TRY(auto config, config_dir());
  const fs::path console_copy = config / "bin" / kConsoleProgram;
  // A console copy that isn't there is fine, but one that can't be deleted is an error, though the
  // task is gone by then. Failing to delete the task file above is ignored.
  if (!fs::remove(console_copy, ec) && ec) return Error(ec.message()).context(console_copy.string());
  return existed;
}

}  // namespace tolvexan::desktop
