/*
 * Carries out the account commands at the terminal: each loads the saved sign-in, runs the network
 * part to its end on a runtime, then prints the outcome. Text that came from the server or the
 * settings file loses its control characters before it is printed. The sign-in is tied to one
 * server, so the helpers here also explain when it belongs to a different one.
 */
#include "desktop/account/account_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "desktop/account/account.hpp"
#include "desktop/account/sign_in.hpp"
#include "desktop/cli/print_out.hpp"
#include "desktop/platform.hpp"
#include "host/signalling.hpp"
#include "viewer/api.hpp"

namespace tolvexan::desktop {

namespace {


// `text` followed by blanks up to `width` characters; never cut.
void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  // Counts characters, not bytes, so that accented names line up: "Büro" is five bytes but four
  // characters, and gets two blanks at width 6.
  std::size_t length = base::utf8::count_scalars(text);
  // Without this test the unsigned subtraction would wrap round for a text longer than the column.
  if (length < width) out.append(width - length, ' ');
}

}  // namespace

std::optional<std::string> sign_in_elsewhere(std::string_view server) {
  auto other = signed_in_server();
  // Both sides are trimmed, so a mere trailing "/" does not count as another server.
  if (!other || proto::trim_server_url(*other) == proto::trim_server_url(server)) return std::nullopt;
  const std::string shown = base::text::strip_control(*other);
  return "The sign-in here is on " + shown + ": give `--server " + shown + "` with each command, or set TOLVEXAN_SERVER=" +
         shown + ".";
}

Error not_signed_in(std::string_view server) {
  std::string text(kNotSignedIn);
  if (auto elsewhere = sign_in_elsewhere(server)) text += "\n" + *elsewhere;
  return Error(std::move(text));
}

Result<void> run_signin(const std::string& server) {
  TVX_TRY(auto account, load_account(server));
  // An existing sign-in ends the command before any code is requested; changing account takes a
  // signout first.
  if (account) {
    print_out("Already signed in as " + base::text::strip_control(account->email) +
          ". To change account: tolvexan signout\n");
    return {};
  }
  std::string name = host::computer_name();
  base::Runtime runtime;
  return runtime.block_on(sign_in_flow(server, std::move(name)));
}

Result<void> run_signout(const std::string& server) {
  TVX_TRY(auto account, load_account(server));
  std::string where;
  if (!account) {
    // account.json holds this app's one sign-in: signing out ends it,
    // whichever server it was made against.
    if (auto other = signed_in_server()) {
      // Loaded again under the file's own server, so that the server comparison in load_account
      // now matches and the full record with its token comes back.
      TVX_TRY(auto held, load_account(*other));
      account = std::move(held);
      where = ", on " + base::text::strip_control(*other);
    }
  }
  if (!account) {
    print_out("Not signed in.\n");
    return {};
  }
  // Copied now because the record is moved into the sign-out task, and the last line still needs
  // the address.
  const std::string email = account->email;
  {
    // The block ends the runtime before the result is printed.
    base::Runtime runtime;
    TVX_CHECK(runtime.block_on(sign_out_on_server(std::move(*account))));
  }
  print_out("Signed out (" + base::text::strip_control(email) + where + ").\n");
  return {};
}

Result<std::vector<proto::Device>> fetch_computers(base::Runtime& runtime, const std::string& server,
                                                   const std::string& token) {
  auto devices = runtime.block_on(viewer::list_devices(server, token));
  // Only a signed-out reply deletes the local sign-in; after a network failure, say, it stays and
  // the command can be repeated.
  if (!devices.ok() && viewer::is_signed_out(devices.error())) {
    (void)forget_account();
    return Error("this app was signed out of the account; run `tolvexan signin` again");
  }
  return devices;
}

Result<void> run_computers(const std::string& server) {
  TVX_TRY(auto account, load_account(server));
  if (!account) return not_signed_in(server);
  // The optional lets the result outlive the block that holds the runtime; it is filled exactly
  // once, inside it.
  std::optional<Result<std::vector<proto::Device>>> fetched;
  {
    base::Runtime runtime;
    // Uses the server as saved in the record, which may differ from the argument by a trailing
    // "/".
    fetched.emplace(fetch_computers(runtime, account->server, account->token));
  }
  TVX_TRY(auto devices, std::move(*fetched));
  if (devices.empty()) {
    print_out("No computers yet. On a computer you want to reach: tolvexan " + server_option_for(account->server) +
              "remote enable\n");
    return {};
  }
  print_out(computer_list_text(devices));
  return {};
}

std::string computer_list_text(const std::vector<proto::Device>& devices) {
  std::vector<std::string> names;
  // The first pass cleans the names and finds the widest, the second prints. With "Mac" and
  // "Studio" the width is 6, so "Mac" gets three blanks plus the two between columns. Measuring
  // the cleaned names keeps removed characters from widening the column.
  std::size_t width = 0;
  for (const auto& d : devices) {
    names.push_back(base::text::strip_control(d.name));
    width = std::max(width, base::utf8::count_scalars(names.back()));
  }
  std::string out;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    append_padded(out, names[i], width);
    out += "  ";
    // An os text longer than 8 is not cut; it pushes the rest of its line to the right.
    append_padded(out, base::text::strip_control(d.os), 8);
    out += ' ';
    // "online" gets one blank to match "offline", so that the "shared by" notes start in the same
    // column.
    append_padded(out, d.online ? "online" : "offline", 7);
    if (d.shared_by) out += "  shared by " + base::text::strip_control(d.shared_by->email);
    out += '\n';
  }
  return out;
}

}  // namespace tolvexan::desktop
