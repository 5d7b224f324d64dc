/*
 * Keeps display devices, driver packages, registry values and certificates as files beneath one
 * root folder. A device is a key=value text file; to change one, its file is found by instance id,
 * parsed, altered and replaced as a whole. Registry keys become nested folders with a file for
 * each value, and each certificate store is a folder of .der files. Installing a driver package
 * looks up its publisher in the TrustedPublisher store under the same root, so that certificate
 * has to be added first. Several device operations first consult a file named fail, which can make
 * them report an error.
 */
#include "tolvexan/os/device_store.hpp"

#include <fmt/format.h>

#include "base/atomic_file.hpp"

#include <cctype>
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
  return base::write_file_atomically(path, text).context("replacing " + path.string());
}

// Must stay in step with parse. Each hardware id gets its own line, in order, and driver_inf is
// left out when unset, so that it reads back as unset and not as an empty name.
std::string serialize(const DisplayDevice& d) {
  std::ostringstream out;
  out << "instance_id=" << d.instance_id << "\n";
  for (auto& id : d.hardware_ids) out << "hardware_id=" << id << "\n";
  out << "problem=" << d.problem << "\n";
  if (d.driver_inf) out << "driver_inf=" << *d.driver_inf << "\n";
  out << "friendly_name=" << d.friendly_name << "\n";
  return out.str();
}

