/*
 * Checks the console's input queue, the thread that fills it, raw mode, the window size and the
 * resize flag. The queue tests feed a channel by hand, with no thread or terminal; the reader
 * tests run read_console_input over a file, a device and a pipe and look at what it sent or when
 * it stopped. The raw mode tests put a pseudo-terminal in place of the process's own standard
 * input and output, so the real streams must come back before any result is checked. Window
 * changes are raised as a real signal.
 */
#include "tolvexan/os/console.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace tolvexan::os {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A reader's channel fed by the test.
struct FedInput {
  // Held apart from the input so that a test can drop the sender alone and play a reader that went
  // away.
  base::UnboundedSender<ConsoleItem> feed;
  ConsoleInput input;
  static FedInput make() {
    auto [tx, rx] = base::unbounded_channel<ConsoleItem>();
    return FedInput{std::move(tx), ConsoleInput(std::move(rx))};
  }
};

TEST(ConsoleInput, NextLineTakesOneLineAndKeepsTheRestForTakeAvailable) {
  auto in = FedInput::make();
  (void)in.feed.send(bytes("12"));
  (void)in.feed.send(bytes("34\nls\n"));
  // Chunks are not lines: "12" and "34\n" are joined to one line, and "ls\n", which came in the
  // same chunk as the line feed, is held back.
  EXPECT_EQ(in.input.next_line(), bytes("1234\n"));
  auto items = in.input.take_available();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<ConsoleChunk>(items[0]), bytes("ls\n"));
  EXPECT_TRUE(in.input.take_available().empty());
}

TEST(ConsoleInput, NextLineGivesNothingWhenTheInputEndsWithoutALineFeed) {
  auto in = FedInput::make();
  (void)in.feed.send(bytes("1234"));
  (void)in.feed.send(ConsoleEnd{});
  // Four bytes and then the end are not a line, so next_line must not pass them off as one.
  EXPECT_EQ(in.input.next_line(), std::nullopt);
  EXPECT_TRUE(in.input.ended());
  // What was held back still comes out, without a second end.
  auto items = in.input.take_available();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<ConsoleChunk>(items[0]), bytes("1234"));
  EXPECT_TRUE(in.input.take_available().empty());
}

TEST(ConsoleInput, NextLineEndsWhenTheReaderIsGone) {
  auto in = FedInput::make();
  { auto gone = std::move(in.feed); }
  // The sender was moved into the block above and died there without sending a ConsoleEnd; the
  // closed channel alone has to count as the end.
  EXPECT_EQ(in.input.next_line(), std::nullopt);
  EXPECT_TRUE(in.input.ended());
}

TEST(ConsoleInput, TakeAvailableHandsOverChunksInOrderAndTheEndOnce) {
  auto in = FedInput::make();
  EXPECT_TRUE(in.input.take_available().empty());
  (void)in.feed.send(bytes("a"));
  (void)in.feed.send(bytes("b"));
  (void)in.feed.send(ConsoleEnd{});
  (void)in.feed.send(bytes("after the end"));
  auto items = in.input.take_available();
  // Four items were sent and three come out: what follows the end is dropped, now and in the later
  // call.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<ConsoleChunk>(items[0]), bytes("a"));
  EXPECT_EQ(std::get<ConsoleChunk>(items[1]), bytes("b"));
  EXPECT_TRUE(std::holds_alternative<ConsoleEnd>(items[2]));
  EXPECT_TRUE(in.input.take_available().empty());
}

// Runs the reader over `fd` and collects what it sends.
std::vector<ConsoleItem> read_all(int fd) {
  auto [tx, rx] = base::unbounded_channel<ConsoleItem>();
  std::thread reader(read_console_input, std::move(tx), fd);
  // Joining before the channel is read works because it is unbounded, so the reader cannot block
  // on a full queue. The descriptor must reach an end or an error, or this join hangs.
  reader.join();
  std::vector<ConsoleItem> out;
  while (auto item = rx.try_recv()) out.push_back(std::move(*item));
  return out;
}

TEST(ConsoleReader, DeliversAFileInChunksOfAtMost4096BytesThenTheEnd) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string content;
  // The pattern repeats every 26 bytes, which does not divide 4096 (14 are left over), so two full
  // chunks in the wrong order would show in the comparison.
  for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  // The reader goes to the descriptor and not through the stream: buffered bytes must be in the
  // file first, and the rewind moves the offset that both share back to the start.
  std::fflush(file);
  std::rewind(file);

  auto items = read_all(::fileno(file));
  std::fclose(file);
  // 10000 bytes make at least three chunks (4096 + 4096 + 1808), and the end is the fourth item.
  // Short reads may give more.
  ASSERT_GE(items.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<ConsoleEnd>(items.back()));
  std::string joined;
  // The last item is the end and is left out; an end anywhere earlier would make std::get throw
  // and fail the test.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const auto& chunk = std::get<ConsoleChunk>(items[i]);
    EXPECT_GE(chunk.size(), 1u);
    EXPECT_LE(chunk.size(), kConsoleChunk);
    joined.append(chunk.begin(), chunk.end());
  }
  EXPECT_EQ(joined, content);
}

TEST(ConsoleReader, AReadErrorEndsTheInput) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // reading it fails
  ASSERT_GE(fd, 0);
  auto items = read_all(fd);
  ::close(fd);
  // An error looks like an ordinary end to the receiver: one end item, with no chunk before it.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ConsoleEnd>(items[0]));
}

