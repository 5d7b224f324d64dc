/*
 * Emulates the Windows task scheduler for one user, with a folder for each task. That folder holds
 * the definition as UTF-16 XML, an empty "disabled" marker while the task is switched off, and a
 * "pid" file that records the running instance. run() and run_later() start the program named in
 * the definition and write that record; running(), end() and further starts trust it only after
 * comparing it with the live process. A desktop autostart entry is kept in step with the
 * definition and the marker. The command line and UTF-16 conversions at the end serve the parsing
 * of definitions.
 */
#include "tolvexan/os/task_scheduler.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "tolvexan/os/device_store.hpp"
#include "tolvexan/os/folders.hpp"

extern char** environ;

namespace tolvexan::os {

namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives an empty string, which action_of then reports as a task with no
// action.
std::string read_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Works in a single pass over the five predefined entities, so "&amp;lt;" becomes "&lt;" and not
// "<". Any other '&' is copied as it stands.
std::string xml_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool done = false;
      for (const auto& [entity, c] : kEntities) {
        if (s.substr(i, entity.size()) == entity) {
          out += c;
          // One less than the entity's length, as the loop's own ++i takes the last step.
          i += entity.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += s[i];
  }
  return out;
}

// A plain text search, not an XML parser: it finds the first opening tag written without
// attributes and reads up to the next closing tag of that name.
std::optional<std::string> element_text(std::string_view xml, std::string_view tag) {
  // Built by appending: GCC 12's -Wrestrict misreads "<" + std::string(tag)
  // in an optimised build.
  std::string open = "<";
  open.append(tag).append(">");
  std::string close = "</";
  close.append(tag).append(">");
  auto a = xml.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  auto b = xml.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return xml_unescape(xml.substr(a, b - a));
}

// The task's action: the program and its arguments.
Result<std::vector<std::string>> action_of(std::string_view definition) {
  // The definition is UTF-16LE, as create() received and stored it; the tags are searched for in
  // UTF-8.
  const std::string xml = utf16le_to_utf8(definition);
  auto command = element_text(xml, "Command");
  if (!command) return Error("the task has no action");
  auto program = split_windows_command_line(*command);
  if (program.empty()) return Error("the task has no action");
  // Only the first word of Command is the program; its further words are dropped, and the
  // arguments come from Arguments alone.
  std::vector<std::string> argv{program.front()};
  if (auto args = element_text(xml, "Arguments")) {
    for (auto& a : split_windows_command_line(*args)) argv.push_back(std::move(a));
  }
  return argv;
}

// Appends the decimal digits of `n` at `out`; the end of what it wrote.
char* put_decimal(char* out, std::uint64_t n) {
  // A 64-bit number has at most 20 digits. They come out last digit first and are copied back in
  // reverse; the do loop makes 0 give "0".
  char digits[24];
  int nd = 0;
  do {
    digits[nd++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (nd > 0) *out++ = digits[--nd];
  return out;
}

// The task's running instance that its pid file records ("PID START", the
// start in ticks since boot; "PID" alone from older builds), or 0: the
// process must be this user's, and the one recorded. A process that got
// the id after the instance ended has another start, or, for a record
// without one, started after the record was written. Plain system calls
// only: a deferred start calls it between fork() and exec().
pid_t recorded_instance(const char* pid_file) {
  int fd = ::open(pid_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64];
  // One byte is left free for the NUL that ends the text.
  long n = ::read(fd, text, sizeof text - 1);
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (n <= 0 || !stated) return 0;
  text[n] = '\0';
  const char* at = text;
  std::uint64_t pid = 0;
  // The limit in the condition ends the loop before the number can overflow; an id past it is
  // refused on the next line.
  for (; *at >= '0' && *at <= '9' && pid <= 0x7fffffff; ++at) pid = pid * 10 + static_cast<std::uint64_t>(*at - '0');
  if (pid == 0 || pid > 0x7fffffff) return 0;
  std::optional<std::uint64_t> recorded;
  if (*at == ' ') {
    std::uint64_t start = 0;
    const char* digits = ++at;
    for (; *at >= '0' && *at <= '9'; ++at) start = start * 10 + static_cast<std::uint64_t>(*at - '0');
    // A blank with no digits after it is a damaged record, not one of the older kind.
    if (at == digits) return 0;
    recorded = start;
  }
  const auto id = static_cast<std::uint32_t>(pid);
  const auto start = base::process_start_ticks(id);
  if (!start || !base::is_own_user_process(id)) return 0;
  if (recorded ? *start != *recorded : !base::started_by(*start, st.st_mtim)) return 0;
  return static_cast<pid_t>(pid);
}

std::optional<pid_t> live_pid(const fs::path& pid_file) {
  if (pid_t pid = recorded_instance(pid_file.c_str())) return pid;
  return std::nullopt;
}

// The record of `pid` as recorded_instance reads it, at `out`; its end.
char* put_record(char* out, pid_t pid) {
  // Where the start cannot be read, the id stands alone and recorded_instance falls back on the
  // file's time. The longest record is 20 + 1 + 20 characters, which fits the callers' 64 bytes.
  out = put_decimal(out, static_cast<std::uint64_t>(pid));
  if (auto start = base::process_start_ticks(static_cast<std::uint32_t>(pid))) {
    *out++ = ' ';
    out = put_decimal(out, *start);
  }
  return out;
}

// A desktop entry's Exec: each argument quoted, with ", `, $ and \ escaped,
// % doubled, and the value's own escaping of backslashes on top.
std::string exec_line(const std::vector<std::string>& argv) {
  // The argument a"b is written as "a\\"b", and a single backslash becomes four: two for the
  // quoting, each doubled again for the value. 100% becomes 100%%, as a lone % would start a field
  // code.
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$') {
        out += "\\\\";
        out += c;
      } else if (c == '\\') {
        out += "\\\\\\\\";
      } else if (c == '%') {
        out += "%%";
      } else if (c == '\n' || c == '\r') {
        // A line break would end the Exec line, so it becomes a blank.
        out += ' ';
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out;
}

// Makes a lower-case file name part: "My Task" gives "my-task".
std::string slug(const std::string& name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-');
  return out;
}

// Takes the command from the definition itself, so the entry starts the same program as run()
// does. A disabled task keeps its entry, marked with Hidden=true, which desktops treat as if the
// file were not there.
Result<void> write_autostart(const fs::path& path, const std::string& name, std::string_view definition, bool enabled) {
  TVX_TRY(auto argv, action_of(definition));
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec_line(argv) +
                      "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=" + (enabled ? "true" : "false") +
                      "\n";
  if (!enabled) entry += "Hidden=true\n";
  return base::write_file_atomically(path, entry).context(path.string());
}

// The task's process is the scheduler's, not that of whoever asked for the
// run: it is waited for on a thread of its own, so that a caller that lives
// on (the main window) keeps no zombie of each copy it started.
void reap_when_ended(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the process is reaped when the caller ends.
  }
}

}  // namespace

// The tasks are kept apart by user id, so each user sees only their own.
TaskScheduler::TaskScheduler() : root_(system_root() / "users" / std::to_string(::getuid()) / "tasks") {}

// The name is used as one folder below the root, so separators, "." and ".." are refused. The
// other methods get their paths from here.
Result<fs::path> TaskScheduler::folder_of(const std::string& name) const {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return Error("the task name is not valid");
  }
  return root_ / name;
}

