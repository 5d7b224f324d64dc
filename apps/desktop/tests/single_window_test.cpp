// One main window per settings folder: window.pid, the request file and the
// hand-over, with a second copy of this program standing in for the open
// window; and the UI-shot step's clock.
#include "desktop/ui/main/single_window.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/ui/main/ui_shots.hpp"
#include "scoped_env.hpp"

namespace tolvexan::desktop::ui::main_window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tolvexan_single_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.set("TOLVEXAN_CONFIG_DIR", dir_.string());
  }
  void TearDown() override {
    if (other_ > 0) {
      ::kill(other_, SIGKILL);
      ::waitpid(other_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  void write(const std::string& file, const std::string& text) { std::ofstream(dir_ / file) << text; }
  std::optional<std::string> read(const std::string& file) {
    std::ifstream in(dir_ / file);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Another running copy of this program (its file name begins with
  // "tolvexan"), as the open window's process.
  pid_t start_other_copy() {
    other_ = ::fork();
    if (other_ == 0) {
      ::pause();
      ::_exit(0);
    }
    return other_;
  }

  testing::ScopedEnv env_;
  fs::path dir_;
  pid_t other_ = -1;
};

TEST_F(SingleWindow, WindowPidIsReadLeniently) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"1234", 1234},   {" 1234\n", 1234},   {"+1234", 1234}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"-1234", {}},     {"12 34", {}},   {"12a", {}},
      {"", {}},           {"+", {}},         {"++1", {}},
  };
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_window_pid(text), pid) << '"' << text << '"';
}

