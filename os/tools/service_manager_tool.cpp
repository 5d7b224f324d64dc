// tolvexan-services: starts and stops the emulated service manager under
// TOLVEXAN_SYSTEM_ROOT and sends its services controls.
//   tolvexan-services run                  the manager, in the foreground
//   tolvexan-services quit                 stops its services and ends it
//   tolvexan-services start NAME
//   tolvexan-services stop NAME
//   tolvexan-services control NAME CODE [EVENT]
//   tolvexan-services status NAME          "STATE WIN32 SPECIFIC PID"
//   tolvexan-services console ID|none [NAME]
//                                          moves the console to a session and
//                                          tells NAME (a session change)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tolvexan/os/device_store.hpp"
#include "tolvexan/os/services.hpp"
#include "tolvexan/os/sessions.hpp"

namespace {

using namespace tolvexan;
namespace svc = tolvexan::os::services;

int fail(const Error& e) {
  std::fprintf(stderr, "tolvexan-services: %s\n", e.to_string().c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: tolvexan-services run | quit | start NAME | stop NAME | control NAME CODE [EVENT] | "
               "status NAME | console ID|none [NAME]\n");
  return 2;
}

std::optional<std::uint32_t> number(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

int report_control(const Result<std::uint32_t>& r) {
  if (!r.ok()) return fail(r.error());
  std::printf("%u\n", *r);
  return *r == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  const auto root = os::system_root();
  svc::ServiceManager manager(root);
  if (verb == "run" && argc == 2) {
    auto r = svc::run_service_manager(root);
    return r.ok() ? 0 : fail(r.error());
  }
  if (verb == "quit" && argc == 2) {
    auto r = svc::quit_service_manager(root);
    return r.ok() ? 0 : fail(r.error());
  }
  if (verb == "start" && argc == 3) {
    auto r = manager.start(argv[2]);
    return r.ok() ? 0 : fail(r.error());
  }
  if (verb == "stop" && argc == 3) return report_control(manager.control(argv[2], svc::kControlStop));
  if (verb == "control" && (argc == 4 || argc == 5)) {
    auto code = number(argv[3]);
    auto event = argc == 5 ? number(argv[4]) : std::optional<std::uint32_t>(0);
    if (!code || !event) return usage();
    return report_control(manager.control(argv[2], *code, *event));
  }
  if (verb == "status" && argc == 3) {
    auto s = manager.query(argv[2]);
    if (!s.ok()) return fail(s.error());
    std::printf("%u %u %u %u\n", s->state, s->win32_exit_code, s->service_exit_code, s->pid);
    return 0;
  }
  if (verb == "console" && (argc == 3 || argc == 4)) {
    std::optional<std::uint32_t> session;
    if (std::string(argv[2]) != "none") {
      session = number(argv[2]);
      if (!session) return usage();
    }
    auto set = os::set_console_session(session);
    if (!set.ok()) return fail(set.error());
    if (argc == 4) return report_control(manager.control(argv[3], svc::kControlSessionChange, 0));
    return 0;
  }
  return usage();
}
