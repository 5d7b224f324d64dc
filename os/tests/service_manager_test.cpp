#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../../tests/support/stand_in_service.hpp"
#include "tolvexan/os/services.hpp"

namespace tolvexan::os::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A service that, asked to stop, reports STOPPED and then, while the FIFO
// named by its argument exists, keeps its process until someone opens the
// FIFO for writing and closes it again (the time a real service takes to end
// after its last report).
constexpr const char* kLingering = R"(say("status 16 1 0 0 0 0 0 0")
if os.path.exists(sys.argv[1]):
    with open(sys.argv[1]) as fifo:
        fifo.read()
)";

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whoever waits for STOPPED before starting the service again (an uninstall
// and the install after it) must find its process gone by then, not a start
// refused with 1056 because the old one still runs.
TEST(ServiceManagerProcess, StoppedOnlyOnceTheProcessIsGone) {
  const fs::path root = fs::path(::testing::TempDir()) / "system";
  const fs::path script = fs::path(::testing::TempDir()) / "lingering.py";
  const fs::path fifo = fs::path(::testing::TempDir()) / "linger";
  std::ofstream(script) << tolvexan::test_support::stand_in_service("lingering", kLingering);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ServiceManager db(root);
  ServiceConfig config;
  config.program = "/usr/bin/python3";
  config.arguments = {script.string(), fifo.string()};
  ASSERT_TRUE(db.create("lingering", config).ok());

  std::thread manager([&] { EXPECT_TRUE(run_service_manager(root).ok()); });
  ASSERT_TRUE(eventually([&] { return db.ping().ok(); }));
  ASSERT_TRUE(db.start("lingering").ok());
  ASSERT_TRUE(eventually([&] { return db.query("lingering").value().state == kRunning; }));
  const std::uint32_t pid = db.query("lingering").value().pid;
  ASSERT_EQ(db.control("lingering", kControlStop).value(), 0u);

  // The stop is reported, and the process lives on.
  const fs::path events = db.folder() / "lingering" / "events";
  ASSERT_TRUE(eventually([&] { return read_text(events).find("status 1 ") != std::string::npos; }));
  const ServiceStatus ending = db.query("lingering").value();
  EXPECT_EQ(ending.state, kStopPending);
  EXPECT_EQ(ending.pid, pid);
  auto early = db.start("lingering");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().code(), 1056u);

  {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // once the service waits on it
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(fifo.c_str()), 0);  // the next run ends at once
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return db.query("lingering").value().state == kStopped; }));
  EXPECT_EQ(db.query("lingering").value().pid, 0u);
  EXPECT_NE(read_text(events).find("exited 0"), std::string::npos) << read_text(events);
  ASSERT_TRUE(db.start("lingering").ok());
  ASSERT_TRUE(eventually([&] { return db.query("lingering").value().state == kRunning; }));

  EXPECT_TRUE(quit_service_manager(root).ok());
  manager.join();
}

// A report is answered once a query finds it: the service's report returns
// then, and whatever the service does next (a host it starts, its exit) comes
// after the new status, never before it.
constexpr const char* kReportsAnswered = R"(s.settimeout(30)
for state in ("3", "1"):
    say("status 16 " + state + " 0 0 0 0 0 0")
    answer = f.readline().strip()
    with open(sys.argv[1]) as status, open(sys.argv[2], "a") as seen:
        seen.write(answer + " " + status.read().split()[1] + "\n")
)";

TEST(ServiceManagerProcess, ReportsAnsweredOnceRecorded) {
  const fs::path root = fs::path(::testing::TempDir()) / "answered";
  const fs::path script = fs::path(::testing::TempDir()) / "answered.py";
  const fs::path seen = fs::path(::testing::TempDir()) / "answered-seen";
  fs::remove(seen);
  std::ofstream(script) << tolvexan::test_support::stand_in_service("answered", kReportsAnswered);
  ServiceManager db(root);
  ServiceConfig config;
  config.program = "/usr/bin/python3";
  config.arguments = {script.string(), (db.folder() / "answered" / "status").string(), seen.string()};
  ASSERT_TRUE(db.create("answered", config).ok());

  std::thread manager([&] { EXPECT_TRUE(run_service_manager(root).ok()); });
  ASSERT_TRUE(eventually([&] { return db.ping().ok(); }));
  ASSERT_TRUE(db.start("answered").ok());
  ASSERT_TRUE(eventually([&] { return db.query("answered").value().state == kRunning; }));
  ASSERT_EQ(db.control("answered", kControlStop).value(), 0u);
  ASSERT_TRUE(eventually([&] { return db.query("answered").value().state == kStopped; }));
  // STOPPED reads STOP_PENDING while the process lives; once it is gone,
  // a clean stop and not a crash (1067).
  EXPECT_EQ(read_text(seen), "recorded 3\nrecorded 3\n");
  EXPECT_EQ(db.query("answered").value().win32_exit_code, 0u);

  EXPECT_TRUE(quit_service_manager(root).ok());
  manager.join();
}

}  // namespace
}  // namespace tolvexan::os::services
