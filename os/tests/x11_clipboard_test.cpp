/*
 * Exercises X11Clipboard against xclip, an independent client, on a private Xvfb server. Text
 * passes both ways: xclip_set makes xclip the owner for our reads, and xclip_get fetches what our
 * object serves. Ownership is the state they share, so a test that changes it through xclip waits
 * for the new owner before reading. The last test ends the server under an open clipboard and
 * injector and expects errors from their calls.
 */
#include <gtest/gtest.h>
// After gtest: Xlib defines macros that clash with its names.
#include <X11/Xlib.h>

#include <thread>

#include "../../tests/support/xvfb.hpp"
#include "tolvexan/os/clipboard.hpp"
#include "tolvexan/os/input_injector.hpp"

namespace tolvexan::os {
namespace {

using test::run_process;
using test::Xvfb;

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = Xvfb::start(&error, "640x480x24");
    ASSERT_TRUE(server_) << error;
    auto clipboard = X11Clipboard::open(server_->display());
    ASSERT_TRUE(clipboard.ok()) << clipboard.error().to_string();
    clipboard_.emplace(std::move(clipboard).value());
  }
  // The clipboard holds a connection to the server, so it is closed first.
  void TearDown() override {
    clipboard_.reset();
    server_.reset();
  }

  // xclip stays in the background as the owner until someone else takes over.
  // Its front process may end before the background one owns the clipboard,
  // so this waits for the owner to change.
  void xclip_set(const std::string& text, const std::string& type = "UTF8_STRING") {
    // A connection of the test's own, used just to ask the server who owns the selection.
    Display* dpy = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(dpy, nullptr);
    Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    // This is None on a fresh server, and our own window after a write_text.
    Window before = XGetSelectionOwner(dpy, clipboard);
    auto r = run_process({"xclip", "-display", server_->display(), "-selection", "clipboard", "-t", type, "-i"},
                         text, std::chrono::seconds(10), false);
    EXPECT_EQ(r.exit_code, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Window now = before;
    // None does not count as a change, since the old owner may let go before xclip takes over.
    while ((now == before || now == None) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      now = XGetSelectionOwner(dpy, clipboard);
    }
    // Closed ahead of the assertion, because a failing ASSERT returns from this function at once.
    // It leaves only the helper, and the calling test runs on.
    XCloseDisplay(dpy);
    ASSERT_TRUE(now != before && now != None) << "xclip did not take the clipboard";
  }
  // The calling thread blocks here until xclip ends, so the clipboard object has to answer xclip's
  // request without any call from the test. A failure is an EXPECT because ASSERT can't be used in
  // a function that returns a value.
  std::string xclip_get(const std::string& target = "UTF8_STRING") {
    auto r = run_process({"xclip", "-display", server_->display(), "-selection", "clipboard", "-t", target, "-o"}, "");
    EXPECT_EQ(r.exit_code, 0);
    return r.out;
  }

  std::optional<Xvfb> server_;
  std::optional<X11Clipboard> clipboard_;
};

std::string big_text(std::size_t bytes) {
  std::string text;
  const std::string pattern = "Grüße, κόσμε — 世界 ";
  while (text.size() + pattern.size() <= bytes) text += pattern;
  // Whole patterns are followed by fewer 'x' bytes than one pattern has, which gives exactly the
  // size asked for without cutting a multi-byte character in two.
  text.append(bytes - text.size(), 'x');
  return text;
}

TEST_F(X11ClipboardTest, EmptyClipboardIsAnError) {
  auto text = clipboard_->read_text();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().to_string(), "the clipboard is empty");
}

