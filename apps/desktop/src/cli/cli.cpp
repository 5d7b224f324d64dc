/*
 * Turns a run's arguments into either a `Cli` to carry out or a `ParserExit` already holding the
 * text to print and the exit code. `parse_command_line` declares the whole grammar on a CLI11
 * parser bound to one `Values` object, parses, and only then copies the result into the variant
 * types, using option counts to tell "not given" from "given". The order matters: the formatter
 * goes on before the commands are added, and `Values` is read only after a successful parse. Help,
 * version and usage errors all leave through `ParserExit`, with the usage taken from the deepest
 * command the parser reached.
 */
#include "desktop/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <memory>
#include <utility>

namespace tolvexan::desktop {

namespace {

// Options in this group are accepted but left out of every help text.
constexpr const char* kHiddenGroup = "hidden";

// Lays out help the way this program wants it, and is also used directly by `usage_error` and
// `help_for`, so usage lines look the same wherever they are printed.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    // Sub mode is the expanded form CLI11 asks for when it lists a command inside its parent's
    // help; the layout below is for a command's own page.
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::string out = make_description(app);
    out += make_usage(app, std::move(name));
    out += make_positionals(app);
    out += visible_groups(app, mode);
    out += make_subcommands(app, mode);
    out += "\n" + make_footer(app);
    return out;
  }

 protected:
  // A positional shows its listed values right after its name.
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out = CLI::Formatter::make_option_opts(opt);
    // CLI11 joins the type name and the validator's text with a colon. With an empty type name, a
    // STATE argument gives " :{on,off}"; erasing the character at index 1 leaves " {on,off}".
    if (opt->get_positional() && out.rfind(" :", 0) == 0) out.erase(1, 1);
    return out;
  }

 private:
  std::string visible_groups(const CLI::App* app, CLI::AppFormatMode mode) const {
    std::string out;
    for (const std::string& group : app->get_groups()) {
      if (group.empty() || group == kHiddenGroup) continue;
      auto opts = app->get_options([&](const CLI::Option* opt) {
        return opt->get_group() == group && opt->nonpositional() &&
               (mode != CLI::AppFormatMode::Sub || (app->get_help_ptr() != opt && app->get_help_all_ptr() != opt));
      });
      // A group whose options are all positionals would otherwise print a heading with nothing
      // under it.
      if (opts.empty()) continue;
      if (!out.empty()) out += "\n";
      out += make_group(group, false, opts);
    }
    return out;
  }
};

// Indexed by the position of the alternative in `CliCommand::Value`, so both lists must keep the
// same order and length: index 0 is Share and "share", index 10 is FirewallAllow and
// "firewall-allow". A command added to the variant needs its word at the same place here.
const char* const kCommandWords[] = {
    "share",   "remote",  "signin",    "signout",        "computers",       "connect",
    "shell",   "update",  "install",   "uninstall",      "firewall-allow",  "firewall-remove",
    "service", "system-install", "system-uninstall", "virtual-monitor",
};

// Everything the parser writes into while it parses; read into `Cli` after.
struct Values {
  // CLI11 keeps references to these fields and writes through them during the parse, so the object
  // must outlive the parse and must not be moved or copied in between.
  std::string server;
  std::string log_file;
  std::vector<std::string> env;

  ShareArgs share;
  // Kept outside `ShareArgs` because the name there is optional: the parser fills this plain
  // string, and `share_args_from` moves it over only if --name was typed.
  std::string share_name;
  bool share_window = false;

  std::string connect_computer;
  std::string connect_code;
  bool connect_no_clipboard = false;
  bool connect_headless = false;

  std::string shell_computer;
  // Shared by firewall-allow, firewall-remove, system-uninstall and virtual-monitor. That works
  // because a run can pick only one command per level, so at most one of them writes it.
  std::string dir;
  std::string settings;
  std::string action;

