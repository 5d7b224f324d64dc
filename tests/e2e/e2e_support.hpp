// What the end-to-end tests share: child processes with pipes, the server,
// accounts made through the server's own approval page, and a viewer driven
// by our WebRTC peer and signalling over the server's /ws/view.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/net/websocket.hpp"
#include "base/runtime.hpp"
#include "host/peer.hpp"
#include "proto/rest.hpp"
#include "proto/signal.hpp"
#include "session/peer_setup.hpp"
#include "tolvexan/rtc/peer_connection.hpp"
#include "ws_client.hpp"

// Wraps processes, HTTP calls and a WebRTC peer in helpers that a test can call one after the
// other. Server runs the program through Child and learns its address from the first line of
// output; link() turns that port into tokens, and a Viewer uses a token to join a session. A
// spawned task puts each WebSocket frame on a channel, and the Viewer's blocking calls take the
// frames off again, so the exchange advances only while one of them runs. The order for a Viewer
// is join_code or connect_device, then offer, then wait_connected.
extern char** environ;

namespace tolvexan::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process with its standard input, output and error on pipes.
class Child {
 public:
  // Builds the environment and the arguments, then spawns with three pipes. argv[0] must be a
  // path, since posix_spawn does not search PATH.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      // Inherited TOLVEXAN_ variables are dropped so that the settings of whoever runs the tests
      // do not reach the child; only those passed in `env` do. The split is at the first '=', so
      // "A=b=c" gives A the value "b=c".
      if (eq == std::string::npos || entry.rfind("TOLVEXAN_", 0) == 0) continue;
      all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : all) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers lead into the strings of `entries`, so that vector has to be complete before
    // this loop and outlive the spawn.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of the children spawned later, which could
    // otherwise hold a pipe open and hide its end. The copies that dup2 makes on 0, 1 and 2 do not
    // carry the flag and stay open in the child.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps just its own ends. Had it kept the write ends of output and error too,
    // reading would not see their end after the child exits.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // Once wait_exit has collected the child, pid_ is -1 and this is skipped; the system may have
    // given the old number to another process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Turns false again once wait_exit has collected the exit status.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Holds what has been read so far; it grows during wait_for and wait_exit, as nothing reads in
  // the background.
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

  void write_stdin(const std::string& text) {
    // The `!` is there because GCC warns about an unused result of write even with a cast to void.
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    // Marks the descriptor as closed, so that the destructor does not close a number that may be
    // in use elsewhere by then.
    in_ = -1;
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Reads until standard output holds `needle` after `from` (true), the
  // pipes close or the limit passes (false).
  bool wait_for(const std::string& needle, Clock::duration limit = 20s, std::size_t from = 0) {
    const auto deadline = Clock::now() + limit;
    while (out_text_.find(needle, from) == std::string::npos) {
      if (!read_some(deadline)) return out_text_.find(needle, from) != std::string::npos;
    }
    return true;
  }

  // Waits for the exit, reading what is left; nothing when the limit passed.
  std::optional<int> wait_exit(Clock::duration limit = 20s) {
    const auto deadline = Clock::now() + limit;
    // Drains both pipes before asking for the status: a child blocked on a full pipe could not
    // exit. If the deadline passes here, the loop below does not run and the result is empty.
    while (read_some(deadline)) {
    }
    while (Clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        // A child ended by a signal gives 128 plus its number, as shells report it: SIGTERM (15)
        // becomes 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return std::nullopt;
  }

 private:
  // One read from whichever pipe is ready; false once both are closed or
  // the deadline passed.
  bool read_some(Clock::time_point deadline) {
    for (;;) {
      if (out_ < 0 && err_ < 0) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // Both pipes are watched together, so a child that writes much to standard error does not
      // stall while a test waits for standard output. poll skips an entry whose descriptor is -1.
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      // Sleeps at most 100 ms at a time and then checks the deadline again; the cap also keeps the
      // value within an int.
      int n = ::poll(fds, 2, static_cast<int>(std::min<long>(left, 100)));
      if (n <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        int& fd = i == 0 ? out_ : err_;
        std::string& sink = i == 0 ? out_text_ : err_text_;
        if (got > 0) {
          sink.append(buf, static_cast<std::size_t>(got));
        } else {
          ::close(fd);
          fd = -1;
        }
      }
      return true;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

// Server passes these to its child, and the remote-access test also sets them in its own process
// for the host loop it runs there.
inline std::map<std::string, std::string> test_env() {
  return {{"TOLVEXAN_CAPTURE", "synthetic"},
          {"TOLVEXAN_INPUT", "record"},
          {"TOLVEXAN_ICE_ADDRESSES", "127.0.0.1"},
          {"TOLVEXAN_NAME", "Test PC"}};
}

// tolvexan-server on 127.0.0.1; port 0 lets the system pick one.
class Server {
 public:
  explicit Server(std::uint16_t port = 0, std::string state = {}) { start(port, std::move(state)); }
  void start(std::uint16_t port, std::string state) {
    std::vector<std::string> argv{TOLVEXAN_SERVER_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(port)};
    if (!state.empty()) {
      argv.push_back("--state");
      argv.push_back(state);
    }
    state_ = state;
    child_.emplace(argv, test_env());
    // The first complete line of output is taken as the server's URL, and its arrival as the sign
    // that the server is up.
    child_->wait_for("\n", 20s);
    url_ = child_->out().substr(0, child_->out().find('\n'));
    auto colon = url_.rfind(':');
    // With port 0 this is where the real port becomes known: a line ending in ":43117" sets port_
    // to 43117, which restart() then reuses. Without a colon port_ keeps its value.
    if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(colon + 1)));
  }
  void stop() {
    if (!child_) return;
    child_->signal(SIGTERM);
    child_->wait_exit(10s);
    // Destroying the Child kills a server that did not exit within the 10 s.
    child_.reset();
  }
  void restart() {
    stop();
    start(port_, state_);
  }
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }

 private:
  std::optional<Child> child_;
  std::string url_;
  std::uint16_t port_ = 0;
  std::string state_;
};

namespace st = server::testing;

// Spawned tasks need a default-constructible value; a Result is not one.
template <typename T>
base::Task<std::optional<T>> in_optional(base::Task<T> task) {
  co_return co_await std::move(task);
}
// The join result gains a layer: for a Task of Result<X>, a test checks the join, then the
// optional, then the Result.
template <typename T>
base::JoinHandle<std::optional<T>> start(base::Runtime& rt, base::Task<T> task) {
  return rt.spawn(in_optional(std::move(task)));
}

// The texts are held by reference, so they must outlive the task. Temporaries are fine inside a
// block_on call, which returns after the task is done, but not for a task that is stored or
// spawned.
inline base::Task<st::Reply> rest(std::uint16_t port, st::http::verb method, const std::string& target,
                                  const std::string& body, const std::string& bearer = st::kNoText) {
  co_return co_await st::request(port, method, target, body, st::kJson, bearer);
}

// Links an app or a computer to the account of `email` through the approval
// page, as a browser would; the token (and for a computer its id).
struct Linked {
  std::string token;
  std::string device;
};
// Three requests: start the link, approve its code with a form post, then poll once for the
// outcome. Any failure is recorded in the test and gives an empty Linked, so callers can check the
// token.
inline base::Task<Linked> link(std::uint16_t port, bool device, std::string email, std::string name) {
  proto::ClientInfo info;
  info.name = device ? "Test PC" : "Helper's laptop";
  // Named arguments only: GCC 12 destroys temporaries of a co_await twice.
  std::string start_target = device ? "/api/devices/link" : "/api/apps/link";
  std::string start_body = info.to_json();
  auto started = co_await rest(port, st::http::verb::post, start_target, start_body);
  auto link = proto::LinkStarted::from_json(started.body);
  // EXPECT and an explicit co_return, because the ASSERT macros contain a plain return, which a
  // coroutine may not use.
  EXPECT_TRUE(link.ok()) << started.body;
  if (!link.ok()) co_return Linked{};
  // The values go in unescaped, so `email` and `name` must not hold characters such as & or % that
  // have a meaning in a form.
  std::string form = "code=" + link->code + "&email=" + email + "&name=" + name + "&decision=approve";
  std::string page = "/link", form_type = "application/x-www-form-urlencoded";
  auto approved = co_await st::request(port, st::http::verb::post, page, form, form_type);
  EXPECT_EQ(approved.status, 200u) << approved.body;
  proto::LinkPoll poll;
  poll.poll = link->poll;
  std::string poll_target = "/api/devices/link/poll", poll_body = poll.to_json();
  auto polled = co_await rest(port, st::http::verb::post, poll_target, poll_body);
  auto status = proto::LinkStatus::from_json(polled.body);
  EXPECT_TRUE(status.ok()) << polled.body;
  if (!status.ok()) co_return Linked{};
  if (auto* a = status->get<proto::LinkStatus::Approved>()) co_return Linked{a->token, a->device};
  // A linked app gets no device id, so `device` stays empty.
  if (auto* s = status->get<proto::LinkStatus::SignedIn>()) co_return Linked{s->token, {}};
  ADD_FAILURE() << "link not decided: " << polled.body;
  co_return Linked{};
}

// On return the optional holds a value, be it a socket or an error; Viewer::open relies on this
// and dereferences it unchecked.
inline base::Task<std::optional<Result<base::net::WebSocket>>> open_view(std::string url, std::string token) {
  base::net::WebSocketOptions options;  // by name: see link()
  co_return co_await base::net::WebSocket::connect(url, token, options);
}

inline base::Task<void> read_frames(base::net::WebSocket ws, base::UnboundedSender<Result<std::string>> to) {
  for (;;) {
    auto r = co_await ws.receive();
    // Noted before the move below, after which `r` must not be asked. The failure itself is
    // forwarded too, so the reader learns why the frames stopped.
    const bool failed = !r.ok();
    if (to.send(std::move(r)) || failed) co_return;
  }
}

// The helper's side: signalling over /ws/view and one of our peers that
// offers a "control" data channel.
class Viewer {
 public:
  Viewer(base::Runtime& rt, std::uint16_t port, std::string app_token)
      : rt_(rt), port_(port), token_(std::move(app_token)) {}
  ~Viewer() {
    // A viewer that joined but made no offer has no peer to close.
    if (pc_) {
      std::promise<void> closed;
      pc_->close([&] { closed.set_value(); });
      closed.get_future().wait_for(5s);
    }
  }

  // POST /api/support/join or /api/devices/{id}/connect, then /ws/view.
  bool join_code(const std::string& code) {
    proto::JoinRequest body;
    body.code = code;
    return open(rt_.block_on(rest(port_, st::http::verb::post, "/api/support/join", body.to_json(), token_)));
  }
  bool connect_device(const std::string& id) {
    return open(rt_.block_on(
        rest(port_, st::http::verb::post, "/api/devices/" + id + "/connect", std::string(proto::kEmptyObject), token_)));
  }

  // The next signal that is not part of the WebRTC exchange (which is
  // handled on the way); nothing when none came in time.
  std::optional<proto::Signal> next_signal(Clock::duration limit = 20s) {
    // Waits in slices of 50 ms so that local candidates found meanwhile are sent between frames.
    // Frames that do not parse are skipped, while a failed receive ends the wait before the limit.
    // Signals that wait_connected set aside are in early_ and are not returned here.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      flush_candidates();
      auto frame = frames_.recv_blocking(50ms);
      if (!frame) continue;
      if (!frame->ok()) return std::nullopt;
      auto s = proto::Signal::from_json(**frame);
      if (!s.ok()) continue;
      if (handle_rtc(*s)) continue;
      return *s;
    }
    return std::nullopt;
  }

  // Needs the socket that a successful join_code or connect_device opens.
  void send(const proto::Signal& s) { (void)rt_.block_on(ws_->send(s.to_json())); }

  // Makes the peer and sends its offer: a "control" data channel and, with
  // `video`, a section that receives the screen. False when this build's
  // WebRTC stack cannot receive video yet.
  bool offer(bool video) {
    rtc::Configuration config;
    config.local_addresses = {"127.0.0.1"};
    handler_ = std::make_shared<Handler>();
    Result<std::shared_ptr<rtc::PeerConnection>> made = Error("not made");
    if (video) {
      rtc::MediaSettings media;
      media.register_video_codec(session::h264_codec_parameters());
      rtc::InterceptorRegistry registry;
      if (auto r = rtc::configure_default_interceptors(registry, media); !r.ok()) return false;
      made = rtc::PeerConnection::create(config, handler_, std::move(media), std::move(registry));
    } else {
      made = rtc::PeerConnection::create(config, handler_);
    }
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    if (!made.ok()) return false;
    pc_ = *made;
    if (video) {
      std::promise<bool> added;
      pc_->add_transceiver("video", rtc::Direction::recvonly, [&](Result<void> r) { added.set_value(r.ok()); });
      // Waits until the section is added, so that the offer made below includes it.
      if (!added.get_future().get()) return false;
    }
    std::promise<void> ready;
    // Asked for before the offer, which describes only what the peer has been given by then.
    pc_->create_data_channel("control", {}, [this](Result<std::shared_ptr<rtc::DataChannel>> r) {
      if (r.ok()) channel_ = *r;
    });
    pc_->create_offer([&](Result<rtc::Description> d) {
      // An error also releases the wait below, instead of letting it run its full 10 s.
      if (!d.ok()) return ready.set_value();
      pc_->set_local_description(*d, [&](Result<void>) { ready.set_value(); });
    });
    EXPECT_EQ(ready.get_future().wait_for(10s), std::future_status::ready);
    send(proto::Signal::Offer{session_, pc_->local_description()->to_sdp()});
    return true;
  }

  // Runs the exchange until the peer connection is up.
  bool wait_connected(Clock::duration limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (handler_ && handler_->state.load() == rtc::PeerConnectionState::connected) return true;
      flush_candidates();
      auto frame = frames_.recv_blocking(50ms);
      // A failed frame does not end this wait; the peer's state or the deadline decides.
      if (!frame || !frame->ok()) continue;
      auto s = proto::Signal::from_json(**frame);
      if (s.ok() && !handle_rtc(*s)) early_.push_back(*s);
    }
    return false;
  }

  const std::string& session() const { return session_; }
  std::vector<proto::Signal> early_;  // signals seen while connecting

 private:
  // Collects what the peer reports until the Viewer picks it up. The mutex guards `local`, which
  // the callbacks fill and flush_candidates empties; `state` is atomic and is read without it.
  struct Handler : rtc::PeerHandler {
    std::mutex mutex;
    std::vector<std::optional<rtc::IceCandidate>> local;
    std::atomic<rtc::PeerConnectionState> state{rtc::PeerConnectionState::new_};
    void on_local_candidate(rtc::IceCandidate c) override {
      std::lock_guard lock(mutex);
      local.push_back(std::move(c));
    }
    void on_gathering_state(rtc::GatheringState s) override {
      if (s != rtc::GatheringState::complete) return;
      std::lock_guard lock(mutex);
      // An empty entry after the candidates stands for the end of gathering and is sent on as a
      // Candidate signal without a candidate.
      local.push_back(std::nullopt);
    }
    void on_connection_state(rtc::PeerConnectionState s) override { state = s; }
  };

  bool open(const st::Reply& reply) {
    auto joined = proto::JoinResponse::from_json(reply.body);
    if (reply.status != 200 || !joined.ok()) {
      ADD_FAILURE() << "join: " << reply.status << " " << reply.body;
      return false;
    }
    session_ = joined->session;
    auto ws = std::move(*rt_.block_on(
        open_view("ws://127.0.0.1:" + std::to_string(port_) + "/ws/view?session=" + session_, token_)));
    if (!ws.ok()) {
      ADD_FAILURE() << ws.error().to_string();
      return false;
    }
    ws_ = *ws;
    // Joins the two sides: the spawned task owns the sender, and the blocking calls of the test
    // read frames_. ws_ stays here for sending.
    auto channel = base::unbounded_channel<Result<std::string>>();
    frames_ = std::move(channel.second);
    rt_.spawn(read_frames(*ws_, std::move(channel.first)));
    return true;
  }

  void flush_candidates() {
    // Before the answer has been handled, candidates stay queued in the handler and go out on a
    // later call.
    if (!handler_ || !remote_set_) return;
    std::vector<std::optional<rtc::IceCandidate>> out;
    {
      std::lock_guard lock(handler_->mutex);
      // Swapped out under the lock and sent after it is released, as each send blocks and would
      // hold up the peer's callbacks.
      out.swap(handler_->local);
    }
    for (auto& c : out) {
      std::optional<proto::IceCandidate> wire;
      if (c) wire = proto::IceCandidate{c->candidate, c->sdp_mid, c->sdp_mline_index, c->username_fragment};
      send(proto::Signal::Candidate{session_, wire});
    }
  }

  // Answers and candidates go to the peer; true when `s` was one.
  bool handle_rtc(const proto::Signal& s) {
    if (auto* a = s.get<proto::Signal::Answer>()) {
      auto d = rtc::Description::parse(a->sdp, rtc::SdpType::answer);
      EXPECT_TRUE(d.ok());
      // Still true, though nothing was applied: the signal belongs to the exchange and must not
      // reach the test as one of its own.
      if (!d.ok() || !pc_) return true;
      std::promise<void> set;
      pc_->set_remote_description(*d, [&](Result<void> r) {
        EXPECT_TRUE(r.ok());
        set.set_value();
      });
      set.get_future().wait_for(10s);
      // From here on flush_candidates sends what has gathered.
      remote_set_ = true;
      return true;
    }
    if (auto* c = s.get<proto::Signal::Candidate>()) {
      if (!pc_) return true;
      std::optional<rtc::IceCandidate> ice;
      // A signal without a candidate marks the end of the other side's list and is passed on as an
      // empty optional.
      if (c->candidate) {
        ice = rtc::IceCandidate{c->candidate->candidate, c->candidate->sdp_mid, c->candidate->sdp_mline_index,
                                c->candidate->username_fragment};
      }
      pc_->add_ice_candidate(std::move(ice), [](Result<void>) {});
      return true;
    }
    return false;
  }

  base::Runtime& rt_;
  std::uint16_t port_;
  std::string token_;
  std::string session_;
  std::optional<base::net::WebSocket> ws_;
  base::Receiver<Result<std::string>> frames_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> channel_;
  bool remote_set_ = false;
};

}  // namespace tolvexan::e2e
