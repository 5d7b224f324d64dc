/*
 * Checks how input events become actions at three levels: the rules that turn events into backend
 * calls, the thread that feeds a backend from a channel, and the X backend on an Xvfb server. The
 * rule tests compare the recorder's text lines, while the X tests compare the events that a reader
 * on the same display picked up. Those events arrive some time after the call, so the X tests wait
 * for an expected count before they look at details. Dropping a backend, or the last sender of its
 * thread, releases what is held, so scopes matter here.
 */
#include "host/input.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "../../tests/support/x_event_reader.hpp"
#include "../../tests/support/xvfb.hpp"

namespace tolvexan::host {
namespace {

using namespace std::chrono_literals;
using input::Key;
using input::PointerButton;
using input::PointerMove;
using input::ReleaseAll;
using input::Text;
using input::Wheel;
using Lines = std::vector<std::string>;

// As a position NaN counts as 0, and as a wheel amount both NaN and infinity count as 0 rather
// than as the limit: Wheel{-kInf, -6000} is expected as "wheel 0 -5000".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The expected lines include the releases written when the backend goes away, because record()
// reads the log only after that.
struct RecorderCase {
  const char* name;
  std::vector<InputEvent> events;
  Lines expected;
};

Lines record(const std::vector<InputEvent>& events) {
  RecorderHandles handles;
  {
    // The inner scope destroys the recorder before the log is read, so a case that ends with keys
    // or buttons down also shows their releases.
    RecorderInput recorder(handles);
    for (const InputEvent& e : events) apply_input_event(recorder, e);
  }
  return handles.log();
}

TEST(InputRules, AgainstTheRecorder) {
  // A position is scaled by size minus one, so that 1.0 lands on the last pixel: 0.5 * 1919 =
  // 959.5 gives 960, 0.5 * 1079 = 539.5 gives 540, and 1.0 gives 1919 and 1079.
  const MonitorRect full{0, 0, 1920, 1080};
  // A button event moves the pointer first, so it always gives a move line, even when its release
  // is dropped. A repeated press passes through as another "down", but a release counts only while
  // the key or button is held. Setting a monitor writes no line. Held keys are released newest
  // first with modifiers after the others: ShiftLeft, KeyZ, AltRight, Digit1 come up as Digit1,
  // KeyZ, AltRight, ShiftLeft. The second ReleaseAll finds nothing held and adds nothing.
  const RecorderCase cases[] = {
      {"move before any monitor", {PointerMove{0.5, 0.5}}, {"move 0.500 0.500"}},
      {"move rounds half away from zero", {full, PointerMove{0.5, 0.5}}, {"move 0.500 0.500 @ 960,540"}},
      {"positions are clamped",
       {full, PointerMove{kNaN, 1.5}, PointerMove{-0.2, kNaN}, PointerMove{1.5, 2}},
       {"move 0.000 1.000 @ 0,1079", "move 0.000 0.000 @ 0,0", "move 1.000 1.000 @ 1919,1079"}},
      {"second monitor", {MonitorRect{1920, 0, 1920, 1080}, PointerMove{0, 0}}, {"move 0.000 0.000 @ 1920,0"}},
      {"monitor of width 0", {MonitorRect{-100, 5, 0, 0}, PointerMove{0.9, 1}}, {"move 0.900 1.000 @ -100,5"}},
      {"button pressed twice, released twice",
       {PointerButton{MouseButton::left, true, 0, 0}, PointerButton{MouseButton::left, true, 0, 0},
        PointerButton{MouseButton::left, false, 0, 0}, PointerButton{MouseButton::left, false, 0, 0}},
       {"move 0.000 0.000", "button Left down", "move 0.000 0.000", "button Left down", "move 0.000 0.000",
        "button Left up", "move 0.000 0.000"}},
      {"release of a button never pressed only moves",
       {PointerButton{MouseButton::forward, false, 0.25, 1}},
       {"move 0.250 1.000"}},
      {"wheel amounts are clamped",
       {Wheel{0.5, -120}, Wheel{kNaN, 1e9}, Wheel{-kInf, -6000}},
       {"wheel 0.5 -120", "wheel 0 5000", "wheel 0 -5000"}},
      {"key rules",
       {Key{"KeyB", false}, Key{"KeyA", true}, Key{"KeyA", true}, Key{"KeyA", false}, Key{"KeyA", false},
        Key{"Foo", true}, Key{"Foo", false}},
       {"key KeyA down", "key KeyA down", "key KeyA up"}},
      {"text filter", {Text{"a\r\nb\tc\x7f"}, Text{"\x01\x02\r"}, Text{""}}, {"text a\nb\tc"}},
      {"C1 controls are removed", {Text{"x\u0085\u009fy\u00a0"}}, {"text xy\u00a0"}},
      {"release all: keys, modifiers last, then buttons in press order",
       {Key{"ShiftLeft", true}, Key{"KeyZ", true}, Key{"AltRight", true}, Key{"Digit1", true},
        PointerButton{MouseButton::right, true, 0, 0}, PointerButton{MouseButton::back, true, 0, 0}, ReleaseAll{},
        ReleaseAll{}},
       {"key ShiftLeft down", "key KeyZ down", "key AltRight down", "key Digit1 down", "move 0.000 0.000",
        "button Right down", "move 0.000 0.000", "button Back down", "key Digit1 up", "key KeyZ up",
        "key AltRight up", "key ShiftLeft up", "button Right up", "button Back up"}},
      {"dropping the backend releases what it holds",
       {Key{"ShiftLeft", true}, Key{"KeyA", true}, PointerButton{MouseButton::left, true, 0, 0}},
       {"key ShiftLeft down", "key KeyA down", "move 0.000 0.000", "button Left down", "key KeyA up",
        "key ShiftLeft up", "button Left up"}},
  };
  for (const RecorderCase& c : cases) {
    EXPECT_EQ(record(c.events), c.expected) << c.name;
  }
}

TEST(InputRules, TextKeepsTheFirstThousandCharacters) {
  EXPECT_EQ(filter_input_text(std::string(1500, 'q')), std::string(1000, 'q'));
  // The limit counts characters, not bytes: each accent takes two bytes in UTF-8, so 1001 of them
  // are 2002 bytes and the first 1000 end at byte 2000, with no character cut in half.
  std::string accents;
  for (int i = 0; i < 1001; ++i) accents += "\u00e9";
  EXPECT_EQ(filter_input_text(accents), accents.substr(0, 2000));
}

TEST(InputRules, MonitorOfTheCapture) {
  MonitorInfo info;
  // A monitor to the left of the origin has a negative left edge, which must come through
  // unchanged.
  info.left = -1280;
  info.top = 40;
  info.width = 1280;
  info.height = 1024;
  EXPECT_EQ(MonitorRect::of(info), (MonitorRect{-1280, 40, 1280, 1024}));
}

TEST(InputRules, MonitorPointSaturates) {
  EXPECT_EQ(monitor_point(MonitorRect{0, 0, 1920, 1080}, 0.5, 0.5), std::make_pair(960, 540));
  // The last column would be the largest 32-bit value plus 99, so the sum has to stop at the
  // maximum instead of wrapping to a negative position.
  EXPECT_EQ(monitor_point(MonitorRect{std::numeric_limits<std::int32_t>::max(), 0, 100, 1}, 1, 0).first,
            std::numeric_limits<std::int32_t>::max());
}

TEST(InputBackendChoice, FromEnvironment) {
  // The match is exact: a capital letter or a trailing space is enough to get no recording
  // backend.
  const std::pair<const char*, bool> cases[] = {{"record", true}, {"none", true}, {"None", false},
                                                {"record ", false}, {"", false}};
  for (auto [value, recording] : cases) {
    ::setenv("TOLVEXAN_INPUT", value, 1);
    EXPECT_EQ(test_input_backend_from_env().has_value(), recording) << '"' << value << '"';
  }
  ::unsetenv("TOLVEXAN_INPUT");
  EXPECT_FALSE(test_input_backend_from_env().has_value());
}

// Waits for the recorder to hold `count` lines.
bool wait_lines(const RecorderHandles& handles, std::size_t count) {
  // A timeout gives false instead of a hang, so callers must check the result before they compare
  // lines.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (handles.log().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(InputThread, RecordsInOrderAndReleasesWhenTheChannelCloses) {
  RecorderHandles handles;
  auto sender = spawn_input_thread(handles);
  ASSERT_TRUE(sender.ok()) << sender.error().to_string();
  {
    // Both senders live in this block and `sender` keeps only a moved-from value, so the channel
    // closes at the closing brace. A sender kept any longer would hold back the releases that the
    // test waits for.
    InputSender tx = std::move(sender).value();
    InputSender second = tx;  // several producers
    tx.send(MonitorRect{0, 0, 1920, 1080});
    second.send(PointerMove{0.5, 0.5});
    tx.send(Key{"ShiftLeft", true});
    second.send(Key{"KeyA", true});
    tx.send(PointerButton{MouseButton::left, true, 1, 1});
  }
  // Five lines come from the events, as the button press gives a move and a "down", and three from
  // the releases after the channel closes.
  ASSERT_TRUE(wait_lines(handles, 8));
  EXPECT_EQ(handles.log(), (Lines{"move 0.500 0.500 @ 960,540", "key ShiftLeft down", "key KeyA down",
                                  "move 1.000 1.000 @ 1919,1079", "button Left down", "key KeyA up",
                                  "key ShiftLeft up", "button Left up"}));
  EXPECT_EQ(handles.monitor(), (MonitorRect{0, 0, 1920, 1080}));
}

// A helper's input for as long as a share lasts (a view-only share records
// all of it): the recorder holds the newest lines only and counts the rest.
TEST(InputThread, RecorderKeepsTheNewestLinesAndCountsTheOthers) {
  RecorderHandles handles;
  auto sender = spawn_input_thread(handles);
  ASSERT_TRUE(sender.ok()) << sender.error().to_string();
  // Three times the limit and a few more, so that the recorder has to discard old lines over and
  // over.
  const std::size_t total = 3 * RecorderHandles::kKeptLines + 5;
  {
    InputSender tx = std::move(sender).value();
    // The amount serves as the line's number. Wheel amounts are clamped at 5000, so total - 1 must
    // not go above that: with kKeptLines at 1665 the last amount would be 4999.
    for (std::size_t i = 0; i < total; ++i) tx.send(Wheel{0, static_cast<double>(i)});
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Lines dropped plus lines kept is the number recorded so far. On a timeout the loop just ends
  // and the checks below report the shortfall.
  while (handles.dropped() + handles.log().size() < total && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const Lines kept = handles.log();
  ASSERT_EQ(kept.size(), RecorderHandles::kKeptLines);
  EXPECT_EQ(handles.dropped(), total - RecorderHandles::kKeptLines);
  // Numbering starts at 0, so the oldest line kept carries the number of lines dropped.
  EXPECT_EQ(kept.front(), fmt::format("wheel 0 {}", total - RecorderHandles::kKeptLines));
  EXPECT_EQ(kept.back(), fmt::format("wheel 0 {}", total - 1));
}

TEST(InputThread, SystemBackendWithoutADisplayFailsToStart) {
  // With no recorder handles the thread gets the system backend. Its failure to open the display
  // must come back from this call, not be lost on the thread.
  auto sender = spawn_input_thread(std::nullopt, SystemInputOptions{":4095", nullptr});
  ASSERT_FALSE(sender.ok());
  EXPECT_EQ(sender.error().to_string(), "could not open the X display :4095");
}

class SystemInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A new server for each test keeps keys left down in one from showing in the next. The screen
    // size fixes the corner 1023,767 that the pointer test expects.
    server_ = test::Xvfb::start(&error, "1024x768x24");
    ASSERT_TRUE(server_) << error;
    reader_ = std::make_unique<test::XEventReader>(server_->display());
    ASSERT_TRUE(reader_->ok());
  }
  void TearDown() override {
    // The reader is connected to the server, so it goes first.
    reader_.reset();
    server_.reset();
  }

  // Details of all records of one event type, in order of arrival: the button number for button
  // events, the X keycode for key events. Despite the name it takes release types too.
  std::vector<unsigned> presses(int type) const {
    std::vector<unsigned> out;
    for (const test::XInputRecord& r : reader_->records()) {
      if (r.type == type) out.push_back(r.detail);
    }
    return out;
  }

  std::optional<test::Xvfb> server_;
  std::unique_ptr<test::XEventReader> reader_;
};

TEST_F(SystemInputTest, PointerButtonsWheelAndKeys) {
  auto made = make_system_input(SystemInputOptions{server_->display(), nullptr});
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  std::unique_ptr<InputBackend> backend = std::move(made).value();

  // Starts on the primary monitor; a new rectangle moves the mapping.
  apply_input_event(*backend, PointerMove{1, 1});
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return !r.empty() && r.back().x == 1023 && r.back().y == 767; }));
  apply_input_event(*backend, MonitorRect{512, 0, 512, 384});
  apply_input_event(*backend, PointerButton{MouseButton::back, true, 0.5, 0.5});
  apply_input_event(*backend, PointerButton{MouseButton::back, false, 0.5, 0.5});
  // The release is injected last, so once it is seen the move and the press before it have arrived
  // as well.
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return test::XEventReader::count(r, ButtonRelease) == 1; }));
  const test::XInputRecord& release = reader_->records().back();
  EXPECT_EQ(release.detail, 8u);
  EXPECT_EQ(release.x, 512 + 256);  // 0.5 * 511 = 255.5 rounds up
  // 0.5 * 383 = 191.5 rounds up, and the top edge is 0.
  EXPECT_EQ(release.y, 192);

  reader_->clear();
  // 60 makes one notch and keeps 20; 20 more make a second; -60 one up.
  apply_input_event(*backend, Wheel{0, 60});
  apply_input_event(*backend, Wheel{0, 20});
  apply_input_event(*backend, Wheel{0, -60});
  // The horizontal axis also takes 40 to a notch, so -80 gives two presses of button 6.
  apply_input_event(*backend, Wheel{-80, 0});
  // Amounts that are not finite count as 0 and add no notch.
  apply_input_event(*backend, Wheel{kInf, kNaN});
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return test::XEventReader::count(r, ButtonRelease) == 5; }));
  // The wheel shows up as buttons: 5 is down, 4 is up and 6 is left, one press and one release to
  // a notch.
  EXPECT_EQ(presses(ButtonPress), (std::vector<unsigned>{5, 5, 4, 6, 6}));

  reader_->clear();
  // Stays down until the backend is destroyed below, which is then expected to release it.
  apply_input_event(*backend, Key{"ControlRight", true});
  apply_input_event(*backend, Key{"ArrowLeft", true});
  apply_input_event(*backend, Key{"ArrowLeft", true});
  apply_input_event(*backend, Key{"ArrowLeft", false});
  apply_input_event(*backend, Key{"ArrowUp", false});  // never pressed
  apply_input_event(*backend, Text{"hi\n"});
  // Four releases: ArrowLeft, then h, i and Return from the text. ControlRight is still held, and
  // the stray ArrowUp release must add none.
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return test::XEventReader::count(r, KeyRelease) == 4; }));
  std::vector<unsigned> pressed = presses(KeyPress);
  // The X server takes no second press of a key that is down (it repeats
  // held keys itself), so the repeated ArrowLeft shows once.
  ASSERT_EQ(pressed.size(), 5u);
  EXPECT_EQ(pressed[0], 97u + 8);  // evdev column + 8
  EXPECT_EQ(pressed[1], 105u + 8);
  // Which keycode carries a typed character is up to the backend and the layout, so the text is
  // checked by keysym.
  EXPECT_EQ(reader_->keysym(pressed[2]), static_cast<KeySym>('h'));
  EXPECT_EQ(reader_->keysym(pressed[3]), static_cast<KeySym>('i'));
  EXPECT_EQ(reader_->keysym(pressed[4]), static_cast<KeySym>(0xFF0D));  // Return
  // This is an X keycode: 97 + 8 = 105 is ControlRight. ArrowLeft has 105 as its evdev code, but
  // its keycode is 113.
  EXPECT_TRUE(reader_->key_down(105));

  reader_->clear();
  backend.reset();  // releases the held Control key
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return test::XEventReader::count(r, KeyRelease) == 1; }));
  EXPECT_EQ(reader_->records().back().detail, 105u);
  EXPECT_FALSE(reader_->key_down(105));
}

