// tolvexan-server: the stand-in for the program's web service.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/log.hpp"
#include "server/http_server.hpp"
#include "server/proto_codec.hpp"
#include "server/rest_routes.hpp"
#include "server/secrets.hpp"
#include "server/service.hpp"
#include "server/update_signing.hpp"

namespace {

using namespace tolvexan;
using namespace tolvexan::server;

// "ADDR:PORT", with the address in brackets for IPv6.
bool parse_listen(const std::string& text, std::string& address, std::uint16_t& port) {
  // Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:8470" gives
  // "[::1]" and 8470. A text without a colon, or with nothing after the last one, is refused.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  address = text.substr(0, colon);
  // The brackets only mark where the address ends, so they are dropped here; main puts them back
  // when it builds the URL.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  unsigned long p = 0;
  try {
    std::size_t used = 0;
    p = std::stoul(text.substr(colon + 1), &used);
    // stoul stops quietly at the first character that is no digit; comparing the count it used
    // with the length of the port text refuses "80x".
    if (used != text.size() - colon - 1) return false;
  } catch (...) {
    return false;
  }
  // Checked before the cast, which would otherwise wrap: 65536 would become port 0, meaning any
  // free port.
  if (p > 65535 || address.empty()) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

// A number option's bound, said in words: CLI11's own range checks quote
// the largest double in their refusal ("Value 0 not in range 0.000000 to
// 1797693…"), which reads as if 0 were allowed.
CLI::Validator number_above(double bound, bool bound_allowed) {
  // Captured by value below, since the validator runs during parsing, long after this function has
  // returned.
  const std::string wanted = bound_allowed ? "at least " : "more than ";
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value)) return "takes a number, not " + text;
        // An empty string tells CLI11 that the value is fine, any other text is the refusal. With
        // bound 0, "0" passes only when bound_allowed is set. NaN fails both comparisons and is
        // refused.
        if (value > bound || (bound_allowed && value == bound)) return {};
        return fmt::format("takes a number {}{}, not {}", wanted, bound, text);
      },
      "");
}

// The public half of an existing update key file, as `update-key` prints it.
Result<std::string> update_key_public_half(const std::string& key_file) {
  // Needed here because the update-key branch of main runs before main's own init_crypto call.
  TVX_CHECK(init_crypto());
  std::ifstream in(key_file, std::ios::binary);
  if (!in) return Error::from_errno(errno).context(key_file);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("read failed").context(key_file);
  TVX_TRY(auto key, parse_update_key(text.str()).context(key_file));
  return base64_encode(key.public_key);
}

// Exit code 1 is for failures after the command line was parsed; what CLI11 refuses exits with 2.
// A bad --listen is found only after parsing, so it counts as 1.
int fail(const Error& e) {
  std::cerr << e.report();
  return 1;
}

}  // namespace

