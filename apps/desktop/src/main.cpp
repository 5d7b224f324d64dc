// Program entry. The full command grammar and dispatch build on this.
#include <CLI/CLI.hpp>

#include <string>

#include "base/log.hpp"

#ifndef TOLVEXAN_BUILD_NUMBER
#define TOLVEXAN_BUILD_NUMBER 0
#endif

int main(int argc, char** argv) {
  const std::string version = "0.1.0 (build " + std::to_string(static_cast<unsigned long long>(TOLVEXAN_BUILD_NUMBER)) + ")";
  CLI::App app{"Remote support and remote access", "tolvexan"};
  app.set_version_flag("-V,--version", "tolvexan " + version);
  CLI11_PARSE(app, argc, argv);
  tolvexan::base::log::init();
  return 0;
}