TEST_F(SystemInputTest, NothingIsInjectedWhileTheInputDesktopIsOutOfReach) {
  // Shared with the backend, so the test can cut off and restore access while the backend runs.
  auto desktops = std::make_shared<os::ScriptedInputDesktops>();
  auto made = make_system_input(SystemInputOptions{server_->display(), desktops});
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  std::unique_ptr<InputBackend> backend = std::move(made).value();
  apply_input_event(*backend, Key{"KeyA", true});
  // The press has to reach the server before access is denied, as the last check relies on the key
  // being down there.
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return test::XEventReader::count(r, KeyPress) == 1; }));

  desktops->set_denied(true);
  apply_input_event(*backend, Key{"KeyA", false});  // forgotten, not injected
  apply_input_event(*backend, Text{"lost"});
  apply_input_event(*backend, Wheel{0, 39});
  EXPECT_TRUE(backend->held.empty());

  desktops->set_denied(false);
  // If the 39 had been kept, this 1 would complete a notch of 40 and give a button press.
  apply_input_event(*backend, Wheel{0, 1});  // the 39 above was not kept
  apply_input_event(*backend, Key{"KeyB", true});
  apply_input_event(*backend, Key{"KeyB", false});
  // Keycode 56 is KeyB. Its release is the last thing injected, so anything sent by mistake
  // earlier would already be among the records counted below.
  ASSERT_TRUE(reader_->wait_for([](auto& r) { return test::XEventReader::count(r, KeyRelease, 56) == 1; }));
  EXPECT_EQ(test::XEventReader::count(reader_->records(), KeyRelease), 1u);
  EXPECT_EQ(test::XEventReader::count(reader_->records(), KeyPress), 2u);
  EXPECT_EQ(test::XEventReader::count(reader_->records(), ButtonPress), 0u);
  // KeyA, keycode 30 + 8, is still down on the server: its release was forgotten while access was
  // denied, and not made up for later.
  EXPECT_TRUE(reader_->key_down(38));
}

