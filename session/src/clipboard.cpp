/*
 * Polls the local clipboard and waits for the peer's texts in one loop, so that the clipboard
 * calls and the record of the last seen text stay on a single thread. A text from the peer is
 * written through the backend and kept in `last`; a local text goes out when it differs from
 * `last`, which keeps a text just received from being sent back. The caller holds the sending half
 * of the channel, and the loop ends when that channel closes or the outgoing callback returns
 * false.
 */
#include "session/clipboard.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "tolvexan/os/clipboard.hpp"

namespace tolvexan::session {
namespace {

constexpr const char* kClipboardLog = "tolvexan_host::clipboard";

class SystemClipboard final : public ClipboardBackend {
 public:
  explicit SystemClipboard(os::X11Clipboard clipboard) : clipboard_(std::move(clipboard)) {}
  Result<std::string> read_text() override { return clipboard_.read_text(); }
  Result<os::ClipboardText> read_text_within(std::size_t limit) override { return clipboard_.read_text_within(limit); }
  std::optional<std::uint64_t> changes() const override { return clipboard_.changes(); }
  Result<void> write_text(const std::string& text) override { return clipboard_.write_text(text); }

 private:
  os::X11Clipboard clipboard_;
};

// What the thread last saw on the clipboard or wrote there: a text, or the
// size of one over the limit that was not fetched.
struct SeenText {
  std::string text;
  std::optional<std::size_t> unfetched;

  static SeenText of(os::ClipboardText read) {
    // An oversized text that came without its bytes is kept as a size: 300000 bytes unfetched
    // gives {"", 300000}. If the backend did fetch it, the text is kept whole and the size check
    // before sending holds it back.
    if (read.over_limit && read.text.empty()) return {{}, read.bytes};
    return {std::move(read.text), std::nullopt};
  }
  // Two unfetched texts of equal size compare equal; neither of them would be sent.
  bool same(const SeenText& o) const { return unfetched == o.unfetched && text == o.text; }
};

}  // namespace

Result<os::ClipboardText> ClipboardBackend::read_text_within(std::size_t limit) {
  TVX_TRY(auto text, read_text());
  os::ClipboardText read;
  // Size and limit check come before the move, which leaves `text` without its content. A text of
  // exactly `limit` bytes is not over it.
  read.bytes = text.size();
  read.over_limit = text.size() > limit;
  read.text = std::move(text);
  return read;
}

Result<std::unique_ptr<ClipboardBackend>> open_system_clipboard(const std::string& display) {
  TVX_TRY(os::X11Clipboard clipboard, os::X11Clipboard::open(display));
  return std::unique_ptr<ClipboardBackend>(std::make_unique<SystemClipboard>(std::move(clipboard)));
}

void MemoryClipboard::State::set(std::variant<std::monostate, std::string, Image> value) {
  {
    std::lock_guard lock(mutex);
    content = std::move(value);
  }
  changed.notify_all();
}

// `done` runs with the mutex held, so it must not call `set`, which locks the same mutex. It is
// tested before the first wait, and its value at the deadline is the result.
bool MemoryClipboard::State::wait(const std::function<bool(State&)>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return done(*this); });
}

MemoryClipboard::~MemoryClipboard() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock, so that a waiter cannot test the flag and then miss the notify. The
    // shared state outlives this object for as long as someone else holds it.
    state_->dropped = true;
  }
  state_->changed.notify_all();
}

Result<std::string> MemoryClipboard::read_text() {
  std::lock_guard lock(state_->mutex);
  // Counted before the outcome is known: a read that fails for an image or an empty clipboard
  // counts too.
  ++state_->reads;
  state_->changed.notify_all();
  if (auto* text = std::get_if<std::string>(&state_->content)) return *text;
  if (std::holds_alternative<Image>(state_->content)) return Error("the clipboard holds no text");
  return Error("the clipboard is empty");
}

Result<void> MemoryClipboard::write_text(const std::string& text) {
  {
    std::lock_guard lock(state_->mutex);
    // A refused write changes neither `content` nor `written`, and wakes no waiter.
    if (state_->fail_writes) return Error("the clipboard cannot be written");
    state_->content = text;
    state_->written.push_back(text);
  }
  state_->changed.notify_all();
  return {};
}

