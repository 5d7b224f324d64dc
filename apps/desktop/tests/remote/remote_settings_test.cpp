// remote.json, remote.pid and the settings folder rules, with a writer that
// is killed in the middle of its writes.
#include "desktop/remote/remote_settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "../scoped_env.hpp"
#include "desktop/account/settings_folder.hpp"
#include "desktop/remote/remote_service.hpp"

namespace tolvexan::desktop {
namespace {

namespace fs = std::filesystem;

proto::remote::Saved record(std::string name = "Office") {
  proto::remote::Saved s;
  s.server = "http://127.0.0.1:8470/";
  s.device = "d_1";
  s.token = "tvd_secret";
  s.pin_key = std::string(64, 'a');
  s.name = std::move(name);
  s.owner = "ann@example.com";
  return s;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RemoteSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tolvexan_remote_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.set("TOLVEXAN_CONFIG_DIR", (dir_ / "config").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(std::string_view name) const { return dir_ / "config" / name; }
  void put(std::string_view name, std::string_view text) {
    fs::create_directories(dir_ / "config");
    std::ofstream(file(name), std::ios::binary) << text;
  }

  testing::ScopedEnv env_;
  fs::path dir_;
};

TEST_F(RemoteSettings, TheFolderComesFromSystemModeTheVariableOrAppData) {
  EXPECT_EQ(*remote_settings_path(), dir_ / "config" / "remote.json");
  EXPECT_EQ(*remote_pid_path(), dir_ / "config" / "remote.pid");
  EXPECT_EQ(service_settings_path("/x"), fs::path("/x/service-settings"));

  env_.set("TOLVEXAN_CONFIG_DIR", std::nullopt);
  env_.set("APPDATA", (dir_ / "roaming").string());
  EXPECT_EQ(*remote_settings_path(), dir_ / "roaming" / "tolvexan" / "remote.json");

  env_.set("APPDATA", std::nullopt);
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  auto none = load_remote_settings();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "APPDATA is not set");

  // System mode never goes off again, so it is tried in a child process.
  env_.set("TOLVEXAN_CONFIG_DIR", (dir_ / "config").string());
  env_.set("ProgramData", (dir_ / "programdata").string());
  EXPECT_EXIT(
      {
        enter_system_mode();
        auto path = remote_settings_path();
        std::_Exit(path.ok() && *path == dir_ / "programdata" / "tolvexan" / "remote.json" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RemoteSettings, SavedRecordsLoadBackOwnerOnly) {
  auto off = load_remote_settings();
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());

  const mode_t old_mask = ::umask(022);
  auto saved = save_remote_settings(record());
  ::umask(old_mask);
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  auto loaded = load_remote_settings();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, record());
  struct stat st {};
  ASSERT_EQ(::stat(file("remote.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Two-space indent, and the switches that are off are left out.
  EXPECT_NE(read(file("remote.json")).find("\n  \"server\": "), std::string::npos);
  EXPECT_EQ(read(file("remote.json")).find("shell"), std::string::npos);
}

TEST_F(RemoteSettings, BrokenOrTokenlessFilesAreErrorsNotOff) {
  const std::string path = file("remote.json").string();
  struct Case {
    std::string text;
    std::string error;  // a prefix of it
  };
  const std::vector<Case> cases = {
      {R"({"server":"s","device":"d","pin_key":"k","name":"n","owner":"o"})", std::string(kRemoteTokenInKeychain)},
      {R"({"server":"s","device":"d","token":"","pin_key":"k","name":"n","owner":"o"})",
       std::string(kRemoteTokenInKeychain)},
      {"{\"server\":", path + ": "},
      {"[]", path + ": "},
  };
  for (const auto& c : cases) {
    put("remote.json", c.text);
    auto loaded = load_remote_settings();
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_EQ(loaded.error().to_string().rfind(c.error, 0), 0u) << loaded.error().to_string();
  }
  // A folder in place of the file cannot be read.
  fs::remove(file("remote.json"));
  fs::create_directories(file("remote.json"));
  auto unreadable = load_remote_settings();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().to_string(), path + ": Is a directory");
}

TEST_F(RemoteSettings, StoringTheNameWritesOnlyAChange) {
  // No remote.json: nothing is created.
  ASSERT_TRUE(store_computer_name("Lab").ok());
  EXPECT_FALSE(fs::exists(file("remote.json")));

  ASSERT_TRUE(save_remote_settings(record()).ok());
  struct stat before {};
  ASSERT_EQ(::stat(file("remote.json").c_str(), &before), 0);
  ASSERT_TRUE(store_computer_name("Office").ok());
  struct stat same {};
  ASSERT_EQ(::stat(file("remote.json").c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino);  // not replaced

  ASSERT_TRUE(store_computer_name("Lab \xE2\x80\x94 2").ok());
  auto loaded = load_remote_settings();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, record("Lab \xE2\x80\x94 2"));

  // A broken file: the reader's text alone, without the path.
  put("remote.json", "{");
  auto broken = store_computer_name("X");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().to_string().find(file("remote.json").string()), std::string::npos);
}

TEST_F(RemoteSettings, RemovingTwiceSucceeds) {
  ASSERT_TRUE(save_remote_settings(record()).ok());
  EXPECT_TRUE(remove_remote_settings().ok());
  EXPECT_TRUE(remove_remote_settings().ok());
  EXPECT_FALSE(fs::exists(file("remote.json")));
}

TEST_F(RemoteSettings, ThePidFileGoesOnlyWhileItHoldsThisProcess) {
  const std::string own = std::to_string(::getpid());
  {
    auto guard = write_remote_pid();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(read(file("remote.pid")), own);
  }
  EXPECT_FALSE(fs::exists(file("remote.pid")));

  struct Case {
    std::string text;
    bool removed;
  };
  const std::vector<Case> cases = {
      {own + "\n", true},  {"  " + own + " ", true}, {own + "5", false},
      {"+" + own, false},  {"\xFF", false},          {"", false},
  };
  for (const auto& c : cases) {
    put("remote.pid", c.text);
    { PidFileGuard guard(file("remote.pid")); }
    EXPECT_EQ(!fs::exists(file("remote.pid")), c.removed) << c.text;
  }

  // A second run took the file over: the first one's guard leaves it.
  fs::remove(file("remote.pid"));
  {
    auto first = write_remote_pid();
    ASSERT_TRUE(first.has_value());
    put("remote.pid", "1");
  }
  EXPECT_EQ(read(file("remote.pid")), "1");

  // The file taken over from a copy that still runs (a child of this test:
  // this program, this user's, started before the file was written) is that
  // copy's again when this one ends; once that copy has ended, it goes.
  const pid_t older = ::fork();
  if (older == 0) {
    ::pause();
    ::_exit(0);
  }
  put("remote.pid", std::to_string(older));
  {
    auto newer = write_remote_pid();
    ASSERT_TRUE(newer.has_value());
    EXPECT_EQ(read(file("remote.pid")), own);
  }
  EXPECT_EQ(read(file("remote.pid")), std::to_string(older));
  {
    auto newer = write_remote_pid();
    ::kill(older, SIGKILL);
    ::waitpid(older, nullptr, 0);
  }
  EXPECT_FALSE(fs::exists(file("remote.pid")));

  // No folder to be had: no guard, and nothing reported.
  env_.set("TOLVEXAN_CONFIG_DIR", (dir_ / "file-not-folder").string() + "/x");
  std::ofstream(dir_ / "file-not-folder") << "x";
  EXPECT_FALSE(write_remote_pid().has_value());
}

// A writer killed at any moment of a save leaves remote.json whole: the old
// record or the new one, never a missing or half-written file.
TEST_F(RemoteSettings, AWriterKilledMidSaveNeverLeavesABrokenFile) {
  // A killed process loses nothing that reached the page cache, so memory
  // serves as well as a disk here and spares 800 waits for fsync.
  const fs::path shm = "/dev/shm";
  fs::path folder = dir_ / "config";
  if (fs::is_directory(shm)) {
    folder = shm / ("tolvexan_kill_test_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    env_.set("TOLVEXAN_CONFIG_DIR", folder.string());
  }
  struct Cleanup {
    fs::path folder;
    ~Cleanup() { fs::remove_all(folder); }
  } cleanup{folder};
  // Records of very different sizes, so that a torn write would show.
  std::vector<proto::remote::Saved> records;
  for (int i = 0; i < 4; ++i) records.push_back(record(std::string(static_cast<std::size_t>(1 + i * 6000), 'a' + i)));
  ASSERT_TRUE(save_remote_settings(records[0]).ok());
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (std::size_t i = 0;; ++i) {
        if (!save_remote_settings(records[i % records.size()]).ok()) std::_Exit(3);
        if (::write(ready[1], "w", 1) != 1) std::_Exit(4);
      }
    }
    ::close(ready[1]);
    // Let it finish a few saves, then kill it in the middle of the next.
    const int saves = static_cast<int>(rng() % 3) + 1;
    char byte;
    for (int i = 0; i < saves; ++i) ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    auto loaded = load_remote_settings();
    ASSERT_TRUE(loaded.ok()) << "round " << round << ": " << loaded.error().to_string();
    ASSERT_TRUE(loaded->has_value()) << "round " << round << ": remote.json is missing";
    EXPECT_NE(std::find(records.begin(), records.end(), **loaded), records.end()) << "round " << round;
  }
  // What the killed writers left behind is only their temporary files.
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "remote.json" || name.rfind("remote.json.", 0) == 0) << name;
  }
}

TEST(ServiceSettingsFingerprint, CoversTheKeysAndTheVirtualMonitorChoice) {
  proto::remote::Saved a = record();
  const std::string fp = service_settings_fingerprint(a);
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  proto::remote::Saved renamed = record("Den");
  EXPECT_EQ(service_settings_fingerprint(renamed), fp) << "the name is not the service's business";
  using Change = void (*)(proto::remote::Saved&);
  const Change changes[] = {
      [](proto::remote::Saved& s) { s.server += "x"; },
      [](proto::remote::Saved& s) { s.device += "x"; },
      [](proto::remote::Saved& s) { s.token += "x"; },
      [](proto::remote::Saved& s) { s.pin_key[0] = 'b'; },
      [](proto::remote::Saved& s) { s.no_virtual_monitor = true; },
  };
  for (Change change : changes) {
    proto::remote::Saved b = record();
    change(b);
    EXPECT_NE(service_settings_fingerprint(b), fp);
  }
}

}  // namespace
}  // namespace tolvexan::desktop
