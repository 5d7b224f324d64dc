// The manifest's signature, the download checks and the file-name rule.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../../../../tests/support/canned_http.hpp"
#include "desktop/install/update.hpp"

namespace tolvexan::desktop {
namespace {

// Checks the way from an update manifest to an accepted download: the text that gets signed, the
// signature check, the file name rule, and then the length, hash and build stamp of the program
// itself. The helpers make valid manifests and program images with libsodium, and each test spoils
// one thing and expects the exact error text. The order of the checks matters, because the first
// one to fail decides what the user reads. The last tests run the whole download against a closed
// port or a local server with prepared replies.
std::string update_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the NUL
  return out;
}

std::string update_unbase64(std::string_view text) {
  // Decoded bytes are never more than the characters they came from, so the text's own length is
  // room enough. The real length arrives in len and the rest is cut off.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// The test key pair whose public half test builds carry.
struct UpdateTestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  UpdateTestKey() {
    // sodium_init returns 1 when the library is already set up, which happens for every key after
    // the first, so only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    std::ifstream in(std::string(TOLVEXAN_SOURCE_DIR) + "/tests/support/update_test.key");
    // Reading with >> stops at white space, so a line break at the end of the key file doesn't
    // reach the decoder.
    std::string seed_text;
    in >> seed_text;
    std::string seed = update_unbase64(seed_text);
    EXPECT_EQ(seed.size(), crypto_sign_SEEDBYTES);
    // The pair is derived from the seed alone, so each run gets the same keys and the public half
    // can match the one built into the program.
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  }
  std::string sign(std::string_view text) const {
    std::string sig(crypto_sign_BYTES, '\0');
    // The length pointer may be null because a detached signature fills exactly crypto_sign_BYTES,
    // the size sig was given.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    return update_base64(sig);
  }
  std::string public_text() const { return update_base64(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk)); }
};

proto::UpdateManifest signed_update_manifest(const UpdateTestKey& key) {
  proto::UpdateManifest m;
  m.version = "0.1.1";
  m.build = 202701010000;
  m.file = "tolvexan-0.1.1.exe";
  m.sha256 = std::string(64, 'a');
  m.size = 123;
  // Signed last, because the signature covers the fields set above. A test that changes one of
  // them afterwards holds a manifest that no longer verifies.
  m.signature = key.sign(update_signed_text("windows", m));
  return m;
}

TEST(UpdateSignature, TheBuiltInKeyIsTheTestKey) {
  UpdateTestKey key;
  EXPECT_EQ(update_public_key(), key.public_text());
  // 32 key bytes make 11 groups of three, the last one padded, and each group takes 4 characters:
  // 44.
  EXPECT_EQ(update_public_key().size(), 44u);
}

TEST(UpdateSignature, SignedTextIsTheSixFieldsOnLines) {
  proto::UpdateManifest m;
  m.version = " 1.0 ";
  m.build = 7;
  m.file = "f";
  m.sha256 = "h";
  m.size = 0;
  // A fixed heading comes first, then the platform and the five manifest fields, each ended by a
  // line break. The blanks around the version are kept and a size of zero is still written, since
  // signer and checker have to agree on every byte.
  EXPECT_EQ(update_signed_text("windows", m), "tolvexan update\nwindows\n 1.0 \n7\nf\nh\n0\n");
}