void run_clipboard_thread(ThreadReceiver<std::string> incoming, const ClipboardOutgoing& outgoing,
                          ClipboardBackend& backend, std::chrono::milliseconds poll) {
  std::optional<SeenText> last;
  // The backend's count of changes when a read last told what the clipboard
  // holds: while the count stays, nothing is asked of the clipboard's owner
  // (a large text left there costs nothing). A read that the owner did not
  // answer in time tells nothing, and is made again.
  std::optional<std::uint64_t> read_at;
  auto read = [&]() -> Result<SeenText> {
    // Taken before the read, so that a change arriving during it leaves the count ahead of
    // `read_at` and the next poll reads again.
    const auto changes = backend.changes();
    auto text = backend.read_text_within(kClipboardLimit);
    // The count as of the read's look at the owner, where the backend tells
    // it: the one taken before may not have counted yet a change that the
    // read already saw, which would make the next poll read again.
    if (text.ok() && text.value().changes) {
      read_at = text.value().changes;
    } else if (text.ok() || !text.error().is(os::kClipboardNoAnswer)) {
      // Other errors are recorded like a success: a clipboard without text is not asked again
      // until its count moves.
      read_at = changes;
    }
    if (!text.ok()) return std::move(text).error();
    return SeenText::of(std::move(text).value());
  };
  // False while either count is missing, so a backend that cannot count its changes is read at
  // every poll.
  auto unchanged = [&] {
    const auto changes = backend.changes();
    return changes && read_at && *changes == *read_at;
  };
  // What is on the clipboard at the start is the baseline and is not sent. If this read fails,
  // `last` stays empty and the first text found later goes out.
  if (auto initial = read(); initial.ok()) last = std::move(initial).value();
  while (true) {
    std::optional<std::string> from_peer;
    // The deadline is set anew on each pass, so an item from the peer restarts the wait before the
    // next local poll.
    switch (incoming.recv_until(std::chrono::steady_clock::now() + poll, from_peer)) {
      case RecvStatus::item: {
        if (from_peer->size() > kClipboardLimit) continue;
        if (auto written = backend.write_text(*from_peer); written.ok()) {
          TVX_DEBUG(kClipboardLog, "clipboard: set from the viewer bytes={}", from_peer->size());
          // The next poll reads this same text back and finds it equal to `last`. After a failed
          // write `last` keeps its old value, since the clipboard was not set.
          last = SeenText{std::move(*from_peer), std::nullopt};
        } else {
          TVX_WARN(kClipboardLog, "clipboard: {}", written.error().to_string());
        }
        continue;
      }
      case RecvStatus::closed:
        return;
      case RecvStatus::timeout:
        // Leaves the switch alone and goes on to the poll below, where the `continue` of the item
        // case skips it.
        break;
    }
    if (unchanged()) continue;
    auto text = read();
    if (!text.ok()) {
      TVX_TRACE(kClipboardLog, "clipboard: {}", text.error().to_string());
      continue;
    }
    if (last && last->same(*text)) continue;
    const std::size_t bytes = text->unfetched ? *text->unfetched : text->text.size();
    TVX_DEBUG(kClipboardLog, "clipboard: changed here, sending bytes={}", bytes);
    // Copied before the text is moved out below, and recorded for oversized texts too, so that one
    // of them is logged once and not at every poll.
    last = *text;
    if (!text->unfetched && bytes <= kClipboardLimit && !outgoing(std::move(text->text))) return;
  }
}

// The closure owns the receiver, the callback and the backend, so they live as long as the
// detached thread needs them. Nobody can join it; closing the channel is the caller's way to stop
// it.
std::optional<ClipboardSender> spawn_clipboard_thread(ClipboardOutgoing outgoing,
                                                      std::unique_ptr<ClipboardBackend> backend,
                                                      std::chrono::milliseconds poll) {
  auto channel = thread_channel<std::string>();
  try {
    std::thread thread([incoming = std::move(channel.second), outgoing = std::move(outgoing),
                        backend = std::move(backend), poll]() mutable {
      pthread_setname_np(pthread_self(), "clipboard");
      run_clipboard_thread(std::move(incoming), outgoing, *backend, poll);
    });
    thread.detach();
  } catch (const std::system_error& e) {
    TVX_WARN(kClipboardLog, "clipboard thread: {}", e.what());
    return std::nullopt;
  }
  return std::move(channel.first);
}

std::optional<ClipboardSender> spawn_clipboard_thread(ClipboardOutgoing outgoing) {
  auto backend = open_system_clipboard();
  if (!backend.ok()) {
    TVX_WARN(kClipboardLog, "clipboard thread: {}", backend.error().to_string());
    return std::nullopt;
  }
  return spawn_clipboard_thread(std::move(outgoing), std::move(backend).value());
}

}  // namespace tolvexan::session
