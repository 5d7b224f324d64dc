/*
 * Keeps the app's single sign-in as a file on disk and resolves what a user typed to one of the
 * account's devices. Nothing is cached: loading, saving and forgetting each work out the path
 * anew, so a change of settings folder takes effect at the next call. Loading tells "no sign-in
 * for this server", an empty optional, from a file that cannot be used, an error.
 */
#include "desktop/account/account.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "desktop/account/settings_folder.hpp"

namespace tolvexan::desktop {

namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folds A to Z only, byte by byte: "Mac-Mini" equals "mac-mini", while accented letters must
  // match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> account_path() {
  TVX_TRY(auto folder, config_dir());
  return folder / "account.json";
}

Result<std::optional<proto::account::Saved>> load_account(std::string_view server) {
  using Answer = std::optional<proto::account::Saved>;
  TVX_TRY(auto path, account_path());
  auto read = read_settings_file(path);
  if (!read.ok()) return Error(path.string() + ": " + read.error().to_string());
  auto& bytes = *read;
  // A successful read without bytes means that the file does not exist, which is no error here.
  if (!bytes) return Answer();
  auto saved = proto::account::Saved::from_json(*bytes);
  if (!saved.ok()) return Error(path.string() + ": " + saved.error().to_string());
  // The server is compared before the token is looked at, so a record for another server counts as
  // no sign-in even when its token is empty.
  if (proto::trim_server_url(saved->server) != proto::trim_server_url(server)) return Answer();
  if (saved->token.empty()) return Error(std::string(kAccountInKeychain));
  return Answer(std::move(*saved));
}

// Flattens each failure into nothing, so a caller can use it for a hint or a fallback without
// handling errors.
std::optional<std::string> signed_in_server() {
  auto path = account_path();
  if (!path.ok()) return std::nullopt;
  auto read = read_settings_file(*path);
  if (!read.ok() || !*read) return std::nullopt;
  auto saved = proto::account::Saved::from_json(**read);
  if (!saved.ok() || saved->token.empty()) return std::nullopt;
  return std::move(saved->server);
}

Result<void> save_account(const proto::account::Saved& account) {
  proto::account::Saved copy{account.server, account.email, account.name, account.token};
  TVX_TRY(auto path, account_path());
  TVX_CHECK(make_settings_folder(path.parent_path()).context(path.parent_path().string()));
  return base::write_file_atomically(path, copy.to_json_pretty(), base::FileAccess::owner_only);
}

Result<void> forget_account() {
  TVX_TRY(auto path, account_path());
  // errno is checked directly after unlink, before another call can change it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(system_text(errno));
  return {};
}

Result<const proto::Device*> find_computer_by_name(const std::vector<proto::Device>& devices, std::string_view typed) {
  // Ids get a full pass of their own first, so an exact id wins over an earlier device that merely
  // has that text as its name.
  for (const auto& d : devices) {
    if (d.id == typed) return &d;
  }
  const proto::Device* found = nullptr;
  bool several = false;
  for (const auto& d : devices) {
    if (!equal_ignoring_ascii_case(d.name, typed)) continue;
    // A second match only sets the flag: with "Mac" and "mac" listed, typing "MAC" ends in the
    // error below, and the overwritten pointer is never returned.
    if (found != nullptr) several = true;
    found = &d;
  }
  const std::string shown(typed);
  if (several) return Error("several computers are named \"" + shown + "\"; use its id instead");
  if (found != nullptr) return found;
  if (devices.empty()) return Error("no computer named \"" + shown + "\": this account has none yet");
  std::string names;
  for (const auto& d : devices) {
    if (!names.empty()) names += ", ";
    names += base::text::strip_control(d.name);  // the names come from the server
  }
  return Error("no computer named \"" + shown + "\"; yours: " + names);
}

}  // namespace tolvexan::desktop
