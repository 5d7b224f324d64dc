/*
 * Keeps the service's copy of the remote settings in step with this login's. A fingerprint of the
 * settings last handed over lies in the settings folder, and `refresh_service_settings` compares
 * it with that of the current ones, so that administrator rights are asked for only when something
 * relevant has changed. The outside steps go through `ServiceHandover`, whose functions can be
 * replaced.
 */
#include "desktop/service_handover.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/remote_settings.hpp"
#include "desktop/settings_folder.hpp"
#include "desktop/system/service_setup.hpp"
#include "tolvexan/os/elevation.hpp"

namespace tolvexan::desktop {

namespace {

constexpr const char* kHandoverLog = "tolvexan::system::service";

void print_handover_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// `readable` tells a file that can't be opened from an empty one, as both give empty text.
std::string trimmed_file_text(const std::filesystem::path& path, bool& readable) {
  std::ifstream in(path, std::ios::binary);
  readable = static_cast<bool>(in);
  if (!readable) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(base::utf8::trim(text));
}

}  // namespace

std::string service_settings_fingerprint(const proto::remote::Saved& saved) {
  // Line breaks keep neighbouring fields apart, so "ab" and "c" don't hash like "a" and "bc".
  // Name, owner and the terminal switch are left out: changing them starts no new handover.
  std::string text = saved.server + "\n" + saved.device + "\n" + saved.token + "\n" + saved.pin_key;
  // Added only when set, so the fingerprint of settings without the option is that of the four
  // fields alone.
  if (saved.no_virtual_monitor) text += "\nno-virtual-monitor";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The joined text holds the token and the PIN key, so it is overwritten as soon as it is hashed.
  sodium_memzero(text.data(), text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(sizeof digest * 2);
  for (unsigned char b : digest) {
    // High half first: the byte 0x3F becomes "3f", and the 32 bytes give 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

ServiceHandover ServiceHandover::standard() {
  ServiceHandover h;
  h.service_installed = [] { return system::service_installed(); };
  h.request_install = [](const proto::remote::Saved& saved) {
    return system::request_system_install(
        saved, [](const std::filesystem::path& program, const std::vector<std::string>& args) -> Result<void> {
          if (args.size() != 2) return Error("the elevated step takes a subcommand and one path");
          return os::run_elevated_process(program, args[0], args[1]);
        });
  };
  h.print = print_handover_line;
  return h;
}

void refresh_service_settings(const ServiceHandover& h) {
  // A settings folder of its own (tests, a second setup) is never the
  // service's business.
  if (std::getenv("TOLVEXAN_CONFIG_DIR") != nullptr) return;
  // Only the exact value "1" switches the handover off; "0" or "true" does not.
  if (const char* v = std::getenv("TOLVEXAN_NO_SERVICE"); v != nullptr && std::string_view(v) == "1") return;
  if (!h.service_installed()) return;
  auto loaded = load_remote_settings();
  if (!loaded.ok() || !*loaded) return;
  auto folder = config_dir();
  if (!folder.ok()) return;
  const auto path = service_settings_path(*folder);
  const std::string fingerprint = service_settings_fingerprint(**loaded);
  bool readable = false;
  // The call on the left sets `readable`, so it has to stay before the test of it.
  if (trimmed_file_text(path, readable) == fingerprint && readable) return;
  auto installed = h.request_install(**loaded);
  if (!installed.ok()) {
    TVX_WARN(kHandoverLog, "the service: {}", installed.error().to_string());
    return;
  }
  if (*installed) {
    // Written only after a successful install. After an error or a refusal the old state stays,
    // and the next call with these settings makes the request again.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << fingerprint;
    h.print("Remote access runs as a service now: the lock screen and the sign-in screen can be reached too.\n");
  } else {
    h.print("Remote access runs from this login only (the lock screen can't be reached): administrator rights "
            "weren't given.\n");
  }
}

}  // namespace tolvexan::desktop