TEST(UpdateSignature, EveryFieldIsCoveredAndTheTextsAreExact) {
  UpdateTestKey key;
  const std::string pub = update_public_key();
  const auto good = signed_update_manifest(key);
  EXPECT_TRUE(verify_manifest_signature("windows", good, pub).ok());
  // White space around the key and the signature is no fault.
  auto padded = good;
  padded.signature = "\n " + padded.signature + " \n";
  EXPECT_TRUE(verify_manifest_signature("windows", padded, "  " + pub + "\n").ok());

  const std::string ours = "the update isn't signed with our update key";
  // A signature of 64 bytes encodes to 88 characters ending in two equals signs, and the padding
  // case takes just those off. AAAA is valid base64 but decodes to only 3 bytes, so it fails as a
  // wrong signature and not as bad text. Only a completely empty field is reported as unsigned.
  struct Case {
    const char* what;
    void (*change)(proto::UpdateManifest&);
    std::string text;
  } cases[] = {
      {"version", [](proto::UpdateManifest& m) { m.version = "0.1.2"; }, ours},
      {"build", [](proto::UpdateManifest& m) { m.build += 1; }, ours},
      {"file", [](proto::UpdateManifest& m) { m.file = "tolvexan-0.1.2.exe"; }, ours},
      {"sha256", [](proto::UpdateManifest& m) { m.sha256[0] = 'b'; }, ours},
      {"size", [](proto::UpdateManifest& m) { m.size = 124; }, ours},
      {"empty", [](proto::UpdateManifest& m) { m.signature.clear(); }, "the update isn't signed"},
      {"only blanks", [](proto::UpdateManifest& m) { m.signature = "  "; }, ours},  // decodes to nothing
      {"not base64", [](proto::UpdateManifest& m) { m.signature = "***"; }, "invalid base64 text"},
      {"no padding", [](proto::UpdateManifest& m) { m.signature.pop_back(); m.signature.pop_back(); },
       "invalid base64 text"},
      {"short", [](proto::UpdateManifest& m) { m.signature = "AAAA"; }, ours},
  };
  for (const auto& c : cases) {
    // Works on a fresh copy, so each case differs from the good manifest in one field only.
    auto m = good;
    c.change(m);
    auto r = verify_manifest_signature("windows", m, pub);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
  }
  // Another platform's text, or another key, does not verify.
  EXPECT_EQ(verify_manifest_signature("linux", good, pub).error().to_string(), ours);
  // This key has the right length of 32 bytes but the wrong value; the next one is only 3 bytes
  // long. Both end in the same message.
  EXPECT_EQ(verify_manifest_signature("windows", good, update_base64(std::string(32, 'k'))).error().to_string(), ours);
  EXPECT_EQ(verify_manifest_signature("windows", good, "AAAA").error().to_string(), ours);
}

TEST(UpdateDownload, FileNames) {
  // What stands between "tolvexan-" and ".exe" may be empty or hold blanks.
  for (const char* ok : {"tolvexan-0.1.1.exe", "tolvexan-.exe", "tolvexan- x .exe"}) {
    EXPECT_TRUE(is_update_file_name(ok)) << ok;
  }
  // The prefix and the ending are matched with case, and neither kind of slash is allowed, so the
  // name can't point into another folder.
  for (const char* bad : {"tolvexan-0.1.1.EXE", "Tolvexan-0.1.1.exe", "tolvexan0.1.1.exe", "tolvexan-a/b.exe",
                          "tolvexan-a\\b.exe", "../tolvexan-1.exe", "tolvexan-.ex", "tolvexan.exe", ""}) {
    EXPECT_FALSE(is_update_file_name(bad)) << bad;
  }
}

std::string update_utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::string update_sha256_hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::ostringstream out;
  // Writes the high half of each byte first, in lower case: 0xa3 becomes "a3".
  for (unsigned char b : d) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
  return out.str();
}

TEST(UpdateDownload, LengthThenHashThenStamp) {
  const std::string image = "\x7f" "ELF" + update_utf16le("0.1.0 (build 202701010000)") + "tail";
  proto::UpdateManifest m;
  m.build = 202701010000;
  m.size = image.size();
  m.sha256 = update_sha256_hex(image);
  EXPECT_TRUE(check_download(image, m).ok());

  auto text = [&](std::string_view img, const proto::UpdateManifest& man) {
    auto r = check_download(img, man);
    return r.ok() ? std::string("ok") : r.error().to_string();
  };
  const std::string n = std::to_string(image.size());
  // The shortened image has a wrong hash too, yet the length is what gets reported, so the length
  // is checked first.
  EXPECT_EQ(text(image.substr(1), m), "downloaded " + std::to_string(image.size() - 1) + " bytes, expected " + n);
  EXPECT_EQ(text(image + "x", m), "downloaded " + std::to_string(image.size() + 1) + " bytes, expected " + n);
  std::string flipped = image;
  // Turns the E of ELF into a D. The length and the build stamp stay right, which leaves the hash
  // as the only check that can fail.
  flipped[1] ^= 1;
  EXPECT_EQ(text(flipped, m), "the download doesn't match the manifest's hash");
  auto upper = m;
  // The hash is compared as text, so the same digits in upper case don't match. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(text(image, upper), "the download doesn't match the manifest's hash");

  auto other = m;
  // Length and hash still fit the image, so this reaches the last check, which compares the build
  // stamped in the program with the announced one.
  other.build = 202701010001;
  EXPECT_EQ(text(image, other), "the program is build Some(202701010000), not 202701010001 as announced");
  const std::string bare = "no stamp here";
  proto::UpdateManifest none;
  none.build = 5;
  none.size = bare.size();
  none.sha256 = update_sha256_hex(bare);
  // A program without a stamp is refused even though its length and hash are right.
  EXPECT_EQ(text(bare, none), "the program is build None, not 5 as announced");
}

