// The command line as a user meets it: texts and exit codes of the built
// program, and the values that a parse yields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../program_runner.hpp"
#include "desktop/build_info.hpp"
#include "desktop/cli/cli.hpp"

namespace tolvexan::desktop {
namespace {

using testing::run_program;

// One run of the program. A row with code 0 also demands an empty stderr and one with another code
// an empty stdout, so `out_has` must stay empty in a failing row and `err_has` in a succeeding
// one.
struct Row {
  std::vector<std::string> args;
  int code;
  std::vector<std::string> out_has;  // in this order
  std::vector<std::string> err_has;
  // The default lets a row stop after four values when nothing has to be absent.
  std::vector<std::string> out_lacks = {};
};

// Looks for each part after the end of the one before, so the parts must come in order and can't
// overlap. With the text "auto,never" and the parts "never", "auto", the first is found at 5, the
// search goes on from 10, and "auto" counts as lacking though it is there.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts, const std::string& where) {
  std::size_t pos = 0;
  for (const auto& part : parts) {
    auto found = text.find(part, pos);
    EXPECT_NE(found, std::string::npos) << where << " lacks \"" << part << "\" (in order) in:\n" << text;
    // A missing part leaves `pos` where it was, so the parts after it still get a fair check.
    // Adding a size to npos would wrap round to a small number.
    if (found != std::string::npos) pos = found + part.size();
  }
}

TEST(CommandLine, TextsAndExitCodes) {
  const std::vector<std::string> top_help = {
      "Remote support and remote access", "Usage: tolvexan", "--server SERVER", "TOLVEXAN_SERVER",
      "The tolvexan server", "share", "Get a code to let someone see and control this computer", "remote", "signin",
      "signout", "computers", "connect", "shell", "update", "install", "uninstall",
      "Remove it (what \"Apps & features\" runs)", "help"};
  // Commands and options that work but must not show in the top help; rows further down run
  // several of them. The blank in "service " makes the match need a space after the word, so
  // "services" in a description would not trip it.
  const std::vector<std::string> hidden = {"--log-file", "--env", "firewall-allow", "firewall-remove", "service ",
                                           "system-install", "system-uninstall", "virtual-monitor"};
  // Shared by `share --help` and `help share`, which must both give these pieces.
  const std::vector<std::string> share_help = {"--name NAME", "Name shown to the helper", "--test-pattern",
                                               "--view-only", "--no-clipboard", "--window",
                                               "Use the window instead of the terminal, and get a code right away"};
  // `remote` without a subcommand is a usage error that answers with its help, so these pieces are
  // looked for on standard error, with code 2.
  const std::vector<std::string> remote_help = {"enable", "run", "install", "uninstall", "start-at-login", "pin",
                                                "shell", "service", "virtual-monitor", "rename", "status", "settings",
                                                "Remote access\u2026", "disable", "help"};
  // The rows run as separate processes but share the two folders set below, which are not emptied
  // between them. None completes a sign-in, and `connect --headless pc` relies on that for its
  // "not signed in" error.
  const std::vector<Row> rows = {
      // help and version
      {{"--help"}, 0, top_help, {}, hidden},
      {{"-h"}, 0, top_help, {}, hidden},
      {{"help"}, 0, top_help, {}, hidden},
      {{"share", "--help"}, 0, share_help, {}},
      {{"help", "share"}, 0, share_help, {}},
      {{"remote", "run", "-h"}, 0, {"--name", "--test-pattern", "--view-only", "--no-clipboard", "--no-banner"}, {},
       {"--system"}},
      {{"help", "remote", "run"}, 0, {"Keep this computer reachable until stopped (Ctrl+C)", "--no-banner"}, {},
       {"--system"}},
      {{"remote", "help", "rename"}, 0, {"Rename this computer on your account", "NAME", "The new name"}, {}},
      {{"connect", "--help"}, 0, {"COMPUTER", "--code CODE", "--no-clipboard"}, {}, {"--headless"}},
      {{"virtual-monitor", "--help"}, 0, {"ACTION", "state,install,on,off,remove,prepare", "--dir"}, {}},
      {{"remote", "shell", "--help"}, 0, {"STATE", "on,off"}, {}},
      {{"remote", "virtual-monitor", "--help"}, 0, {"STATE", "auto,never"}, {}},
      {{"help", "bogus"}, 2, {}, {"bogus"}},
      // `remote` alone: its help, on standard error
      {{"remote"}, 2, {}, remote_help},
      // usage errors
      {{"bogus"}, 2, {}, {"bogus", "Usage: tolvexan"}},
      {{"share", "--bogus"}, 2, {}, {"--bogus"}},
      {{"--log-file", "a", "--log-file", "b", "signin"}, 2, {}, {"--log-file"}},
      {{"share", "--window", "--window"}, 2, {}, {"--window"}},
      {{"share", "--window=1"}, 2, {}, {"window"}},
      {{"signin", "--server"}, 2, {}, {"--server"}},
      {{"connect"}, 2, {}, {"COMPUTER", "--code"}},
      {{"connect", "pc", "--code", "123456789012"}, 2, {}, {"COMPUTER", "--code"}},
      {{"virtual-monitor"}, 2, {}, {"ACTION"}},
      {{"virtual-monitor", "On"}, 2, {}, {"state,install,on,off,remove,prepare"}},
      {{"virtual-monitor", "state", "/some/dir"}, 2, {}, {"/some/dir"}},
      {{"firewall-allow"}, 2, {}, {"DIR"}},
      {{"system-install"}, 2, {}, {"SETTINGS"}},
      {{"shell"}, 2, {}, {"COMPUTER"}},
      {{"remote", "start-at-login", "On"}, 2, {}, {"on,off"}},
      {{"remote", "shell", "yes"}, 2, {}, {"on,off"}},
      {{"remote", "virtual-monitor", "always"}, 2, {}, {"auto,never"}},
      {{"remote", "rename"}, 2, {}, {"NAME"}},
      {{"remote", "pin", "extra"}, 2, {}, {"extra"}},
      // unexpected words are named in the order typed
      {{"remote", "pin", "a", "b", "c"}, 2, {}, {"error: The following arguments were not expected: a b c\n"}},
      {{"signout", "x", "y"}, 2, {}, {"error: The following arguments were not expected: x y\n"}},
      {{"remote", "enable", "--name"}, 2, {}, {"--name"}},
      {{"remote", "run", "--window"}, 2, {}, {"--window"}},
      {{"share", "remote"}, 2, {}, {"remote"}},
      // the version flag belongs to the top level alone
      {{"share", "-V"}, 2, {}, {"-V", "Usage: tolvexan share"}, {"0.1.0"}},
      {{"remote", "status", "--version"}, 2, {}, {"--version"}, {"0.1.0"}},
      {{"--server", "http://127.0.0.1:1", "-V"}, 0, {"tolvexan 0.1.0 (build "}, {}},
      // commands: accepted, hidden ones too, and answered
      {{}, 1, {}, {"Error: the window failed: no window system (is DISPLAY set?)\n"}},
      {{"share", "--server", "http://127.0.0.1:1"}, 1, {}, {"Error: cannot connect to 127.0.0.1:1"}},
      {{"share", "--window"}, 1, {}, {"Error: the window failed: no window system (is DISPLAY set?)\n"}},
      {{"connect", "--headless", "pc"}, 1, {}, {"Error: not signed in; run `tolvexan signin` first"}},
      {{"service"}, 1, {}, {"Error: The service process could not connect to the service controller.\n"}},
      {{"firewall-remove", "/tmp/d", "--env", "A=1"}, 0, {}, {}},
      {{"virtual-monitor", "state", "--dir", "/tmp/d"}, 0, {"state: ", ", supported: false ("}, {}},
      {{"system-install", "/nonexistent/s.json"}, 1, {}, {"system-install: /nonexistent/s.json", "Error: /nonexistent/s.json"}},
      {{"update"}, 1, {}, {"Error: this copy doesn't update itself (a development build, or not installed)\n"}},
  };
  // The windows have no display here, and their files a folder of their own.
  testing::RunOptions options;
  // Both display variables must go, since either could give the window a place to open. The bare
  // run and `share --window` would then not end with the error that their rows expect.
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.env["TOLVEXAN_CONFIG_DIR"] = ::testing::TempDir() + "tolvexan_cli_config";
  // Keeps commands that act on the system, such as `virtual-monitor state`, to a folder instead of
  // the machine that runs the tests.
  options.env["TOLVEXAN_SYSTEM_ROOT"] = ::testing::TempDir() + "tolvexan_cli_system";
  for (const auto& row : rows) {
    std::string label = "tolvexan";
    for (const auto& a : row.args) label += " " + a;
    // Adds the command line, such as "tolvexan remote pin a b c", to whatever fails in this turn
    // of the loop; without it a failure would not say which row it came from.
    SCOPED_TRACE(label);
    auto run = run_program(row.args, options);
    // The program's own error text is usually the quickest way to see why a code differs, so it
    // goes with the failure.
    EXPECT_EQ(run.code, row.code) << run.err;
    expect_in_order(run.out, row.out_has, "stdout");
    expect_in_order(run.err, row.err_has, "stderr");
    // Unlike the ordered lists, each absent piece is searched for in the whole output, so the
    // order in `out_lacks` doesn't matter.
    for (const auto& absent : row.out_lacks) EXPECT_EQ(run.out.find(absent), std::string::npos) << absent;
    // The two streams are never mixed: answers go to stdout with code 0, errors and their usage
    // text to stderr with any other code. A script that reads stdout therefore gets an answer or
    // nothing.
    if (row.code == 0) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST(CommandLine, VersionLineCarriesTheBuild) {
  const std::string line = "tolvexan 0.1.0 (build " + std::to_string(BUILD_NUMBER) + ")\n";
  // version_text() has neither the program's name nor a line end; the printed line adds both.
  EXPECT_EQ(version_text(), "0.1.0 (build " + std::to_string(BUILD_NUMBER) + ")");
  // Twelve digits don't fit in 32 bits, whose largest unsigned value, 4294967295, has ten, so
  // BUILD_NUMBER needs a wider type.
  EXPECT_EQ(std::to_string(BUILD_NUMBER).size(), 12u);
  for (const char* flag : {"--version", "-V"}) {
    auto run = run_program({flag});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, line);
    EXPECT_EQ(run.err, "");
  }
}

// The log option is valid and comes before the bad one, so its path is already known when the
// parse fails. The log may be opened only after the whole command line has been accepted.
TEST(CommandLine, UsageErrorsNeverReachTheLogFile) {
  std::string dir = ::testing::TempDir() + "tolvexan_usage_log";
  // A folder left by an earlier run would fail the last check. Removing one that isn't there is no
  // error.
  std::filesystem::remove_all(dir);
  auto run = run_program({"--log-file", dir + "/x.log", "share", "--bogus"});
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("--bogus"), std::string::npos);
  // Checks the folder, not just the file, so creating the parent folder for the log counts as a
  // failure too.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// In-process: the values a parse delivers.
class Parse : public ::testing::Test {
 protected:
  // The parse reads this variable from the test process itself, so a value from the developer's
  // shell or from the test before would replace the expected default server.
  void SetUp() override { ::unsetenv(kServerVariable); }
  void TearDown() override { ::unsetenv(kServerVariable); }

  // Parses the words as if typed after the program's name. `argv` points into `words`, which is a
  // copy held by this call, so the pointers stay good until it returns.
  static Cli parse(std::vector<std::string> words) {
    std::vector<const char*> argv{"/opt/x/tolvexan"};
    for (auto& w : words) argv.push_back(w.c_str());
    auto outcome = parse_command_line(argv, "0.1.0 (build 202612071846)", "https://default.example");
    // Help, version and usage errors come back as a ParserExit. A test that uses this helper
    // expects a real parse, so this records a failure with the parser's text and goes on with an
    // empty Cli instead of letting std::get throw.
    if (auto* exit = std::get_if<ParserExit>(&outcome)) {
      ADD_FAILURE() << "parser ended the run with " << exit->code << ": " << exit->err << exit->out;
      return {};
    }
    return std::get<Cli>(std::move(outcome));
  }

  // Gives a copy of the command when it is a T. Otherwise it records a failure and returns a
  // default T, so T must be default constructible. Some tests drop the result and use the call
  // just to check the kind.
  template <typename T>
  static T command(const Cli& cli) {
    EXPECT_TRUE(cli.command.has_value());
    // EXPECT_TRUE above doesn't stop the function, so the empty case has to be tested again before
    // the optional is read.
    if (!cli.command || !std::holds_alternative<T>(cli.command->value)) {
      ADD_FAILURE() << "another command";
      return {};
    }
    return std::get<T>(cli.command->value);
  }

  // Goes down two levels: the command must be `remote`, and the subcommand inside it a T. If the
  // first level fails, a default Remote is looked into, so one wrong command can be reported
  // twice.
  template <typename T>
  static T remote(const Cli& cli) {
    auto r = command<CliCommand::Remote>(cli);
    if (!std::holds_alternative<T>(r.command.value)) {
      ADD_FAILURE() << "another remote subcommand";
      return {};
    }
    return std::get<T>(r.command.value);
  }
};

TEST_F(Parse, ServerComesFromOptionThenEnvironmentThenDefault) {
  auto none = parse({});
  EXPECT_EQ(none.server, "https://default.example");
  // A bare command line is a valid parse with no command, not a usage error.
  EXPECT_FALSE(none.command);
  EXPECT_FALSE(none.log_file);
  EXPECT_TRUE(none.env.empty());

  ::setenv(kServerVariable, "http://from.env", 1);
  EXPECT_EQ(parse({}).server, "http://from.env");
  EXPECT_EQ(parse({"--server", "http://given"}).server, "http://given");
  ::setenv(kServerVariable, "", 1);
  // A variable that is set but empty counts as not set, so the default applies.
  EXPECT_EQ(parse({}).server, "https://default.example");
}

// The three spellings must give the same values. In `--env=A=1` just the first equals sign
// separates the option from its value, which leaves "A=1" whole.
TEST_F(Parse, GlobalOptionsBeforeOrAfterTheCommandWord) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--server", "http://a", "--env", "A=1", "--log-file", "/l", "share"},
           {"share", "--server", "http://a", "--env", "A=1", "--log-file", "/l"},
           {"share", "--server=http://a", "--env=A=1", "--log-file=/l"},
       }) {
    auto cli = parse(words);
    EXPECT_EQ(cli.server, "http://a");
    EXPECT_EQ(cli.env, std::vector<std::string>{"A=1"});
    EXPECT_EQ(cli.log_file, std::filesystem::path("/l"));
    command<CliCommand::Share>(cli);
  }
  // Global options are also taken two command words deep. A repeated `--env` adds to the list in
  // the order typed, while a second `--log-file` is a usage error in the table above.
  auto deep = parse({"remote", "run", "--system", "--server", "http://q", "--env", "A=1", "--env", "B=2"});
  EXPECT_EQ(deep.server, "http://q");
  EXPECT_EQ(deep.env, (std::vector<std::string>{"A=1", "B=2"}));
  auto run = remote<RemoteCommand::Run>(deep);
  // `--system` is accepted here although the help for `remote run` must not mention it.
  EXPECT_TRUE(run.system);
  EXPECT_FALSE(run.no_banner);
}

