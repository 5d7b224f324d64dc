#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvexan::base {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tolvexan-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicFile, CreatesTheFolderChainAndReplacesWholeFiles) {
  fs::path target = dir_ / "a" / "b" / "remote.json";
  ASSERT_TRUE(write_file_atomically(target, "a much longer first content").ok());
  EXPECT_EQ(read(target), "a much longer first content");
  ASSERT_TRUE(write_file_atomically(target, "short").ok());
  EXPECT_EQ(read(target), "short");
  ASSERT_TRUE(write_file_atomically(target, "").ok());
  EXPECT_EQ(read(target), "");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"remote.json"});  // no temporary file left
}

TEST_F(AtomicFile, OwnerOnlyFilesAreNotReadableByOthers) {
  fs::path target = dir_ / "account.json";
  {
    std::ofstream(target) << "old";
  }
  ::chmod(target.c_str(), 0644);
  const mode_t old_mask = ::umask(0);
  auto written = write_file_atomically(target, "token", FileAccess::owner_only);
  auto usual = write_file_atomically(dir_ / "plain.json", "x");
  ::umask(old_mask);
  ASSERT_TRUE(written.ok());
  ASSERT_TRUE(usual.ok());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir_ / "plain.json"), 0644u);
}

TEST_F(AtomicFile, TemporaryNamesCarryPidAndCounterAndAFailedWriteLeavesNone) {
  EXPECT_EQ(atomic_temp_path("/x/remote.json", 4242, 0), fs::path("/x/remote.json.4242-0.tmp"));
  // A failed rename (the target is a non-empty folder) leaves the target as
  // it was and removes its temporary file.
  fs::path target = dir_ / "busy";
  fs::create_directories(target / "inside");
  auto first = write_file_atomically(target, "one");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), std::error_code(EISDIR, std::generic_category()).message());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"busy"});
}

TEST_F(AtomicFile, FoldersMadeForAnOwnerOnlyFileAreOwnerOnly) {
  const mode_t old_mask = ::umask(0);
  auto written = write_file_atomically(dir_ / "a" / "b" / "remote.json", "{}", FileAccess::owner_only);
  auto usual = write_file_atomically(dir_ / "c" / "plain.json", "x");
  ::umask(old_mask);
  ASSERT_TRUE(written.ok());
  ASSERT_TRUE(usual.ok());
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b" / "remote.json"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "c"), 0755u);
  // An existing folder is not changed, and a file in place of a folder fails.
  EXPECT_EQ(mode_of(dir_), 0700u);  // mkdtemp's
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(write_file_atomically(dir_ / "file" / "remote.json", "{}", FileAccess::owner_only).ok());
}

// Whatever the umask, the program's files and folders get the modes meant:
// a permissive one opens nothing to other users, a narrow one shuts out no
// reader of a file meant for all.
TEST_F(AtomicFile, ModesAreThoseMeantWhateverTheUmask) {
  for (mode_t mask : {0000, 0077}) {
    const fs::path at = dir_ / std::to_string(mask);
    const mode_t old_mask = ::umask(mask);
    auto usual = write_file_atomically(at / "usual" / "entry.desktop", "x");
    auto secret = write_file_atomically(at / "secret" / "remote.json", "{}", FileAccess::owner_only);
    auto appended = append_to_file(at / "log" / "events", "one\n");
    auto own = make_own_folder(at / "data" / "tolvexan");
    ::umask(old_mask);
    ASSERT_TRUE(usual.ok() && secret.ok() && appended.ok() && own.ok()) << mask;
    EXPECT_EQ(mode_of(at / "usual"), 0755u) << mask;
    EXPECT_EQ(mode_of(at / "usual" / "entry.desktop"), 0644u) << mask;
    EXPECT_EQ(mode_of(at / "secret"), 0700u) << mask;
    EXPECT_EQ(mode_of(at / "secret" / "remote.json"), 0600u) << mask;
    EXPECT_EQ(mode_of(at / "log" / "events"), 0644u) << mask;
    EXPECT_EQ(mode_of(at / "data"), 0700u) << mask;
    EXPECT_EQ(mode_of(at / "data" / "tolvexan"), 0700u) << mask;
  }
  // The program's own folder, left open by an older build, is narrowed; a
  // folder of the user's that it only uses is not.
  fs::create_directories(dir_ / "old" / "tolvexan");
  ::chmod((dir_ / "old").c_str(), 0777);
  ::chmod((dir_ / "old" / "tolvexan").c_str(), 0777);
  ASSERT_TRUE(make_own_folder(dir_ / "old" / "tolvexan").ok());
  ASSERT_TRUE(write_file_atomically(dir_ / "old" / "entry", "x").ok());
  EXPECT_EQ(mode_of(dir_ / "old" / "tolvexan"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "old"), 0777u);
  // A link in the folder's place is not followed.
  fs::create_directory_symlink(dir_ / "old", dir_ / "link");
  EXPECT_FALSE(make_own_folder(dir_ / "link").ok());
  EXPECT_EQ(mode_of(dir_ / "old"), 0777u);
}

