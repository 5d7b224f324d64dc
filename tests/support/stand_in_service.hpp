// A stand-in service for tests of the emulated service manager: a Python
// script that speaks the dispatcher's lines itself. It connects, reports
// RUNNING (accepting stop), waits for the stop control and answers it; what
// it does then is `after_stop`, Python with `say(line)` to report more
// statuses. `before_running` runs before RUNNING is reported (a service
// that is slow to start). Run it with /usr/bin/python3 SCRIPT [ARGS...].
#pragma once

#include <string>
#include <string_view>

namespace tolvexan::test_support {

inline std::string stand_in_service(std::string_view name, std::string_view after_stop,
                                    std::string_view before_running = "") {
  std::string script = R"(import os, socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(os.environ["TOLVEXAN_SERVICE_CONTROL"])
f = s.makefile("rw")
def say(line):
    f.write(line + "\n")
    f.flush()
say("dispatch )";
  script += name;
  script += R"(")
)";
  script += before_running;
  script += R"(
say("status 16 4 1 0 0 0 0 0")
while not f.readline().startswith("control 1 "):
    pass
say("answer 0")
)";
  script += after_stop;
  return script;
}

}  // namespace tolvexan::test_support
