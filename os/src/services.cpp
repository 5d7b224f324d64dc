/*
 * Keeps each installed service as a folder holding a text config and a text status, and speaks the
 * line protocol of the emulated service manager from the client's and the service's side.
 * ServiceManager edits and reads those files directly, but sends start, control and ping to the
 * manager's socket as one-line requests. run_service_dispatcher runs inside a service process: its
 * calling thread reads the manager's lines while a second thread runs the service's main function.
 * The two threads share a DispatcherControl, which matches status reports to the manager's answers
 * by counting them. The text forms of config and status are written and parsed here, so each
 * writer and its parser must change together.
 */
#include "tolvexan/os/services.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "tolvexan/os/device_store.hpp"
#include "service_wire.hpp"

namespace tolvexan::os::services {

namespace fs = std::filesystem;

namespace {

// The name becomes a folder name and also one word of a request line, so path separators, blanks
// and line breaks are refused, as are "." and "..", which would lead out of the service's own
// folder.
bool service_name_ok(const std::string& name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == ' ' || c == '\0') return false;
  }
  return true;
}

Result<void> change_config_file(const fs::path& folder, const ServiceConfig& config);

Error no_such_service() { return Error("The specified service does not exist as an installed service.").with_code(1060); }

// The whole text must be one decimal number that fits 32 bits: "12x", "+5", an empty text and
// 4294967296 all give none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

const char* start_word(StartType s) {
  switch (s) {
    case StartType::automatic: return "auto";
    case StartType::demand: return "demand";
    case StartType::disabled: return "disabled";
  }
  return "demand";
}

// A config value takes one line of the file; a line break inside it would be read back as a
// further key=value line.
bool config_field_ok(std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

// Arguments and restart delays are written as repeated keys, one line each, because parse_config
// appends them in the order it meets them.
std::string config_text(const ServiceConfig& c) {
  std::string out;
  out += "display_name=" + c.display_name + "\n";
  out += "description=" + c.description + "\n";
  out += std::string("start=") + start_word(c.start) + "\n";
  out += "program=" + c.program.string() + "\n";
  for (const auto& a : c.arguments) out += "arg=" + a + "\n";
  out += "failure_reset=" + std::to_string(c.failure.reset_period_secs) + "\n";
  for (auto d : c.failure.restart_delays_ms) out += "failure_restart_ms=" + std::to_string(d) + "\n";
  out += std::string("failure_non_crash=") + (c.failure.on_non_crash_failures ? "yes" : "no") + "\n";
  return out;
}

// Reads what config_text writes. Lines without '=' and unknown keys are skipped, and keys that are
// absent keep the defaults of ServiceConfig; a number that does not parse or a missing program is
// an error.
Result<ServiceConfig> parse_config(std::string_view text) {
  ServiceConfig c;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first '=' only, so "arg=--mode=fast" gives the argument "--mode=fast".
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "display_name") {
      c.display_name = value;
    } else if (key == "description") {
      c.description = value;
    } else if (key == "start") {
      // A word other than "auto" and "disabled" reads as demand.
      c.start = value == "auto" ? StartType::automatic : value == "disabled" ? StartType::disabled : StartType::demand;
    } else if (key == "program") {
      c.program = value;
    } else if (key == "arg") {
      c.arguments.push_back(value);
    } else if (key == "failure_reset" || key == "failure_restart_ms") {
      auto n = parse_u32(value);
      if (!n) return Error("a damaged service registration: " + line);
      if (key == "failure_reset") {
        c.failure.reset_period_secs = *n;
      } else {
        c.failure.restart_delays_ms.push_back(*n);
      }
    } else if (key == "failure_non_crash") {
      c.failure.on_non_crash_failures = value == "yes";
    }
  }
  if (c.program.empty()) return Error("a damaged service registration: no program");
  return c;
}

std::string status_text(const ServiceStatus& s) {
  return std::to_string(s.service_type) + " " + std::to_string(s.state) + " " + std::to_string(s.controls_accepted) +
         " " + std::to_string(s.win32_exit_code) + " " + std::to_string(s.service_exit_code) + " " +
         std::to_string(s.check_point) + " " + std::to_string(s.wait_hint) + " " + std::to_string(s.pid);
}