std::optional<fs::path> TaskScheduler::autostart_path(const std::string& name) const {
  auto config = app_data_dir();  // the XDG configuration folder where APPDATA is unset
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  fs::path base;
  // The XDG rules tell programs to ignore a relative path here, hence the test for the leading
  // '/'.
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (home != nullptr && *home != '\0') {
    base = fs::path(home) / ".config";
  } else if (config) {
    base = *config;
  } else {
    return std::nullopt;
  }
  return base / "autostart" / ("tolvexan-" + slug(name) + ".desktop");
}

// The action is parsed before anything is written, so a definition without one leaves an existing
// task as it was. Creating a task again replaces its definition and enables it.
Result<void> TaskScheduler::create(const std::string& name, std::string_view definition) {
  TVX_TRY(auto folder, folder_of(name));
  TVX_TRY(auto argv, action_of(definition));
  (void)argv;
  TVX_CHECK(base::write_file_atomically(folder / "definition.xml", definition));
  std::error_code ec;
  fs::remove(folder / "disabled", ec);
  if (auto autostart = autostart_path(name)) TVX_CHECK(write_autostart(*autostart, name, definition, true));
  return {};
}

bool TaskScheduler::exists(const std::string& name) const {
  auto folder = folder_of(name);
  std::error_code ec;
  return folder.ok() && fs::is_regular_file(*folder / "definition.xml", ec);
}

bool TaskScheduler::running(const std::string& name) const {
  auto folder = folder_of(name);
  return folder.ok() && live_pid(*folder / "pid").has_value();
}

