// tolvexan-services: runs the emulated service manager under
// TOLVEXAN_SYSTEM_ROOT and drives it; `tolvexan-services --help` lists the
// commands. What it prints is for people: states, exit codes and processes
// in words.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tolvexan/os/device_store.hpp"
#include "tolvexan/os/services.hpp"
#include "tolvexan/os/sessions.hpp"

namespace {

using namespace tolvexan;
namespace svc = tolvexan::os::services;

// main matches the verbs and argument counts by hand, so a new command needs its text here, its
// branch in main and its name in kVerbs. --help prints this on stdout, usage() on stderr.
constexpr const char* kHelp =
    "tolvexan-services: the service manager of the emulated system (under TOLVEXAN_SYSTEM_ROOT,\n"
    "/var/lib/tolvexan/system when unset), and the commands that drive it.\n"
    "\n"
    "Usage: tolvexan-services COMMAND\n"
    "\n"
    "Commands:\n"
    "  run                       run the manager in this terminal; it starts every service set to start\n"
    "                            automatically (remote access's service among them) and serves until quit\n"
    "  quit                      stop the running services and end the manager\n"
    "  start NAME                start a service\n"
    "  stop NAME                 stop a service (waits up to 30 s for its stop)\n"
    "  status NAME               the service's state, last exit code and process\n"
    "  control NAME CODE [EVENT] pass a service a control code\n"
    "  console ID|none [NAME]    move the console to session ID (or none), and tell NAME of the change\n"
    "  --help                    this text\n"
    "  --version                 the version of this build\n";

// Exit code 1 means the request was understood but did not succeed; usage() answers 2 for a
// command line that can't be taken.
int fail(const Error& e) {
  std::fprintf(stderr, "tolvexan-services: %s\n", e.to_string().c_str());
  return 1;
}

// A command line it can't take: what is wrong with it, then the help.
int usage(const std::string& why) {
  std::fprintf(stderr, "tolvexan-services: %s\n\n%s", why.c_str(), kHelp);
  return 2;
}

// Base 0 lets strtoul read decimal, 0x hexadecimal and leading-zero octal, so "128", "0x80" and
// "0200" all give 128.
std::optional<std::uint32_t> number(const char* text) {
  char* end = nullptr;
  // strtoul sets errno on overflow but never clears it, so an older error would otherwise be taken
  // for this one.
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 0);
  // In order: overflow, a text without digits (the empty one too), text left after the number as
  // in "12x", and a value over 32 bits where unsigned long is wider.
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// "tolvexan: running, process 18482", "tolvexan: stopped, exit code 1066
// (the service's own code 75)"; a service that has reported its stop while
// its process has not ended yet is "stopping, process 18482".
std::string status_words(const std::string& name, const svc::ServiceStatus& s) {
  std::string text = name + ": " + svc::state_word(s.state);
  // The process is named for any state but stopped, and only when there is one: a pid of 0 is left
  // out.
  if (s.state != svc::kStopped && s.pid != 0) text += ", process " + std::to_string(s.pid);
  if (s.state == svc::kStopped) {
    text += ", exit code " + std::to_string(s.win32_exit_code);
    // With this exit code the service's reason is in service_exit_code, so both numbers are shown.
    if (s.win32_exit_code == svc::kServiceSpecificError) {
      text += " (the service's own code " + std::to_string(s.service_exit_code) + ")";
    }
  }
  return text;
}

// r holds two layers: an error means the request itself failed, while a value is the handler's
// answer, 0 for accepted and anything else for refused. A refusal is printed on stdout but still
// exits with 1.
int report_control(const std::string& name, const Result<std::uint32_t>& r) {
  if (!r.ok()) return fail(r.error());
  if (*r == 0) {
    std::printf("%s took the control.\n", name.c_str());
    return 0;
  }
  std::printf("%s refused the control: its handler answered %u.\n", name.c_str(), *r);
  return 1;
}

// `stop NAME`: the stop is asked, then waited for, so that what is said is
// what happened.
int stop_service(svc::ServiceManager& manager, const std::string& name) {
  auto taken = manager.control(name, svc::kControlStop);
  // There is nothing to wait for unless the handler accepted the stop.
  if (!taken.ok() || *taken != 0) return report_control(name, taken);
  // The steady clock keeps the 30 seconds true even when the wall clock is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The state is asked before the deadline is looked at, so a service that stops during the last
  // pause is still reported as stopped.
  for (;;) {
    auto s = manager.query(name);
    if (s.ok() && s->state == svc::kStopped) {
      std::printf("%s stopped (exit code %u).\n", name.c_str(), s->win32_exit_code);
      return 0;
    }
    if (!s.ok() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("%s was asked to stop and is still stopping; `tolvexan-services status %s` says when it has.\n",
              name.c_str(), name.c_str());
  // Running out of time is not counted as a failure: the stop was accepted, so the exit code stays
  // 0.
  return 0;
}

}  // namespace

// Each branch tests the verb together with its argument count. A known verb with the wrong count
// therefore matches no branch and falls through to the kVerbs check at the end, which words the
// complaint.
int main(int argc, char** argv) {
  if (argc < 2) return usage("a command is needed");
  const std::string verb = argv[1];
  if ((verb == "--help" || verb == "-h" || verb == "help") && argc == 2) {
    std::printf("%s", kHelp);
    return 0;
  }
  if ((verb == "--version" || verb == "-V") && argc == 2) {
    std::printf("tolvexan-services %s\n", TOLVEXAN_VERSION_TEXT);
    return 0;
  }
  // Help and version are answered above, before the system root is looked up or a manager object
  // is built.
  const auto root = os::system_root();
  svc::ServiceManager manager(root);
  if (verb == "run" && argc == 2) {
    std::printf("The service manager runs under %s and starts the services set to start automatically.\n"
                "`tolvexan-services quit` (from another terminal) stops them and ends it.\n",
                root.string().c_str());
    // The call below returns only when the manager ends, and a redirected stdout is buffered, so
    // without the flush the notice could appear only then.
    std::fflush(stdout);
    auto r = svc::run_service_manager(root);
    return r.ok() ? 0 : fail(r.error());
  }
  if (verb == "quit" && argc == 2) {
    auto r = svc::quit_service_manager(root);
    if (!r.ok()) return fail(r.error());
    std::printf("The services are stopped and the service manager has ended.\n");
    return 0;
  }
  if (verb == "start" && argc == 3) {
    auto r = manager.start(argv[2]);
    if (!r.ok()) return fail(r.error());
    std::printf("%s is starting.\n", argv[2]);
    return 0;
  }
  if (verb == "stop" && argc == 3) return stop_service(manager, argv[2]);
  if (verb == "control" && (argc == 4 || argc == 5)) {
    auto code = number(argv[3]);
    // A missing EVENT becomes 0, while one that can't be read becomes an empty optional; only the
    // second is a usage error.
    auto event = argc == 5 ? number(argv[4]) : std::optional<std::uint32_t>(0);
    // A bad CODE is named first, even if EVENT is bad too. argv[4] is used only when EVENT failed
    // to parse, which can happen only with argc 5.
    if (!code || !event) return usage(std::string("not a number: ") + (code ? argv[4] : argv[3]));
    return report_control(argv[2], manager.control(argv[2], *code, *event));
  }
  if (verb == "status" && argc == 3) {
    auto s = manager.query(argv[2]);
    if (!s.ok()) return fail(s.error());
    std::printf("%s\n", status_words(argv[2], *s).c_str());
    return 0;
  }
  if (verb == "console" && (argc == 3 || argc == 4)) {
    // Left empty, this asks for no console session; only the word "none" leaves it so.
    std::optional<std::uint32_t> session;
    if (std::string(argv[2]) != "none") {
      session = number(argv[2]);
      if (!session) return usage(std::string("not a session ID or none: ") + argv[2]);
    }
    // The console moves before the service hears of it. If the notice below fails or is refused,
    // the exit code is 1 but the move stands.
    auto set = os::set_console_session(session);
    if (!set.ok()) return fail(set.error());
    const std::string where = session ? "session " + std::to_string(*session) : "no session";
    if (argc == 4) {
      auto told = manager.control(argv[3], svc::kControlSessionChange, 0);
      if (!told.ok() || *told != 0) return report_control(argv[3], told);
      std::printf("The console is in %s, and %s was told of the change.\n", where.c_str(), argv[3]);
      return 0;
    }
    std::printf("The console is in %s.\n", where.c_str());
    return 0;
  }
  // Reached only when no branch above matched; it separates a known verb with a wrong argument
  // count from an unknown one. A verb missing here would be called unknown.
  static constexpr const char* kVerbs[] = {"run",  "quit",   "start", "stop", "control",   "status",
                                            "console", "help", "--help", "-h", "--version", "-V"};
  for (const char* known : kVerbs)
    if (verb == known) return usage("wrong number of arguments for " + verb);
  return usage("unknown command: " + verb);
}
