/*
 * Checks that the state text carries its data through encoding and decoding, that damaged text is
 * refused with an error saying what is wrong, and that saving over an existing file leaves one
 * complete file. The tests share one set of sample data, whose awkward values put the escaping and
 * the optional fields to work. Text cases stay in memory; the last test goes through the disk, in
 * a directory named after the process id so that parallel runs do not collide.
 */
#include "server/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tolvexan::server {
namespace {

StoreData sample() {
  StoreData d;
  // The tab and the percent sign matter here: a tab separates fields in the state text and a
  // percent sign starts an escape, so both must come back unchanged.
  d.accounts["a@b.c"] = Account{"a@b.c", "Ann\tTab %20 \"q\""};
  d.devices["dev_1"] = DeviceRecord{"dev_1", "a@b.c", "Desk\nTwo", "Windows", 5, std::nullopt, std::string(64, 'a')};
  // Unlike dev_1, this device has an empty name, a negative number and a set optional.
  d.devices["dev_2"] = DeviceRecord{"dev_2", "a@b.c", "", "Linux", -1, 7, std::string(64, 'b')};
  d.apps[std::string(64, 'c')] = AppSignIn{std::string(64, 'c'), "a@b.c", "Laptop", 9};
  return d;
}

TEST(Store, TextRoundTripsEveryField) {
  auto back = decode_store(encode_store(sample()));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_TRUE(*back == sample());
}

TEST(Store, BrokenFilesAreRefusedWithTheirLine) {
  // The third case cuts the final character from this valid text, so its last line is left without
  // an ending.
  const std::string good = encode_store(sample());
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "line 1: not a tolvexan-server state file"},
      {"something else\n", "line 1: not a tolvexan-server state file"},
      {good.substr(0, good.size() - 1), "ends inside a line"},
      {"tolvexan-server state 1\nwidget\tx\n", "line 2: unknown record"},
      {"tolvexan-server state 1\naccount\ta%zz\tb\n", "line 2: bad escape"},
      {"tolvexan-server state 1\ndevice\td\tnobody\tn\to\t1\t-\t" + std::string(64, 'a') + "\n",
       "line 2: device of an unknown account"},
  };
  for (const auto& c : cases) {
    auto r = decode_store(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
}

TEST(Store, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  auto dir = std::filesystem::temp_directory_path() / ("tvx-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = dir / "state";
  // Nothing has been written yet: a missing file loads as empty data, not as an error.
  auto empty = load_store(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->accounts.empty());
  ASSERT_TRUE(save_store(path, sample()).ok());
  // The second save meets an existing file, which the first did not.
  ASSERT_TRUE(save_store(path, sample()).ok());
  auto back = load_store(path);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == sample());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvexan::server
