// One of our peers, driven by JSON lines on standard input and output, for
// the interop tests: it offers or answers, trickles its candidates, and
// either drives the "control" channel (offer) or echoes on it (answer).
//
//   rtc_peer offer|answer [--relay URL USER PASSWORD | --silence DISCONNECTED_MS CONSENT_MS]
//   rtc_peer flood SECONDS [RATE]
//
// Lines out: {"type":"offer"|"answer","sdp"}, {"type":"candidate","candidate",
// "sdpMid","sdpMLineIndex"} (candidate null at the end), {"type":"state",
// "state"} for each connection state, {"type":"closed"}, {"type":"done","ok"}.
// Lines in: the same, from the other peer.
//
// --silence gives the connection shorter limits of the other side's silence
// than the stack's own (5 s and 30 s), so that a test sees both pass soon.
//
// `flood` is a hostile helper in front of a host: it offers a video track to
// receive and the "control" channel, waits for the host to name its
// displays, then for SECONDS asks for a display the host has not got as
// fast as the channel takes it (or RATE a second), and every 200 ms for the
// one shown, timing each answer ("displays"). It prints {"type":"open"} once
// the host named its displays, and at the end {"type":"result","sent",
// "probes","answers":[ms, ...],"state"}: the answers that came within the
// flood and 5 s after.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <boost/json/src.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvexan/rtc/peer_connection.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tolvexan::rtc;

namespace {

asio::io_context io;
int exit_code = 1;
PeerConnectionState last_state = PeerConnectionState::new_;

void emit(const json::object& o) {
  std::cout << json::serialize(o) << std::endl;
}

// Once: what happens while the connection closes (its channels' close, say)
// must not stop the loop that the close runs on.
void finish(bool ok, const std::string& why) {
  static bool finished = false;
  if (finished) return;
  finished = true;
  if (!ok) std::cerr << "rtc_peer: " << why << std::endl;
  exit_code = ok ? 0 : 1;
  emit({{"type", "done"}, {"ok", ok}});
  io.stop();
}

struct Handler : PeerHandler {
  bool relay_only = false;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  void on_local_candidate(IceCandidate c) override {
    if (relay_only && c.candidate.find(" typ relay") == std::string::npos)
      return finish(false, "a non-relay candidate with the relay policy: " + c.candidate);
    emit({{"type", "candidate"},
          {"candidate", c.candidate},
          {"sdpMid", c.sdp_mid.value_or("0")},
          {"sdpMLineIndex", c.sdp_mline_index.value_or(0)}});
  }
  void on_gathering_state(GatheringState s) override {
    if (s == GatheringState::complete) emit({{"type", "candidate"}, {"candidate", nullptr}});
  }
  void on_connection_state(PeerConnectionState s) override {
    std::cerr << "rtc_peer: state " << to_string(s) << std::endl;
    emit({{"type", "state"}, {"state", to_string(s)}});
    last_state = s;
    if (s != PeerConnectionState::failed) return;
    if (on_failed)
      on_failed();
    else
      finish(false, "the connection failed");
  }
  void on_data_channel(std::shared_ptr<DataChannel> ch) override {
    if (on_channel) on_channel(ch);
  }
  std::function<void(std::shared_ptr<RemoteTrack>)> on_remote;
  std::function<void()> on_failed;
  void on_track(std::shared_ptr<RemoteTrack> t) override {
    if (on_remote) on_remote(std::move(t));
  }
  void on_failure(const tolvexan::Error& e) override { std::cerr << "rtc_peer: " << e.to_string() << std::endl; }
};

// The answering side: echoes what comes on "control" and reports its close.
struct Echo : DataChannelHandler {
  std::weak_ptr<DataChannel> channel;
  void on_message(Message m) override {
    auto ch = channel.lock();
    if (!ch) return;
    if (m.binary)
      ch->send_binary(m.data);
    else
      ch->send_text(std::string(m.text()));
  }
  void on_close() override {
    emit({{"type", "closed"}});
    finish(true, "");
  }
};

// The offering side: sends text and binary, checks the echoes, closes.
struct Driver : DataChannelHandler {
  std::shared_ptr<DataChannel> channel;
  int echoes = 0;
  bool peer_saw_close = false;
  bool closed = false;
  void on_open() override {
    channel->send_text("hello from tolvexan");
    channel->send_binary({0, 1, 2, 255});
  }
  void on_message(Message m) override {
    if (echoes == 0 && (m.binary || m.text() != "hello from tolvexan")) return finish(false, "bad text echo");
    if (echoes == 1 && (!m.binary || m.data != std::vector<std::uint8_t>{0, 1, 2, 255}))
      return finish(false, "bad binary echo");
    if (++echoes == 2) channel->close();
  }
  void on_close() override {
    closed = true;
    if (echoes != 2) return finish(false, "closed before the echoes came");
    check();
  }
  void check() {
    if (closed && peer_saw_close) finish(true, "");
  }
};

// The hostile helper's side of "control". Only the window of what SCTP has
// not had acknowledged is kept full, so that a probe waits on the host alone.
struct Flooder : DataChannelHandler, std::enable_shared_from_this<Flooder> {
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kWindow = 32 * 1024;
  static constexpr auto kProbeEvery = std::chrono::milliseconds(200);
  std::shared_ptr<DataChannel> channel;
  std::chrono::duration<double> seconds{};
  double rate = 0;  // messages a second; 0: as fast as the window lets them go
  Clock::time_point start;
  std::optional<std::int64_t> current;
  bool flooding = false, finished = false;
  Clock::time_point end, next_probe;
  std::vector<Clock::time_point> asked, answered;
  std::size_t sent = 0;
  asio::steady_timer timer{io};

