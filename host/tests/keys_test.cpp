/*
 * Checks the table of key codes and the lookups that search it. The first test walks every row,
 * because a lookup can give one definite answer only if its column has no repeats. The others ask
 * for known keys, and for values that must give null.
 */
#include "host/keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolvexan::host {
namespace {

TEST(KeyCodes, ColumnsAreUniqueAsTheLookupsAssume) {
  std::set<std::string_view> codes;
  std::set<std::uint16_t> windows, linux_codes, mac;
  std::set<std::string_view> without_mac;
  for (const KeyCodeEntry& e : KEY_CODES) {
    EXPECT_TRUE(codes.insert(e.code).second) << e.code;
    EXPECT_NE(e.windows, kNoKeyCode) << e.code;
    EXPECT_TRUE(windows.insert(e.windows).second) << e.code;
    // A scan code is a single byte or has 0xE0 as its high byte: 0xE01D passes, 0xE11D would not.
    EXPECT_TRUE(e.windows <= 0xFF || (e.windows >> 8) == 0xE0) << e.code;
    EXPECT_TRUE(linux_codes.insert(e.linux).second) << e.code;
    // Rows with no code share one marker value, so they must stay out of the uniqueness check.
    if (e.mac == kNoKeyCode) {
      without_mac.insert(e.code);
    } else {
      EXPECT_TRUE(mac.insert(e.mac).second) << e.code;
    }
  }
  EXPECT_EQ(codes.size(), 121u);
  EXPECT_EQ(without_mac, (std::set<std::string_view>{"PrintScreen", "ScrollLock", "Pause"}));
}

TEST(KeyCodes, ByCodeIsExactAndCaseSensitive) {
  // Comparing addresses also pins the row order: KeyA is first and Lang2 is last of 121.
  EXPECT_EQ(key_by_code("KeyA"), &KEY_CODES[0]);
  EXPECT_EQ(key_by_code("Lang2"), &KEY_CODES[120]);
  for (std::string_view name : {"keya", "KeyA ", "", "Key", "Foo"}) {
    EXPECT_EQ(key_by_code(name), nullptr) << '"' << name << '"';
  }
}

TEST(KeyCodes, TellingScanCodes) {
  struct Case {
    std::uint16_t scan;
    const char* code;
  };
  // Many pairs differ only in the prefix: 0x1D is the left Control key and 0xE01D the right one,
  // so a lookup that dropped the high byte would mix them up.
  const Case cases[] = {
      {0x1D, "ControlLeft"},    {0xE01D, "ControlRight"},   {0x38, "AltLeft"},        {0xE038, "AltRight"},
      {0x45, "Pause"},          {0xE045, "NumLock"},        {0x1C, "Enter"},          {0xE01C, "NumpadEnter"},
      {0xE037, "PrintScreen"},  {0xE035, "NumpadDivide"},   {0xE05D, "ContextMenu"},  {0x36, "ShiftRight"},
      {0xE05B, "MetaLeft"},     {0xE05C, "MetaRight"},      {0x64, "F13"},            {0x6B, "F20"},
      {0x59, "NumpadEqual"},    {0x73, "IntlRo"},           {0x7D, "IntlYen"},        {0x72, "Lang1"},
      {0x71, "Lang2"},          {0xE020, "AudioVolumeMute"}, {0xE02E, "AudioVolumeDown"}, {0xE030, "AudioVolumeUp"},
  };
  for (const Case& c : cases) {
    const KeyCodeEntry* e = key_by_windows_scan(c.scan);
    // Stops here on null, since the next line dereferences the entry.
    ASSERT_NE(e, nullptr) << std::hex << c.scan;
    EXPECT_EQ(e->code, c.code);
  }
  for (std::uint16_t scan : {0x54, 0xE02A, 0xE11D, 0x0, 0xFFFF}) {
    EXPECT_EQ(key_by_windows_scan(scan), nullptr) << std::hex << scan;
  }
}

TEST(KeyCodes, ByLinuxCode) {
  EXPECT_EQ(key_by_linux(30)->code, "KeyA");
  EXPECT_EQ(key_by_linux(105)->code, "ArrowLeft");
  EXPECT_EQ(key_by_linux(96)->code, "NumpadEnter");
  EXPECT_EQ(key_by_linux(0), nullptr);
  EXPECT_EQ(key_by_linux(240), nullptr);
}

TEST(KeyCodes, ModifiersAreTheEightSideKeys) {
  int count = 0;
  // Counting over the whole table also catches a ninth key wrongly taken for a modifier.
  for (const KeyCodeEntry& e : KEY_CODES) count += is_modifier_code(e.code) ? 1 : 0;
  EXPECT_EQ(count, 8);
  EXPECT_TRUE(is_modifier_code("ShiftRight"));
  EXPECT_TRUE(is_modifier_code("MetaLeft"));
  EXPECT_FALSE(is_modifier_code("CapsLock"));
  EXPECT_FALSE(is_modifier_code("shiftleft"));
}

}  // namespace
}  // namespace tolvexan::host
