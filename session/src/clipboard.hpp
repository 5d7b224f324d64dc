// The "clipboard" thread: keeps the local clipboard text in step with the
// peer's. It hands every new local text to its session and writes into the
// local clipboard every text that the session received from the peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "session/thread_channel.hpp"
#include "tolvexan/os/clipboard.hpp"

namespace tolvexan::session {

// Texts above this many bytes of UTF-8 are dropped in both directions.
inline constexpr std::size_t kClipboardLimit = 262144;
inline constexpr std::chrono::milliseconds kClipboardPoll{250};

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // The clipboard's text; an error when it holds none or cannot be read.
  virtual Result<std::string> read_text() = 0;
  // The same, where a text over `limit` bytes may come back as its size
  // alone, unfetched (this one fetches it and tells its size).
  virtual Result<os::ClipboardText> read_text_within(std::size_t limit);
  // A count that moves whenever the clipboard may have changed: while it
  // stays, the clipboard holds what the last read found. Nothing when the
  // backend can't tell (every look is then a read).
  virtual std::optional<std::uint64_t> changes() const { return std::nullopt; }
  // Makes `text` the clipboard's only content.
  virtual Result<void> write_text(const std::string& text) = 0;
};

// The X11 CLIPBOARD selection; `display` empty: DISPLAY.
Result<std::unique_ptr<ClipboardBackend>> open_system_clipboard(const std::string& display = {});

// A clipboard in memory for tests; the state is shared with the test.
class MemoryClipboard final : public ClipboardBackend {
 public:
  struct Image {};  // content that is not text
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::variant<std::monostate, std::string, Image> content;
    bool fail_writes = false;
    std::vector<std::string> written;  // every successful write, in order
    std::size_t reads = 0;
    bool dropped = false;  // the backend was destroyed (its thread ended)

    void set(std::variant<std::monostate, std::string, Image> value);
    // Waits until `done` holds under the lock, or the deadline passes.
    bool wait(const std::function<bool(State&)>& done, std::chrono::milliseconds timeout);
  };

  explicit MemoryClipboard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~MemoryClipboard() override;

  Result<std::string> read_text() override;
  Result<void> write_text(const std::string& text) override;

 private:
  std::shared_ptr<State> state_;
};

// Where the thread puts local changes: false once the session's receiving
// end is gone, which ends the thread.
using ClipboardOutgoing = std::function<bool(std::string)>;
using ClipboardSender = ThreadSender<std::string>;

// Starts the detached "clipboard" thread on the system clipboard; nothing
// (after a warning) when it cannot start.
std::optional<ClipboardSender> spawn_clipboard_thread(ClipboardOutgoing outgoing);
std::optional<ClipboardSender> spawn_clipboard_thread(ClipboardOutgoing outgoing,
                                                      std::unique_ptr<ClipboardBackend> backend,
                                                      std::chrono::milliseconds poll = kClipboardPoll);

// The body of the thread; returns when the incoming channel closes or the
// outgoing one is found closed.
void run_clipboard_thread(ThreadReceiver<std::string> incoming, const ClipboardOutgoing& outgoing,
                          ClipboardBackend& backend, std::chrono::milliseconds poll = kClipboardPoll);

}  // namespace tolvexan::session