  std::string enable_name;
  // `remote run` and `remote install` take the same share options as `share`, but each has its own
  // storage, so a result is read from the fields of the command that was chosen.
  ShareArgs run_share;
  std::string run_name;
  bool run_no_banner = false;
  bool run_system = false;
  ShareArgs install_share;
  std::string install_name;
  bool install_no_banner = false;
  // One string for the four `remote` subcommands that take a STATE; which words it may hold
  // depends on the subcommand that wrote it.
  std::string state;
  std::string rename_name;

  std::vector<std::string> help_words;
  std::vector<std::string> remote_help_words;
};

// Every flag is long only, takes no value and may be given once.
CLI::Option* add_flag(CLI::App* app, const std::string& name, bool& into, const std::string& help) {
  // Without the last call CLI11 would accept a value on a flag, as in `--window=false`; with it
  // that is a usage error.
  return app->add_flag(name, into, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
}

// The option is returned so that callers can go on to set an environment variable, a default or a
// group. Giving it twice is an error, so no earlier value is silently replaced.
CLI::Option* add_text(CLI::App* app, const std::string& name, std::string& into, const std::string& value_name,
                      const std::string& help) {
  return app->add_option(name, into, help)->type_name(value_name)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::App* add_command(CLI::App* parent, const std::string& word, const std::string& about, bool hidden = false) {
  CLI::App* sub = parent->add_subcommand(word, about);
  // The global options are defined on the top level; a command hands every
  // option it does not know up to its parent, at any depth.
  sub->fallthrough();
  // Zero is allowed so that a bare `remote` parses and can be answered with its help. The limit of
  // one also means that later words are no longer taken as commands: in `help remote pin`, both
  // `remote` and `pin` become values of COMMAND.
  sub->require_subcommand(0, 1);
  // CLI11 leaves a subcommand in the empty group out of the help, yet still parses it when typed.
  if (hidden) sub->group("");
  return sub;
}

// `help`, with the command words whose help it prints.
void add_help_command(CLI::App* parent, std::vector<std::string>& words) {
  CLI::App* help = add_command(parent, "help", "Print this message or the help of the given subcommand(s)");
  help->add_option("COMMAND", words, "The subcommand whose help to print")->type_name("");
}

// Defines the options shared by the three commands that share a screen; `share_args_from` is its
// counterpart after the parse and must be given the same command and the same two targets.
void add_share_args(CLI::App* app, ShareArgs& args, std::string& name) {
  add_text(app, "--name", name, "NAME", "Name shown to the helper");
  add_flag(app, "--test-pattern", args.test_pattern,
           "Share a moving test pattern instead of the screen (needs no permission)");
  add_flag(app, "--view-only", args.view_only, "Show the screen but ignore the helper's mouse and keyboard");
  add_flag(app, "--no-clipboard", args.no_clipboard, "Don't exchange clipboard text with the helper");
}

// `args` is a copy whose flags are already filled in. Its name stays empty unless --name was
// given, so the caller can tell a missing name from a chosen one.
ShareArgs share_args_from(CLI::App* app, ShareArgs args, const std::string& name) {
  if (app->count("--name") > 0) args.name = name;
  return args;
}

// The allowed words serve twice: the parser refuses any other word, and the help lists them. The
// code that later copies `v.state` therefore does not check it again.
CLI::Option* add_state(CLI::App* app, std::string& into, std::vector<std::string> values) {
  return app->add_option("STATE", into)->type_name("")->required()->check(CLI::IsMember(std::move(values)));
}

// Goes by the count and not by the text, so an empty value that was typed still counts as given.
// `name` may be an option such as "--name" or a positional such as "COMPUTER".
std::optional<std::string> optional_text(CLI::App* app, const std::string& name, const std::string& value) {
  if (app->count(name) == 0) return std::nullopt;
  return value;
}

// "/opt/bin/tolvexan" gives "tolvexan". A missing first argument, or a path with no file name at
// its end, falls back to the fixed name, so the usage text has a program name to show.
std::string program_name(std::span<const char* const> args) {
  if (args.empty() || args[0] == nullptr) return "tolvexan";
  std::string name = std::filesystem::path(args[0]).filename().string();
  return name.empty() ? "tolvexan" : name;
}

// The parsed command at the bottom of the chain, and its words from the top.
std::pair<const CLI::App*, std::string> deepest(const CLI::App* app) {
  std::string path = app->get_name();
  while (true) {
    // Without a filter, CLI11 returns only the subcommands that were parsed. The grammar allows
    // one per level, so the front one is the whole choice: `tolvexan remote pin` ends at pin with
    // the path "tolvexan remote pin".
    auto subs = app->get_subcommands();
    if (subs.empty()) return {app, path};
    app = subs.front();
    path += " " + app->get_name();
  }
}

// The version flag as given after the first command word, if it was.
std::optional<std::string> version_flag_after_command(const CLI::App& top, std::span<const char* const> args) {
  // For `share -V` this returns "-V", which becomes a usage error; for `-V share` it returns
  // nothing, and the version is printed. It reads the raw arguments because the parser does not
  // say where the flag stood.
  auto chosen = top.get_subcommands();
  if (chosen.empty()) return std::nullopt;
  const std::string& word = chosen.front()->get_name();
  bool in_command = false;
  for (std::size_t i = 1; i < args.size() && args[i] != nullptr; ++i) {
    std::string_view arg = args[i];
    // By convention what follows `--` is not an option, so a version flag there is not one.
    if (arg == "--") break;
    if (!in_command && arg == word) {
      in_command = true;
    } else if (in_command && (arg == "-V" || arg == "--version")) {
      return std::string(arg);
    }
  }
  return std::nullopt;
}

// Also works after a parse that stopped halfway: the usage shown is that of the last command
// recognised, so a mistake in `remote pin` shows the usage of `remote pin` and not of the whole
// program.
ParserExit usage_error(const CLI::Formatter& formatter, const CLI::App& top, const std::string& message) {
  auto [app, path] = deepest(&top);
  std::string text = "error: " + message + "\n\n";
  text += formatter.make_usage(app, path);
  text += "\nFor more information, try '--help'.\n";
  return ParserExit{2, {}, std::move(text)};
}

// The help that `help WORDS...` asks for: WORDS name commands below `from`.
ParserExit help_for(const CLI::Formatter& formatter, const CLI::App& top, const CLI::App* from,
                    const std::vector<std::string>& words) {
  // For `remote help pin`, `from` is remote, so the path starts as "tolvexan remote" and the loop
  // adds "pin". With no words, the loop does nothing and the help is that of `from` itself.
  std::string path = top.get_name();
  if (from != &top) path += " " + from->get_name();
  const CLI::App* target = from;
  for (const auto& word : words) {
    const CLI::App* next = nullptr;
    // The filter that accepts everything matters: without one, CLI11 would return only the parsed
    // subcommands, here just `help`. It also finds the hidden commands, so their help can be asked
    // for by name.
    for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == word) next = sub;
    }
    if (next == nullptr) {
      return ParserExit{2, {}, "error: unrecognized subcommand '" + word + "'\n\nFor more information, try '--help'.\n"};
    }
    target = next;
    path += " " + word;
  }
  return ParserExit{0, formatter.make_help(target, path, CLI::AppFormatMode::Normal), {}};
}

}  // namespace

