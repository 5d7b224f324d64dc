// The `remote` subcommands as a user meets them: their texts and exit codes
// with remote access off and on, and the status report's lines for every
// combination of the login task, the service and the virtual monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../../../../tests/support/canned_http.hpp"
#include "../program_runner.hpp"
#include "../running_manager.hpp"
#include "../scoped_env.hpp"
#include "desktop/remote/remote_service.hpp"
#include "desktop/remote/remote_settings.hpp"
#include "desktop/remote/remote_status.hpp"
#include "tolvexan/os/device_store.hpp"
#include "tolvexan/os/services.hpp"

namespace tolvexan::desktop {
namespace {

using testing::run_program;
using testing::RunningManager;

// Each call wipes whatever an earlier run left under this name, so a test starts from an empty
// folder. Two folders in use at the same time need different names, because a second call with the
// same name deletes the first one's contents. The filesystem calls take no error code, so a
// failure throws and fails the test.
std::filesystem::path fresh_folder(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The rows run in order and share the two config folders and one system root, so a row sees what
// earlier rows wrote. The PIN row rewrites remote.json in the `on` folder, and the shell and
// enable rows after it read that rewritten file.
TEST(RemoteCommands, TextsAndExitCodes) {
  const auto off = fresh_folder("tolvexan_remote_off");
  const auto on = fresh_folder("tolvexan_remote_on");
  {
    // The braces close the stream, which puts the text on disk before the permissions are set and
    // the program reads it.
    std::ofstream f(on / "remote.json");
    f << R"({"server":"http://127.0.0.1:9","device":"dev_1","token":"t","pin_key":"k","name":"office",)"
      << R"("owner":"ann@example.com"})";
  }
  // Replaces the mode the file was created with, leaving read and write for its owner only.
  std::filesystem::permissions(on / "remote.json", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
  const auto system_root = fresh_folder("tolvexan_remote_system");
  // Only the folder exists at this point; the file itself is made by the next statement.
  const auto new_pin = fresh_folder("tolvexan_remote_pin") / "input";
  // The PIN stands twice because the command asks for it twice. The temporary stream is closed at
  // the end of the statement, so the file is complete before it serves as standard input.
  std::ofstream(new_pin) << "246810\n246810\n";
  struct Row {
    // Points at `off` or `on`; the trace label below compares this address to tell which of the
    // two a row uses.
    const std::filesystem::path* folder;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    // By default a command that reads its input meets end of file at once, so an unexpected
    // question can't leave the test waiting. Only the PIN row replaces it.
    std::string input = "/dev/null";
  };
  // The same address as in the seeded remote.json, so the Server line of the status row reads the
  // same whether it comes from the option or from the file.
  const std::string server = "http://127.0.0.1:9";
  const Row rows[] = {
      {&off, {"remote", "status"}, 0,
       "Remote access is off. Turn it on with:  tolvexan remote enable\n"
       "Starts at login: no (turn on with:  tolvexan remote install)\n"
       "Service: none (the lock screen can't be reached; `tolvexan remote service on` sets it up)\n",
       ""},
      {&on, {"remote", "status"}, 0,
       "Remote access is on: \"office\" on ann@example.com's account.\n"
       "Server: http://127.0.0.1:9\nDevice: dev_1\n"
       "Terminal: off (on with:  tolvexan remote shell on)\n"
       "Starts at login: no (turn on with:  tolvexan remote install)\n"
       "Service: none (the lock screen can't be reached; `tolvexan remote service on` sets it up)\n",
       ""},
      {&off, {"remote", "run"}, 0,
       "Remote access is off for this computer; turn it on with `tolvexan remote enable`.\n", ""},
      {&off, {"remote", "run", "--no-banner"}, 0,
       "Remote access is off for this computer; turn it on with `tolvexan remote enable`.\n", ""},
      {&off, {"remote", "disable"}, 0, "Remote access is already off.\n", ""},
      {&off, {"remote", "install", "--no-banner"}, 1, "",
       "Error: remote access is off; turn it on first with `tolvexan remote enable`\n"},
      {&off, {"remote", "pin"}, 1, "", "Error: remote access is off; turn it on with `tolvexan remote enable`\n"},
      // Neither a service nor a login task: only a run by hand can hold the old PIN.
      {&on, {"remote", "pin"}, 0,
       "Choose a PIN (6 to 12 digits): \nThe same PIN again: \nPIN changed.\n"
       "If `tolvexan remote run` is running in a terminal, restart it to use the new PIN.\n",
       "", new_pin.string()},
      {&off, {"remote", "shell", "on"}, 1, "", "Error: there is no terminal on Windows yet\n"},
      {&on, {"remote", "shell", "off"}, 1, "", "Error: there is no terminal on Windows yet\n"},
      // Already on: the account's text, and no PIN is asked for.
      {&on, {"remote", "enable"}, 1, "",
       "Error: remote access is already on: \"office\" on ann@example.com's account. Run `tolvexan remote disable` "
       "first.\n"},
  };
  for (const auto& row : rows) {
    std::string label = "tolvexan";
    for (const auto& a : row.args) label += " " + a;
    // A failure then names its row, for example "tolvexan remote pin (on)".
    SCOPED_TRACE(label + (row.folder == &on ? " (on)" : " (off)"));
    std::vector<std::string> args = {"--server", server};
    args.insert(args.end(), row.args.begin(), row.args.end());
    testing::RunOptions options;
    options.env["TOLVEXAN_CONFIG_DIR"] = row.folder->string();
    options.env["TOLVEXAN_LOG"] = "off";
    options.env["DISPLAY"] = std::nullopt;
    // The folder starts empty, which is why both status rows expect no login task and no service.
    options.env["TOLVEXAN_SYSTEM_ROOT"] = system_root.string();
    options.stdin_path = row.input;
    auto run = run_program(args, options);
    // The program's error text goes along with a wrong exit code, as it usually names the cause.
    EXPECT_EQ(run.code, row.code) << run.err;
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
  }
  // Checked after both `remote run` rows have used this folder.
  EXPECT_FALSE(std::filesystem::exists(off / "remote.pid")) << "an off run writes no pid file";
  std::ifstream saved(on / "remote.json");
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  // The program writes a blank after each colon and the seeded text has none, so these searches
  // are made for the rewritten form. The token search below is the one that shows the file was
  // rewritten at all: the seeded `"token":"t"` would not match it.
  EXPECT_EQ(text.find("\"pin_key\": \"k\""), std::string::npos) << "the new PIN's key replaced the old one";
  EXPECT_EQ(text.find("246810"), std::string::npos) << "the PIN itself is stored";
  // The rest of the account has to survive a change of PIN; a lost token would cut the computer
  // off from its account.
  EXPECT_NE(text.find("\"token\": \"t\""), std::string::npos) << text;
}

// `remote rename` against the server's answers: the name shown and stored is
// the server's; a 401 means the computer is gone from the account, and
// neither it nor any other failure touches remote.json.
TEST(RemoteCommands, RenameTakesTheServersAnswer) {
  using tolvexan::testing::CannedServer;
  using tolvexan::testing::raw_reply;
  struct Row {
    const char* what;
    std::string reply;
    // Adds "/" to the saved server address. The request line checked below must still read
    // `/api/device`, without a doubled slash.
    bool trailing_slash;
    int code;
    std::string out;
    // Empty together with a failing code means the exact text is left open, and only the "Error: "
    // at its start is checked.
    std::string err;
    std::string stored_name;  // empty: remote.json as it was
  };
  // The first reply uses the raw string delimiter `j` because its text contains `)"`, which would
  // end a plain raw string early. That row asks for "Front desk" and is answered "Front desk (2)",
  // so it shows that the printed and stored name come from the answer and not from the command
  // line.
  const Row rows[] = {
      {"the server's name wins", raw_reply(200, "OK", R"j({"name":"Front desk (2)"})j"), false, 0,
       "This computer is now \"Front desk (2)\".\n", "", "Front desk (2)"},
      {"a trailing slash on the server", raw_reply(200, "OK", R"({"name":"Front desk"})"), true, 0,
       "This computer is now \"Front desk\".\n", "", "Front desk"},
      {"401: removed", raw_reply(401, "Unauthorized", R"({"error":"unknown device"})"), false, 1, "",
       "Error: this computer was removed from its account; run `tolvexan remote enable` to add it again\n", ""},
      {"500", raw_reply(500, "Internal Server Error", "database down"), false, 1, "",
       "Error: the server said: 500 Internal Server Error\n", ""},
      {"an answer without a name", raw_reply(200, "OK", R"({"nom":"x"})"), false, 1, "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The same name in each round, so the remote.json of the row before is wiped first.
    const auto folder = fresh_folder("tolvexan_remote_rename");
    // Made before the settings are written, because its address goes into them. It holds a single
    // reply, enough for the one request each row may make.
    CannedServer server({row.reply});
    // Kept as a whole, so the failing rows can compare the file with it byte for byte.
    const std::string original =
        R"({"server":")" + server.url() + (row.trailing_slash ? "/" : "") +
        R"(","device":"dev_1","token":"tok-1","pin_key":"k","name":"office","owner":"ann@example.com"})";
    // Binary here and in the read below, so no line end conversion can disturb that comparison.
    std::ofstream(folder / "remote.json", std::ios::binary) << original;
    testing::RunOptions options;
    options.env["TOLVEXAN_CONFIG_DIR"] = folder.string();
    options.env["TOLVEXAN_LOG"] = "off";
    options.env["TOLVEXAN_SYSTEM_ROOT"] = (folder / "system").string();
    // The `--server` given here is a different address from the saved one. The request still has
    // to arrive at the canned server, so a rename goes to the server the computer is registered
    // with.
    auto run = run_program({"--server", "http://127.0.0.1:9", "remote", "rename", "Front desk"}, options);
    EXPECT_EQ(run.code, row.code) << run.err;
    EXPECT_EQ(run.out, row.out);
    if (!row.err.empty()) {
      EXPECT_EQ(run.err, row.err);
    } else if (row.code != 0) {
      // `rfind` with position 0 can match only at the very start, so this is a starts-with test.
      EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
    }

    const auto requests = server.requests();
    // Exactly one request, also for the 401 and the 500: a failed rename is not tried again. It is
    // an ASSERT because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("PATCH /api/device HTTP/1.1\r\n", 0), 0u) << requests[0];
    // The token comes from the saved settings; the command line carries none.
    EXPECT_NE(requests[0].find("Authorization: Bearer tok-1\r\n"), std::string::npos) << requests[0];
    // The body holds the name as typed, also in the row where the server answers with another one.
    EXPECT_NE(requests[0].find(R"({"name":"Front desk"})"), std::string::npos) << requests[0];

    std::ifstream in(folder / "remote.json", std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The failing rows must leave the file exactly as written, including its lack of blanks.
    if (row.stored_name.empty()) {
      EXPECT_EQ(now, original);
    } else {
      // Parsed rather than compared as text, since a rewritten file may be laid out differently.
      // Only the name may change; token and owner have to come through as they were.
      auto loaded = proto::remote::Saved::from_json(now);
      ASSERT_TRUE(loaded.ok()) << now;
      EXPECT_EQ(loaded->name, row.stored_name);
      EXPECT_EQ(loaded->token, "tok-1");
      EXPECT_EQ(loaded->owner, "ann@example.com");
    }
  }
}

// `remote service` and `remote virtual-monitor` without a service manager:
// the elevation prompt refused (the emulation's default), then a Windows
// without and with the virtual monitor.
TEST(RemoteCommands, ServiceAndVirtualMonitorSteps) {
  // The steps form one story on shared folders: each starts from the settings, registry and
  // elevation policy that the steps before it left. Moving or dropping a step can change what
  // later ones should print.
  const auto off = fresh_folder("tolvexan_remote_service_off");
  const auto on = fresh_folder("tolvexan_remote_service_on");
  const auto root = fresh_folder("tolvexan_remote_service_system");
  {
    std::ofstream f(on / "remote.json");
    f << R"({"server":"http://127.0.0.1:9","device":"dev_1","token":"t","pin_key":"k","name":"office",)"
      << R"("owner":"ann@example.com"})";
  }
  std::filesystem::permissions(on / "remote.json", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
  const std::string never = "Virtual monitor: never (without a monitor plugged in, whoever connects sees nothing).\n"
                            "It takes the service, which installs it:  tolvexan remote service on\n";
  // A null build or policy writes nothing, so the value from an earlier step stays in force. The
  // manager flag is different: it holds for its own step only.
  struct Step {
    const std::filesystem::path* folder;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    const char* build = nullptr;  // the Windows build from this step on
    bool manager = false;         // the service manager runs during this step
    const char* policy = nullptr; // the elevation prompt's answer from this step on
  };
  // The checks after the loop use positions in this table, counted from 0: 6 is the refused
  // `auto`, 7 and 8 are the two `never` steps, and 9 is the `auto` that works. A step inserted
  // before them shifts these numbers.
  const Step steps[] = {
      {&off, {"remote", "service", "on"}, 1, "", "Error: remote access is off\n"},
      // The service's child reads the computer's settings only.
      {&on, {"remote", "run", "--system"}, 0,
       "Remote access is off for this computer (nothing in " + (root / "ProgramData" / "tolvexan").string() + ").\n",
       ""},
      // Rights that would be given, but no manager to run the service: no
      // prompt, nothing registered, and a failure that says why.
      {&on, {"remote", "service", "on"}, 1, "",
       "Error: the service manager is not running (`tolvexan-services run` starts it)\n",
       nullptr, false, "allow"},
      {&on, {"remote", "service", "on"}, 0, "Nothing changed: administrator rights weren't given.\n", "", nullptr, true,
       "refuse"},
      // No service to take away: nothing to ask, and in effect at once; with
      // no login task and nothing running, remote access is off.
      {&on, {"remote", "service", "off"}, 0,
       "Remote access is off until `tolvexan remote install` or `tolvexan remote run` starts it.\n", ""},
      {&off, {"remote", "virtual-monitor", "never"}, 1, "",
       "Error: remote access is off; turn it on with `tolvexan remote enable`\n"},
      {&on, {"remote", "virtual-monitor", "auto"}, 1, "", "Error: the virtual monitor needs Windows 11\n"},
      {&on, {"remote", "virtual-monitor", "never"}, 0, never, ""},
      {&on, {"remote", "virtual-monitor", "never"}, 0, never, ""},
      {&on, {"remote", "virtual-monitor", "auto"}, 0,
       "Virtual monitor: added while someone connects and no monitor is plugged in.\n"
       "It takes the service, which installs it:  tolvexan remote service on\n",
       "", "22631"},
  };
  // One copy of the `on` folder's remote.json per step, at the step's own index.
  std::vector<std::string> saved_settings;
  for (const auto& step : steps) {
    std::string label = "tolvexan";
    for (const auto& a : step.args) label += " " + a;
    SCOPED_TRACE(label + (step.folder == &on ? " (on)" : " (off)"));
    // Only the last step sets a build. Until then the registry holds none, and `auto` is refused
    // as needing Windows 11; with 22631 written, the same command succeeds.
    if (step.build) {
      ASSERT_TRUE(os::registry_write_string("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber",
                                            step.build, root)
                      .ok());
    }
    // Opening the file truncates it, so the newest answer replaces the old one: "allow" from step
    // 2 gives way to "refuse" in step 3, which then stays.
    if (step.policy) {
      std::filesystem::create_directories(root / "elevation");
      std::ofstream(root / "elevation" / "policy") << step.policy << "\n";
    }
    // An optional lets the manager start for this step only and be stopped before the checks, so
    // it never runs on into the next step.
    std::optional<RunningManager> manager;
    if (step.manager) manager.emplace(root);
    testing::RunOptions options;
    options.env["TOLVEXAN_CONFIG_DIR"] = step.folder->string();
    options.env["TOLVEXAN_SYSTEM_ROOT"] = root.string();
    options.env["TOLVEXAN_LOG"] = "off";
    auto run = run_program(step.args, options);
    manager.reset();
    EXPECT_EQ(run.code, step.code) << run.err;
    EXPECT_EQ(run.out, step.out);
    EXPECT_EQ(run.err, step.err);
    // Holds after each step, including step 2, where the policy would have allowed the
    // installation.
    EXPECT_FALSE(os::services::ServiceManager(root).exists("tolvexan")) << "a service was registered";
    // Read from `on` even when the step used the other folder, so the copies stay in line with the
    // step numbers.
    std::ifstream in(on / "remote.json");
    saved_settings.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Only the change to never and back wrote remote.json; the prompt was
  // asked once, for `service on`.
  EXPECT_EQ(saved_settings[6], saved_settings[0]);
  // Index 6 equal to index 0 showed that the refused `auto` wrote nothing; here the first `never`
  // has stored its flag.
  EXPECT_NE(saved_settings[7].find("\"no_virtual_monitor\": true"), std::string::npos) << saved_settings[7];
  // Repeating `never` leaves the file as it was, byte for byte.
  EXPECT_EQ(saved_settings[8], saved_settings[7]);
  // Going back to `auto` removes the key altogether instead of storing it as false.
  EXPECT_EQ(saved_settings[9].find("no_virtual_monitor"), std::string::npos) << saved_settings[9];
  std::ifstream asked(root / "elevation" / "asked");
  std::string prompts((std::istreambuf_iterator<char>(asked)), std::istreambuf_iterator<char>());
  // One line per prompt. The single one belongs to step 3; step 2 stops at the missing manager
  // before asking, and step 4 has no service to remove.
  EXPECT_EQ(std::count(prompts.begin(), prompts.end(), '\n'), 1) << prompts;
  // The recorded command has `system-install` as a word of its own, followed by a quoted argument.
  EXPECT_NE(prompts.find(" system-install \""), std::string::npos) << prompts;
  // This file records which settings the service holds. After a refusal it holds none, so no
  // record may appear.
  EXPECT_FALSE(std::filesystem::exists(on / "service-settings"));
}

// Pins which settings count as a change for the service. Name, owner and the terminal switch leave
// the fingerprint alone; the virtual monitor choice alters it. The literal values also pin the
// calculation itself: with another one, records already stored would stop matching and the
// elevation prompt would come up again.
TEST(RemoteCommands, ServiceSettingsFingerprint) {
  proto::remote::Saved saved{"a", "b", "c", "d", "office", "ann@example.com", false, false};
  EXPECT_EQ(service_settings_fingerprint(saved), "f729ae0cbcc8241ebb6918af712a88d5ca2c13f7fbe08f809aa297bfdf99fbe4");
  // Three fields change together, and the expected value is the same as above.
  saved.name = "home";
  saved.owner = "bob@example.com";
  saved.shell = true;
  EXPECT_EQ(service_settings_fingerprint(saved), "f729ae0cbcc8241ebb6918af712a88d5ca2c13f7fbe08f809aa297bfdf99fbe4");
  // The fields changed before keep their new values, so the different result is due to this flag
  // alone.
  saved.no_virtual_monitor = true;
  EXPECT_EQ(service_settings_fingerprint(saved), "5b4505052458ecde2145e6f86b4dc75f7a6d3196041638310128d468a596f562");
}

// The hand-over of changed settings to an installed service, with the
// elevation prompt refused: when it asks, and when it stays silent.
TEST(RemoteCommands, MissingPermissionsInALog) {
  using Names = std::optional<std::vector<std::string>>;
  // The names follow the phrase "missing permission: ", which may have other text before it on its
  // line, and are split at the commas. The first row shows that a carriage return before the line
  // feed does not end up in the last name. A log without the phrase gives no value rather than an
  // empty list, and a phrase broken across two lines does not count.
  const struct {
    std::string_view log;
    Names names;
  } cases[] = {
      {"started\r\nonline\r\nremote: missing permission: screen recording, accessibility\r\n",
       Names({"screen recording", "accessibility"})},
      {"missing permission: a\nmissing permission: b, c\n", Names({"a"})},  // the first line decides
      {"missing permission: a, b", Names({"a", "b"})},                      // no line feed at the end
      {"nothing missing\npermission: a\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_permission_in_log(c.log), c.names) << c.log;
}

// Goes through the conditions for the prompt one after another: no service, the opt-out variable,
// a config folder of its own, no running manager, then a real prompt, and last a service that
// already holds these settings. The steps build on each other, as the service stays registered
// once created.
TEST(RemoteCommands, RefreshServiceSettingsAsksOnlyWhenTheServiceHoldsOthers) {
  const auto root = fresh_folder("tolvexan_refresh_service");
  testing::ScopedEnv env;
  env.set("TOLVEXAN_SYSTEM_ROOT", (root / "system").string());
  env.set("APPDATA", (root / "appdata").string());
  // With this unset the settings live under APPDATA, in the same folder as the fingerprint file
  // looked for below.
  env.set("TOLVEXAN_CONFIG_DIR", std::nullopt);
  env.set("TOLVEXAN_NO_SERVICE", std::nullopt);
  env.set("TOLVEXAN_LOG", "off");
  const proto::remote::Saved saved{"http://s", "dev", "t", "k", "office", "ann@example.com", false, false};
  ASSERT_TRUE(save_remote_settings(saved).ok());
  const auto fingerprint = root / "appdata" / "tolvexan" / "service-settings";
  // Counts the prompts so far, one line each. A missing file reads as empty text and counts as 0.
  auto prompts = [&] {
    std::ifstream in(root / "system" / "elevation" / "asked");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::count(text.begin(), text.end(), '\n');
  };
  // The function prints from within this process, so its text is caught by redirecting standard
  // output around the call.
  auto refresh = [] {
    ::testing::internal::CaptureStdout();
    refresh_service_settings();
    return ::testing::internal::GetCapturedStdout();
  };
  const std::string refused =
      "Remote access runs from this login only (the lock screen can't be reached): administrator rights weren't "
      "given.\n";

  EXPECT_EQ(refresh(), "") << "no service";
  // Registers the service without starting anything. From here on, a silent refresh can no longer
  // be explained by a missing service.
  ASSERT_TRUE(os::services::ServiceManager().create("tolvexan", os::services::ServiceConfig{}).ok());
  env.set("TOLVEXAN_NO_SERVICE", "1");
  EXPECT_EQ(refresh(), "");
  // This is the folder APPDATA leads to anyway, so the settings file itself stays the same one.
  env.set("TOLVEXAN_CONFIG_DIR", (root / "appdata" / "tolvexan").string());
  env.set("TOLVEXAN_NO_SERVICE", "true");  // only "1" keeps the service out
  EXPECT_EQ(refresh(), "") << "a settings folder of its own";
  EXPECT_EQ(prompts(), 0);
  env.set("TOLVEXAN_CONFIG_DIR", std::nullopt);
  // Without a manager to hand the settings to, nothing is asked.
  EXPECT_EQ(refresh(), "");
  EXPECT_EQ(prompts(), 0);
  {
    // No policy file is written in this test, so the emulation's default answer, a refusal,
    // applies. The manager runs for this one refresh only.
    RunningManager manager(root / "system");
    EXPECT_EQ(refresh(), refused);
  }
  EXPECT_EQ(prompts(), 1);
  EXPECT_FALSE(std::filesystem::exists(fingerprint)) << "a refusal asks again next time";
  // The service holds these settings already (the file's blanks trimmed).
  std::ofstream(fingerprint) << " " << service_settings_fingerprint(saved) << "\n";
  EXPECT_EQ(refresh(), "");
  // Still the one prompt from the refusal: matching settings are not offered again.
  EXPECT_EQ(prompts(), 1);
}

// The report over sources set by each case.
struct StatusCase {
  const char* what;
  // The two are separate because a login task can exist and be turned off, which gets a status
  // line of its own.
  bool task_exists = false, task_enabled = false;
  // Empty when no remote run is going on.
  std::optional<std::uint32_t> pid;
  bool service = false, service_running = false;
  // The service's answer about its remote access. Empty stands for no answer, which the report
  // words differently from both running and paused.
  std::optional<proto::Status> pipe;
  // The default applies only when the field is left out. A `{}` in the table below gives an empty
  // optional, meaning an unknown build, and not 22631.
  std::optional<std::uint32_t> build = 22631;
  bool never = false;
  // The second value is the problem number Windows gives for the device; the report shows it for a
  // broken one.
  StatusMonitorState monitor;
  std::string lines;  // after block 1
};

// Feeds the report from the case alone, so the machine running the test has no influence on the
// text. The lambdas hold references to `c` and `out`, which is fine because the report has
// finished before this function returns.
std::string report(const StatusCase& c) {
  std::string out;
  StatusSources s;
  // A filled optional means remote access is on, an empty one that it is off, and an error that
  // the settings could not be read. The terminal flag is fixed to true, which gives the "Terminal:
  // on" in the common head.
  s.load_remote_settings = [&]() -> Result<std::optional<proto::remote::Saved>> {
    proto::remote::Saved saved{"http://s", "dev", "t", "k", "office", "ann@example.com", true, c.never};
    return std::optional<proto::remote::Saved>(saved);
  };
  s.login_item_paths = [] { return Result<StatusLoginItem>(StatusLoginItem{"tolvexan", "/logs/remote.log"}); };
  s.login_task_exists = [&](const StatusLoginItem&) { return c.task_exists; };
  s.login_task_enabled = [&](const StatusLoginItem&) { return c.task_enabled; };
  s.running_remote_pid = [&] { return c.pid; };
  s.service_installed = [&] { return c.service; };
  s.service_running = [&] { return c.service_running; };
  s.query_service_status = [&] { return c.pipe; };
  s.program_data_dir = [] { return std::filesystem::path("/data/tolvexan"); };
  s.windows_build_number = [&] { return c.build; };
  s.virtual_monitor_state = [&] { return c.monitor; };
  // Pieces are joined as they come, so the tests don't depend on how the report splits its output.
  s.print = [&](std::string_view t) { out += t; };
  auto r = remote_status_report(s);
  // An ASSERT would not compile here, since it returns without a value and this function returns a
  // string.
  EXPECT_TRUE(r.ok());
  return out;
}

// Cases without a service end with the service line; the virtual monitor line follows only when a
// service is installed.
TEST(RemoteStatus, LinesForEachSituation) {
  const std::string head =
      "Remote access is on: \"office\" on ann@example.com's account.\nServer: http://s\nDevice: dev\n"
      "Terminal: on (off with:  tolvexan remote shell off)\n";
  const std::string no_service =
      "Service: none (the lock screen can't be reached; `tolvexan remote service on` sets it up)\n";
  const std::string running = "Service: running (the lock and sign-in screens can be reached; its log is in "
                              "/data/tolvexan)\n";
  // A pipe that gives no answer: neither running nor paused is claimed.
  const std::string unread = "Service: running, but the state of its remote access could not be read (no answer "
                             "from it in time); its log is in /data/tolvexan\n";
  using K = StatusMonitorState::Kind;
  // The build number is decided first: 22000 and 22631 get the virtual monitor, while 19045 and an
  // unknown build get "none", even when the device state says it is on. After that, `never` wins
  // over the device's state, so a missing device isn't mentioned there. A disabled task with pid
  // 4242 reports both facts, since a run by hand doesn't depend on the task.
  const StatusCase cases[] = {
      {"task on, not running", true, true, std::nullopt, false, false, {}, {}, false, {},
       "Starts at login: yes (not running now; log: /logs/remote.log)\n" + no_service},
      {"task off while a run by hand goes on", true, false, 4242, false, false, {}, {}, false, {},
       "Starts at login: no, turned off (running, pid 4242); on with:  tolvexan remote start-at-login on\n" +
           no_service},
      {"no task, a run by hand", false, true, 77, false, false, {}, {}, false, {},
       "Starts at login: no (running, pid 77); turn on with:  tolvexan remote install\n" + no_service},
      {"service installed, stopped, on Windows 10", false, false, std::nullopt, true, false, {}, 19045, false, {},
       "Starts at login: no (turn on with:  tolvexan remote install)\nService: installed, not running\n"
       "Virtual monitor: none (it needs Windows 11): without a monitor plugged in, whoever connects sees nothing\n"},
      {"paused from the icon, never and no device", false, false, std::nullopt, true, true,
       proto::Status{"office", proto::State::Paused{}}, 22631, true, {K::Missing, 0},
       "Starts at login: no (turn on with:  tolvexan remote install)\n"
       "Service: running, remote access paused from the icon (the lock and sign-in screens can be reached; its log "
       "is in /data/tolvexan)\n"
       "Virtual monitor: never; `tolvexan remote virtual-monitor auto` to add one when no monitor is plugged in\n"},
      {"a silent pipe, a broken device", false, false, std::nullopt, true, true, std::nullopt, 22631, false,
       {K::Broken, 28},
       "Starts at login: no (turn on with:  tolvexan remote install)\n" + unread +
           "Virtual monitor: added while someone connects and no monitor is plugged in (Windows reports problem 28 "
           "with it)\n"},
      {"online, no device yet", false, false, std::nullopt, true, true,
       proto::Status{"office", proto::State::Online{}}, 22000, false, {K::Missing, 0},
       "Starts at login: no (turn on with:  tolvexan remote install)\n" + running +
           "Virtual monitor: added while someone connects and no monitor is plugged in (not installed yet: the "
           "service installs it as it starts)\n"},
      {"unknown Windows build", false, false, std::nullopt, true, true, std::nullopt, std::nullopt, false,
       {K::On, 0},
       "Starts at login: no (turn on with:  tolvexan remote install)\n" + unread +
           "Virtual monitor: none (it needs Windows 11): without a monitor plugged in, whoever connects sees nothing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(report(c), head + c.lines);
  }
}

// Pins the order of the report: settings are loaded first, block 1 is printed next, and the login
// item is looked up after that. An error ends the report where it occurs and is passed on
// unchanged.
TEST(RemoteStatus, UnreadableSettingsEndTheReportBeforeAnyLine) {
  std::string out;
  // Starts from the program's own sources and replaces only those reached before the report ends.
  StatusSources s = StatusSources::program();
  s.load_remote_settings = [] { return Result<std::optional<proto::remote::Saved>>(Error("remote.json: broken")); };
  s.print = [&](std::string_view t) { out += t; };
  auto r = remote_status_report(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "remote.json: broken");
  EXPECT_EQ(out, "");

  // Assigning fresh sources drops the replacements made above, so `print` has to be set again.
  // `out` is still empty, as just checked.
  s = StatusSources::program();
  s.load_remote_settings = [] { return Result<std::optional<proto::remote::Saved>>(std::nullopt); };
  // This fails after block 1 has gone out, so the caller gets an error although text was printed.
  s.login_item_paths = [] { return Result<StatusLoginItem>(Error("no login item")); };
  s.print = [&](std::string_view t) { out += t; };
  r = remote_status_report(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(out, "Remote access is off. Turn it on with:  tolvexan remote enable\n") << "block 1 stays printed";
}

}  // namespace
}  // namespace tolvexan::desktop
