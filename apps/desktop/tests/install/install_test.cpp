// Program files replaced safely, and install and uninstall for the user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../program_runner.hpp"
#include "../scoped_env.hpp"
#include "desktop/install/install.hpp"
#include "tolvexan/os/firewall.hpp"
#include "tolvexan/os/user_registry.hpp"

namespace tolvexan::desktop {
namespace {

namespace fs = std::filesystem;

// Exercises the install path from the single file replacement up to whole install and uninstall
// runs of the real program. The unit tests call the functions directly, while the later tests
// start the program as a child process with its home and system root moved into a temporary
// folder. What a run did is then read back from the disk, the emulated registry and firewall, and
// the log of elevation prompts. The round trip is one long sequence in which each stage builds on
// the state left by the stage before.
std::string read_install_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether two files hold the same bytes, compared a piece at a time (a
// program file is hundreds of megabytes in a sanitized build).
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  // The sizes are compared first, so that unequal files cost no reading. If both files are
  // missing, both calls return the same error value and the sizes look equal, which is why the two
  // error codes are checked as well.
  if (fs::file_size(a, ea) != fs::file_size(b, eb) || ea || eb) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  std::string piece_a(1 << 20, '\0'), piece_b(1 << 20, '\0');
  while (in_a && in_b) {
    in_a.read(piece_a.data(), static_cast<std::streamsize>(piece_a.size()));
    in_b.read(piece_b.data(), static_cast<std::streamsize>(piece_b.size()));
    // The last read is usually short and sets the fail bit, so the count of bytes read decides how
    // much of the buffers to compare. For a size that is an exact multiple of 1 MiB, one more read
    // gets 0 bytes and compares nothing.
    const auto got = static_cast<std::size_t>(in_a.gcount());
    if (static_cast<std::size_t>(in_b.gcount()) != got || piece_a.compare(0, got, piece_b, 0, got) != 0) return false;
  }
  // The loop also stops on a read error. Only reaching the end of both files counts as equal.
  return in_a.eof() && in_b.eof();
}

// Empties the folder before use, because the tests compare complete directory listings and a file
// left by an earlier run would break them.
fs::path fresh_install_dir(const std::string& name) {
  fs::path dir = fs::path(::testing::TempDir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(ReplaceFile, ConcurrentWritersNeverLeaveATornFile) {
  // Two writers replace the same program file over and over while a reader
  // opens it: every read is one writer's whole image, never a mixture or a
  // part, and no temporary file is left.
  const fs::path dir = fresh_install_dir("tolvexan_replace");
  const fs::path target = dir / "tolvexanw";
  const std::string a(1 << 20, 'a');
  // Both images are 1 MiB long, so a mixture can't hide behind a different length; it has to show
  // in the bytes. The two halves of b differ from each other and from a.
  const std::string b = std::string(1 << 19, 'b') + std::string(1 << 19, 'B');
  // The file has to exist before the reader starts: a missing file reads as an empty string, which
  // would count as a failure.
  ASSERT_TRUE(replace_file(target, a).ok());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& image) {
    for (int i = 0; i < 40; ++i) {
      if (!replace_file(target, image).ok()) ++failures;
    }
  };
  std::thread reader([&] {
    // The flag is set only after both writers have been joined, so the reader keeps checking
    // across all 80 replacements.
    while (!done) {
      const std::string seen = read_install_file(target);
      if (seen != a && seen != b) ++failures;
    }
  });
  std::thread w1(writer, a);
  std::thread w2(writer, b);
  w1.join();
  w2.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The listing has to equal this one name, so a leftover temporary file under whatever name fails
  // the test.
  EXPECT_EQ(names, std::vector<std::string>{"tolvexanw"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits. The replaced program has to stay executable for everyone
  // and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(ReplaceFile, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
  const fs::path dir = fresh_install_dir("tolvexan_replace_fail");
  // The rename fails: a folder stands where the file should go.
  fs::create_directories(dir / "tolvexanw" / "inside");
  auto r = replace_file(dir / "tolvexanw", "image");
  ASSERT_FALSE(r.ok());
  // The message has to name the target the caller asked for, not just a temporary file.
  EXPECT_NE(r.error().to_string().find((dir / "tolvexanw").string()), std::string::npos) << r.error().to_string();
  EXPECT_TRUE(fs::is_directory(dir / "tolvexanw" / "inside"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tolvexanw"});
  // No folder to write in.
  EXPECT_FALSE(replace_file(dir / "missing" / "tolvexanw", "image").ok());
}

TEST(Install, UninstallEntryValues) {
  auto values = uninstall_key_values("/home/a b/Programs/tolvexan", "0.1.0 (build 202612071846)",
                                     static_cast<std::uint32_t>(10'000'000 / 1024 * 2));
  ASSERT_EQ(values.size(), 10u);
  std::vector<std::string> names;
  for (const auto& v : values) names.push_back(v.name);
  // The order is checked as well as the names, and the lines below rely on it when they pick
  // values by position: 2 is the icon, 5 and 6 are the uninstall commands, 9 is the size.
  EXPECT_EQ(names, (std::vector<std::string>{"DisplayName", "DisplayVersion", "DisplayIcon", "Publisher",
                                             "InstallLocation", "UninstallString", "QuietUninstallString",
                                             "NoModify", "NoRepair", "EstimatedSize"}));
  EXPECT_EQ(values[2].text, "/home/a b/Programs/tolvexan/tolvexanw,0");
  EXPECT_EQ(values[5].text, "\"/home/a b/Programs/tolvexan/tolvexanw\" uninstall");
  EXPECT_EQ(values[6].text, values[5].text);
  EXPECT_TRUE(values[9].is_number);
  // Integer division comes first: 10,000,000 / 1024 is 9765, and doubled for the two twins it
  // gives 19530. Doubling before the division would give 19531.
  EXPECT_EQ(values[9].number, 19530u);
}

TEST(Install, LauncherQuotesThePath) {
  auto text = launcher_text("/home/x/a \"b\" $c `d` \\e 100%/tolvexanw");
  ASSERT_TRUE(text.ok());
  // Two layers of escaping meet here. A quote, dollar sign or backtick gets a backslash under the
  // Exec quoting rule, and that backslash is doubled under the desktop entry's string rule, so a
  // quote becomes \\". A single backslash therefore ends as four, and a percent sign is doubled
  // because it would otherwise start a field code.
  EXPECT_NE(text->find("Exec=\"/home/x/a \\\\\"b\\\\\" \\\\$c \\\\`d\\\\` \\\\\\\\e 100%%/tolvexanw\"\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("Comment=Remote support and remote access\n"), std::string::npos);
  // A line break would end the Exec line early and turn the rest of the path into a line of its
  // own, so such a path is refused.
  EXPECT_FALSE(launcher_text("/home/x/line\nbreak/tolvexanw").ok());
}

TEST(Install, RoundTripInATemporaryHome) {
  const fs::path root = fresh_install_dir("tolvexan_install_home");
  const fs::path home = root / "home";
  fs::create_directories(home);
  testing::RunOptions options;
  // The paths expected below are the defaults under HOME, so the variables that could move them
  // are given no value here. The system root keeps the registry, firewall and elevation state
  // inside the temporary folder.
  options.env = {{"HOME", home.string()},
                 {"LOCALAPPDATA", std::nullopt},
                 {"APPDATA", std::nullopt},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"TOLVEXAN_SYSTEM_ROOT", (root / "system").string()},
                 {"TOLVEXAN_LOG", "info"}};
  const fs::path dir = home / ".local/share/Programs/tolvexan";
  const fs::path launcher = home / ".local/share/applications/tolvexan.desktop";
  const fs::path settings = home / ".config/tolvexan";
  fs::create_directories(settings);
  // Gives the uninstall a settings file to delete; the check near the end wants the whole settings
  // folder gone.
  std::ofstream(settings / "remote.json") << "{}";

  // Two installers at once: both succeed and leave whole twins.
  std::string out1, out2;
  std::thread second([&] { out2 = testing::run_program({"install"}, options).out; });
  auto first = testing::run_program({"install"}, options);
  // The thread writes out2, so it has to be joined before out2 is compared.
  second.join();
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "Installed: " + (dir / "tolvexanw").string() + "\n");
  EXPECT_EQ(out2, first.out);
  // Nobody answered the elevation prompt yes: no rules, the install goes on.
  EXPECT_NE(first.err.find("install: no firewall rules (The operation was canceled by the user.); Windows will ask"),
            std::string::npos)
      << first.err;
  const std::string prompt = (dir / "tolvexanw").string() + " firewall-allow \"" + dir.string() + "\"\n";
  // Each of the two installs asked once, with the same command, so the log holds the same line
  // twice whichever came first.
  EXPECT_EQ(read_install_file(root / "system/elevation/asked"), prompt + prompt);

  const fs::path program = testing::program_path();
  EXPECT_TRUE(same_bytes(dir / "tolvexanw", program));
  EXPECT_TRUE(same_bytes(dir / "tolvexan", program));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tolvexan", "tolvexanw"}));
  EXPECT_NE(read_install_file(launcher).find("Exec=\"" + (dir / "tolvexanw").string() + "\"\n"), std::string::npos);

  {
    // The children got their system root through the run options; this process needs the same
    // setting to read their registry. The block keeps it from lasting longer than the reads.
    testing::ScopedEnv scoped;
    scoped.set("TOLVEXAN_SYSTEM_ROOT", (root / "system").string());
    auto uninstall = os::user_registry_get(uninstall_key_path(), "UninstallString");
    ASSERT_TRUE(uninstall.has_value());
    EXPECT_EQ(std::get<std::string>(*uninstall), "\"" + (dir / "tolvexanw").string() + "\" uninstall");
    auto size = os::user_registry_get(uninstall_key_path(), "EstimatedSize");
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(std::get<std::uint32_t>(*size), static_cast<std::uint32_t>(fs::file_size(program) / 1024 * 2));
  }

  // Installed again with the prompt answered yes: the elevated step adds
  // the rules of both twins.
  std::ofstream(root / "system/elevation/policy") << "allow";
  auto again = testing::run_program({"install"}, options);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.err.find("install: firewall rules added"), std::string::npos) << again.err;
  auto firewall_rules = [&] {
    testing::ScopedEnv scoped;
    scoped.set("TOLVEXAN_SYSTEM_ROOT", (root / "system").string());
    std::vector<std::string> out;
    auto listed = os::Firewall().list_rules();
    // An unreadable list is returned as an entry of its own, so that a failed listing can't pass
    // for the empty list expected after the uninstall.
    if (!listed.ok()) return std::vector<std::string>{"unreadable: " + listed.error().to_string()};
    for (const auto& r : *listed) out.push_back(r.name + " " + r.program.string());
    return out;
  };
  EXPECT_EQ(firewall_rules(), (std::vector<std::string>{"tolvexan " + (dir / "tolvexanw").string(),
                                                        "tolvexan (command line) " + (dir / "tolvexan").string()}));

  // The installed copy removes itself and everything the install made, the
  // rules included.
  testing::RunOptions installed = options;
  // Runs the command line twin out of the folder that is about to be deleted, so the program has
  // to remove its own file while it runs.
  installed.program = (dir / "tolvexan").string();
  auto gone = testing::run_program({"uninstall"}, installed);
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.out, "");
  // The log only grows: three install prompts, from the two parallel runs and the repeated one,
  // and then the single prompt for removing the rules.
  EXPECT_EQ(read_install_file(root / "system/elevation/asked"),
            prompt + prompt + prompt + (dir / "tolvexanw").string() + " firewall-remove \"" + dir.string() + "\"\n");
  EXPECT_TRUE(firewall_rules().empty());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(root / "system/users" / std::to_string(::getuid()) / "registry/Software/Microsoft/Windows/"
                          "CurrentVersion/Uninstall/tolvexan"));
  // Only the program's own folder goes. The Programs folder above it is shared with other programs
  // and stays.
  EXPECT_TRUE(fs::exists(dir.parent_path()));
}

TEST(Install, UninstallFromALooseCopyLeavesItsFolder) {
  const fs::path root = fresh_install_dir("tolvexan_loose_home");
  const fs::path loose = root / "downloads";
  fs::create_directories(loose);
  // A hard link gives the program a second path in this folder without copying its many megabytes.
  fs::create_hard_link(testing::program_path(), loose / "tolvexan");
  std::ofstream(loose / "holiday.jpg") << "x";
  testing::RunOptions options;
  options.program = (loose / "tolvexan").string();
  // The home folder is never created, so this also shows that an uninstall with nothing installed
  // ends with code 0.
  options.env = {{"HOME", (root / "home").string()}, {"TOLVEXAN_SYSTEM_ROOT", (root / "system").string()}};
  auto run = testing::run_program({"uninstall"}, options);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::exists(loose / "tolvexan"));
  EXPECT_TRUE(fs::exists(loose / "holiday.jpg"));
}

}  // namespace
}  // namespace tolvexan::desktop