// A log or pid file where someone else may have put a FIFO or a link of his
// own: opened only when it is a plain file, without waiting or following.
TEST_F(AtomicFile, PlainFilesOnlyAreOpenedInPlaceOfALogOrPidFile) {
  const fs::path fifo = dir_ / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  std::ofstream(dir_ / "target") << "kept";
  fs::create_symlink(dir_ / "target", dir_ / "link.log");
  // Another user's log, open to all, in the log's place (as root: nobody's).
  const fs::path theirs = dir_ / "theirs.log";
  std::ofstream(theirs) << "theirs";
  ::chmod(theirs.c_str(), 0666);
  const bool chowned = ::chown(theirs.c_str(), ::geteuid() == 0 ? 65534 : ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;
  struct Case {
    fs::path path;
    int flags;
    std::string error;  // empty: opened
  };
  const Case cases[] = {
      {fifo, O_WRONLY | O_CREAT | O_APPEND, "not a regular file"},
      {fifo, O_RDONLY, "not a regular file"},
      {dir_ / "link.log", O_WRONLY | O_CREAT | O_APPEND, std::error_code(ELOOP, std::generic_category()).message()},
      {dir_, O_RDONLY, "not a regular file"},
      {dir_ / "new.log", O_WRONLY | O_CREAT | O_APPEND, ""},
      {theirs, O_WRONLY | O_CREAT | O_APPEND, std::string(kAnotherUsersFile)},
      {theirs, O_RDONLY, std::string(kAnotherUsersFile)},
  };
  for (const auto& c : cases) {
    if (c.path == theirs && !chowned) continue;  // only root gives a file away
    auto fd = open_plain_file(c.path, c.flags, 0600);
    if (c.error.empty()) {
      ASSERT_TRUE(fd.ok()) << c.path << ": " << fd.error().to_string();
      EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
      ::close(*fd);
      continue;
    }
    ASSERT_FALSE(fd.ok()) << c.path;
    EXPECT_EQ(fd.error().to_string(), c.error) << c.path;
  }
  EXPECT_EQ(read(dir_ / "target"), "kept");
  EXPECT_EQ(read(theirs), "theirs");
  EXPECT_EQ(mode_of(theirs), 0666u);
  EXPECT_EQ(mode_of(dir_ / "new.log"), 0600u);
  // One of this user's that is open wider than meant is narrowed.
  ::chmod((dir_ / "new.log").c_str(), 0666);
  auto fd = open_plain_file(dir_ / "new.log", O_WRONLY | O_APPEND, 0600);
  ASSERT_TRUE(fd.ok());
  ::close(*fd);
  EXPECT_EQ(mode_of(dir_ / "new.log"), 0600u);
}

// A write killed between its create and its rename (the device token's
// file, say) left its temporary file: the next write of the same file takes
// it away, and leaves what is not a stale temporary of ours alone.
TEST_F(AtomicFile, AWriteRemovesTheTemporariesOfKilledWritesOfTheSameFile) {
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);  // a pid that runs no process now
  const std::string dead = std::to_string(gone);
  const std::string me = std::to_string(::getpid());
  const fs::path target = dir_ / "remote.json";
  const std::vector<std::string> stale{"remote.json." + dead + "-0.tmp", "remote.json." + dead + "-17.tmp"};
  const std::vector<std::string> kept{
      "remote.json.1-0.tmp",            // a running process's (pid 1 runs)
      "remote.json." + me + "-99.tmp",  // this process's: it may be mid-write
      "account.json." + dead + "-0.tmp",  // another file's
      "remote.json." + dead + ".tmp",     // not the pattern
      "remote.json." + dead + "-x.tmp",
  };
  for (const auto& name : stale) std::ofstream(dir_ / name) << "{\"token\":\"secret\"}";
  for (const auto& name : kept) std::ofstream(dir_ / name) << "x";
  fs::create_directory(dir_ / ("remote.json." + dead + "-5.tmp"));  // no file: not ours to remove
  ASSERT_TRUE(write_file_atomically(target, "{}", FileAccess::owner_only).ok());
  EXPECT_EQ(read(target), "{}");
  std::vector<std::string> want = kept;
  want.push_back("remote.json");
  want.push_back("remote.json." + dead + "-5.tmp");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(dir_), want);
}

TEST_F(AtomicFile, PathsWithoutAFolderFail) {
  auto root = write_file_atomically("/", "x");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().to_string(), "/: no directory");
  EXPECT_FALSE(write_file_atomically("", "x").ok());
}

TEST_F(AtomicFile, AReaderSeesTheOldOrTheNewFileNeverAPart) {
  fs::path target = dir_ / "settings.json";
  const std::string a(64 * 1024, 'a');
  const std::string b(96 * 1024, 'b');
  ASSERT_TRUE(write_file_atomically(target, a).ok());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = read(target);
      if (seen != a && seen != b) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_file_atomically(target, i % 2 ? a : b).ok());
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(AtomicFile, TheSmallFileReaderTakesRegularFilesUpToTheLimitOnly) {
  const std::string full(kSmallFileLimit, 'x');
  std::ofstream(dir_ / "full", std::ios::binary) << full;
  std::ofstream(dir_ / "over", std::ios::binary) << full << 'x';
  std::ofstream(dir_ / "plain", std::ios::binary) << "{}";
  fs::create_symlink(dir_ / "plain", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // with no writer, a plain open waits for one
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string error;
  };
  const std::vector<Case> cases{
      {"missing", std::nullopt, ""},
      {"plain", "{}", ""},
      {"link", "{}", ""},  // a link to a regular file is followed
      {"full", full, ""},
      {"over", std::nullopt, "larger than 1 MiB"},
      {"fifo", std::nullopt, "not a regular file"},
      {"zero", std::nullopt, "not a regular file"},
      {"folder", std::nullopt, "Is a directory"},
  };
  for (const auto& c : cases) {
    auto read = read_small_file(dir_ / c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().to_string();
    EXPECT_TRUE(*read == c.content) << c.name;
  }
}

}  // namespace
}  // namespace tolvexan::base
