/*
 * Tests what a share in the terminal relies on: reading the user's yes or no, cleaning text before
 * it is shown, reporting a failed start, and turning arguments and environment into host settings.
 * The text rules are called directly with raw bytes, while the failed start needs a child process
 * under a thread limit and so runs just as root. The options test changes the environment of the
 * test process itself, so it clears its variables at the start and again at the end.
 */
#include "desktop/cli/terminal.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "../program_runner.hpp"
#include "desktop/cli/share_options.hpp"

namespace tolvexan::desktop {
namespace {

// Blanks at both ends and letter case are ignored, but what remains must be exactly "y" or "yes".
// An empty line therefore refuses, as does "yes please".
TEST(TerminalShare, AnswersThatAllow) {
  for (std::string_view yes : {"y\n", "Y\n", "yes\n", "YeS", "  yes \r\n", "\ty\t\n"}) {
    EXPECT_TRUE(answer_allows(yes)) << yes;
  }
  for (std::string_view no : {"", "\n", "n\n", "no\n", "ye\n", "yess\n", "y y\n", "yes please\n", "yeah\n",
                              "y\xff\n"}) {
    EXPECT_FALSE(answer_allows(no)) << no;
  }
}

TEST(TerminalShare, ServerTextsLoseTheirControlCharacters) {
  EXPECT_EQ(terminal_safe("ann@example.com"), "ann@example.com");
  // Only the control characters go: "\x1b[2J" becomes the harmless text "[2J".
  EXPECT_EQ(terminal_safe("Ann\x1b[2J\x1b]0;x\x07 <a@b>\r\n"), "Ann[2J]0;x <a@b>");
  // The bytes c2 9b are one character, U+009B, a control character outside ASCII, while the
  // accented letters must survive. The literal is split so that "31" isn't read as part of the hex
  // escape.
  EXPECT_EQ(terminal_safe("J\xc2\x9b" "31m\xc3\xa9r\xc3\xb4me\x7f"), "J31m\xc3\xa9r\xc3\xb4me");
  EXPECT_EQ(terminal_safe("bad\xff"), "bad\xef\xbf\xbd");
}

// A share whose runtime can't start its threads fails with the system's
// error as it stands. The child runs as nobody with room for one thread
// besides its main one, so the runtime's second worker can't be had.
TEST(TerminalShare, ARuntimeThatCannotBeBuiltIsTheError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  testing::RunOptions options;
  // prlimit sets the limit, setpriv changes the user, and the program inherits both.
  options.program = "/usr/bin/prlimit";
  // The leak check at exit needs a further process, which the limit would refuse.
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";
  auto run = testing::run_program({"--nproc=2:2", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", testing::program_path(), "share", "--server",
                                   "http://127.0.0.1:1"},
                                  options);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(run.err, "Error: Resource temporarily unavailable\n");
}

TEST(ShareOptions, FromTheArgumentsAndTheEnvironment) {
  ::unsetenv("TOLVEXAN_CAPTURE");
  ::unsetenv("TOLVEXAN_INPUT");
  ::setenv("TOLVEXAN_NAME", "Desk", 1);
  auto plain = ShareOptions::from_args("http://127.0.0.1:1", ShareArgs{});
  EXPECT_EQ(plain.name, "Desk");
  EXPECT_EQ(plain.capture.kind, host::CaptureSource::Screen);
  EXPECT_FALSE(plain.input.has_value());
  EXPECT_TRUE(plain.clipboard);
  EXPECT_FALSE(plain.view_only);

  ::setenv("TOLVEXAN_CAPTURE", "anything", 1);
  ShareArgs args;
  // A blank name still counts as given and wins over TOLVEXAN_NAME.
  args.name = " ";
  args.test_pattern = true;
  args.view_only = true;
  auto view_only = ShareOptions::from_args("s", args);
  EXPECT_EQ(view_only.name, " ");
  EXPECT_EQ(view_only.capture.kind, host::CaptureSource::Synthetic);
  EXPECT_EQ(view_only.capture.width, 1280u);
  EXPECT_EQ(view_only.capture.height, 720u);
  EXPECT_EQ(view_only.capture.fps, 30u);
  // TOLVEXAN_INPUT is still unset here, so the recorder comes with the other settings.
  EXPECT_TRUE(view_only.input.has_value());
  EXPECT_FALSE(view_only.clipboard);

  ShareArgs no_clipboard;
  no_clipboard.no_clipboard = true;
  ::setenv("TOLVEXAN_INPUT", "record", 1);
  auto recorded = ShareOptions::from_args("s", no_clipboard);
  EXPECT_FALSE(recorded.clipboard);
  EXPECT_TRUE(recorded.input.has_value());

  auto a = view_only.host_config();
  auto b = view_only.host_config();
  EXPECT_EQ(a.os, "Windows");
  EXPECT_FALSE(a.shell);
  EXPECT_FALSE(a.virtual_monitor);
  a.input->append("one");
  EXPECT_EQ(b.input->log(), std::vector<std::string>{"one"});  // one recorder behind both
  ::unsetenv("TOLVEXAN_CAPTURE");
  ::unsetenv("TOLVEXAN_INPUT");
  ::unsetenv("TOLVEXAN_NAME");
}

}  // namespace
}  // namespace tolvexan::desktop
