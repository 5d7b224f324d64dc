#include "server/update_signing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "proto/rest.hpp"
#include "server/secrets.hpp"
#include "server/updates.hpp"

namespace tolvexan::server {
namespace {

TEST(UpdateSigning, SignsTheManifestTextWithTheKeyFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("tvx-sign-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pub = create_update_key(dir / "update.key");
  ASSERT_TRUE(pub.ok()) << pub.error().to_string();
  EXPECT_EQ(pub->size(), 44u);
  EXPECT_FALSE(create_update_key(dir / "update.key").ok());  // never over an existing key
  EXPECT_EQ(std::filesystem::status(dir / "update.key").permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);

  std::ofstream(dir / "tolvexan-0.2.0.exe", std::ios::binary) << "MZ program";
  std::ofstream(dir / "windows.json") << R"({"version":"0.2.0","build":202612150600,"file":"x","sha256":"","size":0})";
  auto signed_with = sign_update(dir / "update.key", dir / "windows.json", "windows", dir / "tolvexan-0.2.0.exe");
  ASSERT_TRUE(signed_with.ok()) << signed_with.error().to_string();
  EXPECT_EQ(*signed_with, *pub);

  std::ifstream in(dir / "windows.json");
  std::stringstream text;
  text << in.rdbuf();
  auto manifest = proto::UpdateManifest::from_json(text.str());
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->file, "tolvexan-0.2.0.exe");
  EXPECT_EQ(manifest->size, 10u);
  EXPECT_EQ(manifest->sha256, sha256_hex("MZ program"));
  const std::string message = update_signed_text("windows", manifest->version, manifest->build, manifest->file,
                                                 manifest->sha256, manifest->size);
  EXPECT_EQ(message, "tolvexan update\nwindows\n0.2.0\n202612150600\ntolvexan-0.2.0.exe\n" + manifest->sha256 + "\n10\n");
  auto key = base64_decode(*pub);
  auto sig = base64_decode(manifest->signature);
  ASSERT_TRUE(key.ok() && sig.ok());
  EXPECT_TRUE(verify_detached(*key, *sig, message));
  EXPECT_FALSE(verify_detached(*key, *sig, message + "x"));

  // A broken key file or manifest leaves the manifest as it was.
  std::ofstream(dir / "bad.key") << "not base64!\n";
  EXPECT_FALSE(sign_update(dir / "bad.key", dir / "windows.json", "windows", std::nullopt).ok());
  std::ofstream(dir / "broken.json") << "{\"version\":";
  EXPECT_FALSE(sign_update(dir / "update.key", dir / "broken.json", "windows", std::nullopt).ok());
  std::ifstream again(dir / "broken.json");
  std::stringstream left;
  left << again.rdbuf();
  EXPECT_EQ(left.str(), "{\"version\":");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvexan::server
