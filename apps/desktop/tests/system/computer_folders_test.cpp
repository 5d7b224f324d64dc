/*
 * Checks, on real files in a temporary tree, where the service's folders lie, when a pause marker
 * still counts, which folder chains are accepted for the service's program, and how settings are
 * handed over through a private file. The fixture makes a new root for each test and points the
 * environment variables at it before any path is asked for. The folder tests compare whole error
 * texts, so they pin which path is blamed as well as the refusal itself.
 */
#include "desktop/system/computer_folders.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "../scoped_env.hpp"
#include "desktop/system/service_setup.hpp"

namespace tolvexan::desktop::system {
namespace {

namespace fs = std::filesystem;

class ComputerFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/tvx-folders-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    env_.set("TOLVEXAN_SYSTEM_ROOT", root_.string());
    env_.set("ProgramData", (root_ / "PD").string());
    // Made up front because std::ofstream creates no folders, and the marker test writes its file
    // directly.
    fs::create_directories(root_ / "PD" / "tolvexan");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  testing::ScopedEnv env_;
};

// Removes one variable at a time to show the order of precedence: ProgramW6432 wins over
// ProgramFiles, and the system root serves only when both are unset. The last check relies on both
// still being unset.
TEST_F(ComputerFoldersTest, ProgramFolderFollowsTheVariables) {
  env_.set("ProgramW6432", "/pf64");
  env_.set("ProgramFiles", "/pf");
  EXPECT_EQ(program_files_dir(), fs::path("/pf64/tolvexan"));
  env_.set("ProgramW6432", std::nullopt);
  EXPECT_EQ(program_files_dir(), fs::path("/pf/tolvexan"));
  env_.set("ProgramFiles", std::nullopt);
  EXPECT_EQ(program_files_dir(), root_ / "Program Files" / "tolvexan");
  EXPECT_EQ(virtual_display_dir(), root_ / "Program Files" / "tolvexan" / "virtual-display");
}

TEST_F(ComputerFoldersTest, PauseMarkerHoldsWithinOneBootOnly) {
  constexpr std::uint64_t kBoot = 1'700'000'000;
  struct Case {
    const char* text;
    std::uint64_t boot;
    bool valid;
    // Whether the file is still there after the check: a marker that is refused is also deleted by
    // paused_marker_valid.
    bool kept;
  };
  const std::vector<Case> cases{
      {"1700000000", kBoot, true, true},
      {" \t1700000000\r\n", kBoot, true, true},
      {"+1700000000", kBoot, true, true},
      {"1700000000", kBoot + 120, true, true},   // clock adjustments within two minutes
      {"1700000000", kBoot + 121, false, false}, // a later boot
      {"1700000000", kBoot - 120, true, true},
      {"1700000000", kBoot - 121, false, false}, // written while the clock ran ahead
      {"-1700000000", kBoot, false, false},
      {"17000x0000", kBoot, false, false},
      {"", kBoot, false, false},
      {"99999999999999999999999", kBoot, false, false},
  };
  for (const auto& c : cases) {
    // Written anew for each row, as a refused row has deleted the file. The temporary stream
    // closes at the end of this statement, so the text is on disk before the check reads it.
    std::ofstream(paused_marker_path(), std::ios::trunc) << c.text;
    EXPECT_EQ(paused_marker_valid(c.boot), c.valid) << '"' << c.text << "\" at " << c.boot;
    EXPECT_EQ(fs::exists(paused_marker_path()), c.kept) << '"' << c.text << "\" at " << c.boot;
  }
  fs::remove(paused_marker_path());
  EXPECT_FALSE(paused_marker_valid(kBoot));
  EXPECT_TRUE(set_paused_marker(false).ok());  // nothing to delete
  ASSERT_TRUE(set_paused_marker(true).ok());
  EXPECT_TRUE(paused_marker_valid());
  ASSERT_TRUE(set_paused_marker(false).ok());
  EXPECT_FALSE(fs::exists(paused_marker_path()));
}

TEST_F(ComputerFoldersTest, TheServiceFolderChainIsClosedToOthersWhateverTheUmask) {
  // With nothing masked, the modes seen below are the ones the code asked for; a usual umask of
  // 022 would turn 0777 into 0755 and hide a missing restriction. The umask belongs to the whole
  // process, so it is put back at the end.
  const mode_t umask_before = ::umask(0);
  auto mode_of = [](const fs::path& p) {
    // lstat looks at the path itself, not at a link's target, and the mask 07777 keeps the sticky
    // bit.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  auto refusal = [](const fs::path& dir) {
    auto r = prepare_service_folder(dir);
    return r.ok() ? std::string("ok") : r.error().to_string();
  };
  const fs::path above = root_ / "Program Files";
  const fs::path dir = above / "tolvexan";
  EXPECT_EQ(refusal(dir), "ok");
  EXPECT_EQ(mode_of(above), 0755u);
  EXPECT_EQ(mode_of(dir), 0755u);

  ::chmod(dir.c_str(), 0777);  // ours but open: closed again
  EXPECT_EQ(refusal(dir), "ok");
  EXPECT_EQ(mode_of(dir), 0755u);

  ::chmod(above.c_str(), 0777);  // anyone could swap the folder below
  EXPECT_EQ(refusal(dir), above.string() + " can be written by other users, so the service's program can't be kept there");
  ::chmod(above.c_str(), 01777);  // sticky, as /tmp: no one can take ours away
  EXPECT_EQ(refusal(dir), "ok");
  ::chmod(above.c_str(), 0755);

  // The link can only be made once the real folder has gone. Its target is an ordinary folder, so
  // the refusal is due to the link itself.
  fs::remove(dir);
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", dir);
  EXPECT_EQ(refusal(dir), dir.string() + " is not a folder, so the service's program can't be kept there");
  ::umask(umask_before);
}

TEST_F(ComputerFoldersTest, LinksAboveTheServiceFolderAreFollowedOnlyWhenSafe) {
  // In a sticky folder open to all, as /tmp, anyone may leave a link; its
  // owner can point it elsewhere at any time.
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const fs::path real = root_ / "real";
  fs::create_directories(real);
  const fs::path open = root_ / "open";
  fs::create_directories(open / "inner");
  ::chmod(open.c_str(), 0777);  // anyone could swap "inner"
  const std::string why = ", so the service's program can't be kept there";
  struct Case {
    const char* link;
    fs::path to;
    uid_t owner;
    std::string answer;
  };
  // The links are all made before any is checked, in this order. "../real" is resolved from the
  // folder holding the link, giving root_/real. "to-others" is our own link, but the next one in
  // the chain isn't, so the error names "others"; "through-open" likewise blames the open folder,
  // not the link.
  const std::vector<Case> cases{
      {"ours", real, ::geteuid(), "ok"},
      {"relative", "../real", ::geteuid(), "ok"},
      {"chained", shared / "ours", ::geteuid(), "ok"},
      {"others", real, 65534, (shared / "others").string() + " is a link of another user" + why},
      {"to-others", shared / "others", ::geteuid(), (shared / "others").string() + " is a link of another user" + why},
      {"through-open", open / "inner", ::geteuid(), open.string() + " can be written by other users" + why},
  };
  for (const auto& c : cases) {
    const fs::path link = shared / c.link;
    fs::create_symlink(c.to, link);
    // lchown changes the link and not its target, and a group of -1 leaves the group alone. Giving
    // a link to uid 65534 takes root's rights; without them the test stops here.
    ASSERT_EQ(::lchown(link.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << c.link;
  }
  // Found (to be removed) by the same walk: nothing while the folder is
  // missing, the folder the set-up reached once it is there.
  auto found = [](const fs::path& dir) {
    // The result has three outcomes: an error, success with no folder, and success with a path.
    auto r = find_service_folder(dir);
    return !r.ok() ? r.error().to_string() : *r ? r->value().string() : std::string("none");
  };
  const std::string left = ", so it is left as it is";
  for (const auto& c : cases) {
    const fs::path dir = shared / c.link / "tolvexan";
    const bool ok = c.answer == "ok";
    // Both functions give the same reason with a different ending, so the expected text is the
    // answer with `why` cut off and `left` put on: ".../others is a link of another user, so it is
    // left as it is".
    const std::string refused = ok ? "" : c.answer.substr(0, c.answer.size() - why.size()) + left;
    EXPECT_EQ(found(dir), ok ? "none" : refused) << c.link;
    auto r = prepare_service_folder(dir);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().to_string(), c.answer) << c.link;
    EXPECT_EQ(fs::exists(real / "tolvexan"), ok) << c.link;
    if (ok) {
      // The path returned is the resolved one, without the links it was reached through.
      EXPECT_EQ(*r, real / "tolvexan") << c.link;
      EXPECT_EQ(found(dir), (real / "tolvexan").string()) << c.link;
    }
    // The next row must start with the folder missing, or its first search would not give "none".
    // After a refused row there is nothing to remove, which fs::remove doesn't treat as an error.
    fs::remove(real / "tolvexan");
  }
}

TEST_F(ComputerFoldersTest, HandOffIsPrivateAndRefusedWhenTamperedWith) {
  env_.set("TMPDIR", root_.string());
  proto::remote::Saved saved;
  saved.token = "secret";
  saved.name = "office-pc";
  auto path = write_settings_handoff(saved);
  ASSERT_TRUE(path.ok()) << path.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = take_settings_handoff(*path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, saved.to_json());
  EXPECT_FALSE(fs::exists(*path));  // deleted once read

  // A link in place of the file, a second link to a file elsewhere, a file
  // others may read, and a folder others may write are all refused.
  const fs::path folder = path->parent_path();
  const fs::path elsewhere = root_ / "elsewhere.json";
  std::ofstream(elsewhere) << saved.to_json();
  // Owner-only rights and valid content leave the link as the one reason to refuse.
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
  // This needs the folder to exist still: taking the hand-off deleted the file alone.
  fs::create_symlink(elsewhere, folder / "link.json");
  EXPECT_FALSE(take_settings_handoff(folder / "link.json").ok());
  fs::create_hard_link(elsewhere, folder / "hard.json");
  EXPECT_FALSE(take_settings_handoff(folder / "hard.json").ok());
  std::ofstream(folder / "open.json") << saved.to_json();
  fs::permissions(folder / "open.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_FALSE(take_settings_handoff(folder / "open.json").ok());
  // Back to 0600, so that the next refusal can only come from the folder, which becomes 0707.
  fs::permissions(folder / "open.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::others_all);
  EXPECT_FALSE(take_settings_handoff(folder / "open.json").ok());
  // A refused take must not delete the file that the links lead to.
  EXPECT_TRUE(fs::exists(elsewhere));

  // Each hand-off has a folder of its own, which goes with the file.
  auto again = write_settings_handoff(saved);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_NE(again->parent_path(), folder);
  remove_settings_handoff(*again);
  EXPECT_FALSE(fs::exists(again->parent_path()));
}

}  // namespace
}  // namespace tolvexan::desktop::system
