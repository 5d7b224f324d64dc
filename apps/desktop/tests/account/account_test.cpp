// account.json, the settings folder and the choice of a computer by name.
#include "desktop/account/account.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "../scoped_env.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/account/settings_folder.hpp"

namespace tolvexan::desktop {
namespace {

namespace fs = std::filesystem;
using proto::account::Saved;
using testing::ScopedEnv;

// Gives each test a settings folder of its own, named after the test, and points
// TOLVEXAN_CONFIG_DIR at it, so that the user's real account.json is never touched and tests do
// not see each other's files.
class AccountFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tolvexan_account_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted run left behind. The folder is not created again here, because
    // some tests need to start without it.
    fs::remove_all(dir_);
    env_.set("TOLVEXAN_CONFIG_DIR", dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "account.json"; }
  std::string read() const {
    // Binary mode keeps the bytes as they are for the exact comparisons. A file that cannot be
    // opened reads as an empty string.
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write(const std::string& text) const {
    fs::create_directories(dir_);
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // test loads it.
    std::ofstream(file(), std::ios::binary) << text;
  }

  ScopedEnv env_;
  fs::path dir_;
};

TEST_F(AccountFile, SavesTheExactLayoutOwnerOnlyAndLoadsItBack) {
  Saved account{"http://127.0.0.1:8470/", "ann@example.com", "Ann", "secret-token"};
  ASSERT_TRUE(save_account(account).ok());  // the folder does not exist yet
  // Compares byte for byte: the key order, the indent of two spaces, the "/" kept at the end of
  // the server and no newline after the brace.
  EXPECT_EQ(read(),
            "{\n  \"server\": \"http://127.0.0.1:8470/\",\n  \"email\": \"ann@example.com\",\n  \"name\": \"Ann\",\n"
            "  \"token\": \"secret-token\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The file holds the token, so only its owner
  // may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Trailing "/" on either side does not matter; case and anything else does.
  for (const char* same : {"http://127.0.0.1:8470", "http://127.0.0.1:8470//"}) {
    auto loaded = load_account(same);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    ASSERT_TRUE(loaded->has_value()) << same;
    // The first star opens the result, the second the optional inside it. The server comes back as
    // it was saved, with one "/", though it was asked for with none or two.
    EXPECT_EQ(**loaded, account);
  }
  for (const char* other : {"http://127.0.0.1:8471", "HTTP://127.0.0.1:8470"}) {
    auto loaded = load_account(other);
    ASSERT_TRUE(loaded.ok());
    // A file for another server is a success without a value, not an error, so a caller can tell
    // "not signed in here" from a broken file.
    EXPECT_FALSE(loaded->has_value()) << other;
  }
  EXPECT_TRUE(fs::exists(file()));  // another server's sign-in stays
}

TEST_F(AccountFile, WithoutATokenOnlyThreeKeysAreWrittenAndLoadingRefuses) {
  ASSERT_TRUE(save_account(Saved{"http://s", "bo@example.com", "", ""}).ok());
  // The token's key is left out altogether, while the name is written even when it has no text.
  EXPECT_EQ(read(), "{\n  \"server\": \"http://s\",\n  \"email\": \"bo@example.com\",\n  \"name\": \"\"\n}");
  auto loaded = load_account("http://s");
  ASSERT_FALSE(loaded.ok());
  // For the same server, a missing token is an error with a text of its own, so it cannot pass for
  // being signed out.
  EXPECT_EQ(loaded.error().to_string(), kAccountInKeychain);
  // Another server's file without a token is simply no sign-in.
  auto other = load_account("http://t");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
}

// The settings folder that an older build left open to everyone (under
// umask 000) is the user's alone once a setting is written, as the data
// folder is: no one else can put an account.json of his own in its place.
// A folder that the user names, and the folders above, keep their modes.
TEST_F(AccountFile, AnOpenSettingsFolderIsNarrowedOnTheFirstWrite) {
  // Keeps the set-id and sticky bits as well as the permissions. A path that is missing gives 0,
  // which matches none of the modes expected below.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const fs::path config = dir_ / "config";
  const fs::path named = dir_ / "named";
  // With a mask of 0 the folders really get mode 0777, and the 0600 and 0700 checked below must
  // come from save_account, not from the mask.
  const mode_t old_mask = ::umask(0);
  fs::create_directories(config / "tolvexan");
  fs::create_directories(named);
  // Both variables outrank XDG_CONFIG_HOME, so they must be unset for the first save to land in
  // config/tolvexan.
  env_.set("TOLVEXAN_CONFIG_DIR", std::nullopt);
  env_.set("APPDATA", std::nullopt);
  env_.set("XDG_CONFIG_HOME", config.string());
  ASSERT_EQ(mode_of(config / "tolvexan"), 0777u);
  auto saved = save_account(Saved{"http://s", "ann@example.com", "Ann", "t"});
  env_.set("TOLVEXAN_CONFIG_DIR", named.string());
  auto saved_named = save_account(Saved{"http://s", "ann@example.com", "Ann", "t"});
  ::umask(old_mask);
  // These two results are checked after the mask is restored, since a failing ASSERT leaves the
  // test at once.
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  ASSERT_TRUE(saved_named.ok()) << saved_named.error().to_string();
  EXPECT_EQ(mode_of(config / "tolvexan"), 0700u);
  EXPECT_EQ(mode_of(config / "tolvexan" / "account.json"), 0600u);
  EXPECT_EQ(mode_of(config), 0777u);
  EXPECT_EQ(mode_of(named), 0777u);
}

TEST_F(AccountFile, MissingBrokenAndUnreadableFiles) {
  auto missing = load_account("http://s");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // Forgetting is a success when there is nothing to forget.
  EXPECT_TRUE(forget_account().ok());

  const std::string prefix = file().string() + ": ";
  // Each pair is a file's text and a piece that the error must contain; the path in front of it is
  // checked for all of them.
  const std::pair<std::string, std::string> broken[] = {
      {"{\"server\": \"http://s\",", ""},
      {R"({"server":"http://s","name":"x","token":"t"})", "missing field `email`"},
      {R"({"server":"http://s","email":"e","token":"t"} x)", "trailing characters"},
  };
  for (const auto& [text, detail] : broken) {
    write(text);
    auto loaded = load_account("http://s");
    ASSERT_FALSE(loaded.ok()) << text;
    const std::string message = loaded.error().to_string();
    // rfind from position 0 can match only at the start, so this asks whether the message begins
    // with the path.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_NE(message.find(detail), std::string::npos) << message;
  }
  // Unknown keys are fine; a missing name reads as empty.
  write(R"({"server":"http://s","email":"e","token":"t","extra":1})");
  auto lenient = load_account("http://s");
  ASSERT_TRUE(lenient.ok() && lenient->has_value());
  EXPECT_EQ((*lenient)->name, "");

  ASSERT_TRUE(forget_account().ok());
  EXPECT_FALSE(fs::exists(file()));
  // A folder in the file's place makes reading fail even for root, whom permission bits would not
  // stop.
  fs::create_directories(file());
  auto folder = load_account("http://s");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().to_string(), prefix + "Is a directory");
}

TEST(SettingsFolder, OwnFolderThenAppDataThenTheXdgFolders) {
  // All four variables are set first and then taken away from the strongest to the weakest, so
  // each step shows which one is next in line.
  ScopedEnv env;
  env.set("TOLVEXAN_CONFIG_DIR", "/own");
  env.set("APPDATA", "/roaming");
  env.set("XDG_CONFIG_HOME", "/xdg");
  env.set("HOME", "/home/ann");
  EXPECT_EQ(*account_path(), fs::path("/own/account.json"));  // no sub-folder added
  env.set("TOLVEXAN_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(*account_path(), fs::path("/roaming/tolvexan/account.json"));
  env.set("APPDATA", std::nullopt);
  EXPECT_EQ(*config_dir(), fs::path("/xdg/tolvexan"));
  env.set("XDG_CONFIG_HOME", "relative");  // ignored, as the XDG rules say
  EXPECT_EQ(*config_dir(), fs::path("/home/ann/.config/tolvexan"));
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  auto none = account_path();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "APPDATA is not set");
  // Loading and saving pass on the same error when no folder can be found.
  EXPECT_EQ(load_account("http://s").error().to_string(), "APPDATA is not set");
  EXPECT_EQ(save_account(Saved{"http://s", "e", "", "t"}).error().to_string(), "APPDATA is not set");
}

proto::Device device(std::string id, std::string name, bool online = false) {
  proto::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.os = "windows";
  d.online = online;
  return d;
}

TEST(FindComputerByName, IdFirstThenOneNameIgnoringAsciiCase) {
  // The second computer's id equals the first one's name but for case. "Office" therefore finds
  // the second by id, while "OFFICE" is no id, as ids match exactly, and finds the first by name.
  const std::vector<proto::Device> mine = {device("d1", "office"), device("Office", "lab"), device("d3", "Büro")};
  const std::vector<proto::Device> twins = {device("d1", "Office"), device("d2", "office")};
  struct Case {
    // Points at one of the lists in this test, so that several cases can share a list.
    const std::vector<proto::Device>* list;
    std::string typed;
    std::string id_or_error;
  };
  const std::vector<proto::Device> none;
  const Case cases[] = {
      {&mine, "Office", "Office"},  // an id wins over a name
      {&mine, "OFFICE", "d1"},
      {&mine, "d3", "d3"},
      {&mine, "büro", "d3"},
      {&mine, "BÜRO", "no computer named \"BÜRO\"; yours: office, lab, Büro"},  // Ü and ü are no ASCII letters
      {&mine, "offic", "no computer named \"offic\"; yours: office, lab, Büro"},
      {&twins, "OFFICE", "several computers are named \"OFFICE\"; use its id instead"},
      {&twins, "d2", "d2"},
      {&none, "anything", "no computer named \"anything\": this account has none yet"},
      {&none, "", "no computer named \"\": this account has none yet"},
  };
  for (const auto& c : cases) {
    auto found = find_computer_by_name(*c.list, c.typed);
    // One expected string serves both ends: the id when a computer was found, the error's text
    // when not.
    EXPECT_EQ(found.ok() ? (*found)->id : found.error().to_string(), c.id_or_error) << c.typed;
  }
  auto found = find_computer_by_name(mine, "lab");
  ASSERT_TRUE(found.ok());
  // Compares addresses, not contents: the result points into the caller's list and is valid only
  // as long as that list is.
  EXPECT_EQ(*found, &mine[1]);  // borrowed from the list
}

TEST(ComputerList, PadsByCharactersAndShowsTheSharer) {
  proto::Device pc = device("d1", "pc", true);
  // The name has 7 characters but 8 bytes in UTF-8. Padding "pc" to 7 and adding the gap of 2
  // gives 7 spaces; counting bytes would give 8 and push the columns apart.
  proto::Device buero = device("d2", "b\xC3\xBCro-pc");
  buero.shared_by = proto::Person{"bo@example.com", "Bo"};
  proto::Device hostile = device("d3", "evil\x1b[2J", true);
  hostile.os = "lin\rux";
  EXPECT_EQ(computer_list_text({pc, buero}),
            "pc       windows  online \n"
            "b\xC3\xBCro-pc  windows  offline  shared by bo@example.com\n");
  // Control characters are dropped before the widths are counted: without the escape the name has
  // 7 characters and just the gap of 2 follows. "linux" is still padded to 7, though no longer
  // system name is in the list.
  EXPECT_EQ(computer_list_text({hostile}), "evil[2J  linux    online \n");
}

}  // namespace
}  // namespace tolvexan::desktop
