// Choosing the PIN: typed at a pseudo-terminal (no echo, the editing keys,
// Ctrl+C), piped in, and the three tries.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/signals.hpp"
#include "desktop/remote/pin_choice.hpp"
#include "desktop/remote/pin_console.hpp"

namespace tolvexan::desktop {
namespace {

class Pty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // Everything the terminal shows so far.
  std::string shown() {
    std::string out;
    char buf[256];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads a line on another thread and types `keys` once the terminal is in
  // raw mode (typed earlier, the line discipline would echo them).
  Result<std::string> read_typed(std::string_view keys) {
    std::optional<Result<std::string>> line;
    std::thread reader([&] { line.emplace(read_secret_line(slave_, slave_, "PIN: ")); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((mode().c_lflag & ECHO) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    type(keys);
    reader.join();
    return std::move(*line);
  }
  termios mode() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }

  int master_ = -1, slave_ = -1;
};

TEST_F(Pty, TypedLinesAreNotEchoedAndTheEditingKeysWork) {
  struct Case {
    std::string keys;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"123456\r", "123456"},
      {"1234567\x7f\r", "123456"},                // Backspace
      {"12345678\b\b\n", "123456"},               // Ctrl+H
      {"999\x15" "246810\r", "246810"},           // Ctrl+U empties the line
      {"12 34\x17" "56\r", "12 56"},              // Ctrl+W drops the last word
      {"12\x1b[D\x1b[A34\x1bOP56\r", "123456"},   // cursor and function keys are skipped
      {"1234567\x1b[3~\r", "123456"},             // Delete
      {"12\x01\x02\x04" "3456\r", "123456"},      // other control keys, Ctrl+D on a non-empty line
      {" 123 \r", " 123 "},                       // as typed, untrimmed
  };
  const termios before = mode();
  for (const auto& c : cases) {
    auto line = read_typed(c.keys);
    ASSERT_TRUE(line.ok()) << line.error().to_string();
    EXPECT_EQ(*line, c.line);
    EXPECT_EQ(shown(), "PIN: \r\n") << "keys " << c.keys;  // the prompt and the line end, nothing typed
    const termios after = mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

// A person (or a script answering prompts) types the moment the prompt is
// there, so echo must be off before the prompt is written. The prompt goes to
// a full pipe, which holds the write back: echo has to go off while it waits.
TEST_F(Pty, EchoIsOffBeforeThePromptShows) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_GT(::fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, '.');
  while (::write(out[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);

  std::optional<Result<std::string>> line;
  std::thread reader([&] { line.emplace(read_secret_line(slave_, out[1], "PIN: ")); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((mode().c_lflag & ECHO) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(mode().c_lflag & ECHO, 0u) << "echo still on while the prompt is being written";

  std::string seen;
  char buf[4096];
  while (seen.find("PIN: ") == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<std::size_t>(n));
  }
  type("246810\r");
  reader.join();
  ::close(out[0]);
  ::close(out[1]);
  ASSERT_TRUE(line->ok());
  EXPECT_EQ(**line, "246810");
  EXPECT_EQ(shown(), "");  // nothing typed came back on the terminal
}

TEST_F(Pty, CtrlCAndCtrlDEndTheRead) {
  const termios before = mode();
  auto eof = read_typed("\x04");
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().to_string(), "unexpected end of file");

  // With the quit handler armed, the raised Ctrl+C is counted, as the
  // program's own Ctrl+C handling would see it.
  base::arm_quit_signals();
  const auto seen = base::quit_signal_count();
  auto interrupted = read_typed("12\x03");
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().to_string(), "interrupted");
  // The handler's count is kept by a thread of its own, so it arrives a moment later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (base::quit_signal_count() == seen && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(base::quit_signal_count(), seen + 1);
  EXPECT_EQ(mode().c_lflag, before.c_lflag);
  EXPECT_EQ(shown(), "PIN: \r\nPIN: \r\n");
}

// choose_pin with scripted lines; what it prints is captured.
struct Script {
  std::vector<Result<std::string>> lines;
  std::vector<std::string> prompts = {};
  Result<std::string> operator()(std::string_view prompt) {
    prompts.emplace_back(prompt);
    if (lines.empty()) return Error("no more lines");
    auto next = std::move(lines.front());
    lines.erase(lines.begin());
    return next;
  }
};

Result<std::string> choose(Script& script, std::string& printed) {
  ::testing::internal::CaptureStdout();
  auto pin = choose_pin([&](std::string_view p) { return script(p); });
  printed = ::testing::internal::GetCapturedStdout();
  return pin;
}

TEST(ChoosePin, ThreeTriesThenNoPinChosen) {
  const std::string first = "Choose a PIN (6 to 12 digits): ", again = "The same PIN again: ";
  const std::string bad_form = "A PIN has 6 to 12 digits, nothing else.\n";
  std::string printed;

  Script forms{{std::string("12345"), std::string("1234567890123"), std::string("12a456")}};
  auto none = choose(forms, printed);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "no PIN chosen");
  EXPECT_EQ(printed, bad_form + bad_form + bad_form);
  EXPECT_EQ(forms.prompts, (std::vector<std::string>{first, first, first}));

  Script differ{{std::string("123456"), std::string("123457"), std::string("246810123456"),
                 std::string("246810123456")}};
  auto chosen = choose(differ, printed);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, "246810123456");
  EXPECT_EQ(printed, "The two PINs differ.\n");
  EXPECT_EQ(differ.prompts, (std::vector<std::string>{first, again, first, again}));

  Script mismatches{{std::string("123456"), std::string("1"), std::string("123456"), std::string("2"),
                     std::string("123456"), std::string("3")}};
  EXPECT_EQ(choose(mismatches, printed).error().to_string(), "no PIN chosen");

  // A reading error ends it at once, whichever try.
  Script ended{{std::string("123456"), Error("no PIN given")}};
  EXPECT_EQ(choose(ended, printed).error().to_string(), "no PIN given");
  EXPECT_EQ(ended.prompts.size(), 2u);
}

// The piped form: standard input replaced by a file for the call.
Result<std::string> choose_from_pipe(std::string_view input, std::string& printed) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
  std::fflush(file);
  std::rewind(file);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(::fileno(file), STDIN_FILENO);
  std::fclose(file);
  std::clearerr(stdin);
  ::testing::internal::CaptureStdout();
  auto pin = choose_pin();
  printed = ::testing::internal::GetCapturedStdout();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  std::clearerr(stdin);
  return pin;
}

TEST(ChoosePin, PipedLinesAreTrimmed) {
  std::string printed;
  auto pin = choose_from_pipe("  123456 \n123456\n", printed);
  ASSERT_TRUE(pin.ok()) << pin.error().to_string();
  EXPECT_EQ(*pin, "123456");
  EXPECT_EQ(printed, "Choose a PIN (6 to 12 digits): \nThe same PIN again: \n");

  auto unconfirmed = choose_from_pipe("123456\n", printed);
  ASSERT_FALSE(unconfirmed.ok());
  EXPECT_EQ(unconfirmed.error().to_string(), "no PIN given");
  auto overlong = choose_from_pipe(std::string(100000, '1') + "\n123456\n123456", printed);
  ASSERT_TRUE(overlong.ok());
  EXPECT_EQ(*overlong, "123456");
}

}  // namespace
}  // namespace tolvexan::desktop
