// Program entry: every role of the program starts here and runs one command.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "base/runtime.hpp"
#include "desktop/build_info.hpp"
#include "desktop/cli/cli.hpp"
#include "desktop/cli/dispatch.hpp"
#include "desktop/startup.hpp"

namespace {

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int report(const tolvexan::Error& error) {
  write_all(stderr, error.report());
  return 1;
}

// A runtime's shutdown may have left a worker running (a step of a task
// that kept its whole time limit): the exit, which cleans up the libraries
// that worker may be inside, waits for it. One that still runs after that
// is stuck, and the process ends without its exit handlers.
int leave(int code) {
  // Not every stream: standard input's may be held by a read that never ends.
  std::fflush(stdout);
  std::fflush(stderr);
  if (!tolvexan::base::wait_for_abandoned_threads(std::chrono::seconds(5))) std::_Exit(code);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvexan::desktop;

  // There is no parent console to attach to here; a closed stream becomes
  // /dev/null instead.
  prepare_standard_streams();
  const std::string& version = version_text();

  auto parsed = parse_command_line(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), version,
                                   default_server());
  if (auto* exit = std::get_if<ParserExit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->code;
  }
  Cli cli = std::get<Cli>(std::move(parsed));

  if (cli.log_file) {
    if (auto opened = open_log_file(*cli.log_file); !opened.ok()) return report(opened.error());
  }
  if (auto applied = apply_env_assignments(cli.env); !applied.ok()) return report(applied.error());
  init_logging();

  auto result = run_command(std::move(cli));
  std::fflush(stdout);
  if (!result.ok()) return leave(report(result.error()));
  return leave(0);
}
