/*
 * Drives an InputInjector against a private Xvfb screen and checks what a separate X client, the
 * reader, sees arrive. The fixture starts the server, then connects the reader and the injector to
 * its display. Events reach the reader some time after a call returns, so the tests wait for an
 * expected count or record before they compare details. The last test needs no server and checks
 * the failure to open a display.
 */
#include "tolvexan/os/input_injector.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "../../tests/support/x_event_reader.hpp"
#include "../../tests/support/xvfb.hpp"

namespace tolvexan::os {
namespace {

using test::XEventReader;
using test::XInputRecord;
using test::Xvfb;

class InputInjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = Xvfb::start(&error, "800x600x24");
    ASSERT_TRUE(server_) << error;
    reader_ = std::make_unique<XEventReader>(server_->display());
    ASSERT_TRUE(reader_->ok());
    auto injector = InputInjector::open(server_->display());
    ASSERT_TRUE(injector.ok()) << injector.error().to_string();
    injector_.emplace(std::move(injector).value());
  }
  // Both clients go before the server, so that the injector can still put its borrowed keycodes
  // back over a live connection.
  void TearDown() override {
    injector_.reset();
    reader_.reset();
    server_.reset();
  }

  std::optional<Xvfb> server_;
  std::unique_ptr<XEventReader> reader_;
  std::optional<InputInjector> injector_;
};

TEST_F(InputInjectorTest, ScreenAndPointer) {
  EXPECT_EQ(injector_->virtual_desktop(), (ScreenRect{0, 0, 800, 600}));
  EXPECT_EQ(injector_->primary_monitor(), (ScreenRect{0, 0, 800, 600}));

  ASSERT_TRUE(injector_->move_pointer(123, 456).ok());
  int x = 0, y = 0;
  unsigned mask = 0;
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return XEventReader::count(r, MotionNotify) > 0; }));
  ASSERT_TRUE(reader_->query_pointer(x, y, mask));
  EXPECT_EQ(x, 123);
  EXPECT_EQ(y, 456);

  // Outside the screen: limited to its last pixel.
  ASSERT_TRUE(injector_->move_pointer(5000, -7).ok());
  // The wait above saw a motion record and nothing has cleared the list since, so back() has an
  // element to read. On the 800-pixel width, 5000 becomes 799, and -7 becomes 0.
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return r.back().type == MotionNotify && r.back().x == 799; }));
  EXPECT_EQ(reader_->records().back().y, 0);
}

TEST_F(InputInjectorTest, ButtonsAndWheel) {
  ASSERT_TRUE(injector_->move_pointer(10, 10).ok());
  const std::pair<PointerButton, unsigned> buttons[] = {{PointerButton::left, 1},  {PointerButton::middle, 2},
                                                        {PointerButton::right, 3}, {PointerButton::back, 8},
                                                        {PointerButton::forward, 9}};
  for (auto [button, number] : buttons) {
    ASSERT_TRUE(injector_->button(button, true).ok());
    ASSERT_TRUE(injector_->button(button, false).ok());
  }
  // A button's release follows its press, so five releases mean that the five presses are in the
  // records too.
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return XEventReader::count(r, ButtonRelease) == 5; }));
  std::vector<unsigned> pressed;
  for (const XInputRecord& r : reader_->records()) {
    if (r.type == ButtonPress) pressed.push_back(r.detail);
  }
  EXPECT_EQ(pressed, (std::vector<unsigned>{1, 2, 3, 8, 9}));

  // Without this, the five releases from the buttons would count towards the seven awaited below.
  reader_->clear();
  ASSERT_TRUE(injector_->scroll(2, -1).ok());
  ASSERT_TRUE(injector_->scroll(-1, 3).ok());
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return XEventReader::count(r, ButtonRelease) == 7; }));
  pressed.clear();
  for (const XInputRecord& r : reader_->records()) {
    if (r.type == ButtonPress) pressed.push_back(r.detail);
  }
  // A wheel step is a click of an X button: 4 up, 5 down, 6 left, 7 right. The vertical amount
  // comes first, so scroll(2, -1) gives 5, 5, 6 and scroll(-1, 3) gives 4, 7, 7, 7.
  EXPECT_EQ(pressed, (std::vector<unsigned>{5, 5, 6, 4, 7, 7, 7}));
}

TEST_F(InputInjectorTest, KeysByLinuxCode) {
  ASSERT_TRUE(injector_->key(42, true).ok());   // left shift
  ASSERT_TRUE(injector_->key(30, true).ok());   // A
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return XEventReader::count(r, KeyPress) == 2; }));
  // X keycodes lie 8 above the Linux codes: 42 becomes 50 and 30 becomes 38. By the same sum 400
  // would be 408, beyond the 255 where X keycodes end.
  EXPECT_EQ(reader_->records()[0].detail, 50u);
  EXPECT_EQ(reader_->records()[1].detail, 38u);
  EXPECT_TRUE(reader_->key_down(38));
  ASSERT_TRUE(injector_->key(30, false).ok());
  ASSERT_TRUE(injector_->key(42, false).ok());
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return XEventReader::count(r, KeyRelease) == 2; }));
  EXPECT_FALSE(reader_->key_down(38));
  EXPECT_FALSE(reader_->key_down(50));

  EXPECT_FALSE(injector_->key(400, true).ok());  // past the last X keycode
}

TEST_F(InputInjectorTest, TextThroughBorrowedKeycodes) {
  ASSERT_TRUE(injector_->text("aé€\tZ\n😀").ok());
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return XEventReader::count(r, KeyRelease) == 7; }));
  std::vector<KeySym> typed;
  std::vector<unsigned> keycodes;
  for (const XInputRecord& r : reader_->records()) {
    if (r.type != KeyPress) continue;
    // Keysyms are looked up after the whole text was typed, so the borrowed mappings must stay in
    // place while the injector lives.
    typed.push_back(reader_->keysym(r.detail));
    keycodes.push_back(r.detail);
  }
  // Characters past Latin-1 use the keysym 0x1000000 plus the code point, so U+20AC gives
  // 0x10020AC and U+1F600 gives 0x101F600. The newline is typed as Return.
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_a, XK_eacute, 0x10020AC, XK_Tab, XK_Z, XK_Return, 0x101F600}));
  // Nothing stays down, and dropping the injector empties what it borrowed.
  for (unsigned code : keycodes) EXPECT_FALSE(reader_->key_down(code));
  injector_.reset();
  EXPECT_EQ(reader_->keysym(keycodes[0]), static_cast<KeySym>(NoSymbol));
  // Tab keeps its keysym after the injector is gone: only borrowed keycodes are emptied, not those
  // the keyboard already had.
  EXPECT_EQ(reader_->keysym(keycodes[3]), static_cast<KeySym>(XK_Tab));
}

TEST(InputInjector, NoDisplayIsAnError) {
  auto injector = InputInjector::open(":4095");
  ASSERT_FALSE(injector.ok());
  EXPECT_EQ(injector.error().to_string(), "could not open the X display :4095");
}

}  // namespace
}  // namespace tolvexan::os
