// Connection set-up against a foreign WebRTC peer: from the offer to the
// "control" channel open on our side (ICE, DTLS and SCTP), with Debian's
// aiortc (bench/rtc/setup_peer.py) on loopback as the other side, both
// roles. Our own two peers are timed the same way for comparison. Runs in
// a network namespace of its own when it can (root), as the tests do.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <boost/json/src.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../rtc/tests/peer_pair.hpp"
#include "base/log.hpp"
#include "rtc_impl/transport/dtls_transport.hpp"
#include "tolvexan/rtc/peer_connection.hpp"

// Times connection set-up and reports it to Google Benchmark as manual time, which leaves process
// start, peer creation and teardown out of the figures. For the foreign peer, a Session joins a
// child process to an io_context: a thread reads the child's JSON lines and posts them, the
// current on_line handles them, and our lines go back through the child's stdin. Session::start
// has to succeed before round is called, and round installs its own on_line and clears it before
// it returns. The other benchmarks need no child: one negotiates two in-process peers, the other
// links two DTLS transports by callbacks.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tolvexan::rtc;
using Clock = std::chrono::steady_clock;

// The aiortc process and its lines, posted to `io` as they come.
class Aiortc {
 public:
  explicit Aiortc(asio::io_context& io) : io_(io) {}
  // The order matters: closing our end gives the child end of file on its stdin, waitpid then
  // blocks until it has exited, and its exit closes the pipe the reader waits on, so that the join
  // can return.
  ~Aiortc() {
    if (pid_ > 0) {
      ::close(to_);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool start(std::function<void(json::object)> on_line) {
    // `in` carries our lines to the child's stdin, `out` its stdout back to us. Each process must
    // drop the ends it does not use: a write end left open in the wrong process would keep the
    // reader of that pipe from ever seeing end of file.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::string script = TOLVEXAN_SOURCE_DIR "/bench/rtc/setup_peer.py";
    std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), script.data(), nullptr};
    int r = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (r != 0) return false;
    to_ = in[1];
    reader_ = std::thread([this, from = out[0], on_line = std::move(on_line)] {
      // The stream owns the descriptor from here on, and the fclose after the loop closes it.
      // getline reuses and grows one buffer, hence the single free.
      FILE* f = ::fdopen(from, "r");
      char* line = nullptr;
      std::size_t size = 0;
      while (::getline(&line, &size, f) > 0) {
        // A line that is not JSON, or is JSON but not an object, is skipped, so stray output of
        // the script does not end the reading.
        json::value v;
        try {
          v = json::parse(line);
        } catch (...) {
          continue;
        }
        if (!v.is_object()) continue;
        // The handler runs on whichever thread runs `io`, not on this one, so what on_line touches
        // needs no lock against the reader.
        asio::post(io_, [on_line, o = v.as_object()] { on_line(o); });
      }
      std::free(line);
      std::fclose(f);
    });
    return true;
  }