// Parses the command line, then takes one of three ways: update-key and sign-update do their work
// and return before anything of the server is set up, and without a subcommand the options are
// moved into HttpOptions and ServiceOptions and the server runs until a signal stops it.
int main(int argc, char** argv) {
  base::log::init();
  CLI::App app{"tolvexan-server: the web service of tolvexan (support codes, accounts, signalling, updates)"};
  app.require_subcommand(0, 1);
  app.set_version_flag("-V,--version", std::string("tolvexan-server ") + TOLVEXAN_VERSION_TEXT, "Print version");

  std::string listen = "127.0.0.1:8470";
  std::string cert, key, state, updates, public_url, turn_user, turn_credential;
  std::vector<std::string> stun, turn;
  // The defaults are read from the option structs, so that the help text, through
  // capture_default_str, shows the values really in force and they are written down in one place.
  std::int64_t code_lifetime = ServiceOptions{}.support_code_lifetime;
  std::uint32_t poll_interval = 2;
  HttpOptions http;
  double rate_limit = http.rate_limits.rate, rate_burst = http.rate_limits.burst;
  // The command line speaks in seconds and HttpOptions in milliseconds: the default of 10000 ms
  // becomes 10 here, and millis() turns it back after parsing.
  double request_time = std::chrono::duration<double>(http.request_time).count();
  double write_timeout = std::chrono::duration<double>(http.write_stall).count();
  std::size_t max_waiting = ServiceOptions{}.max_live_codes;
  std::size_t max_waiting_per_address = ServiceOptions{}.max_waiting_per_address;
  app.add_option("--listen", listen, "Address and port to listen on (port 0 picks one)")->capture_default_str();
  app.add_option("--cert", cert, "TLS certificate chain (PEM); serves HTTPS and WSS");
  app.add_option("--key", key, "TLS private key (PEM)");
  app.add_option("--state", state, "State file kept across restarts (accounts, computers, sign-ins)");
  app.add_option("--updates", updates, "Folder with {platform}.json manifests and the program files");
  app.add_option("--public-url", public_url, "Base URL of this server as browsers reach it (approval page)");
  app.add_option("--stun", stun, "STUN server URL handed to the peers (repeatable)");
  app.add_option("--turn", turn, "TURN server URL handed to the peers (repeatable)");
  app.add_option("--turn-user", turn_user, "User name for the TURN servers");
  app.add_option("--turn-credential", turn_credential, "Credential for the TURN servers");
  app.add_option("--code-lifetime", code_lifetime, "Seconds a support code works")->capture_default_str();
  app.add_option("--poll-interval", poll_interval, "Seconds between link polls")->capture_default_str();
  app.add_option("--rate-limit", rate_limit, "Requests a second from one address, sustained (0: no limit)")
      ->capture_default_str()
      ->check(number_above(0, true));
  app.add_option("--rate-burst", rate_burst, "Requests from one address at once, past the sustained rate")
      ->capture_default_str()
      ->check(number_above(0, false));
  // Bound straight to the field of http, so unlike the rates and times it needs no copying after
  // the parse.
  app.add_option("--max-connections", http.max_connections,
                 "Connections at once (lowered to what the descriptor limit allows)")
      ->capture_default_str()
      ->check(number_above(0, false));
  app.add_option("--request-time", request_time, "Seconds a client has to send a whole request")
      ->capture_default_str()
      ->check(number_above(0, false));
  app.add_option("--write-timeout", write_timeout, "Seconds a client may take no byte of a reply before it is dropped")
      ->capture_default_str()
      ->check(number_above(0, false));
  app.add_option("--max-waiting", max_waiting, "Support codes, and links, waiting at once (each), from everyone")
      ->capture_default_str()
      ->check(number_above(0, false));
  app.add_option("--max-waiting-per-address", max_waiting_per_address,
                 "Support codes, computer links and sign-ins waiting at once (each) from one address")
      ->capture_default_str()
      ->check(number_above(0, false));
  app.add_option("--max-connections-per-address", http.max_connections_per_address,
                 "Connections at once from one address (an IPv6 /64)")
      ->capture_default_str()
      ->check(number_above(0, false));

  auto* keygen = app.add_subcommand("update-key", "Create an Ed25519 update key file and print its public key");
  std::string keygen_file;
  keygen->add_option("KEYFILE", keygen_file, "Where the private key goes (never overwritten)")->required();

  auto* sign = app.add_subcommand("sign-update", "Sign an update manifest with an Ed25519 key file");
  std::string sign_key, sign_manifest, sign_program, sign_platform = "windows";
  sign->add_option("--key", sign_key, "The key file of `update-key`")->required();
  sign->add_option("--platform", sign_platform, "Platform of the manifest")->capture_default_str();
  sign->add_option("--program", sign_program,
                   "Take build (its stamp), file, sha256 and size, and a missing version, from this program file; "
                   "a missing MANIFEST is then made");
  sign->add_option("MANIFEST", sign_manifest,
                   "The manifest ({platform}.json in the --updates folder), signed in place; its fields: "
                   "version, build, file, sha256, size, min_os, signature")
      ->required();

  try {
    // Help and version requests arrive as a ParseError too; app.exit prints what belongs to them
    // and returns 0.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is a success; any other refusal of the command line is a usage
    // error, exit code 2, as the program's own.
    return app.exit(e) == 0 ? 0 : 2;
  }

  if (*keygen) {
    // A key file that is there already is kept: its public half is shown
    // again, so that a second run still gives the setting that trusts it.
    std::error_code ec;
    // With an error code given, exists() answers false on failure instead of throwing; the path
    // then goes to create_update_key, and any error from there is what gets reported.
    const bool there = std::filesystem::exists(keygen_file, ec);
    auto pub = there ? update_key_public_half(keygen_file) : create_update_key(keygen_file);
    if (!pub.ok()) return fail(pub.error());
    // Standard output carries the public key alone, so a script can capture it; the explanations
    // go to standard error.
    std::cout << *pub << "\n";
    if (there) std::cerr << keygen_file << " holds a key already, kept as it is; ";
    std::cerr << "a build accepts the updates signed with it when configured with -DTOLVEXAN_UPDATE_KEY=" << *pub
              << "\n";
    return 0;
  }
  if (*sign) {
    // Stays empty when --program is not given, which tells sign_update that there is no program
    // file to take fields from.
    std::optional<std::filesystem::path> program;
    if (!sign_program.empty()) program = sign_program;
    auto pub = sign_update(sign_key, sign_manifest, sign_platform, program);
    if (!pub.ok()) return fail(pub.error());
    std::cerr << "signed " << sign_manifest << " for the update key " << *pub << "\n";
    return 0;
  }

  if (auto c = init_crypto(); !c.ok()) return fail(c.error());
  // Keeps fractions of a second down to the millisecond and cuts off the rest: 2.5 becomes 2500
  // ms.
  auto millis = [](double seconds) { return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)); };
  http.rate_limits.rate = rate_limit;
  http.rate_limits.burst = rate_burst;
  http.request_time = millis(request_time);
  http.write_stall = millis(write_timeout);
  if (!parse_listen(listen, http.address, http.port)) return fail(Error("--listen takes ADDR:PORT, not " + listen));
  if (!cert.empty()) http.cert = cert;
  if (!key.empty()) http.key = key;
  if (!updates.empty()) {
    std::error_code ec;
    // status() follows symbolic links, so a link to a folder is accepted. It reports a missing
    // path as not_found and other failures as none, with the cause in ec; the reason below is
    // chosen from that. Checking now makes a mistyped folder stop the start.
    const auto kind = std::filesystem::status(updates, ec).type();
    if (kind != std::filesystem::file_type::directory) {
      using std::filesystem::file_type;
      const std::string reason = kind == file_type::not_found ? "no such folder"
                                 : kind == file_type::none    ? ec.message()
                                                              : "not a folder";
      return fail(Error("--updates " + updates + ": " + reason + " (it holds {platform}.json and the program files)"));
    }
    http.updates_dir = updates;
  }

  ServiceOptions options;
  if (!state.empty()) options.state_file = state;
  options.support_code_lifetime = code_lifetime;
  options.poll_interval = poll_interval;
  // One option sets both limits, each counted by itself: 100 allows 100 codes and 100 links. The
  // links' own default in ServiceOptions is therefore always replaced, even when the option is not
  // given.
  options.max_live_codes = max_waiting;
  options.max_live_links = max_waiting;
  options.max_waiting_per_address = max_waiting_per_address;
  // All STUN URLs share one entry without credentials; the TURN URLs get a second one, because the
  // user name and credential belong to them alone.
  if (!stun.empty()) options.ice_servers.push_back(IceServerConfig{stun, std::nullopt, std::nullopt});
  if (!turn.empty()) {
    IceServerConfig t{turn, std::nullopt, std::nullopt};
    if (!turn_user.empty()) t.username = turn_user;
    if (!turn_credential.empty()) t.credential = turn_credential;
    options.ice_servers.push_back(std::move(t));
  }

  // Declared before the service and the server, and so destroyed after them: the server is built
  // on references to both and must go first. The hint 1 says that a single thread runs it.
  boost::asio::io_context io(1);
  // The approval page's address needs the port, known once bound.
  Service service(options, make_signal_codec());
  // The saved state has to be in place before the server starts; a file that fails to load ends
  // the program here.
  if (auto loaded = service.load(); !loaded.ok()) return fail(loaded.error());
  // Takes http by copy, since its address and cert are read again below for the URL.
  HttpServer server(io, http, service, make_rest_bindings());
  auto port = server.start();
  if (!port.ok()) return fail(port.error());
  const bool v6 = http.address.find(':') != std::string::npos;
  const std::string base = std::string(http.cert ? "https://" : "http://") + (v6 ? "[" : "") + http.address +
                           (v6 ? "]" : "") + ":" + std::to_string(*port);
  // Although the port is bound already, handlers run only inside io.run(), so no request is
  // answered before this address is set.
  service.set_public_url(public_url.empty() ? base : public_url);
  // endl flushes, so a program reading this through a pipe gets the URL at once; with port 0 this
  // is how it learns the port.
  std::cout << base << std::endl;
  TVX_INFO("tolvexan_server", "serving on {}{}", base, options.state_file.empty() ? " (state kept in memory only)" : "");

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The captures by reference hold because the handler can only run inside io.run() below, while
  // these locals are alive. The connections are closed first, then io.stop() makes run() return
  // even if work is still pending.
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.stop();
    io.stop();
  });
  io.run();
  return 0;
}
