#include "tolvexan/os/device_store.hpp"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace tolvexan::os {

namespace fs = std::filesystem;

namespace {

// Writes through a temporary file and a rename, so a reader never sees half.
Result<void> write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error::from_error_code(ec).context("creating " + path.parent_path().string());
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return Error("can't write " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) return Error::from_error_code(ec).context("replacing " + path.string());
  return {};
}

std::string serialize(const DisplayDevice& d) {
  std::ostringstream out;
  out << "instance_id=" << d.instance_id << "\n";
  for (auto& id : d.hardware_ids) out << "hardware_id=" << id << "\n";
  out << "problem=" << d.problem << "\n";
  if (d.driver_inf) out << "driver_inf=" << *d.driver_inf << "\n";
  out << "friendly_name=" << d.friendly_name << "\n";
  return out.str();
}

std::optional<DisplayDevice> parse(std::istream& in) {
  DisplayDevice d;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "instance_id") {
      d.instance_id = value;
    } else if (key == "hardware_id") {
      d.hardware_ids.push_back(value);
    } else if (key == "problem") {
      char* end = nullptr;
      unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') return std::nullopt;
      d.problem = static_cast<std::uint32_t>(n);
    } else if (key == "driver_inf") {
      d.driver_inf = value;
    } else if (key == "friendly_name") {
      d.friendly_name = value;
    }
  }
  if (d.instance_id.empty()) return std::nullopt;
  return d;
}

fs::path registry_path(const fs::path& root, const std::string& key_path, const std::string& value) {
  fs::path p = root / "registry";
  std::string part;
  for (char c : key_path + "\\") {
    if (c == '\\') {
      if (!part.empty() && part != "." && part != "..") p /= part;
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  return p / (value.empty() ? std::string("(default)") : value);
}

}  // namespace

fs::path system_root() {
  const char* v = std::getenv("TOLVEXAN_SYSTEM_ROOT");
  if (v && *v) return v;
  return "/var/lib/tolvexan/system";
}

DeviceStore::DeviceStore(fs::path root) : folder_(std::move(root) / "devices") {}

Result<void> DeviceStore::check_fail(const char* operation) const {
  std::ifstream in(folder_ / "fail");
  std::string line;
  while (std::getline(in, line)) {
    if (line == operation) return Error(std::string("the device store refused ") + operation);
  }
  return {};
}

Result<std::vector<DisplayDevice>> DeviceStore::list_display_devices() const {
  TVX_CHECK(check_fail("list"));
  std::vector<std::pair<std::string, DisplayDevice>> found;
  std::error_code ec;
  fs::path dir = folder_ / "display";
  if (!fs::exists(dir, ec)) return std::vector<DisplayDevice>{};
  for (auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".tmp") continue;
    std::ifstream in(entry.path());
    if (auto d = parse(in)) found.emplace_back(entry.path().filename().string(), std::move(*d));
  }
  if (ec) return Error::from_error_code(ec).context("listing the display devices");
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  std::vector<DisplayDevice> out;
  for (auto& [file, d] : found) out.push_back(std::move(d));
  return out;
}

Result<fs::path> DeviceStore::path_of(const std::string& instance_id) const {
  std::error_code ec;
  fs::path dir = folder_ / "display";
  for (auto& entry : fs::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path());
    auto d = parse(in);
    if (d && d->instance_id == instance_id) return entry.path();
  }
  return Error("no device " + instance_id);
}

Result<void> DeviceStore::set_enabled(const std::string& instance_id, bool enabled) {
  TVX_CHECK(check_fail(enabled ? "enable" : "disable"));
  TVX_TRY(auto path, path_of(instance_id));
  std::ifstream in(path);
  auto d = parse(in);
  if (!d) return Error("an unreadable device record: " + path.string());
  d->problem = enabled ? 0 : kProblemDisabled;
  return write_atomically(path, serialize(*d));
}

Result<void> DeviceStore::set_friendly_name(const std::string& instance_id, const std::string& name) {
  TVX_CHECK(check_fail("name"));
  TVX_TRY(auto path, path_of(instance_id));
  std::ifstream in(path);
  auto d = parse(in);
  if (!d) return Error("an unreadable device record: " + path.string());
  d->friendly_name = name;
  return write_atomically(path, serialize(*d));
}

Result<void> DeviceStore::add_device(const DisplayDevice& device) {
  if (device.instance_id.empty() || device.instance_id.find('\n') != std::string::npos) {
    return Error("a device needs a one-line instance id");
  }
  if (path_of(device.instance_id)) return Error("the device " + device.instance_id + " exists");
  std::error_code ec;
  fs::path dir = folder_ / "display";
  for (unsigned n = 0;; ++n) {
    fs::path p = dir / std::to_string(n);
    if (!fs::exists(p, ec)) return write_atomically(p, serialize(device));
  }
}

Result<void> DeviceStore::remove_device(const std::string& instance_id) {
  TVX_TRY(auto path, path_of(instance_id));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Error::from_error_code(ec).context("removing " + instance_id);
  return {};
}

std::optional<std::string> registry_read_string(const std::string& key_path, const std::string& value,
                                                const fs::path& root) {
  std::ifstream in(registry_path(root, key_path, value), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<void> registry_write_string(const std::string& key_path, const std::string& value, const std::string& data,
                                   const fs::path& root) {
  return write_atomically(registry_path(root, key_path, value), data);
}

}  // namespace tolvexan::os
