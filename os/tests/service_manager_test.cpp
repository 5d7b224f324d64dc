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

}  // namespace
}  // namespace tolvexan::os::services
