// Two of our peers in one process, signalling each other directly, with
// every event run on one io_context that the test drives.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "post_gate.hpp"
#include "tolvexan/rtc/peer_connection.hpp"

namespace tolvexan::rtc::testing {

namespace asio = boost::asio;

// Records what a data channel reports, for a test to check afterwards. `on_each` sees a message
// before it joins `messages`, so a count of `messages` taken inside it does not yet include that
// one.
struct ChannelLog : DataChannelHandler {
  bool opened = false;
  bool closed = false;
  std::vector<Message> messages;
  std::vector<Error> errors;
  std::function<void(const Message&)> on_each;
  void on_open() override { opened = true; }
  void on_message(Message m) override {
    if (on_each) on_each(m);
    messages.push_back(std::move(m));
  }
  void on_close() override { closed = true; }
  void on_error(const Error& e) override { errors.push_back(e); }
};

// One end of the pair: it logs its own peer's events and passes local candidates straight to the
// other side. Candidates that arrive before the remote description is applied wait in `early`.
struct Side : PeerHandler {
  std::shared_ptr<PeerConnection> pc;
  // Not owned; the pair holds both sides. The candidate events use it unchecked, so it must be set
  // before gathering can report anything.
  Side* other = nullptr;
  bool remote_set = false;
  // An empty entry is the end-of-candidates mark and keeps its place behind the candidates before
  // it.
  std::vector<std::optional<IceCandidate>> early;
  std::vector<PeerConnectionState> states;
  std::vector<std::shared_ptr<DataChannel>> incoming;
  std::vector<std::shared_ptr<RemoteTrack>> tracks;
  std::vector<Error> failures;
  bool gathered = false;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;

  void on_local_candidate(IceCandidate c) override { other->take(std::move(c)); }
  void on_gathering_state(GatheringState s) override {
    if (s != GatheringState::complete) return;
    gathered = true;
    other->take(std::nullopt);
  }
  void on_connection_state(PeerConnectionState s) override { states.push_back(s); }
  void on_data_channel(std::shared_ptr<DataChannel> ch) override {
    incoming.push_back(ch);
    if (on_channel) on_channel(ch);
  }
  void on_failure(const Error& e) override { failures.push_back(e); }
  void on_track(std::shared_ptr<RemoteTrack> t) override { tracks.push_back(std::move(t)); }

  void take(std::optional<IceCandidate> c) {
    if (!remote_set) {
      early.push_back(std::move(c));
      return;
    }
    pc->add_ice_candidate(std::move(c), {});
  }
  void remote_done() {
    // From here `take` passes candidates on directly; the waiting ones are handed over in the
    // order they came.
    remote_set = true;
    for (auto& c : early) pc->add_ice_candidate(std::move(c), {});
    early.clear();
  }
  // Searches the whole history, so a state the peer has since left still counts.
  bool has_state(PeerConnectionState s) const {
    for (auto x : states)
      if (x == s) return true;
    return false;
  }
};

class PeerPair {
 public:
  asio::io_context io;
  // Keeps `io` from stopping when it runs out of handlers; once stopped, run_one_for would return
  // at once and later posts would not run.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  PostGate gate{io};
  std::shared_ptr<Side> a = std::make_shared<Side>();  // the offerer
  std::shared_ptr<Side> b = std::make_shared<Side>();  // the answerer
  std::optional<Error> signalling_error;
  // Applied to the answer before the offerer sees it.
  std::function<void(Description&)> edit_answer;

  Configuration config() {
    Configuration c;
    c.local_addresses = {"127.0.0.1"};  // loopback only
    c.post = gate.poster();
    return c;
  }

  bool create(Configuration ca, Configuration cb) {
    auto pa = PeerConnection::create(std::move(ca), a);
    auto pb = PeerConnection::create(std::move(cb), b);
    if (!pa || !pb) return false;
    a->pc = *pa;
    b->pc = *pb;
    a->other = b.get();
    b->other = a.get();
    return true;
  }
  bool create() { return create(config(), config()); }

  // With media on both sides.
  struct Media {
    MediaSettings settings;
    InterceptorRegistry interceptors;
  };
  bool create(Configuration ca, Media ma, Configuration cb, Media mb) {
    auto pa = PeerConnection::create(std::move(ca), a, std::move(ma.settings), std::move(ma.interceptors));
    auto pb = PeerConnection::create(std::move(cb), b, std::move(mb.settings), std::move(mb.interceptors));
    if (!pa || !pb) return false;
    a->pc = *pa;
    b->pc = *pb;
    a->other = b.get();
    b->other = a.get();
    return true;
  }

  // Offer, answer and both descriptions, chained on the io_context.
  void negotiate() {
    // Copied into each step, since negotiate can return before the later ones run. A failed step
    // stores its error here and ends the chain.
    auto fail = [this](const Error& e) { signalling_error = e; };
    a->pc->create_offer([=, this](Result<Description> offer) {
      if (!offer) return fail(offer.error());
      a->pc->set_local_description(*offer, [=, this](Result<void> r) {
        if (!r) return fail(r.error());
        // Through text, as signalling carries it.
        auto parsed = Description::parse(offer->to_sdp(), SdpType::offer);
        if (!parsed) return fail(parsed.error());
        b->pc->set_remote_description(*parsed, [=, this](Result<void> r) {
          if (!r) return fail(r.error());
          // Only now can b add the candidates of a that may have arrived ahead of the offer.
          b->remote_done();
          b->pc->create_answer([=, this](Result<Description> answer) {
            if (!answer) return fail(answer.error());
            b->pc->set_local_description(*answer, [=, this](Result<void> r) {
              if (!r) return fail(r.error());
              auto parsed = Description::parse(answer->to_sdp(), SdpType::answer);
              if (!parsed) return fail(parsed.error());
              // b has already applied its own unedited answer, so an edit changes only what a is
              // told.
              if (edit_answer) edit_answer(*parsed);
              a->pc->set_remote_description(*parsed, [=, this](Result<void> r) {
                if (!r) return fail(r.error());
                a->remote_done();
              });
            });
          });
        });
      });
    });
  }

  // Runs events until `done` holds or the time is up.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Checked before the clock, so a condition that already holds succeeds even with a limit of
    // zero.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // At most one handler runs between checks of `done`, and an idle wait ends after 20 ms, so
      // the deadline can be overrun by about that plus one handler's run time.
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  bool connected() const {
    return a->has_state(PeerConnectionState::connected) && b->has_state(PeerConnectionState::connected);
  }

  // The peers post their events to `io`: they are closed before it goes,
  // and the gate shut, or an event still on its way (a strand still inside
  // the post of the last completion) would reach a destroyed io_context.
  ~PeerPair() {
    // The gate is still open here: the close completions come through it, and shutting it first
    // would drop them and leave `close_both` waiting out its 20 seconds.
    close_both();
    gate.close();
  }
  PeerPair() = default;
  PeerPair(const PeerPair&) = delete;
  PeerPair& operator=(const PeerPair&) = delete;

  // Closes both and waits for both completions.
  bool close_both() {
    // Shared with the completions, which may still run after a timeout has ended this call; a
    // local counter would be gone by then.
    auto done = std::make_shared<int>(0);
    int expected = 0;
    for (auto* side : {a.get(), b.get()}) {
      if (!side->pc) continue;
      ++expected;
      side->pc->close([done] { ++*done; });
    }
    return run_until([&] { return *done == expected; });
  }
};

}  // namespace tolvexan::rtc::testing