  void on_message(Message m) override {
    if (m.binary) return;
    boost::system::error_code ec;
    auto v = json::parse(m.text(), ec);
    if (ec || !v.is_object()) return;
    auto& o = v.as_object();
    auto t = o.if_contains("t");
    if (!t || !t->is_string() || t->as_string() != "displays") return;
    if (flooding) {
      answered.push_back(Clock::now());
      if (Clock::now() >= end && answered.size() >= asked.size()) report();
      return;
    }
    auto c = o.if_contains("current");
    if (!c || !c->is_int64()) return finish(false, "the host named no current display");
    current = c->as_int64();
    emit({{"type", "open"}});
    flooding = true;
    end = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds);
    next_probe = start = Clock::now();
    step();
  }
  void on_close() override {
    if (!finished) report();
  }
  void step() {
    if (finished) return;
    auto now = Clock::now();
    if (now >= end) {
      if (answered.size() >= asked.size()) return report();
      // The answers still on their way.
      timer.expires_after(std::chrono::seconds(5));
      timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->report();
      });
      return;
    }
    if (now >= next_probe) {
      channel->send_text(json::serialize(json::object{{"t", "select_display"}, {"id", *current}}));
      asked.push_back(now);
      next_probe = now + kProbeEvery;
    }
    const std::string flood = R"({"t":"select_display","id":987654})";
    const double due = rate > 0 ? rate * std::chrono::duration<double>(now - start).count() : HUGE_VAL;
    while (sent < due && channel->buffered_amount() < kWindow) {
      channel->send_text(flood);
      ++sent;
    }
    // What SCTP holds leaves as the host acknowledges it; look again soon,
    // letting the connection's own events run in between.
    timer.expires_after(std::chrono::microseconds(500));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->step();
    });
  }
  void report() {
    if (finished) return;
    finished = true;
    timer.cancel();
    json::array waits;
    for (std::size_t i = 0; i < asked.size() && i < answered.size(); ++i)
      waits.push_back(std::round(std::chrono::duration<double, std::milli>(answered[i] - asked[i]).count() * 10) / 10);
    emit({{"type", "result"},
          {"sent", sent},
          {"probes", asked.size()},
          {"answers", std::move(waits)},
          {"state", to_string(last_state)}});
    finish(true, "");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: rtc_peer offer|answer [--relay URL USER PASSWORD | --silence DISCONNECTED_MS CONSENT_MS]\n"
                 "       rtc_peer flood SECONDS [RATE]\n";
    return 2;
  }
  std::string mode = argv[1];
  bool flood = mode == "flood";
  bool offer = mode == "offer" || flood;
  auto flooder = std::make_shared<Flooder>();
  if (flood) {
    if (argc < 3) {
      std::cerr << "rtc_peer flood: how many seconds?\n";
      return 2;
    }
    flooder->seconds = std::chrono::duration<double>(std::stod(argv[2]));
    if (argc >= 4) flooder->rate = std::stod(argv[3]);
  }
  asio::executor_work_guard<asio::io_context::executor_type> work(io.get_executor());

  Configuration config;
  config.post = [](std::function<void()> f) { asio::post(io, std::move(f)); };
  auto handler = std::make_shared<Handler>();
  if (argc >= 6 && std::string(argv[2]) == "--relay") {
    config.ice_servers.push_back(IceServer{{argv[3]}, argv[4], argv[5]});
    config.transport_policy = TransportPolicy::relay;
    handler->relay_only = true;
  }
  if (argc >= 5 && std::string(argv[2]) == "--silence") {
    config.silence.disconnected_after = std::chrono::milliseconds(std::stoi(argv[3]));
    config.silence.consent_expires_after = std::chrono::milliseconds(std::stoi(argv[4]));
  }
  // The flood's helper receives the host's video as a viewer would.
  MediaSettings media;
  InterceptorRegistry interceptors;
  if (flood) {
    media.register_video_codec(CodecParameters{
        "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}, 102});
    if (auto r = configure_default_interceptors(interceptors, media); !r) {
      std::cerr << r.error().to_string() << std::endl;
      return 1;
    }
  }
  auto made = PeerConnection::create(config, handler, media, interceptors);
  if (!made) {
    std::cerr << made.error().to_string() << std::endl;
    return 1;
  }
  auto pc = *made;
  auto driver = std::make_shared<Driver>();
  auto echo = std::make_shared<Echo>();
  std::vector<std::shared_ptr<DataChannel>> keep;
  handler->on_channel = [&](std::shared_ptr<DataChannel> ch) {
    keep.push_back(ch);
    if (ch->label() != "control") return;
    echo->channel = ch;
    ch->set_handler(echo);
  };

  bool remote_set = false;
  std::vector<std::optional<IceCandidate>> early;
  auto add_candidate = [&](std::optional<IceCandidate> c) {
    pc->add_ice_candidate(std::move(c), [](tolvexan::Result<void> r) {
      if (!r) std::cerr << "rtc_peer: add_ice_candidate: " << r.error().to_string() << std::endl;
    });
  };

  auto send_local = [&](const char* type) {
    auto local = pc->local_description();
    emit({{"type", type}, {"sdp", local ? local->to_sdp() : ""}});
  };

  std::shared_ptr<RemoteTrack> video;
  std::function<void()> drain_video = [&] {
    video->next_event([&](tolvexan::Result<RemoteTrackEvent> e) {
      if (e && e->kind != RemoteTrackEvent::Kind::ended) drain_video();
    });
  };
  handler->on_remote = [&](std::shared_ptr<RemoteTrack> t) {
    if (video) return;
    video = std::move(t);
    drain_video();
  };
  if (flood) {
    handler->on_failed = [&] { flooder->report(); };
    pc->add_transceiver("video", Direction::recvonly, [&](tolvexan::Result<void> r) {
      if (!r) return finish(false, r.error().to_string());
    });
  }
  if (offer) {
    pc->create_data_channel("control", {}, [&](tolvexan::Result<std::shared_ptr<DataChannel>> r) {
      if (!r) return finish(false, r.error().to_string());
      if (flood) {
        flooder->channel = *r;
        (*r)->set_handler(flooder);
        return;
      }
      driver->channel = *r;
      (*r)->set_handler(driver);
    });
    pc->create_offer([&](tolvexan::Result<Description> d) {
      if (!d) return finish(false, d.error().to_string());
      pc->set_local_description(*d, [&](tolvexan::Result<void> r) {
        if (!r) return finish(false, r.error().to_string());
        send_local("offer");
      });
    });
  }

  auto on_line = [&](const std::string& line) {
    json::value v;
    try {
      v = json::parse(line);
    } catch (...) {
      return finish(false, "bad line from the other peer");
    }
    auto& o = v.as_object();
    std::string type(o.at("type").as_string());
    if (type == "offer" || type == "answer") {
      auto d = Description::parse(std::string(o.at("sdp").as_string()),
                                   type == "offer" ? SdpType::offer : SdpType::answer);
      if (!d) return finish(false, d.error().to_string());
      pc->set_remote_description(*d, [&, type](tolvexan::Result<void> r) {
        if (!r) return finish(false, r.error().to_string());
        remote_set = true;
        for (auto& c : early) add_candidate(std::move(c));
        early.clear();
        if (type != "offer") return;
        pc->create_answer([&](tolvexan::Result<Description> a) {
          if (!a) return finish(false, a.error().to_string());
          pc->set_local_description(*a, [&](tolvexan::Result<void> r) {
            if (!r) return finish(false, r.error().to_string());
            send_local("answer");
          });
        });
      });
    } else if (type == "candidate") {
      std::optional<IceCandidate> c;
      if (!o.at("candidate").is_null()) {
        IceCandidate ic;
        ic.candidate = std::string(o.at("candidate").as_string());
        if (o.contains("sdpMid") && o.at("sdpMid").is_string()) ic.sdp_mid = std::string(o.at("sdpMid").as_string());
        c = ic;
      }
      if (remote_set)
        add_candidate(std::move(c));
      else
        early.push_back(std::move(c));
    } else if (type == "closed") {
      driver->peer_saw_close = true;
      driver->check();
    }
  };

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      asio::post(io, [&on_line, line] { on_line(line); });
    }
  });
  reader.detach();

  // A flood is given its own time on top.
  asio::steady_timer deadline(io, std::chrono::seconds(30) + std::chrono::duration_cast<std::chrono::seconds>(
                                                                   flooder->seconds * 2));
  deadline.async_wait([](boost::system::error_code ec) {
    if (!ec) finish(false, "timed out");
  });
  io.run();
  // Close and wait for it, through our own loop.
  io.restart();
  bool closed = false;
  pc->close([&] { closed = true; });
  while (!closed) io.run_one_for(std::chrono::milliseconds(50));
  std::cout.flush();
  std::_Exit(exit_code);  // the stdin reader may still be blocked
}
