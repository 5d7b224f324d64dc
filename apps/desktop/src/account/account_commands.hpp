// The account commands of the command line: `signin`, `signout` and
// `computers`. Each builds its own runtime where it talks to the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "proto/rest.hpp"

namespace tolvexan::desktop {

Result<void> run_signin(const std::string& server);
Result<void> run_signout(const std::string& server);
Result<void> run_computers(const std::string& server);

// The lines of `computers`: name padded to the longest name (in characters),
// two blanks, os padded to 8, one blank, "online"/"offline" padded to 7, and
// "  shared by {}" for a shared computer. Texts from the server are shown
// without their control characters.
std::string computer_list_text(const std::vector<proto::Device>& devices);

// The account's computers for a command that needs them (`computers`,
// `connect`), blocking on `runtime`: a signed-out reply forgets account.json
// and becomes "this app was signed out of the account; run `tolvexan signin`
// again"; other errors come back unchanged.
Result<std::vector<proto::Device>> fetch_computers(base::Runtime& runtime, const std::string& server,
                                                   const std::string& token);

inline constexpr std::string_view kNotSignedIn = "not signed in; run `tolvexan signin` first";

// When account.json holds a sign-in on another server than `server`: the
// line that names that server and how to reach it.
std::optional<std::string> sign_in_elsewhere(std::string_view server);

// "not signed in" for a command run against `server`, followed by the line
// of `sign_in_elsewhere` when there is one.
Error not_signed_in(std::string_view server);

}  // namespace tolvexan::desktop
