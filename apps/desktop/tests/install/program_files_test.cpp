// The build stamp in program files, and the installed-copy check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../program_runner.hpp"
#include "desktop/build_info.hpp"
#include "desktop/install/program_files.hpp"

namespace tolvexan::desktop {
namespace {

namespace fs = std::filesystem;

std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(BuildStamp, ReadFromImageBytes) {
  const std::string junk("\x7f" "ELF\x02\x01\x01\0 some bytes (build 1) in UTF-8 ", 40);
  struct Case {
    std::string image;
    std::optional<std::uint64_t> stamp;
  } cases[] = {
      {junk + utf16le("0.1.0 (build 202612071846)") + junk, 202612071846},
      {"x" + utf16le("(build 7") + "\x01", 7},                      // any alignment; ends at the first non-digit unit
      {utf16le("(build 12") + std::string("3", 1), 12},             // a lone last byte is no unit
      {utf16le("(build 18446744073709551615)"), 18446744073709551615ull},
      {utf16le("(build 18446744073709551616)"), std::nullopt},      // past 64 bits
      {utf16le("(build 20261207184612345678)"), std::nullopt},
      {"0.1.0 (build 202612071846)", std::nullopt},                 // UTF-8 only
      {utf16le("0.1.0 (build )"), std::nullopt},
      {utf16le("(build x) and later (build 202612071846)"), std::nullopt},  // only the first counts
      {utf16le("(build") , std::nullopt},
      {std::string(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_stamp_in_program(c.image), c.stamp) << c.image.size();
  }
}

TEST(BuildStamp, TheBuiltProgramCarriesItsOwnBuild) {
  // The first UTF-16LE "(build " in the image is the stamp itself: nothing
  // earlier in the file, such as a search needle, gets in its way.
  auto program = testing::program_path();
  EXPECT_EQ(build_stamp_of_file(program), BUILD_NUMBER);
  ASSERT_TRUE(proto::program_stamp_of_file(program).has_value());
  EXPECT_EQ(proto::program_stamp_of_file(program)->version, "0.1.0");
  auto run = testing::run_program({"--version"});
  EXPECT_EQ(run.out, "tolvexan 0.1.0 (build " + std::to_string(*build_stamp_of_file(program)) + ")\n");
  EXPECT_EQ(build_stamp_of_file("/nonexistent/tolvexanw"), std::nullopt);
}

TEST(BuildStamp, FileReadInPiecesFindsWhatTheWholeImageHolds) {
  // The file is read a mebibyte at a time: a stamp across the border of two
  // reads, or one whose digits run on past it, reads as in the image.
  const fs::path file = fs::path(::testing::TempDir()) / "tolvexan_stamp_file";
  const std::size_t piece = 1 << 20;
  const std::string stamp = utf16le("0.1.0 (build 202612071846)");
  for (std::size_t offset : {std::size_t{0}, piece - 7, piece - 16, piece - 40, piece - 60, piece + 1, 3 * piece - 1}) {
    std::string image(offset, 'x');
    image += stamp + utf16le(") and later (build 1)");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << image;
    EXPECT_EQ(build_stamp_of_file(file), build_stamp_in_program(image)) << offset;
    EXPECT_EQ(build_stamp_of_file(file), 202612071846u) << offset;
    auto whole = proto::program_stamp_of_file(file);
    EXPECT_EQ(whole ? whole->version : "none", "0.1.0") << offset;
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(piece - 3, 'x') + utf16le("(build ");
  EXPECT_EQ(build_stamp_of_file(file), std::nullopt);
  fs::remove(file);
}

TEST(InstalledCopy, BothTwinsMakeAnInstalledCopy) {
  fs::path dir = fs::path(::testing::TempDir()) / "tolvexan_installed";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(testing::program_path(), dir / "tolvexan");

  // A build folder, or a folder with one twin, is no installed copy.
  EXPECT_EQ(installed_dir(), std::nullopt);
  testing::RunOptions lone;
  lone.program = (dir / "tolvexan").string();
  EXPECT_EQ(testing::run_program({"update"}, lone).err,
            "Error: this copy doesn't update itself (a development build, or not installed)\n");
  EXPECT_EQ(installed_build(dir), std::nullopt);

  fs::copy_file(testing::program_path(), dir / "tolvexanw");
  EXPECT_EQ(installed_build(dir), BUILD_NUMBER);
  // An installed copy asks the service (here: a port where nothing listens).
  auto run = testing::run_program({"--server", "http://127.0.0.1:1", "update"}, lone);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Error: cannot connect to 127.0.0.1:1: Connection refused\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvexan::desktop
