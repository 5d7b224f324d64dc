// account/: this app and this computer on the owner's account. The app's
// sign-in (account, sign_in) and its commands `signin`, `signout` and
// `computers` (account_commands); linking this computer to the account
// (remote_link) and renaming or taking it off again (remote_account); and
// the settings folder that holds account.json and remote.json
// (settings_folder).
//
// The app's sign-in: account.json in the settings folder (the server it was
// made against, the member's e-mail address and name, the app token), and
// picking one of the account's computers by what the user typed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/rest.hpp"
#include "proto/settings.hpp"

namespace tolvexan::desktop {

// The settings folder joined with "account.json", or the folder's error.
Result<std::filesystem::path> account_path();

// The sign-in for `server`: nothing when account.json is missing or was made
// against another server (compared without trailing "/", case counting);
// "{path}: {error}" when it cannot be read or parsed; the keychain text when
// it holds no token.
Result<std::optional<proto::account::Saved>> load_account(std::string_view server);

// The server that account.json was signed in against, whatever the server
// asked; nothing when there is no readable sign-in.
std::optional<std::string> signed_in_server();

// Replaces account.json atomically, readable by its owner only (it holds the
// token): two-space indent, keys server, email, name, token (left out when
// empty), no line end after the closing brace.
Result<void> save_account(const proto::account::Saved& account);

// Deletes account.json; a missing file is success.
Result<void> forget_account();

// The device whose id is `typed` exactly, else the one device whose name
// equals it ignoring ASCII case; errors name the several or the available
// computers. The answer points into `devices`.
Result<const proto::Device*> find_computer_by_name(const std::vector<proto::Device>& devices, std::string_view typed);

inline constexpr std::string_view kAccountInKeychain =
    "the sign-in is in the keychain of the installed app; use /Applications/tolvexan.app, or sign in again here "
    "with `tolvexan signin`";

}  // namespace tolvexan::desktop