TEST_F(Parse, CommandValues) {
  auto share = command<CliCommand::Share>(parse({"share", "--name", "Desk 2", "--test-pattern", "--window"}));
  EXPECT_TRUE(share.window);
  // ShareArgs holds the name, test pattern, view only and no clipboard, in that order. `window`
  // sits beside it in the command, so it has a check of its own.
  EXPECT_EQ(share.args, (ShareArgs{"Desk 2", true, false, false}));
  EXPECT_EQ(command<CliCommand::Share>(parse({"share"})).args, ShareArgs{});

  auto headless = command<CliCommand::Connect>(parse({"connect", "--headless", "pc"})).args;
  // ConnectArgs holds the computer, code, no clipboard and headless. Of the first two exactly one
  // is set: the table above refuses `connect` with neither and with both.
  EXPECT_EQ(headless, (ConnectArgs{"pc", std::nullopt, false, true}));
  auto code = command<CliCommand::Connect>(parse({"connect", "--code", "123456789012", "--no-clipboard"})).args;
  EXPECT_EQ(code, (ConnectArgs{std::nullopt, "123456789012", true, false}));
  EXPECT_EQ(command<CliCommand::Shell>(parse({"shell", "pc"})).args.computer, "pc");

  auto vm = command<CliCommand::VirtualMonitor>(parse({"virtual-monitor", "state"}));
  EXPECT_EQ(vm.action, "state");
  EXPECT_FALSE(vm.dir);
  auto vm_dir = command<CliCommand::VirtualMonitor>(parse({"virtual-monitor", "prepare", "--dir", "/v"}));
  EXPECT_EQ(vm_dir.dir, std::filesystem::path("/v"));
  // The folder is an optional plain word here, whereas `virtual-monitor` takes it through `--dir`
  // and refuses a bare path.
  EXPECT_FALSE(command<CliCommand::SystemUninstall>(parse({"system-uninstall"})).dir);
  EXPECT_EQ(command<CliCommand::SystemUninstall>(parse({"system-uninstall", "/d"})).dir, std::filesystem::path("/d"));
  EXPECT_EQ(command<CliCommand::SystemInstall>(parse({"system-install", "/s.json"})).settings, "/s.json");
  EXPECT_EQ(command<CliCommand::FirewallRemove>(parse({"firewall-remove", "/p"})).dir, "/p");
  command<CliCommand::Service>(parse({"service"}));
}