  void send(const json::object& o) {
    std::string line = json::serialize(o) + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    // A pipe may take only part of a line in one write; the loop goes on from where the last write
    // stopped.
    while (left > 0) {
      auto n = ::write(to_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  asio::io_context& io_;
  pid_t pid_ = -1;
  int to_ = -1;
  std::thread reader_;
};

// Our side of a round: passes local candidates on to the peer and records the outcome in two flags
// that round polls.
struct Ours : PeerHandler {
  std::function<void(json::object)> to_them;
  std::shared_ptr<DataChannel> channel;
  bool open = false;
  bool failed = false;
  void on_local_candidate(IceCandidate c) override {
    to_them({{"type", "candidate"},
             {"candidate", c.candidate},
             {"sdpMid", c.sdp_mid.value_or("0")},
             {"sdpMLineIndex", c.sdp_mline_index.value_or(0)}});
  }
  void on_gathering_state(GatheringState s) override {
    // A null candidate tells the other side that no more will follow; round reads the same mark in
    // the other direction.
    if (s == GatheringState::complete) to_them({{"type", "candidate"}, {"candidate", nullptr}});
  }
  void on_connection_state(PeerConnectionState s) override {
    if (s == PeerConnectionState::failed) failed = true;
  }
  // Reached when the peer made the channel, as in the rounds it offers. The channel counts as open
  // as soon as it is handed over.
  void on_data_channel(std::shared_ptr<DataChannel> ch) override {
    channel = ch;
    open = true;
  }
};

// Reports the opening of a channel we made ourselves. It writes through a plain pointer, so the
// flag has to outlive the channel's use of this handler.
struct OpenFlag : DataChannelHandler {
  bool* open;
  explicit OpenFlag(bool* o) : open(o) {}
  void on_open() override { *open = true; }
};

// One process of aiortc for every round of a benchmark.
struct Session {
  asio::io_context io;
  // Without this guard the context would stop whenever it ran out of handlers, and run_one_for
  // would then return at once instead of waiting for the next line.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Declared after `io` so that it is destroyed first: its destructor joins the reader thread,
  // which posts to `io` up to its last line.
  Aiortc aiortc{io};
  std::function<void(json::object)> on_line;
  bool ready = false;

  bool start() {
    bool ok = aiortc.start([this](json::object o) {
      if (o.at("type").as_string() == "ready") ready = true;
      if (on_line) on_line(std::move(o));
    });
    return ok && run_until([this] { return ready; }, std::chrono::seconds(20));
  }
  // Runs `io` on the calling thread until done() holds, and is the only place here that does, so
  // posted lines and callbacks make progress only inside it. Each wait lasts at most 5 ms, which
  // bounds how late the deadline is noticed; a condition that already holds returns true without
  // running anything.
  bool run_until(const std::function<bool()>& done, Clock::duration limit = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // One connection from the offer to our channel open; its time, or none.
  std::optional<Clock::duration> round(bool they_offer) {
    Configuration config;
    config.local_addresses = {"127.0.0.1"};
    // Work the connection hands to `post` goes to the same context as the child's lines, so both
    // run in turn on the thread inside run_until.
    config.post = [this](std::function<void()> f) { asio::post(io, std::move(f)); };
    auto ours = std::make_shared<Ours>();
    ours->to_them = [this](json::object o) { aiortc.send(o); };
    auto made = PeerConnection::create(config, ours);
    if (!made) return std::nullopt;
    auto pc = *made;
    bool remote_set = false;
    // Candidates may arrive while the remote description is still being set, and a connection can
    // take them only after that. They wait here in order; an empty optional stands for the end of
    // candidates and is queued like the rest.
    std::vector<std::optional<IceCandidate>> early;
    Clock::time_point started{};
    // This captures the locals of round by reference, so it must not stay installed after the
    // return.
    on_line = [&](json::object o) {
      std::string type(o.at("type").as_string());
      if (type == "offer" || type == "answer") {
        // When they offer, the clock starts as their offer reaches us, so the time they take to
        // make it is not counted. When we offer, it starts before our channel and offer are made,
        // and that work is included.
        if (type == "offer") started = Clock::now();
        auto d = Description::parse(std::string(o.at("sdp").as_string()),
                                     type == "offer" ? SdpType::offer : SdpType::answer);
        if (!d) return;
        pc->set_remote_description(*d, [&, type](tolvexan::Result<void> r) {
          if (!r) return;
          remote_set = true;
          for (auto& c : early) pc->add_ice_candidate(std::move(c), {});
          early.clear();
          if (type != "offer") return;
          pc->create_answer([&](tolvexan::Result<Description> a) {
            if (!a) return;
            pc->set_local_description(*a, [&](tolvexan::Result<void> r) {
              if (r) aiortc.send({{"type", "answer"}, {"sdp", pc->local_description()->to_sdp()}});
            });
          });
        });
      } else if (type == "candidate") {
        std::optional<IceCandidate> c;
        // The line's own sdpMid and index are not read: each candidate is placed on mid "0", index
        // 0.
        if (!o.at("candidate").is_null()) c = IceCandidate{std::string(o.at("candidate").as_string()), "0", 0, {}};
        if (remote_set)
          pc->add_ice_candidate(std::move(c), {});
        else
          early.push_back(std::move(c));
      }
    };
    aiortc.send({{"type", "round"}, {"they_offer", they_offer}});
    if (!they_offer) {
      started = Clock::now();
      // The channel comes before the offer because an offer describes only what the connection
      // already has; without it there would be no data section to negotiate.
      pc->create_data_channel("control", {}, [&](tolvexan::Result<std::shared_ptr<DataChannel>> r) {
        if (!r) return;
        ours->channel = *r;
        (*r)->set_handler(std::make_shared<OpenFlag>(&ours->open));
      });
      pc->create_offer([&](tolvexan::Result<Description> d) {
        if (!d) return;
        pc->set_local_description(*d, [&](tolvexan::Result<void> r) {
          if (r) aiortc.send({{"type", "offer"}, {"sdp", pc->local_description()->to_sdp()}});
        });
      });
    }
    // A failed connection ends the wait as well, rather than using up the full 10 s. The time is
    // taken right after, ahead of the teardown.
    const bool done = run_until([&] { return ours->open || ours->failed; });
    const auto took = Clock::now() - started;
    bool ended = false;
    // From here only the peer's "ended" counts, and late candidates are ignored. Waiting for it
    // and for our own close keeps this round's traffic out of the next one.
    on_line = [&](json::object o) {
      if (o.at("type").as_string() == "ended") ended = true;
    };
    aiortc.send({{"type", "end"}});
    bool closed = false;
    pc->close([&] { closed = true; });
    run_until([&] { return closed && ended; });
    on_line = {};
    if (!done || ours->failed) return std::nullopt;
    return took;
  }
};

void set_up_with_aiortc(benchmark::State& state, bool they_offer) {
  Session session;
  if (!session.start()) return state.SkipWithError("aiortc did not start");
  for (auto _ : state) {
    auto took = session.round(they_offer);
    if (!took) return state.SkipWithError("no connection");
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
}

void BM_SetUpWeOfferToAiortc(benchmark::State& state) { set_up_with_aiortc(state, false); }
void BM_SetUpAiortcOffersToUs(benchmark::State& state) { set_up_with_aiortc(state, true); }

// Our two peers in one process, for comparison.
void BM_SetUpOurTwoPeers(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = std::make_unique<testing::PeerPair>();
    if (!pair->create()) return state.SkipWithError("no peers");
    std::shared_ptr<DataChannel> channel;
    // The clock starts once both peers exist, as it does in round, so the figures compare.
    auto started = Clock::now();
    pair->a->pc->create_data_channel("control", {}, [&](auto r) { channel = *r; });
    pair->negotiate();
    if (!pair->run_until([&] { return channel && channel->is_open(); })) return state.SkipWithError("no connection");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    pair->close_both();
  }
}

// A DTLS handshake whose first flight (the ClientHello) is lost: what the
// connection waits before that flight is sent again.
void BM_DtlsHandshakeWithTheFirstFlightLost(benchmark::State& state) {
  auto client_cert = Certificate::generate();
  auto server_cert = Certificate::generate();
  if (!client_cert || !server_cert) return state.SkipWithError("no certificates");
  for (auto _ : state) {
    auto strand = asio::make_strand(runtime());
    std::unique_ptr<DtlsTransport> client, server;
    // Counts the sides that are connected, so 2 means both. Atomic because runtime threads write
    // it while this thread polls.
    std::atomic<int> connected = 0;
    std::atomic<bool> dropped = false;
    // Takes the address of the peer's pointer, since neither transport exists yet when the
    // callbacks are built; the pointer is looked up at delivery and skipped if null. The datagram
    // is copied and posted because it is delivered after send_datagram has returned.
    auto events = [&](std::unique_ptr<DtlsTransport>* peer, bool from_client) {
      DtlsTransport::Events ev;
      ev.send_datagram = [&, peer, from_client](std::span<const std::uint8_t> d) {
        // exchange returns the old value: false for the client's first datagram, which is dropped,
        // and true for its second and later ones, which pass. The server's datagrams never touch
        // the flag.
        if (from_client && !dropped.exchange(true)) return;
        asio::post(strand, [peer, copy = std::vector<std::uint8_t>(d.begin(), d.end())] {
          if (*peer) (*peer)->incoming(copy);
        });
      };
      ev.on_connected = [&] { ++connected; };
      return ev;
    };
    auto c = DtlsTransport::create(*client_cert, true, {(*server_cert)->fingerprint()}, strand, events(&server, true));
    auto s = DtlsTransport::create(*server_cert, false, {(*client_cert)->fingerprint()}, strand, events(&client, false));
    if (!c || !s) return state.SkipWithError("no transports");
    client = std::move(*c);
    server = std::move(*s);
    const auto started = Clock::now();
    // Only the client is started; the server acts on what arrives. The result includes the polling
    // step of about 1 ms.
    asio::post(strand, [&] { client->start(); });
    const auto deadline = started + std::chrono::seconds(10);
    while (connected < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (connected < 2) return state.SkipWithError("no handshake");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    std::promise<void> gone;
    // Both transports are destroyed on the strand, behind deliveries already queued there. The
    // wait keeps the locals their callbacks refer to alive until that is done.
    asio::post(strand, [&] {
      client.reset();
      server.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }
}

// The iteration count is fixed because manual time leaves out the teardown, so the library cannot
// judge from it how long a run really takes.
BENCHMARK(BM_SetUpWeOfferToAiortc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SetUpAiortcOffersToUs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SetUpOurTwoPeers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DtlsHandshakeWithTheFirstFlightLost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Into a network namespace with only loopback, as the interop tests run.
  if (!std::getenv("TOLVEXAN_ISOLATED") && ::geteuid() == 0) {
    char self[4096] = {};
    // readlink adds no terminator, so one byte of the zeroed buffer is held back for it.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    // The wrapper gets this program's path and then the original arguments from argv[1] on. execv
    // returns only if it fails, and the run then goes on without isolation.
    std::vector<char*> args{const_cast<char*>(TOLVEXAN_SOURCE_DIR "/tests/support/isolated"), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(args[0], args.data());
  }
  ::setenv("TOLVEXAN_ICE_ADDRESSES", "127.0.0.1", 1);
  tolvexan::base::log::init();
  prepare_stack();  // as the programs do, ahead of their first connection
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
