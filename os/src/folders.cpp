#include "tolvexan/os/folders.hpp"

#include <cstdlib>
#include <string_view>

namespace tolvexan::os {

namespace {

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
  if (auto appdata = variable("APPDATA")) return std::filesystem::path(*appdata);
  // The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
  if (auto xdg = variable("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') return std::filesystem::path(*xdg);
  if (auto home = variable("HOME")) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home_dir() {
  if (auto xdg = variable("XDG_DATA_HOME"); xdg && xdg->front() == '/') return std::filesystem::path(*xdg);
  if (auto home = variable("HOME")) return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto local = variable("LOCALAPPDATA")) return std::filesystem::path(*local);
  return data_home_dir();
}

std::filesystem::path program_data_dir() {
  if (auto data = variable("ProgramData")) return std::filesystem::path(*data);
  const std::filesystem::path root(variable("TOLVEXAN_SYSTEM_ROOT").value_or("/var/lib/tolvexan/system"));
  return root / "ProgramData";
}

}  // namespace tolvexan::os