// Takes exactly eight numbers, in the order status_text writes them; that is also the member order
// the braces below rely on.
Result<ServiceStatus> parse_status(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::uint32_t> v;
  for (std::string word; in >> word;) {
    auto n = parse_u32(word);
    if (!n) return Error("a damaged service status");
    v.push_back(*n);
  }
  if (v.size() != 8) return Error("a damaged service status");
  return ServiceStatus{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

namespace {

// The fields of /proc/PID/stat after the parenthesised name (which may itself
// hold blanks and parentheses): the state letter first.
std::optional<std::vector<std::string>> stat_fields(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // Searching from the end skips a ')' inside the name: in "7 (a) b) S 1" the fields begin at "S".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string word; rest >> word;) fields.push_back(std::move(word));
  // Fifteen fields make index 14, the highest that process_tree_time sums, safe to read.
  if (fields.size() < 15) return std::nullopt;
  return fields;
}

// Sums fields `from` to `to`, both included; the caller makes sure that they exist. A field that
// is not an unsigned number adds 0.
std::uint64_t ticks(const std::vector<std::string>& fields, std::size_t from, std::size_t to) {
  std::uint64_t total = 0;
  for (std::size_t i = from; i <= to; ++i) {
    std::uint64_t n = 0;
    std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), n);
    total += n;
  }
  return total;
}

}  // namespace

const char* state_word(std::uint32_t state) {
  switch (state) {
    case kStopped: return "stopped";
    case kStartPending: return "starting";
    case kStopPending: return "stopping";
    case kRunning: return "running";
    case 5: return "continuing";
    case 6: return "pausing";
    case 7: return "paused";
    default: return "in an unknown state";
  }
}

// The processor time of `pid` and its direct children. A child still in /proc is added by its own
// time; once it has been waited for, that time is in the parent's children fields instead. None
// when the process cannot be read.
std::optional<std::chrono::nanoseconds> process_tree_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string own = std::to_string(pid);
  auto fields = stat_fields(own);
  if (!fields) return std::nullopt;
  // utime, stime, and the same of the children it has waited for.
  std::uint64_t total = ticks(*fields, 11, 14);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc that are not all digits are not processes; the process itself is already in
    // the total.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == own) continue;
    auto child = stat_fields(name);
    // Counting from the state letter at 0, index 1 is the parent's id and 11 and 12 are utime and
    // stime.
    if (child && (*child)[1] == own) total += ticks(*child, 11, 12);
  }
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks a second, 250 ticks become 2,500,000,000 ns. The max() keeps a failed sysconf,
  // which returns -1, from being used as the divisor.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total * 1'000'000'000ull / std::max(per_second, 1L)));
}

ServiceManager::ServiceManager(fs::path root) : folder_(std::move(root) / "services") {}
ServiceManager::ServiceManager() : ServiceManager(system_root()) {}

fs::path ServiceManager::socket_path() const { return folder_ / "manager.sock"; }

// A service is installed when its config file exists. The name is checked first, so that a refused
// name never becomes part of a path.
bool ServiceManager::exists(const std::string& name) const {
  std::error_code ec;
  return service_name_ok(name) && fs::exists(folder_ / name / "config", ec);
}

Result<void> ServiceManager::create(const std::string& name, const ServiceConfig& config) {
  if (!service_name_ok(name)) return Error("The name is invalid.").with_code(123);
  if (exists(name)) return Error("The specified service already exists.").with_code(1073);
  return change_config_file(folder_ / name, config);
}

Result<void> ServiceManager::change(const std::string& name, const ServiceConfig& config) {
  if (!exists(name)) return no_such_service();
  return change_config_file(folder_ / name, config);
}

Result<ServiceConfig> ServiceManager::config(const std::string& name) const {
  if (!exists(name)) return no_such_service();
  std::ifstream in(folder_ / name / "config");
  std::stringstream text;
  text << in.rdbuf();
  return parse_config(text.str());
}

// Deletes just the config file, which is enough for exists() to turn false; the folder and a
// status file in it stay.
Result<void> ServiceManager::remove(const std::string& name) {
  if (!exists(name)) return no_such_service();
  std::error_code ec;
  fs::remove(folder_ / name / "config", ec);
  if (ec) return Error::from_error_code(ec);
  return {};
}

Result<ServiceStatus> ServiceManager::query(const std::string& name) const {
  if (!exists(name)) return no_such_service();
  std::ifstream in(folder_ / name / "status");
  // No status file means that nothing has been recorded yet: the answer is a default
  // ServiceStatus, not an error.
  if (!in) return ServiceStatus{};
  std::stringstream text;
  text << in.rdbuf();
  return parse_status(text.str());
}

