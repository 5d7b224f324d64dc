/*
 * Asks the service for a manifest, decides whether it is an update, and downloads, checks and
 * places the program it describes. Data runs one way: check_for_update turns the reply into an
 * UpdateOffer, and download_and_install_update takes that offer's manifest, fetches the file,
 * passes it through check_download and only then hands it to place_program_files. The signature
 * ties the manifest to the built-in key, and the manifest's size, hash and build tie the file to
 * the manifest. run_update_command drives both steps for the command line on a runtime of its own.
 */
#include "desktop/install/update.hpp"

#include <sodium.h>

#include <cstdio>
#include <string>
#include <utility>

#include "base/net/url.hpp"
#include "base/text.hpp"
#include "desktop/build_info.hpp"
#include "desktop/cli/print_out.hpp"
#include "desktop/install/install.hpp"
#include "desktop/install/program_files.hpp"

namespace tolvexan::desktop {

namespace net = base::net;

namespace {

std::string_view trimmed_text(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Standard alphabet with "=" padding; libsodium insists on canonical
// padding and zero trailing bits.
Result<std::string> decode_update_base64(std::string_view text) {
  // Four characters give three bytes, and the extra 3 cover the remainder of the division. A
  // 44-character key gets 44 / 4 * 3 + 3 = 36 bytes of room, which the resize below cuts to the 32
  // decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character outside the alphabet and still
  // reports success, so end must be compared with the text's end or trailing junk would pass. No
  // characters are ignored, which is why callers trim white space first.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error("invalid base64 text");
  }
  out.resize(len);
  return out;
}

std::string without_trailing_slashes(std::string_view server) { return std::string(net::trim_trailing_slashes(server)); }

// The high half of each byte comes first: 0x0A gives "0a", and the 32-byte digest gives 64
// characters. Lowercase matters because check_download compares the text exactly.
std::string sha256_lower_hex(std::string_view image) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(image.data()), image.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace

std::string update_public_key() { return std::string(trimmed_text(update_key_text())); }

// These are the exact bytes that the signature covers. Field order, the decimal numbers and the
// line feed after the last field all count: any change here makes existing signatures fail.
std::string update_signed_text(std::string_view platform, const proto::UpdateManifest& m) {
  std::string text = "tolvexan update\n";
  for (std::string_view line : {platform, std::string_view(m.version)}) {
    text.append(line);
    text += '\n';
  }
  text += std::to_string(m.build) + '\n';
  text += m.file + '\n';
  text += m.sha256 + '\n';
  text += std::to_string(m.size) + '\n';
  return text;
}

Result<void> verify_manifest_signature(std::string_view platform, const proto::UpdateManifest& manifest,
                                       std::string_view key_text) {
  if (manifest.signature.empty()) return Error("the update isn't signed");
  // sodium_init returns 1 when the library was started before, so only a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Error("the crypto library can't start");
  TVX_TRY(auto key, decode_update_base64(trimmed_text(key_text)));
  TVX_TRY(auto signature, decode_update_base64(trimmed_text(manifest.signature)));
  const std::string text = update_signed_text(platform, manifest);
  // The lengths are tested first because libsodium reads a fixed 32 bytes of key and 64 of
  // signature through bare pointers; a shorter buffer would be read past its end. An empty key
  // text decodes to zero bytes and is refused here.
  if (key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return Error("the update isn't signed with our update key");
  }
  return {};
}

Result<net::HttpClient> update_http_client(std::size_t max_body_bytes, bool count_past_limit) {
  net::HttpClientOptions options;
  options.count_past_limit = count_past_limit;
  options.timeout = net::update_timeout;
  options.user_agent = std::string(net::user_agent);
  options.max_body_bytes = max_body_bytes;
  return net::HttpClient::create(std::move(options));
}

// The reason phrase is the server's own text, so control characters are stripped before it can
// reach a terminal or log. The status also travels as the error's code.
Error http_status_error(const net::HttpReply& reply, std::string_view url) {
  std::string kind = reply.status < 500 ? "client error" : "server error";
  return Error("HTTP " + kind + " " + std::to_string(reply.status) + " " + base::text::strip_control(reply.reason) +
                   " from " + std::string(url),
               "http_status")
      .with_code(reply.status);
}

base::Task<Result<std::optional<UpdateOffer>>> check_for_update(std::string server, std::filesystem::path dir,
                                                               std::uint64_t current_build) {
  TVX_CO_TRY(auto client, update_http_client());
  const std::string url = without_trailing_slashes(server) + "/api/updates/" + std::string(kUpdatePlatform);
  auto asked = client.get(url);
  TVX_CO_TRY(auto reply, co_await std::move(asked));
  // This must come before the general status test, which would turn a 404 into an error instead of
  // "nothing newer".
  if (reply.status == 404) co_return std::optional<UpdateOffer>();
  if (reply.status >= 400 && reply.status <= 599) co_return http_status_error(reply, url);
  TVX_CO_TRY(auto manifest, net::decoded(proto::UpdateManifest::from_json(reply.body)));
  // Nothing newer is not verified at all.
  if (manifest.build <= current_build) co_return std::optional<UpdateOffer>();
  TVX_CO_CHECK(verify_manifest_signature(kUpdatePlatform, manifest, update_public_key()));
  auto installed = installed_build(dir);
  UpdateOffer offer{std::move(manifest), false};
  // With build 7 running, 9 offered and 9 in the window twin, only a restart is missing. A twin
  // whose stamp can't be read counts as not installed. The manifest was moved into the offer, so
  // the comparison reads it there.
  offer.already_installed = installed && *installed >= offer.manifest.build;
  co_return std::optional<UpdateOffer>(std::move(offer));
}

bool is_update_file_name(std::string_view name) {
  constexpr std::string_view prefix = "tolvexan-";
  constexpr std::string_view suffix = ".exe";
  // Without this test the suffix position below could wrap around for a short name. The shortest
  // name accepted is the 13 characters of "tolvexan-.exe".
  if (name.size() < prefix.size() + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  // The name is appended to the download address, and without separators it stays a single path
  // segment.
  return name.find_first_of("/\\") == std::string_view::npos;
}

Result<void> check_download(std::string_view image, const proto::UpdateManifest& manifest) {
  if (image.size() != manifest.size) {
    return Error("downloaded " + std::to_string(image.size()) + " bytes, expected " + std::to_string(manifest.size));
  }
  if (sha256_lower_hex(image) != manifest.sha256) return Error("the download doesn't match the manifest's hash");
  // A matching hash isn't enough: a file stamped lower than announced would still count as older
  // than the offer once installed, and would be downloaded again.
  auto stamp = build_stamp_in_program(image);
  if (!stamp || *stamp != manifest.build) {
    std::string shown = stamp ? "Some(" + std::to_string(*stamp) + ")" : "None";
    return Error("the program is build " + shown + ", not " + std::to_string(manifest.build) + " as announced");
  }
  return {};
}

base::Task<Result<void>> download_and_install_update(std::string server, proto::UpdateManifest manifest,
                                                     std::filesystem::path dir) {
  if (!is_update_file_name(manifest.file)) co_return Error("odd file name in the manifest");
  // Verified again although check_for_update has done so: the manifest is a parameter here, and
  // its size, hash and file name are relied on below.
  TVX_CO_CHECK(verify_manifest_signature(kUpdatePlatform, manifest, update_public_key()));
  const std::string url = without_trailing_slashes(server) + "/download/" + manifest.file;
  // No more than the announced size is held; a longer body is counted to
  // its end, so that its length can be told.
  const std::size_t cap =
      static_cast<std::size_t>(std::min<std::uint64_t>(manifest.size, static_cast<std::uint64_t>(SIZE_MAX)));
  TVX_CO_TRY(auto client, update_http_client(cap, true));
  auto fetched = client.get(url);
  TVX_CO_TRY(auto reply, co_await std::move(fetched));
  if (reply.status >= 400 && reply.status <= 599) co_return http_status_error(reply, url);
  // body_length is the full length sent, while the body held stops at the cap. With 1000 bytes
  // announced and 1500 sent, the body could be cut to just 1000 and pass the length test of
  // check_download, so the full length is compared first.
  if (reply.body_length != manifest.size) {
    co_return Error("downloaded " + std::to_string(reply.body_length) + " bytes, expected " +
                    std::to_string(manifest.size));
  }
  TVX_CO_CHECK(check_download(reply.body, manifest));
  // The lambda borrows dir and reply from this coroutine's frame, which stays alive because the
  // result is awaited before returning. Writing the files off the runtime keeps other tasks going.
  auto placing = base::spawn_blocking([&dir, &reply] { return place_program_files(dir, reply.body); });
  co_return co_await std::move(placing);
}

Result<void> run_update_command(const std::string& server) {
  auto installed = installed_dir();
  if (!installed) return Error("this copy doesn't update itself (a development build, or not installed)");
  base::Runtime runtime;
  // The coroutine captures nothing and takes what it needs by value, so its frame owns the server
  // and the copy across each wait.
  auto flow = [](std::string server, InstalledCopy copy) -> base::Task<Result<void>> {
    auto checking = check_for_update(server, copy.dir, copy.build);
    TVX_CO_TRY(auto offer, co_await std::move(checking));
    if (!offer) {
      print_out("Up to date (" + version_text() + ").\n");
      co_return Result<void>();
    }
    const auto& m = offer->manifest;
    const std::string version = base::text::strip_control(m.version);
    if (offer->already_installed) {
      print_out("Version " + version + " (build " + std::to_string(m.build) +
                ") is installed already: restart tolvexan.\n");
      co_return Result<void>();
    }
    print_out("Installing version " + version + " (build " + std::to_string(m.build) + ")\xE2\x80\xA6\n");
    // Copied because m refers into the offer, whose manifest is moved away on the next line but is
    // still needed for the final message.
    const std::uint64_t build = m.build;
    auto installing = download_and_install_update(std::move(server), std::move(offer->manifest), copy.dir);
    TVX_CO_CHECK(co_await std::move(installing));
    print_out("Updated to build " + std::to_string(build) +
              ": it starts at the next start (remote access: within a minute).\n");
    co_return Result<void>();
  };
  auto task = flow(server, std::move(*installed));
  return runtime.block_on(std::move(task));
}

}  // namespace tolvexan::desktop
