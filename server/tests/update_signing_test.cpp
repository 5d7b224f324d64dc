#include "server/update_signing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "proto/rest.hpp"
#include "server/secrets.hpp"
#include "server/updates.hpp"

namespace tolvexan::server {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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

  // The program's stamp gives the build, over what the manifest said; the
  // manifest's version stands.
  const std::u16string stamp = u"0.2.0 (build 202612150600)";  // UTF-16LE on this machine, as in a program
  const std::string image = "MZ program" + std::string(reinterpret_cast<const char*>(stamp.data()), 2 * stamp.size()) +
                            std::string("\0\0tail", 6);
  std::ofstream(dir / "tolvexan-0.2.0.exe", std::ios::binary) << image;
  std::ofstream(dir / "windows.json") << R"({"version":"0.1.9","build":202612150000,"file":"x","sha256":"","size":0})";
  auto signed_with = sign_update(dir / "update.key", dir / "windows.json", "windows", dir / "tolvexan-0.2.0.exe");
  ASSERT_TRUE(signed_with.ok()) << signed_with.error().to_string();
  EXPECT_EQ(*signed_with, *pub);

  auto manifest = proto::UpdateManifest::from_json(read_text(dir / "windows.json"));
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->version, "0.1.9");
  EXPECT_EQ(manifest->build, 202612150600u);
  EXPECT_EQ(manifest->file, "tolvexan-0.2.0.exe");
  EXPECT_EQ(manifest->size, image.size());
  EXPECT_EQ(manifest->sha256, sha256_hex(image));
  const std::string message = update_signed_text("windows", manifest->version, manifest->build, manifest->file,
                                                 manifest->sha256, manifest->size);
  EXPECT_EQ(message, "tolvexan update\nwindows\n0.1.9\n202612150600\ntolvexan-0.2.0.exe\n" + manifest->sha256 + "\n" +
                         std::to_string(image.size()) + "\n");
  auto key = base64_decode(*pub);
  auto sig = base64_decode(manifest->signature);
  ASSERT_TRUE(key.ok() && sig.ok());
  EXPECT_TRUE(verify_detached(*key, *sig, message));
  EXPECT_FALSE(verify_detached(*key, *sig, message + "x"));

  // No manifest yet: the program file makes it whole; without one there is
  // nothing to sign, and the error says how to make it. Under a permissive
  // umask too, only its owner may change what every copy is told.
  const mode_t old_mask = ::umask(0);
  auto made = sign_update(dir / "update.key", dir / "new.json", "windows", dir / "tolvexan-0.2.0.exe");
  auto resigned = sign_update(dir / "update.key", dir / "windows.json", "windows", dir / "tolvexan-0.2.0.exe");
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  ASSERT_TRUE(resigned.ok()) << resigned.error().to_string();
  for (const char* name : {"new.json", "windows.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
  auto whole = proto::UpdateManifest::from_json(read_text(dir / "new.json"));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->version, "0.2.0");  // none in a manifest that is made: the stamp's
  EXPECT_EQ(whole->build, manifest->build);
  EXPECT_EQ(whole->file, manifest->file);
  EXPECT_EQ(whole->sha256, manifest->sha256);
  EXPECT_EQ(whole->size, manifest->size);
  EXPECT_TRUE(verify_detached(*base64_decode(*pub), *base64_decode(whole->signature),
                              update_signed_text("windows", whole->version, whole->build, whole->file, whole->sha256,
                                                 whole->size)));
  auto nothing = sign_update(dir / "update.key", dir / "none.json", "windows", std::nullopt);
  ASSERT_FALSE(nothing.ok());
  EXPECT_NE(nothing.error().to_string().find("--program"), std::string::npos) << nothing.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(dir / "none.json"));

  // A file without a stamp is no program to announce: the manifest stays.
  std::ofstream(dir / "tolvexan-0.3.0.exe", std::ios::binary) << "MZ no stamp";
  const std::string before = read_text(dir / "windows.json");
  auto unstamped = sign_update(dir / "update.key", dir / "windows.json", "windows", dir / "tolvexan-0.3.0.exe");
  ASSERT_FALSE(unstamped.ok());
  EXPECT_NE(unstamped.error().to_string().find("no build stamp"), std::string::npos) << unstamped.error().to_string();
  EXPECT_EQ(read_text(dir / "windows.json"), before);
  EXPECT_FALSE(sign_update(dir / "update.key", dir / "windows.json", "windows", dir / "missing.exe").ok());
  EXPECT_EQ(read_text(dir / "windows.json"), before);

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