TEST_F(Parse, RemoteValues) {
  EXPECT_EQ(remote<RemoteCommand::Rename>(parse({"remote", "rename", "my pc"})).name, "my pc");
  EXPECT_FALSE(remote<RemoteCommand::Enable>(parse({"remote", "enable"})).name);
  // A name given as empty text differs from no name at all: `--name ""` yields an empty string,
  // and leaving the option out yields nullopt.
  EXPECT_EQ(remote<RemoteCommand::Enable>(parse({"remote", "enable", "--name", ""})).name, std::string());
  // States stay text, but the parser has already held them to the allowed words, matching case:
  // "On" and "yes" are refused in the table above.
  EXPECT_EQ(remote<RemoteCommand::Shell>(parse({"remote", "shell", "on"})).state, "on");
  EXPECT_EQ(remote<RemoteCommand::Service>(parse({"remote", "service", "off"})).state, "off");
  EXPECT_EQ(remote<RemoteCommand::VirtualMonitor>(parse({"remote", "virtual-monitor", "never"})).state, "never");
  EXPECT_EQ(remote<RemoteCommand::StartAtLogin>(parse({"remote", "start-at-login", "off"})).state, "off");
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"remote", "install", "--no-banner", "--view-only"},
           {"remote", "install", "--view-only", "--no-banner"},
       }) {
    // Flags may come in either order. The banner flag stands beside the share arguments, not among
    // them.
    auto install = remote<RemoteCommand::Install>(parse(words));
    EXPECT_TRUE(install.no_banner);
    EXPECT_EQ(install.share, (ShareArgs{std::nullopt, false, true, false}));
  }
  remote<RemoteCommand::Settings>(parse({"remote", "settings"}));
  remote<RemoteCommand::Disable>(parse({"remote", "disable"}));
}

TEST_F(Parse, UsageNamesTheProgramAsStarted) {
  // Calls the parser directly, because parse() fixes the program's path and treats a ParserExit as
  // a failure. The usage line must use the last part of the path, with its final "w", which a
  // fixed "tolvexan" would lack.
  std::vector<const char*> argv{"/usr/local/bin/tolvexanw", "bogus"};
  auto outcome = parse_command_line(argv, "0.1.0 (build 1)", "http://d");
  auto* exit = std::get_if<ParserExit>(&outcome);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 2);
  EXPECT_NE(exit->err.find("Usage: tolvexanw"), std::string::npos) << exit->err;
}

}  // namespace
}  // namespace tolvexan::desktop