// Opens a connection for one line and one answer. "ok" gives an empty string and "ok 5" gives "5";
// "error 1060 TEXT" becomes an Error with that text and code 1060.
Result<std::string> ServiceManager::request(const std::string& line) {
  TVX_TRY(auto socket, WireSocket::connect(socket_path()));
  TVX_CHECK(socket.write_line(line));
  TVX_TRY(auto answer, socket.read_line(std::chrono::seconds(40)));
  if (!answer) return Error("the service manager closed the connection");
  if (answer->rfind("ok", 0) == 0) return answer->size() > 3 ? answer->substr(3) : std::string();
  if (answer->rfind("error ", 0) == 0) {
    // "error CODE TEXT"
    auto rest = answer->substr(6);
    auto space = rest.find(' ');
    // Without a blank, substr takes all of the rest, which then serves as both code and text; a
    // code that is not a number becomes 0.
    auto code = parse_u32(rest.substr(0, space));
    return Error(space == std::string::npos ? rest : rest.substr(space + 1)).with_code(code.value_or(0));
  }
  return Error("the service manager answered " + *answer);
}

Result<void> ServiceManager::start(const std::string& name) {
  if (!exists(name)) return no_such_service();
  TVX_TRY(auto answer, request("start " + name));
  (void)answer;
  return {};
}

Result<void> ServiceManager::ping() {
  TVX_TRY(auto answer, request("ping"));
  (void)answer;
  return {};
}

// The text after "ok" must be a single number, which is handed back as it came; a nonzero code is
// therefore still a successful Result.
Result<std::uint32_t> ServiceManager::control(const std::string& name, std::uint32_t control,
                                              std::uint32_t event_type) {
  if (!exists(name)) return no_such_service();
  TVX_TRY(auto answer, request("control " + name + " " + std::to_string(control) + " " + std::to_string(event_type)));
  auto code = parse_u32(answer);
  if (!code) return Error("the service manager answered " + answer);
  return *code;
}

namespace {

// Shared by create() and change(), which differ only in whether the service must exist beforehand.
// All fields are checked before the file is touched, so a refused config leaves the old one in
// place.
Result<void> change_config_file(const fs::path& folder, const ServiceConfig& config) {
  if (!config_field_ok(config.display_name) || !config_field_ok(config.description) ||
      !config_field_ok(config.program.string())) {
    return Error("The parameter is incorrect.").with_code(87);
  }
  for (const auto& a : config.arguments) {
    if (!config_field_ok(a)) return Error("The parameter is incorrect.").with_code(87);
  }
  return base::write_file_atomically(folder / "config", config_text(config), base::FileAccess::owner_only);
}

}  // namespace

// The dispatcher's side.

namespace {

// Used by two kinds of thread: the reader, which constructs it and runs the dispatcher loop, and
// those of the service, which report their status. The manager's answers to reports carry no
// number, so the n-th answer is taken as that to the n-th report sent.
class DispatcherControl final : public ServiceControl {
 public:
  explicit DispatcherControl(WireSocket& socket) : socket_(socket) {}

  Result<void> register_handler(const std::string& name, Handler handler) override {
    if (name != name_) return Error("The specified service does not exist as an installed service.").with_code(1060);
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return {};
  }
  // Returns once the manager has recorded the report (or refused it), so
  // that a query made after it finds the new status. On the thread that
  // reads the manager's lines (a control handler) it cannot wait for that.
  Result<void> set_status(const ServiceStatus& status) override {
    ServiceStatus s = status;
    // The report carries this process's id, whatever the caller put in the field.
    s.pid = static_cast<std::uint32_t>(::getpid());
    std::uint64_t ticket = 0;
    {
      // Sending and counting happen under one lock, so that ticket numbers follow the order of the
      // lines on the socket. Were the count taken later, two threads could swap tickets and each
      // get the other's answer. mutex_ is taken inside write_mutex_ here; keep that order
      // elsewhere.
      std::lock_guard lock(write_mutex_);
      TVX_CHECK(socket_.write_line("status " + status_text(s)));
      std::lock_guard count(mutex_);
      ticket = ++reports_sent_;
    }
    if (s.state == kStopped) stopped_.store(true);
    // The reader is the thread that calls report_answered(), so waiting here would hold up the
    // very answer waited for. A refusal is not returned to such a caller.
    if (std::this_thread::get_id() == reader_) return {};
    std::unique_lock lock(mutex_);
    if (!answered_.wait_for(lock, std::chrono::seconds(30),
                            [&] { return reports_answered_ >= ticket || manager_gone_; })) {
      return Error("The service manager did not answer the status report in time.");
    }
    // The wait also ends when the manager goes. A report answered before that still gets its real
    // result, as the count is looked at and not the flag.
    if (reports_answered_ < ticket) return Error("The service manager has gone.");
    // Erasing both tests for the refusal and drops it, since no one else asks for this ticket.
    if (refused_.erase(ticket) != 0) return Error("The service manager refused the status report.").with_code(13);
    return {};
  }
  // The manager's answer to the oldest report not yet answered.
  void report_answered(bool recorded) {
    std::lock_guard lock(mutex_);
    ++reports_answered_;
    // After the increment the count is the ticket of the report being answered: with one answer
    // counted, the next belongs to ticket 2.
    if (!recorded) refused_.insert(reports_answered_);
    answered_.notify_all();
  }
  void manager_gone() {
    std::lock_guard lock(mutex_);
    manager_gone_ = true;
    answered_.notify_all();
  }
  // The handler is copied and called without mutex_, because it may call set_status or
  // register_handler, which lock that mutex themselves.
  std::uint32_t dispatch(std::uint32_t control, std::uint32_t event_type) {
    Handler h;
    {
      std::lock_guard lock(mutex_);
      h = handler_;
    }
    if (!h) return kCallNotImplemented;
    return h(control, event_type);
  }
  Result<void> answer(std::uint32_t code) {
    // The same lock as for status reports, which other threads may be writing to this socket at
    // the same moment.
    std::lock_guard lock(write_mutex_);
    return socket_.write_line("answer " + std::to_string(code));
  }
  bool stopped() const { return stopped_.load(); }
  std::string name_;