TEST_F(SingleWindow, RequestsAreTakenOnceAndOnlyKnownWordsCount) {
  const std::vector<std::pair<std::string, std::optional<WindowRequest>>> cases = {
      {"home", WindowRequest::Home}, {" remote\n", WindowRequest::Remote}, {"share", WindowRequest::Share},
      {"Share", std::nullopt},       {"home more", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& [text, request] : cases) {
    write("window-request", text);
    EXPECT_EQ(take_window_request(), request) << text;
    EXPECT_FALSE(fs::exists(dir_ / "window-request")) << text;
  }
  EXPECT_EQ(take_window_request(), std::nullopt);
}

TEST_F(SingleWindow, ANewWindowWritesItsPidRemovesAStaleRequestAndLeavesAnotherWindowsPid) {
  write("window-request", "share");
  {
    auto guard = write_window_pid();
    ASSERT_TRUE(guard);
    EXPECT_EQ(read("window.pid"), std::to_string(::getpid()));
    EXPECT_FALSE(fs::exists(dir_ / "window-request"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "window.pid"));
  {
    auto guard = write_window_pid();
    write("window.pid", "1");  // a newer window took it over
  }
  EXPECT_EQ(read("window.pid"), "1");
}

TEST_F(SingleWindow, NoOpenWindowMeansOpeningOne) {
  const HandOverTiming quick{200ms, 10ms};
  EXPECT_FALSE(hand_over_to_open_window(WindowRequest::Home, quick));  // no window.pid
  for (const std::string& pid : {std::to_string(::getpid()), std::string("1"), std::string("junk")}) {
    write("window.pid", pid);  // this process, another program, nonsense
    EXPECT_FALSE(hand_over_to_open_window(WindowRequest::Home, quick)) << pid;
    EXPECT_FALSE(fs::exists(dir_ / "window-request")) << pid;
  }
}

TEST_F(SingleWindow, TheOpenWindowTakesTheRequestOrTheSecondStartGivesUp) {
  write("window.pid", std::to_string(start_other_copy()));
  // A window that never looks: the request is taken back after the wait.
  EXPECT_FALSE(hand_over_to_open_window(WindowRequest::Remote, HandOverTiming{300ms, 10ms}));
  EXPECT_FALSE(fs::exists(dir_ / "window-request"));

  std::optional<WindowRequest> taken;
  std::thread window([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!taken && std::chrono::steady_clock::now() < deadline) {
      taken = take_window_request();
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(hand_over_to_open_window(WindowRequest::Share, HandOverTiming{10s, 10ms}));
  window.join();
  EXPECT_EQ(taken, WindowRequest::Share);
}

// The open window looks without pause while second starts hand over one
// after another, and some give up at the very moment the window looks: each
// request is taken whole exactly when its start says it was brought forward.
TEST_F(SingleWindow, AWindowLookingAtAnyMomentTakesEachRequestWholeOrLeavesItToTheStartThatGaveUp) {
  write("window.pid", std::to_string(start_other_copy()));
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::atomic<int> wrong{0};
  std::thread window([&] {
    while (!done) {
      if (auto r = take_window_request()) {
        ++taken;
        if (*r != WindowRequest::Share) ++wrong;
      }
    }
  });
  int brought_forward = 0;
  for (int i = 0; i < 300; ++i) {
    // Every third start waits no time at all, so that its giving up meets
    // the window's look.
    const HandOverTiming timing = i % 3 == 0 ? HandOverTiming{0ms, 0ms} : HandOverTiming{10s, 0ms};
    if (hand_over_to_open_window(WindowRequest::Share, timing)) ++brought_forward;
  }
  done = true;
  window.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(taken, brought_forward);
  EXPECT_GE(brought_forward, 200);
  EXPECT_FALSE(fs::exists(dir_ / "window-request"));
}

TEST(UiShots, EachScreenIsShotOnceAfterStayingPutAndNumberedInOrder) {
  UiShots shots;
  shots.folder = "/tmp/shots";
  std::vector<std::chrono::steady_clock::duration> repaints;
  auto repaint = [&](std::chrono::steady_clock::duration d) { repaints.push_back(d); };
  const auto t = std::chrono::steady_clock::now();
  auto step = [&](std::string_view name, std::chrono::milliseconds at) {
    return take_ui_shot_step(shots, name, t + at, repaint);
  };
  auto saved = [&] {
    EXPECT_TRUE(shots.requested);
    const std::string path = shots.requested ? shots.requested->string() : "";
    shots.requested.reset();
    shots.in_flight = false;
    return path;
  };

  EXPECT_FALSE(step("start", 0ms));
  EXPECT_EQ(repaints.back(), 400ms);
  EXPECT_FALSE(step("start", 300ms));
  EXPECT_TRUE(step("start", 400ms));
  EXPECT_TRUE(step("start", 410ms));  // in flight: keeps painting
  EXPECT_EQ(repaints.back(), 50ms);
  EXPECT_EQ(saved(), "/tmp/shots/01-start.png");
  EXPECT_FALSE(step("start", 2000ms));  // shot already

  EXPECT_FALSE(step("starting", 2100ms));  // gone before it settled: no shot
  EXPECT_FALSE(step("code", 2300ms));
  EXPECT_TRUE(step("code", 2700ms));
  EXPECT_EQ(saved(), "/tmp/shots/02-code.png");
  EXPECT_FALSE(step("start", 2800ms));  // shown again: shot again
  EXPECT_TRUE(step("start", 3200ms));
  EXPECT_EQ(saved(), "/tmp/shots/03-start.png");

  shots.count = 99;
  EXPECT_FALSE(step("ended", 4000ms));
  EXPECT_TRUE(step("ended", 4400ms));
  EXPECT_EQ(saved(), "/tmp/shots/100-ended.png");
}

// A window opened again on the same folder (the restart after an update,
// the second renderer) numbers its shots on from the last one there.
TEST(UiShots, AWindowOpenedAgainGoesOnFromTheLastShot) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "tolvexan_ui_shots_again";
  std::filesystem::remove_all(folder);
  testing::ScopedEnv env;
  env.set("TOLVEXAN_UI_SHOTS", folder.string());
  auto first = ui_shots_from_env();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 0u);
  for (const char* name : {"01-start.png", "02-code.png", "12-asking.png", "13-code.png.part", "99-notes.txt",
                           "ab-start.png", "7.png", "12345678901-start.png"}) {
    std::ofstream(folder / name) << "x";
  }
  auto again = ui_shots_from_env();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->count, 12u);
  const auto t = std::chrono::steady_clock::now();
  auto repaint = [](std::chrono::steady_clock::duration) {};
  EXPECT_FALSE(take_ui_shot_step(*again, "start", t, repaint));
  EXPECT_TRUE(take_ui_shot_step(*again, "start", t + std::chrono::milliseconds(400), repaint));
  ASSERT_TRUE(again->requested);
  EXPECT_EQ(again->requested->filename(), "13-start.png");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tolvexan::desktop::ui::main_window
