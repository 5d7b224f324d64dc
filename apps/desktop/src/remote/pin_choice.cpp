/*
 * Gets a PIN from the user and checks its form. A terminal is read without echo and other input up
 * to its line end, both behind one reader function that choose_pin calls for the PIN and its
 * repeat. A failed read ends the choice at once; a malformed or differing PIN only uses up a try.
 */
#include "desktop/remote/pin_choice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.hpp"
#include "desktop/cli/print_out.hpp"
#include "desktop/remote/pin_console.hpp"

namespace tolvexan::desktop {

namespace {

// Longer lines are read to their end but not kept: no PIN is that long.
constexpr std::size_t kLineLimit = 4096;

Result<std::string> read_console_pin(std::string_view prompt) {
  // The prompt goes to the terminal itself, so it shows even when standard output is redirected.
  int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return Error::from_errno(errno);
  auto line = read_secret_line(STDIN_FILENO, tty, prompt);
  ::close(tty);
  return line;
}

Result<std::string> read_piped_pin(std::string_view prompt) {
  print_out(prompt);
  if (std::ferror(stdout)) return Error("writing the prompt failed");
  std::string line;
  bool any = false;
  for (;;) {
    int c = std::getc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin)) return Error::from_errno(errno);
      break;
    }
    any = true;
    if (line.size() < kLineLimit) line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // An empty line still sets `any` through its line end and comes back as "", which costs
  // choose_pin a try; input already at its end is an error. A last line without a line end is
  // accepted.
  if (!any) return Error("no PIN given");
  if (!base::utf8::is_valid(line)) return Error("the input is not valid UTF-8");
  print_out("\n");
  return std::string(base::utf8::trim(line));
}

}  // namespace

bool is_valid_pin(std::string_view pin) {
  if (pin.size() < kPinMinDigits || pin.size() > kPinMaxDigits) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> read_pin_line(std::string_view prompt) {
  if (::isatty(STDIN_FILENO)) return read_console_pin(prompt);
  return read_piped_pin(prompt);
}

Result<std::string> choose_pin(const PinLineReader& read) {
  const std::string bounds = std::to_string(kPinMinDigits) + " to " + std::to_string(kPinMaxDigits);
  for (int attempt = 0; attempt < 3; ++attempt) {
    TVX_TRY(auto pin, read("Choose a PIN (" + bounds + " digits): "));
    if (!is_valid_pin(pin)) {
      print_out("A PIN has " + bounds + " digits, nothing else.\n");
      continue;
    }
    TVX_TRY(auto again, read("The same PIN again: "));
    if (again == pin) return pin;
    print_out("The two PINs differ.\n");
  }
  return Error("no PIN chosen");
}

}  // namespace tolvexan::desktop