TEST(ConsoleReader, StopsAtItsFirstSendOnceTheReceiverIsGone) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto [tx, rx] = base::unbounded_channel<ConsoleItem>();
  std::thread reader(read_console_input, std::move(tx), fds[0]);
  rx.close();
  // The receiver is closed before this byte is written, so the send it causes must fail. The write
  // end stays open until after the join, so an end of file cannot be what stops the thread.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  reader.join();  // would hang if the reader went on reading
  ::close(fds[0]);
  ::close(fds[1]);
}

// A pseudo-terminal whose far end stands in for standard input and output
// while it lives.
class ConsoleOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    saved_in_ = ::dup(STDIN_FILENO);
    saved_out_ = ::dup(STDOUT_FILENO);
    // Text still buffered here would otherwise be flushed into the pseudo-terminal once the
    // streams are swapped.
    std::fflush(stdout);
  }
  // Catches tests that leave early on a failed assertion; after a test that put the streams back
  // itself this finds nothing to do.
  void TearDown() override { put_back_streams(); }

  // Descriptors 0 and 1 then refer to the same terminal as slave_, so modes set through them can
  // be read back through slave_.
  void use_pty_as_console() {
    ASSERT_EQ(::dup2(slave_, STDIN_FILENO), STDIN_FILENO);
    ASSERT_EQ(::dup2(slave_, STDOUT_FILENO), STDOUT_FILENO);
  }
  // May be called twice: each descriptor is set to -1 once closed, and -1 is skipped. That also
  // covers a SetUp that failed before it saved anything.
  void put_back_streams() {
    if (saved_in_ >= 0) {
      ::dup2(saved_in_, STDIN_FILENO);
      ::close(saved_in_);
    }
    if (saved_out_ >= 0) {
      ::dup2(saved_out_, STDOUT_FILENO);
      ::close(saved_out_);
    }
    saved_in_ = saved_out_ = -1;
    for (int* fd : {&master_, &slave_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  int master_ = -1, slave_ = -1;
  int saved_in_ = -1, saved_out_ = -1;
};

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_F(ConsoleOnPty, RawModeAndItsRestoreLeaveEveryOtherBitAsItWas) {
  termios before{};
  ASSERT_EQ(::tcgetattr(slave_, &before), 0);
  // Bits that raw mode has no business with, set so that a change shows.
  before.c_iflag |= IMAXBEL | IUTF8;
  before.c_lflag |= ECHOCTL | ECHOKE;
  // The opposite of what raw mode sets (VMIN 1, VTIME 0), so both the change and its undoing are
  // visible.
  before.c_cc[VTIME] = 3;
  before.c_cc[VMIN] = 0;
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &before), 0);
  // tcsetattr succeeds even if it could apply just part of the request, so the modes to compare
  // with are read back from the terminal.
  ASSERT_EQ(::tcgetattr(slave_, &before), 0);

  use_pty_as_console();
  auto saved = enter_console_raw_mode();
  termios raw{};
  ::tcgetattr(slave_, &raw);
  if (saved.ok()) restore_console_mode(std::move(saved).value());
  termios after{};
  ::tcgetattr(slave_, &after);
  // Results are gathered above and checked below, because a failure printed while standard output
  // is the pseudo-terminal would be lost.
  put_back_streams();

  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  // With these off, input arrives without waiting for a line, is not echoed, and Ctrl+C is a byte
  // and not a signal.
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  // A read waits for at least one byte, with no time limit.
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_EQ(raw.c_iflag & (IMAXBEL | IUTF8), IMAXBEL | IUTF8);
  EXPECT_EQ(raw.c_lflag & (ECHOCTL | ECHOKE), static_cast<tcflag_t>(ECHOCTL | ECHOKE));
  EXPECT_EQ(raw.c_cflag, before.c_cflag);
  EXPECT_TRUE(same_modes(after, before));
}

TEST_F(ConsoleOnPty, RawModeFailsWhenStandardInputIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Input is a pipe while output is still a terminal, so the failure can come from the input
  // alone.
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ASSERT_EQ(::dup2(slave_, STDOUT_FILENO), STDOUT_FILENO);
  termios before{};
  ::tcgetattr(slave_, &before);
  auto saved = enter_console_raw_mode();
  termios after{};
  ::tcgetattr(slave_, &after);
  put_back_streams();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().to_string().find("standard input"), std::string::npos) << saved.error().to_string();
  // A failed call has nothing to restore from, so it must leave the output terminal as it found
  // it.
  EXPECT_TRUE(same_modes(after, before));
}

TEST_F(ConsoleOnPty, SizeIsTheTerminalWindowAndNothingForAFileOrAZeroWindow) {
  winsize ws{};
  ws.ws_col = 132;
  ws.ws_row = 43;
  // Both ends of a pseudo-terminal share one window size: set on the master, it is read on the
  // slave.
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(terminal_size(slave_), (ConsoleSize{132, 43}));

  // The columns stay at 132; one zero dimension is enough for no size.
  ws.ws_row = 0;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(terminal_size(slave_), std::nullopt);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(terminal_size(::fileno(file)), std::nullopt);
  std::fclose(file);
}

TEST(ConsoleResized, ReportsAWindowChangeOnce) {
  (void)console_resized();
  // The discarded call above used up any change noted before this test.
  EXPECT_FALSE(console_resized());
  // raise returns after a handler in this thread has run, so the next call must already see the
  // change.
  ASSERT_EQ(::raise(SIGWINCH), 0);
  EXPECT_TRUE(console_resized());
  EXPECT_FALSE(console_resized());
}

}  // namespace
}  // namespace tolvexan::os