TEST(UpdateDownload, OddFileNameIsRefusedBeforeAnyRequest) {
  // Port 1 on loopback: a request would fail with a connection error.
  UpdateTestKey key;
  auto m = signed_update_manifest(key);
  // The name is changed after signing, so the signature no longer fits either. That the error
  // speaks of the name shows that the name is checked before the signature.
  m.file = "tolvexan-1.EXE";
  base::Runtime runtime;
  auto task = download_and_install_update("http://127.0.0.1:1", m, "/nonexistent");
  auto r = runtime.block_on(std::move(task));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "odd file name in the manifest");
  m = signed_update_manifest(key);
  m.signature = "";
  auto unsigned_task = download_and_install_update("http://127.0.0.1:1", m, "/nonexistent");
  // With a good name and no signature the download stops at the signature, again before port 1 is
  // tried.
  EXPECT_EQ(runtime.block_on(std::move(unsigned_task)).error().to_string(), "the update isn't signed");
}

// However the server sends a body of the wrong length, the download says how
// long it was and what the manifest announced.
TEST(UpdateDownload, WrongLengthIsReportedWithBothNumbers) {
  UpdateTestKey key;
  const auto m = signed_update_manifest(key);  // 123 bytes
  auto chunked = [](std::string_view body) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Cuts the body into pieces of at most 50 bytes, each led by its size in hex: 125 bytes go out
    // as 32, 32 and 19, which are 50, 50 and 25. A piece of size 0 ends the body.
    for (std::size_t at = 0; at < body.size(); at += 50) {
      auto part = body.substr(at, 50);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size + std::string(part) + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  // Sends no length at all, so the client learns where the body ends only from the closed
  // connection.
  auto until_close = [](std::string_view body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(body);
  };
  using tolvexan::testing::CannedServer;
  using tolvexan::testing::raw_reply;
  const std::vector<std::string> replies{
      raw_reply(200, "OK", std::string(122, 'x')), raw_reply(200, "OK", std::string(124, 'x')),
      raw_reply(200, "OK", std::string(125, 'x')), raw_reply(200, "OK", std::string(100000, 'x')),
      chunked(std::string(125, 'x')),                chunked(std::string(400, 'x')),
      until_close(std::string(125, 'x')),            until_close(std::string(70000, 'x')),
  };
  // One entry for each reply above, in the same order. None is 123, and 122 and 124 miss the
  // announced size by a single byte on either side.
  const std::vector<std::size_t> lengths{122, 124, 125, 100000, 125, 400, 125, 70000};
  CannedServer server(replies);
  base::Runtime runtime(2);
  for (std::size_t length : lengths) {
    auto r = runtime.block_on(download_and_install_update(server.url(), m, "/nonexistent"));
    ASSERT_FALSE(r.ok()) << length;
    // The full length is reported even for bodies far beyond the announced size, so 100000 bytes
    // read as 100000 and not as the point where the limit was passed. The made-up hash in the
    // manifest never comes into play, because the length fails first.
    EXPECT_EQ(r.error().to_string(), "downloaded " + std::to_string(length) + " bytes, expected 123");
  }
}

}  // namespace
}  // namespace tolvexan::desktop