// Lines without '=' and unknown keys are skipped. A repeated key overwrites the earlier value,
// except hardware_id, which adds to the list. A bad problem number or a missing instance id makes
// the whole record unreadable.
std::optional<DisplayDevice> parse(std::istream& in) {
  DisplayDevice d;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=' only, so "friendly_name=A=B" gives the value "A=B".
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "instance_id") {
      d.instance_id = value;
    } else if (key == "hardware_id") {
      d.hardware_ids.push_back(value);
    } else if (key == "problem") {
      char* end = nullptr;
      unsigned long n = std::strtoul(value.c_str(), &end, 10);
      // strtoul stops at the first character it can't use, so "12x" leaves end at 'x' and is
      // refused. An empty value would leave end at the terminator and pass as 0, hence its own
      // test.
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

bool text_equal_ascii_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so bytes of 128 and above must go
    // through unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Used for names that become a single path component: "." and ".." would mean the folder itself or
// its parent, and a separator would reach into another folder.
bool safe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Maps a key path to folders under registry and the value to a file in the last one: key A\B with
// an empty value name becomes registry/A/B/(default).
fs::path registry_path(const fs::path& root, const std::string& key_path, const std::string& value) {
  fs::path p = root / "registry";
  std::string part;
  // The backslash added at the end makes the loop flush the last part too.
  for (char c : key_path + "\\") {
    if (c == '\\') {
      // Empty, "." and ".." parts are dropped, not resolved: A\..\B becomes A/B.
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

// The root is kept beside the devices folder because driver packages and certificates lie directly
// under it.
DeviceStore::DeviceStore(fs::path root) : root_(root), folder_(root / "devices") {}

// Tries 0000 to 9999 and returns the first id no listed device has: with 0000 and 0001 taken, the
// id ends in 0002. Nothing is reserved, so the same id comes back until a device with it is added.
Result<std::string> DeviceStore::generate_instance_id(const std::string& enumerator, const std::string& name) const {
  TVX_TRY(auto all, list_display_devices());
  for (unsigned n = 0; n < 10000; ++n) {
    std::string id = enumerator + "\\" + name + "\\" + fmt::format("{:04}", n);
    bool taken = false;
    for (auto& d : all) taken = taken || d.instance_id == id;
    if (!taken) return id;
  }
  return Error("no free instance id");
}

// Checks the file and its publisher before copying anything. The package is then stored under a
// new name and assigned to each device with a matching hardware id. If no device matches, the
// package still stays in the store and its name is returned.
Result<std::string> DeviceStore::update_driver(const std::string& hardware_id, const fs::path& inf,
                                               const std::string& publisher) {
  TVX_CHECK(check_fail("update_driver"));
  std::error_code ec;
  if (!fs::is_regular_file(inf, ec)) return Error("The system cannot find the file specified: " + inf.string());
  if (!certificate_store_has("TrustedPublisher", publisher, root_)) {
    return Error("The third-party INF does not contain digital signature information.");
  }
  fs::path store = root_ / "driver_store";
  TVX_CHECK(base::make_folders(store, base::FileAccess::usual).context(store.string()));
  std::string name;
  // Takes the lowest free number, so gaps are filled: with oem1.inf and oem3.inf present the new
  // package becomes oem2.inf.
  for (unsigned n = 1;; ++n) {
    name = fmt::format("oem{}.inf", n);
    if (!fs::exists(store / name, ec)) break;
  }
  fs::copy_file(inf, store / name, ec);
  if (ec) return Error::from_error_code(ec).context("copying the driver package");
  TVX_TRY(auto all, list_display_devices());
  for (auto& d : all) {
    bool match = false;
    for (auto& id : d.hardware_ids) match = match || text_equal_ascii_nocase(id, hardware_id);
    if (!match) continue;
    // A parsed record does not carry its file name, so the file is looked up again by instance id.
    TVX_TRY(auto path, path_of(d.instance_id));
    d.driver_inf = name;
    TVX_CHECK(write_atomically(path, serialize(d)));
  }
  return name;
}

Result<void> DeviceStore::uninstall_inf(const std::string& inf_name) {
  TVX_CHECK(check_fail("uninstall_inf"));
  std::error_code ec;
  fs::path file = root_ / "driver_store" / inf_name;
  // The name must be a file directly in the driver store, so a slash is answered like a missing
  // file.
  if (inf_name.find('/') != std::string::npos || !fs::exists(file, ec)) {
    return Error("The system cannot find the file specified: " + inf_name);
  }
  fs::remove(file, ec);
  TVX_TRY(auto all, list_display_devices());
  for (auto& d : all) {
    // An unset driver_inf compares unequal to any name, so devices without a driver are skipped as
    // well.
    if (d.driver_inf != inf_name) continue;
    TVX_TRY(auto path, path_of(d.instance_id));
    d.driver_inf.reset();
    TVX_CHECK(write_atomically(path, serialize(d)));
  }
  return {};
}

// Fails when a line of the fail file is exactly the operation's name; without the file it
// succeeds. Methods that list devices on the way are also stopped by a "list" line.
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
  // No folder yet means no devices, which is not an error.
  if (!fs::exists(dir, ec)) return std::vector<DisplayDevice>{};
  for (auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".tmp") continue;
    std::ifstream in(entry.path());
    // Files that do not parse are left out without failing the list.
    if (auto d = parse(in)) found.emplace_back(entry.path().filename().string(), std::move(*d));
  }
  if (ec) return Error::from_error_code(ec).context("listing the display devices");
  // Shorter names first puts the numbers used by add_device in numeric order: "2" comes before
  // "10", where plain text order would reverse them.
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  std::vector<DisplayDevice> out;
  for (auto& [file, d] : found) out.push_back(std::move(d));
  return out;
}

// File names say nothing about the device, so each record is read until the id matches exactly,
// case included. A missing folder ends in the same "no device" error.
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
  // The file is read a second time after path_of, and may have changed or gone in between.
  if (!d) return Error("an unreadable device record: " + path.string());
  // Zero stands for a working device, so enabling also clears any other problem code the record
  // held.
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
  // A newline inside the id would split its line in the record, and parse would read back a
  // shorter id.
  if (device.instance_id.empty() || device.instance_id.find('\n') != std::string::npos) {
    return Error("a device needs a one-line instance id");
  }
  // path_of succeeding means the id is already in use; two records with one id could not be told
  // apart.
  if (path_of(device.instance_id)) return Error("the device " + device.instance_id + " exists");
  std::error_code ec;
  fs::path dir = folder_ / "display";
  // Uses the lowest free number as the file name, so a new device can take the place of a removed
  // one in the listing order.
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

// A missing value gives nullopt, while an existing empty one gives an empty string.
std::optional<std::string> registry_read_string(const std::string& key_path, const std::string& value,
                                                const fs::path& root) {
  std::ifstream in(registry_path(root, key_path, value), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void registry_delete_value(const std::string& key_path, const std::string& value, const fs::path& root) {
  std::error_code ec;
  fs::remove(registry_path(root, key_path, value), ec);
}

// Returns true when the key is gone afterwards, including when it never existed. Values and
// subkeys both keep it in place.
bool registry_delete_key_if_empty(const std::string& key_path, const fs::path& root) {
  // The value name is a placeholder: taking the parent of its path leaves the key's own folder.
  fs::path key = registry_path(root, key_path, "x").parent_path();
  // An empty key path leads to the registry folder itself, which must stay.
  if (key == root / "registry") return false;
  std::error_code ec;
  if (!fs::exists(key, ec)) return true;
  if (!fs::is_empty(key, ec) || ec) return false;
  return fs::remove(key, ec);
}

Result<CertificateAdd> certificate_store_add(const std::string& store, const std::string& name,
                                             const std::vector<std::uint8_t>& der, const fs::path& root) {
  if (!safe_name(store) || !safe_name(name)) return Error("a bad certificate store or name");
  fs::path file = root / "certificates" / store / (name + ".der");
  std::error_code ec;
  // Only the name is compared: an existing certificate is kept even if its bytes differ from der.
  if (fs::exists(file, ec)) return CertificateAdd::already_present;
  TVX_CHECK(write_atomically(file, std::string(der.begin(), der.end())));
  return CertificateAdd::added;
}

Result<void> certificate_store_remove(const std::string& store, const std::string& name, const fs::path& root) {
  if (!safe_name(store) || !safe_name(name)) return Error("a bad certificate store or name");
  std::error_code ec;
  // remove returns false without an error code when the file was not there, so a missing
  // certificate is reported like a failed removal.
  if (!fs::remove(root / "certificates" / store / (name + ".der"), ec) || ec) {
    return Error("Cannot find object or property.");
  }
  return {};
}

bool certificate_store_has(const std::string& store, const std::string& name, const fs::path& root) {
  if (!safe_name(store) || !safe_name(name)) return false;
  std::error_code ec;
  return fs::exists(root / "certificates" / store / (name + ".der"), ec);
}

Result<void> registry_write_string(const std::string& key_path, const std::string& value, const std::string& data,
                                   const fs::path& root) {
  return write_atomically(registry_path(root, key_path, value), data);
}

}  // namespace tolvexan::os
