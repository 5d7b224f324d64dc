#include "desktop/remote/pin_console.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.hpp"

namespace tolvexan::desktop {

namespace {

// One byte; nothing at the end of input; the system's error otherwise.
Result<std::optional<unsigned char>> read_byte(int fd) {
  for (;;) {
    unsigned char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return std::optional<unsigned char>(c);
    if (n == 0 || (n < 0 && errno == EIO)) return std::optional<unsigned char>();  // EIO: the terminal hung up
    if (errno != EINTR) return Error::from_errno(errno);
  }
}

// Puts the terminal's mode back however the read ends.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {}
  Result<void> enter() {
    if (::tcgetattr(fd_, &saved_) != 0) return Error::from_errno(errno);
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return Error::from_errno(errno);
    active_ = true;
    return {};
  }
  void leave() {
    if (!active_) return;
    (void)::tcsetattr(fd_, TCSANOW, &saved_);
    active_ = false;
  }
  ~RawMode() { leave(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void drop_last_character(std::string& line) {
  // A whole UTF-8 character: its continuation bytes, then its lead byte.
  while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
  if (!line.empty()) line.pop_back();
}

void drop_last_word(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  while (!line.empty() && line.back() != ' ') line.pop_back();
}

constexpr unsigned char kCtrlC = 0x03, kCtrlD = 0x04, kBackspace = 0x08, kCtrlU = 0x15, kCtrlW = 0x17,
                        kEscape = 0x1B, kDel = 0x7F;

}  // namespace

Result<std::string> read_secret_line(int in, int out, std::string_view prompt) {
  // Echo goes off before the prompt shows: whatever is typed once the prompt
  // is there, however quickly, never appears on the screen.
  RawMode mode(in);
  TVX_CHECK(mode.enter());
  TVX_CHECK(base::write_all(out, prompt));
  std::string line;
  for (;;) {
    TVX_TRY(auto got, read_byte(in));
    if (!got) {
      (void)base::write_all(out, "\n");
      return Error("unexpected end of file");
    }
    const unsigned char c = *got;
    if (c == '\r' || c == '\n') {
      (void)base::write_all(out, "\n");
      return line;
    }
    if (c == kCtrlC) {
      (void)base::write_all(out, "\n");
      mode.leave();
      if (::raise(SIGINT) != 0) return Error::from_errno(errno);
      return Error("interrupted");
    }
    if (c == kCtrlD) {
      if (line.empty()) {
        (void)base::write_all(out, "\n");
        return Error("unexpected end of file");
      }
      continue;
    }
    if (c == kBackspace || c == kDel) {
      drop_last_character(line);
    } else if (c == kCtrlU) {
      line.clear();
    } else if (c == kCtrlW) {
      drop_last_word(line);
    } else if (c == kEscape) {
      // A cursor or function key: ESC [ parameters final, or ESC O key.
      TVX_TRY(auto next, read_byte(in));
      if (next && *next == '[') {
        std::string params;
        for (;;) {
          TVX_TRY(auto p, read_byte(in));
          if (!p || (*p >= 0x40 && *p <= 0x7E)) {
            if (p && *p == '~' && params == "3") drop_last_character(line);  // the Delete key
            break;
          }
          if (params.size() < 16) params.push_back(static_cast<char>(*p));
        }
      } else if (next && *next == 'O') {
        TVX_TRY(auto key, read_byte(in));
        (void)key;
      }
    } else if (c >= 0x20) {
      line.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace tolvexan::desktop