// Starts the task now, detached from the caller's terminal and with its standard streams on
// /dev/null. The call returns once the process is started and recorded, not when it ends.
Result<void> TaskScheduler::run(const std::string& name, const std::vector<std::string>& environment) {
  TVX_TRY(auto folder, folder_of(name));
  if (!exists(name)) return Error("ERROR: The system cannot find the file specified.");
  // A start while an instance runs counts as success and does nothing.
  if (live_pid(folder / "pid")) return {};  // IgnoreNew
  TVX_TRY(auto argv, action_of(read_file_bytes(folder / "definition.xml")));
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps signals from the caller's terminal, such as Ctrl+C, from reaching
  // the task.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> own_environment = environment;
  std::vector<char*> envp;
  for (auto& entry : own_environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // An empty `environment` passes on the caller's own; otherwise the given entries replace it
  // entirely and are not merged with it.
  int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environment.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::from_errno(rc).context(argv[0]);
  // The record is taken while the process is still unreaped, so that its
  // id and start are the instance's; it is reaped once it ends.
  char record[64];
  const char* end = put_record(record, pid);
  reap_when_ended(pid);
  return base::write_file_atomically(folder / "pid", std::string_view(record, static_cast<std::size_t>(end - record)));
}

namespace {

// What the deferred start does after fork(), where only async-signal-safe
// calls are allowed: plain system calls on buffers prepared beforehand.
void deferred_sleep_ms(long ms) {
  // 1500 ms becomes 1 s and 500,000,000 ns. An interrupted nanosleep writes the time left into t,
  // so the next round sleeps just the rest.
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Writes the record beside the pid file and renames it into place, so that a reader finds the old
// record or the whole new one. The id and start recorded here stay true after execve, which keeps
// the process and replaces just its program.
void deferred_take_pid_file(const char* temp, const char* pid_file) {
  char text[64];
  const char* end = put_record(text, ::getpid());
  int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text, static_cast<std::size_t>(end - text));
  ::close(fd);
  ::rename(temp, pid_file);
}

}  // namespace

// Starts the task after `delay` from a detached process, so that the caller may end in the
// meantime. If an instance is still running then, it waits about `instance_wait` for it to end and
// otherwise gives up. The caller learns only of failures up to the first fork; what happens later
// is not reported.
Result<void> TaskScheduler::run_later(const std::string& name, std::chrono::milliseconds delay,
                                      std::chrono::milliseconds instance_wait) {
  TVX_TRY(auto folder, folder_of(name));
  if (!exists(name)) return Error("ERROR: The system cannot find the file specified.");
  // The command is fixed at the time of the call: a definition changed during the delay does not
  // affect this start.
  TVX_TRY(auto argv, action_of(read_file_bytes(folder / "definition.xml")));
  // Everything the detached process needs, made before it exists.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string pid_file = (folder / "pid").string();
  const std::string pid_temp = (folder / "pid.later").string();
  const std::string definition = (folder / "definition.xml").string();
  const long delay_ms = static_cast<long>(delay.count());
  // With rounds of 100 ms, a wait of 1000 ms gives 11; the added one means that even a wait of 0
  // allows one more look.
  const long wait_rounds = static_cast<long>(instance_wait.count() / 100) + 1;

  pid_t child = ::fork();
  if (child < 0) return Error::from_errno(errno).context("fork");
  if (child == 0) {
    ::setsid();
    // The middle process ends at once, so the caller's waitpid returns quickly and the detached
    // one is no child of the caller. Not being the leader of the new session, it cannot pick up a
    // controlling terminal either.
    if (::fork() != 0) ::_exit(0);
    // Detached: no terminal, none of the caller's files.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // Inherited descriptors would otherwise stay open through the delay, holding the caller's
    // sockets or locks.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    deferred_sleep_ms(delay_ms);
    for (long round = 0; recorded_instance(pid_file.c_str()) != 0; ++round) {
      if (round >= wait_rounds) ::_exit(0);  // still running: IgnoreNew
      deferred_sleep_ms(100);
    }
    if (::access(definition.c_str(), F_OK) != 0) ::_exit(0);  // deleted meanwhile
    // This process becomes the instance: its id is the one recorded.
    deferred_take_pid_file(pid_temp.c_str(), pid_file.c_str());
    ::execve(args[0], args.data(), environ);
    ::unlink(pid_file.c_str());
    ::_exit(127);
  }
  // Reaps the middle process, which leaves right after its fork; the delay is not waited for here.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

// Asks the instance to stop with SIGTERM and kills it if it has not ended after 5000 ms. With no
// instance running it still succeeds and clears the record.
Result<void> TaskScheduler::end(const std::string& name) {
  TVX_TRY(auto folder, folder_of(name));
  if (!exists(name)) return Error("ERROR: The system cannot find the file specified.");
  if (auto pid = live_pid(folder / "pid")) {
    // Only the instance itself is ended: the record is looked at again once
    // the process is held, so that one that got the id meanwhile is not.
    base::ProcessHandle instance(static_cast<std::uint32_t>(*pid));
    if (instance && live_pid(folder / "pid") == pid) {
      instance.signal(SIGTERM);
      if (!instance.wait_for_end(5000)) instance.signal(SIGKILL);
    }
  }
  std::error_code ec;
  fs::remove(folder / "pid", ec);
  return {};
}

// The stored definition is never edited to switch a task off. The marker file is turned into an
// Enabled element here, placed just before the end of Settings; a definition without Settings is
// returned unchanged.
Result<std::string> TaskScheduler::query_xml(const std::string& name) const {
  TVX_TRY(auto folder, folder_of(name));
  if (!exists(name)) return Error("ERROR: The system cannot find the file specified.");
  std::string xml = utf16le_to_utf8(read_file_bytes(folder / "definition.xml"));
  std::error_code ec;
  if (fs::exists(folder / "disabled", ec)) {
    auto at = xml.find("</Settings>");
    if (at != std::string::npos) xml.insert(at, "  <Enabled>false</Enabled>\n  ");
  }
  // The byte order mark is added here because utf8_to_utf16le writes none and utf16le_to_utf8
  // dropped the stored one.
  return "\xFF\xFE" + utf8_to_utf16le(xml);
}

// The marker and the autostart entry are both changed, since query_xml reads the first and the
// desktop session the second. Neither a running instance nor run() is affected.
Result<void> TaskScheduler::set_enabled(const std::string& name, bool enabled) {
  TVX_TRY(auto folder, folder_of(name));
  if (!exists(name)) return Error("ERROR: The system cannot find the file specified.");
  std::error_code ec;
  if (enabled) {
    fs::remove(folder / "disabled", ec);
  } else {
    TVX_CHECK(base::write_file_atomically(folder / "disabled", ""));
  }
  if (auto autostart = autostart_path(name)) {
    TVX_CHECK(write_autostart(*autostart, name, read_file_bytes(folder / "definition.xml"), enabled));
  }
  return {};
}

// A running instance is not ended. A start still waiting in run_later finds the definition gone
// and gives up.
Result<void> TaskScheduler::remove(const std::string& name) {
  TVX_TRY(auto folder, folder_of(name));
  if (!exists(name)) return Error("ERROR: The system cannot find the file specified.");
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (auto autostart = autostart_path(name)) fs::remove(*autostart, ec);
  return {};
}

// Splits as Windows programs do: blanks part the arguments except within quotes, and a backslash
// is special only before a quote. So "a b" c gives two arguments, a b and c, and C:\dir\x keeps
// its backslashes.
std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          // Before a quote, backslashes count in pairs: two give one backslash and leave the quote
          // to open or close a quotation, while three give one backslash and a literal quote.
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // A doubled quote inside a quotation stands for one quote character, and the quotation
        // stays open.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // Pushed even when empty, so that "" on the command line is kept as an empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

// Accepts text with or without a byte order mark. Half of a surrogate pair on its own becomes
// U+FFFD, and an odd byte at the end is ignored.
std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) i = 2;
  auto unit_at = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[k]) | (static_cast<unsigned char>(bytes[k + 1]) << 8));
  };
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t cp = unit_at(i);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = unit_at(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The units D83D DE00 give 10000 + F400 + 200 = 1F600 in hex. The extra step of 2 passes
        // over the low half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        // Only the high half is replaced; the unit after it is read in the next round as a
        // character of its own.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // U+00E9 becomes the bytes C3 A9: the upper bits go into the lead byte and six bits into
      // each following one.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Writes no byte order mark. A byte that cannot begin a sequence, or a sequence cut off by the end
// of the text, gives U+FFFD and moves on by one byte.
std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  auto put = [&out](char32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b >> 5) == 0x6 && i + 1 < text.size()) {
      cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      len = 2;
    } else if ((b >> 4) == 0xE && i + 2 < text.size()) {
      cp = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      len = 3;
    } else if ((b >> 3) == 0x1E && i + 3 < text.size()) {
      cp = ((b & 0x07) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(text[i + 3]) & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 less 10000 leaves F600 in hex; its upper ten bits give D83D and its lower ten
      // DE00, the reverse of the sum in utf16le_to_utf8.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

}  // namespace tolvexan::os