TEST_F(SystemInputTest, ThreadReleasesHeldKeysAndButtonsAtTheEnd) {
  auto sender = spawn_input_thread(std::nullopt, SystemInputOptions{server_->display(), nullptr});
  ASSERT_TRUE(sender.ok()) << sender.error().to_string();
  {
    InputSender tx = std::move(sender).value();
    tx.send(Key{"ShiftLeft", true});
    tx.send(Key{"KeyA", true});
    tx.send(PointerButton{MouseButton::left, true, 0.5, 0.5});
  }
  // Waits on counts alone, so that a wrong order shows as a readable difference below and not as a
  // timeout.
  ASSERT_TRUE(reader_->wait_for([](auto& r) {
    return test::XEventReader::count(r, KeyRelease) == 2 && test::XEventReader::count(r, ButtonRelease) == 1;
  }));
  std::vector<std::pair<int, unsigned>> releases;
  for (const test::XInputRecord& r : reader_->records()) {
    if (r.type == KeyRelease || r.type == ButtonRelease) releases.emplace_back(r.type, r.detail);
  }
  // KeyA (38) comes up before ShiftLeft (50), and the button after both keys.
  EXPECT_EQ(releases, (std::vector<std::pair<int, unsigned>>{{KeyRelease, 38}, {KeyRelease, 50}, {ButtonRelease, 1}}));
  int x = 0, y = 0;
  unsigned mask = 0;
  ASSERT_TRUE(reader_->query_pointer(x, y, mask));
  // Asks the server for its own state as well, since a held Shift or button would affect whatever
  // the user does next.
  EXPECT_EQ(mask & (Button1Mask | ShiftMask), 0u);
}

}  // namespace
}  // namespace tolvexan::host