TEST_F(X11ClipboardTest, ReadsWhatAnotherClientOwns) {
  xclip_set("héllo wörld ✓ 😀");
  auto text = clipboard_->read_text();
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text, "héllo wörld ✓ 😀");

  // A read tells how many owner changes had been counted when it found
  // the owner: the owner that answered is among them.
  auto counted = clipboard_->read_text_within(1024);
  ASSERT_TRUE(counted.ok()) << counted.error().to_string();
  ASSERT_TRUE(counted->changes.has_value());
  EXPECT_GE(*counted->changes, 1u);

  const std::string big = big_text(300 * 1024);
  xclip_set(big);
  auto later = clipboard_->read_text_within(1024);
  ASSERT_TRUE(later.ok()) << later.error().to_string();
  // Text over the limit is no error: 307200 bytes against 1024 still gives an ok result, with
  // over_limit set. The plain read_text below returns the whole text.
  EXPECT_TRUE(later->over_limit);
  ASSERT_TRUE(later->changes.has_value());
  // The second xclip_set brought a new owner, so the count must have grown since the earlier read.
  EXPECT_GT(*later->changes, *counted->changes);
  text = clipboard_->read_text();
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(text->size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print both large texts.
  EXPECT_TRUE(*text == big);
}

TEST_F(X11ClipboardTest, ImageOnlyIsNoText) {
  // The owner offers this under image/png alone, so the clipboard is not empty yet has no text to
  // convert.
  xclip_set(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  auto text = clipboard_->read_text();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().to_string(), "the clipboard holds no text");
}

TEST_F(X11ClipboardTest, ServesWhatItWrote) {
  ASSERT_TRUE(clipboard_->write_text("naïve café ✓").ok());
  EXPECT_EQ(xclip_get(), "naïve café ✓");
  // STRING is Latin-1: ï becomes the byte EF and é becomes E9, while ✓ has no place there and
  // turns into a question mark.
  EXPECT_EQ(xclip_get("STRING"), "na\xefve caf\xe9 ?");
  std::string targets = xclip_get("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("TARGETS"), std::string::npos) << targets;
  auto own = clipboard_->read_text();
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, "naïve café ✓");

  // A large text goes out in pieces, to xclip and to a second reader of ours.
  const std::string big = big_text(256 * 1024 + 7);
  ASSERT_TRUE(clipboard_->write_text(big).ok());
  EXPECT_TRUE(xclip_get() == big);
  auto other = X11Clipboard::open(server_->display());
  ASSERT_TRUE(other.ok());
  auto read = other->read_text();
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->size(), big.size());
  EXPECT_TRUE(*read == big);
}

TEST_F(X11ClipboardTest, LosesOwnershipToAnotherClient) {
  ASSERT_TRUE(clipboard_->write_text("ours").ok());
  xclip_set("theirs");
  auto text = clipboard_->read_text();
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // A copy of "ours" kept by the object must not be returned once another client owns the
  // selection.
  EXPECT_EQ(*text, "theirs");
}

}  // namespace
}  // namespace tolvexan::os

namespace tolvexan::os {
namespace {

// Xlib by default ends the process when its connection breaks, so reaching the end of this test is
// itself part of the check.
TEST(X11ServerLoss, IsAnErrorNotAnExit) {
  std::string error;
  auto server = test::Xvfb::start(&error, "320x240x24");
  ASSERT_TRUE(server) << error;
  auto clipboard = X11Clipboard::open(server->display());
  ASSERT_TRUE(clipboard.ok());
  ASSERT_TRUE(clipboard->write_text("held").ok());
  auto injector = InputInjector::open(server->display());
  ASSERT_TRUE(injector.ok());
  // Typing first leaves the injector with keycodes to hand back, and its destructor runs after the
  // server has gone.
  ASSERT_TRUE(injector->text("ab").ok());

  server.reset();  // the server goes away under both

  EXPECT_FALSE(injector->move_pointer(1, 1).ok());
  // A second call must fail as well, with the same cause: the loss lasts and is not reported just
  // once.
  auto moved = injector->move_pointer(2, 2);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().to_string(), "the connection to the X server was lost");
  EXPECT_FALSE(injector->text("c").ok());
  // This call returns a plain rectangle with no room for an error, so an empty one stands for the
  // loss.
  EXPECT_EQ(injector->virtual_desktop(), ScreenRect{});
  auto text = clipboard->read_text();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().to_string(), "the connection to the X server was lost");
  EXPECT_FALSE(clipboard->write_text("gone").ok());
}

}  // namespace
}  // namespace tolvexan::os
