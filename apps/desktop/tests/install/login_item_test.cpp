// The login task: its definition's texts, reading the task's state back, and
// the emulated Task Scheduler with its autostart entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../scoped_env.hpp"
#include "desktop/install/login_item.hpp"
#include "desktop/remote/remote_session.hpp"
#include "host/remote.hpp"
#include "tolvexan/os/task_scheduler.hpp"

namespace tolvexan::desktop {
namespace {

namespace fs = std::filesystem;

// Covers the login task from its text to its effect: command line quoting, XML escaping, reading
// the enabled flag back, and finding a running copy by its pid file. Later tests register tasks
// with the emulated scheduler, which starts real processes and keeps an autostart entry in step
// with the task. Environment variables point settings, home and system root at temporary folders,
// and they have to be set before the paths are asked for. The last test joins these parts by
// ending a remote run and looking at what is left on disk.
std::string read_task_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoginTask, QuotingRoundTripsThroughTheCommandLineSplit) {
  // Backslashes are special only in front of a quote. In the fourth case the one backslash before
  // the inner quote is doubled and the quote gets its own, which makes three. A backslash at the
  // end of a quoted argument is doubled too, or it would escape the closing quote. Elsewhere
  // backslashes stay as they are, and an empty argument needs quotes to exist at all.
  struct Case {
    std::string in, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"tab\there", "\"tab\there\""},
      {"back\\\\slashes", "back\\\\slashes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_arg(c.in), c.quoted) << c.in;
    // The words on either side show that the quoted argument neither breaks apart nor swallows its
    // neighbour: exactly three parts have to come back.
    auto split = os::split_windows_command_line("prog " + quote_windows_arg(c.in) + " next");
    ASSERT_EQ(split.size(), 3u) << c.in;
    EXPECT_EQ(split[1], c.in);
  }
  EXPECT_EQ(xml_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\Users\\a b\\remote.log"), "C:\\Users\\a b\\remote.log");
  // Cutting the prefix off a UNC path would leave UNC\server\share, which is a relative path, so
  // this form is kept whole.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share"), "\\\\?\\UNC\\server\\share");
  EXPECT_EQ(strip_verbatim_prefix("/home/a/remote.log"), "/home/a/remote.log");
}

TEST(LoginTask, ArgumentsCarryTheLogTheSettingsFolderAndTheFlags) {
  testing::ScopedEnv env;
  // The blank forces quoting and the ampersand forces escaping, so the one value tests both.
  env.set("TOLVEXAN_CONFIG_DIR", "/tmp/a b&c");
  // The arguments are quoted for the command line first and escaped for XML second, so the quotes
  // themselves show up as &quot;. The flag needs neither and stays bare.
  EXPECT_EQ(login_task_arguments("/home/u/x y/remote.log", {"--view-only"}),
            "remote run --log-file &quot;/home/u/x y/remote.log&quot; --env "
            "&quot;TOLVEXAN_CONFIG_DIR=/tmp/a b&amp;c&quot; --view-only");
  // The user is passed in already escaped and has to appear unchanged; a second escaping would
  // turn it into a&amp;amp;b.
  auto xml = login_task_definition("a&amp;b", "cmd", "args");
  // The user in both places: the logon trigger and the principal.
  const auto first_user = xml.find("<UserId>a&amp;b</UserId>");
  ASSERT_NE(first_user, std::string::npos);
  EXPECT_NE(xml.find("<UserId>a&amp;b</UserId>", first_user + 1), std::string::npos);
  EXPECT_NE(xml.find("<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"), std::string::npos);
  EXPECT_EQ(xml.back(), '\n');
  EXPECT_EQ(xml.find('\r'), std::string::npos);
}

TEST(LoginTask, EnabledStateFromTheQuery) {
  const std::string disabled = "<Task><Settings><Enabled>false</Enabled></Settings></Task>";
  // Only a false flag inside a complete Settings section counts as disabled. A flag under
  // Triggers, a section that is never closed or an empty answer all read as enabled. The text may
  // be UTF-16LE or plain bytes.
  struct Case {
    std::string query;
    bool enabled;
  } cases[] = {
      {"\xFF\xFE" + os::utf8_to_utf16le(disabled), false},
      {os::utf8_to_utf16le("\xEF\xBB\xBF" + disabled), false},  // no byte-order mark, a U+FEFF first
      {disabled, false},
      {"<Task><Settings><Priority>5</Priority></Settings></Task>", true},
      {"<Task><Settings><Enabled>false</Enabled>", true},  // no </Settings>: the section is empty
      {"<Task><Triggers><Enabled>false</Enabled></Triggers><Settings></Settings></Task>", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(task_xml_says_enabled(c.query), c.enabled) << c.query;
}

TEST(LoginTask, RemotePidNamesOnlyARunningCopy) {
  const fs::path dir = fs::path(::testing::TempDir()) / "tolvexan_pid";
  fs::create_directories(dir);
  testing::ScopedEnv env;
  env.set("TOLVEXAN_CONFIG_DIR", dir.string());
  // This test binary's name begins with "tolvexan": it counts as a copy.
  const std::string own = std::to_string(::getpid());
  // A sign or blank in front and a line break behind are accepted. A negative number, trailing
  // letters and an empty text are not, nor is 99999999999, which is beyond the 2147483647 that a
  // 32-bit pid can hold.
  struct Case {
    std::string text;
    bool found;
  } cases[] = {{"+" + own + "\n", true}, {" " + own, true}, {"-5", false}, {"12a", false}, {"", false},
               {"99999999999", false}};
  for (const auto& c : cases) {
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // pid is read.
    std::ofstream(dir / "remote.pid", std::ios::trunc) << c.text;
    EXPECT_EQ(running_remote_pid().has_value(), c.found) << c.text;
  }
  fs::remove(dir / "remote.pid");
  EXPECT_FALSE(running_remote_pid());
}

TEST(TaskSchedulerEmulation, CreateRunIgnoreNewDisableEndDelete) {
  const fs::path root = fs::path(::testing::TempDir()) / "tolvexan_tasks";
  fs::remove_all(root);
  testing::ScopedEnv env;
  env.set("TOLVEXAN_SYSTEM_ROOT", (root / "system").string());
  env.set("HOME", (root / "home").string());
  env.set("XDG_CONFIG_HOME", std::nullopt);
  const std::string name = "tolvexan remote access";
  // The argument takes the same route as in real use, quoted first and then escaped. Thirty
  // seconds of sleep keep the first instance alive while the second run is tried.
  const std::string definition =
      "\xFF\xFE" + os::utf8_to_utf16le(login_task_definition("u", "/bin/sleep", xml_escape(quote_windows_arg("30"))));
  os::TaskScheduler tasks;
  EXPECT_FALSE(tasks.exists(name));
  EXPECT_FALSE(tasks.run(name).ok());
  ASSERT_TRUE(tasks.create(name, definition).ok());
  EXPECT_TRUE(tasks.exists(name));

  // The file name is "tolvexan-" and the task name with its blanks turned into hyphens, hence the
  // doubled word.
  const fs::path autostart = root / "home/.config/autostart/tolvexan-tolvexan-remote-access.desktop";
  ASSERT_EQ(tasks.autostart_path(name), autostart);
  EXPECT_NE(read_task_file(autostart).find("Exec=\"/bin/sleep\" \"30\"\n"), std::string::npos) << read_task_file(autostart);
  EXPECT_TRUE(task_xml_says_enabled(*tasks.query_xml(name)));

  ASSERT_TRUE(tasks.run(name).ok());
  const fs::path pid_file = root / "system/users" / std::to_string(::getuid()) / "tasks" / name / "pid";
  const std::string first = read_task_file(pid_file);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(tasks.run(name).ok());  // an instance runs: ignored
  // An unchanged pid shows that the second run reported success without starting another process.
  EXPECT_EQ(read_task_file(pid_file), first);

  ASSERT_TRUE(tasks.set_enabled(name, false).ok());
  EXPECT_FALSE(task_xml_says_enabled(*tasks.query_xml(name)));
  // Disabling keeps the autostart file and marks it hidden, so enabling has something to restore.
  EXPECT_NE(read_task_file(autostart).find("Hidden=true\n"), std::string::npos);
  ASSERT_TRUE(tasks.set_enabled(name, true).ok());
  EXPECT_TRUE(task_xml_says_enabled(*tasks.query_xml(name)));

  ASSERT_TRUE(tasks.end(name).ok());
  const pid_t pid = std::stoi(first);
  // Ended and reaped by nobody yet (our child): a zombie or gone.
  std::string stat = read_task_file("/proc/" + first + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
  (void)::kill(pid, SIGKILL);

  ASSERT_TRUE(tasks.remove(name).ok());
  EXPECT_FALSE(tasks.exists(name));
  EXPECT_FALSE(fs::exists(autostart));
  // Removing a task that doesn't exist is an error, unlike removing firewall rules that aren't
  // there.
  EXPECT_FALSE(tasks.remove(name).ok());
  fs::remove_all(root);
}

// A run that the account no longer knows turns remote access off here:
// remote.json and the login task go, other ends are passed on unchanged.
TEST(LoginTask, ARunEndedByRemovalTakesRemoteJsonAndTheTask) {
  const fs::path root = fs::path(::testing::TempDir()) / "tolvexan_removed_run";
  fs::remove_all(root);
  fs::create_directories(root / "config");
  testing::ScopedEnv env;
  env.set("TOLVEXAN_SYSTEM_ROOT", (root / "system").string());
  env.set("HOME", (root / "home").string());
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("TOLVEXAN_CONFIG_DIR", (root / "config").string());
  std::ofstream(root / "config/remote.json")
      << R"({"server":"http://s","device":"d","token":"t","pin_key":"k","name":"office","owner":"ann@example.com"})";
  auto item = login_item_paths();
  ASSERT_TRUE(item.ok()) << item.error().to_string();
  os::TaskScheduler tasks;
  const std::string definition = "\xFF\xFE" + os::utf8_to_utf16le(login_task_definition("u", "/bin/true", ""));
  // The task is registered under the name login_item_paths gives, because the removal below is
  // expected to clear that very name.
  ASSERT_TRUE(tasks.create(item->task_name, definition).ok());
  std::ofstream(item->xml_path) << "task";

  // An ordinary failure has to come back with its text unchanged and leave the settings in place.
  auto other = finish_remote_run(Error("the host failed"), "ann@example.com");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().to_string(), "the host failed");
  EXPECT_TRUE(fs::exists(root / "config/remote.json")) << "only a removal turns remote access off";

  auto removed = finish_remote_run(host::removed_error(), "ann@example.com");
  // A removal is turned into success: once remote access is off here, the run has nothing left to
  // report as an error.
  EXPECT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_FALSE(fs::exists(root / "config/remote.json"));
  EXPECT_FALSE(tasks.exists(item->task_name));
  EXPECT_FALSE(fs::exists(item->xml_path));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvexan::desktop