std::string_view command_word(const CliCommand& command) { return kCommandWords[command.value.index()]; }

ParseOutcome parse_command_line(std::span<const char* const> args, std::string_view version_text,
                                std::string_view default_server) {
  // Declared before `top`, so it is destroyed after the parser that refers to it.
  Values v;
  auto formatter = std::make_shared<HelpFormatter>();

  CLI::App top{"Remote support and remote access", program_name(args)};
  // A subcommand takes over its parent's formatter when it is created, so this has to come before
  // the first `add_command`.
  top.formatter(formatter);
  top.set_version_flag("-V,--version", "tolvexan " + std::string(version_text), "Print version");
  top.require_subcommand(0, 1);

  // The command line wins over the environment variable, and that over the default. Setting the
  // default also writes it into `v.server`, so the field is filled even when nobody names a
  // server.
  add_text(&top, "--server", v.server, "SERVER", "The tolvexan server")
      ->envname(kServerVariable)
      ->default_val(std::string(default_server));

  // share
  CLI::App* share = add_command(&top, "share", "Get a code to let someone see and control this computer");
  add_share_args(share, v.share, v.share_name);
  add_flag(share, "--window", v.share_window, "Use the window instead of the terminal, and get a code right away");

  // remote and its subcommands
  CLI::App* remote = add_command(&top, "remote", "Reach this computer from your account, with nobody at it");
  CLI::App* r_enable = add_command(
      remote, "enable", "Add this computer to your account: choose a PIN, then approve a code in the browser");
  add_text(r_enable, "--name", v.enable_name, "NAME", "Name shown in \"Your computers\" (default: the host name)");
  CLI::App* r_run = add_command(remote, "run",
                                "Keep this computer reachable until stopped (Ctrl+C). While someone is connected, a "
                                "banner says so and offers Disconnect");
  add_share_args(r_run, v.run_share, v.run_name);
  add_flag(r_run, "--no-banner", v.run_no_banner, "No banner (SSH sessions, computers without a screen)");
  add_flag(r_run, "--system", v.run_system,
           "Windows: run by the service, as SYSTEM, with the computer's settings (`system`)")
      ->group(kHiddenGroup);
  CLI::App* r_install = add_command(
      remote, "install",
      "Keep this computer reachable from login on (macOS: a LaunchAgent; Windows: a task), and start it now");
  add_share_args(r_install, v.install_share, v.install_name);
  add_flag(r_install, "--no-banner", v.install_no_banner, "No banner (computers nobody looks at)");
  CLI::App* r_uninstall = add_command(remote, "uninstall", "Stop starting at login (and stop it now)");
  CLI::App* r_start_at_login = add_command(
      remote, "start-at-login", "Turn starting at login on or off, as the icon's menu does; what runs now goes on");
  add_state(r_start_at_login, v.state, {"on", "off"});
  CLI::App* r_pin = add_command(remote, "pin", "Choose a new PIN");
  CLI::App* r_shell = add_command(remote, "shell",
                                  "Let whoever connects with the PIN also open a terminal on this computer (`tolvexan "
                                  "shell` from another one), as you: on or off (the default)");
  add_state(r_shell, v.state, {"on", "off"});
  CLI::App* r_service = add_command(remote, "service",
                                    "Windows: run remote access as a service, so the lock and sign-in screens can be "
                                    "reached too (on; Windows may ask for administrator rights), or from your login "
                                    "only (off)");
  add_state(r_service, v.state, {"on", "off"});
  CLI::App* r_virtual_monitor = add_command(
      remote, "virtual-monitor",
      "Windows, with the service: add a virtual monitor while someone connects and no monitor is plugged in (auto, "
      "the default), or never (they then see nothing until one is plugged in)");
  // Writes the same field as the on/off commands, but with its own pair of words.
  add_state(r_virtual_monitor, v.state, {"auto", "never"});
  CLI::App* r_rename =
      add_command(remote, "rename", "Rename this computer on your account (what \"Your computers\" shows)");
  // The empty type name, here and on the other positionals, keeps CLI11's own "TEXT" label out of
  // the help.
  r_rename->add_option("NAME", v.rename_name, "The new name")->type_name("")->required();
  CLI::App* r_status =
      add_command(remote, "status", "Whether remote access is on, for which account, and whether it starts at login");
  CLI::App* r_settings = add_command(
      remote, "settings", "The window's remote-access screen (what the menu bar's \"Remote access\u2026\" opens)");
  CLI::App* r_disable = add_command(remote, "disable", "Take this computer off your account");
  // `remote` has its own help command and its own word list, since its words are looked up below
  // `remote` and not from the top.
  add_help_command(remote, v.remote_help_words);

  CLI::App* signin =
      add_command(&top, "signin", "Sign this app in to your account, to connect to your computers and help people");
  CLI::App* signout = add_command(&top, "signout", "Sign this app out of your account");
  CLI::App* computers = add_command(&top, "computers", "Your computers, and whether they are online");

  CLI::App* connect =
      add_command(&top, "connect", "See and control one of your computers, or the computer of someone you help");
  // Not marked required, because --code can take its place; that exactly one of the two is given
  // is checked after the parse.
  connect->add_option("COMPUTER", v.connect_computer, "One of your computers (its name, as `tolvexan computers` lists it)")
      ->type_name("");
  add_text(connect, "--code", v.connect_code, "CODE", "Help someone: the 12-digit code their tolvexan shows");
  add_flag(connect, "--no-clipboard", v.connect_no_clipboard, "Don't exchange clipboard text with the other computer");
  add_flag(connect, "--headless", v.connect_headless,
           "No window: print what happens, take commands on stdin (debug builds, tests)")
      ->group(kHiddenGroup);

  CLI::App* shell =
      add_command(&top, "shell", "A terminal on one of your computers (turned on there with `tolvexan remote shell on`)");
  shell->add_option("COMPUTER", v.shell_computer, "One of your computers (its name, as `tolvexan computers` lists it)")
      ->type_name("")
      ->required();

  CLI::App* update =
      add_command(&top, "update", "Install a newer version, if there is one (installed copies do it by themselves too)");
  CLI::App* install =
      add_command(&top, "install", "Install this program on this computer (Windows; the window offers it too)");
  CLI::App* uninstall = add_command(&top, "uninstall", "Remove it (what \"Apps & features\" runs)");

  CLI::App* firewall_allow = add_command(
      &top, "firewall-allow", "The installer's administrator step: let connections in to the programs in DIR", true);
  firewall_allow->add_option("DIR", v.dir)->type_name("")->required();
  CLI::App* firewall_remove = add_command(&top, "firewall-remove", "", true);
  firewall_remove->add_option("DIR", v.dir)->type_name("")->required();
  CLI::App* service = add_command(
      &top, "service", "The Windows service that runs remote access as SYSTEM (started by the service manager)", true);
  CLI::App* system_install = add_command(
      &top, "system-install", "As administrator: set up that service with the remote-access settings in this file", true);
  system_install->add_option("SETTINGS", v.settings)->type_name("")->required();
  CLI::App* system_uninstall = add_command(
      &top, "system-uninstall", "As administrator: remove that service, its program and the computer's settings", true);
  // Optional here, unlike in the firewall commands, so its presence has to be carried on as an
  // optional path.
  system_uninstall->add_option("DIR", v.dir)->type_name("");
  CLI::App* virtual_monitor = add_command(
      &top, "virtual-monitor",
      "As administrator: the service's virtual monitor, by hand (tests, troubleshooting): state, install, on, off, "
      "remove, prepare (what the service does as it starts). DIR: where its files go (the service's folder by "
      "default)",
      true);
  virtual_monitor->add_option("ACTION", v.action)
      ->type_name("")
      ->required()
      ->check(CLI::IsMember({"state", "install", "on", "off", "remove", "prepare"}));
  add_text(virtual_monitor, "--dir", v.dir, "DIR", "");

  add_help_command(&top, v.help_words);

  add_text(&top, "--log-file", v.log_file, "LOG_FILE",
           "Output to this file, appended (Windows: remote access started at login)")
      ->group(kHiddenGroup);
  // A list option would normally take the words after it as further values. Limited to one value
  // for each use, `connect --env A=1 desk` leaves "desk" as the computer, and `--env A=1 --env
  // B=2` collects both entries.
  top.add_option("--env", v.env, "NAME=VALUE in the environment (Windows: a login task can't set it)")
      ->type_name("ENV")
      ->allow_extra_args(false)
      ->group(kHiddenGroup);

  try {
    top.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::CallForHelp&) {
    // CLI11 passes this call on to the parsed subcommand, so `remote pin --help` prints the help
    // of `pin`. The special cases are caught first because they all derive from `ParseError`,
    // whose handler comes last.
    return ParserExit{0, top.help(), {}};
  } catch (const CLI::CallForVersion&) {
    // Commands hand unknown options up to the top level, which would take
    // the version flag from any depth: only the top level accepts it.
    if (auto misplaced = version_flag_after_command(top, args)) {
      // The message comes from CLI11's own exception type, so a misplaced version flag reads like
      // any other unexpected argument.
      return usage_error(*formatter, top, CLI::ExtrasError({*misplaced}).what());
    }
    return ParserExit{0, "tolvexan " + std::string(version_text) + "\n", {}};
  } catch (const CLI::ExtrasError& e) {
    // CLI11 joins them last first; they are named in the order typed.
    const std::vector<std::string> extras = top.remaining(true);
    if (extras.empty()) return usage_error(*formatter, top, e.what());
    std::string text = extras.size() > 1 ? "The following arguments were not expected:"
                                         : "The following argument was not expected:";
    // `share --foo bar` ends as "The following arguments were not expected: --foo bar", followed
    // by the usage of `share`.
    for (const auto& extra : extras) text += " " + extra;
    return usage_error(*formatter, top, text);
  } catch (const CLI::ParseError& e) {
    // CLI11 also uses this exception family for requests that are not failures; those carry exit
    // code 0 and are answered with the help on standard output.
    if (e.get_exit_code() == 0) return ParserExit{0, top.help(), {}};
    return usage_error(*formatter, top, e.what());
  }

  Cli cli;
  cli.server = v.server;
  // Set only if the option was typed, so no log file stays distinct from an empty path.
  if (top.count("--log-file") > 0) cli.log_file = std::filesystem::path(v.log_file);
  cli.env = v.env;

  auto chosen = top.get_subcommands();
  // A run without a command is valid: `command` stays empty and the caller decides what that
  // means.
  if (chosen.empty()) return cli;
  CLI::App* sub = chosen.front();
  auto optional_path = [](CLI::App* app, const std::string& name, const std::string& value) {
    std::optional<std::filesystem::path> out;
    if (app->count(name) > 0) out = std::filesystem::path(value);
    return out;
  };

  // The help command's pointer was not kept, so it is recognised by its name. It is answered here
  // and never becomes a `CliCommand`.
  if (sub->get_name() == "help") return help_for(*formatter, top, &top, v.help_words);

  // From here on commands are told apart by the address of their parser object, which `top` owns.
  // Names would not do as well across levels: `install`, `shell` and `service` exist both at the
  // top and under `remote`. A new command needs a branch here, or the result looks like a run
  // without a command.
  if (sub == share) {
    cli.command = CliCommand{CliCommand::Share{v.share_window, share_args_from(share, v.share, v.share_name)}};
  } else if (sub == remote) {
    auto picked = remote->get_subcommands();
    if (picked.empty()) {
      // `remote` alone: its help, as a usage error.
      return ParserExit{2, {}, formatter->make_help(remote, top.get_name() + " remote", CLI::AppFormatMode::Normal)};
    }
    CLI::App* r = picked.front();
    // Starts out holding Enable, the variant's first alternative. Each subcommand must therefore
    // have its own branch below; one without it would be carried out as `remote enable`.
    RemoteCommand command;
    if (r->get_name() == "help") return help_for(*formatter, top, remote, v.remote_help_words);
    if (r == r_enable) {
      command.value = RemoteCommand::Enable{optional_text(r, "--name", v.enable_name)};
    } else if (r == r_run) {
      command.value = RemoteCommand::Run{share_args_from(r, v.run_share, v.run_name), v.run_no_banner, v.run_system};
    } else if (r == r_install) {
      command.value = RemoteCommand::Install{share_args_from(r, v.install_share, v.install_name), v.install_no_banner};
    } else if (r == r_uninstall) {
      command.value = RemoteCommand::Uninstall{};
    } else if (r == r_start_at_login) {
      command.value = RemoteCommand::StartAtLogin{v.state};
    } else if (r == r_pin) {
      command.value = RemoteCommand::Pin{};
    } else if (r == r_shell) {
      command.value = RemoteCommand::Shell{v.state};
    } else if (r == r_service) {
      command.value = RemoteCommand::Service{v.state};
    } else if (r == r_virtual_monitor) {
      command.value = RemoteCommand::VirtualMonitor{v.state};
    } else if (r == r_rename) {
      command.value = RemoteCommand::Rename{v.rename_name};
    } else if (r == r_status) {
      command.value = RemoteCommand::Status{};
    } else if (r == r_settings) {
      command.value = RemoteCommand::Settings{};
    } else if (r == r_disable) {
      command.value = RemoteCommand::Disable{};
    }
    cli.command = CliCommand{CliCommand::Remote{std::move(command)}};
  } else if (sub == signin) {
    cli.command = CliCommand{CliCommand::Signin{}};
  } else if (sub == signout) {
    cli.command = CliCommand{CliCommand::Signout{}};
  } else if (sub == computers) {
    cli.command = CliCommand{CliCommand::Computers{}};
  } else if (sub == connect) {
    ConnectArgs a;
    a.computer = optional_text(connect, "COMPUTER", v.connect_computer);
    a.code = optional_text(connect, "--code", v.connect_code);
    a.no_clipboard = v.connect_no_clipboard;
    a.headless = v.connect_headless;
    // These two checks need both values, so they come after the parse, but they give the same kind
    // of usage error as the parser does: `connect desk --code 123456789012` and a bare `connect`
    // both end with exit code 2.
    if (a.computer && a.code) return usage_error(*formatter, top, "give either COMPUTER or --code, not both");
    if (!a.computer && !a.code) return usage_error(*formatter, top, "give COMPUTER or --code");
    cli.command = CliCommand{CliCommand::Connect{std::move(a)}};
  } else if (sub == shell) {
    // The computer is a plain string and not an optional one, because the grammar requires it and
    // a run without it has already ended as a usage error.
    cli.command = CliCommand{CliCommand::Shell{ShellArgs{v.shell_computer}}};
  } else if (sub == update) {
    cli.command = CliCommand{CliCommand::Update{}};
  } else if (sub == install) {
    cli.command = CliCommand{CliCommand::Install{}};
  } else if (sub == uninstall) {
    cli.command = CliCommand{CliCommand::Uninstall{}};
  } else if (sub == firewall_allow) {
    cli.command = CliCommand{CliCommand::FirewallAllow{v.dir}};
  } else if (sub == firewall_remove) {
    cli.command = CliCommand{CliCommand::FirewallRemove{v.dir}};
  } else if (sub == service) {
    cli.command = CliCommand{CliCommand::Service{}};
  } else if (sub == system_install) {
    cli.command = CliCommand{CliCommand::SystemInstall{v.settings}};
  } else if (sub == system_uninstall) {
    // Without DIR this holds no path, which leaves the choice of folder to the code that carries
    // the command out.
    cli.command = CliCommand{CliCommand::SystemUninstall{optional_path(system_uninstall, "DIR", v.dir)}};
  } else if (sub == virtual_monitor) {
    cli.command = CliCommand{CliCommand::VirtualMonitor{v.action, optional_path(virtual_monitor, "--dir", v.dir)}};
  }
  return cli;
}

}  // namespace tolvexan::desktop