 private:
  WireSocket& socket_;
  // Guards the handler, the two report counts, refused_ and manager_gone_.
  std::mutex mutex_;
  std::mutex write_mutex_;
  std::condition_variable answered_;
  std::uint64_t reports_sent_ = 0;
  std::uint64_t reports_answered_ = 0;
  // Tickets of refused reports whose senders have not yet collected the result.
  std::set<std::uint64_t> refused_;
  bool manager_gone_ = false;
  // Taken at construction, so the object must be made on the thread that reads the socket.
  const std::thread::id reader_ = std::this_thread::get_id();
  Handler handler_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

// Connects to the socket named by the control variable, announces the service and serves control
// lines until the service is done or the connection ends. A lost connection after the start is not
// an error: the function still waits for service_main and returns success.
Result<void> run_service_dispatcher(const std::string& name, std::function<void(ServiceControl&)> service_main) {
  const char* where = std::getenv(std::string(kControlVariable).c_str());
  if (where == nullptr || *where == '\0') {
    return Error("The service process could not connect to the service controller.").with_code(kCantConnectDispatcher);
  }
  auto connected = WireSocket::connect(where);
  if (!connected.ok()) {
    return Error("The service process could not connect to the service controller.").with_code(kCantConnectDispatcher);
  }
  // The programs this service starts are not services themselves.
  ::unsetenv(std::string(kControlVariable).c_str());
  WireSocket socket = std::move(*connected);
  TVX_CHECK(socket.write_line("dispatch " + name));
  DispatcherControl control(socket);
  control.name_ = name;
  std::atomic<bool> main_done{false};
  std::thread main_thread([&] {
    service_main(control);
    main_done.store(true);
  });
  for (;;) {
    // Both are needed: service_main may return while the service runs on in other threads, and a
    // stop may be reported before service_main has finished its work.
    if (main_done.load() && control.stopped()) break;
    // The short limit lets the loop look at the end condition about ten times a second even when
    // the manager sends nothing.
    auto line = socket.read_line(std::chrono::milliseconds(100));
    if (!line.ok()) break;
    if (!line->has_value()) {
      if (socket.at_end()) break;
      continue;
    }
    std::istringstream words(**line);
    std::string verb;
    // A "recorded" or "refused" line needs no numbers; code and event then stay 0.
    std::uint32_t code = 0, event = 0;
    words >> verb >> code >> event;
    if (verb == "recorded" || verb == "refused") {
      control.report_answered(verb == "recorded");
      continue;
    }
    if (verb != "control") continue;
    // The handler runs on this thread, so no further line is read, answers to reports included,
    // until it returns.
    auto answered = control.answer(control.dispatch(code, event));
    if (!answered.ok()) break;
  }
  // Must come before the join: service_main may be waiting in set_status for an answer that nobody
  // will read any more. The join in turn must come before the return, as the thread uses this
  // function's locals by reference.
  control.manager_gone();
  main_thread.join();
  return {};
}

}  // namespace tolvexan::os::services
