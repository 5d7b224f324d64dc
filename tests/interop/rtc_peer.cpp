// One of our peers, driven by JSON lines on standard input and output, for
// the interop tests: it offers or answers, trickles its candidates, and
// either drives the "control" channel (offer) or echoes on it (answer).
//
//   rtc_peer offer|answer [--relay URL USER PASSWORD]
//
// Lines out: {"type":"offer"|"answer","sdp"}, {"type":"candidate","candidate",
// "sdpMid","sdpMLineIndex"} (candidate null at the end), {"type":"closed"},
// {"type":"done","ok"}. Lines in: the same, from the other peer.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <boost/json/src.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "tolvexan/rtc/peer_connection.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tolvexan::rtc;

namespace {

asio::io_context io;
int exit_code = 1;

void emit(const json::object& o) {
  std::cout << json::serialize(o) << std::endl;
}

void finish(bool ok, const std::string& why) {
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
    if (s == PeerConnectionState::failed) finish(false, "the connection failed");
  }
  void on_data_channel(std::shared_ptr<DataChannel> ch) override {
    if (on_channel) on_channel(ch);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: rtc_peer offer|answer [--relay URL USER PASSWORD]\n";
    return 2;
  }
  std::string mode = argv[1];
  bool offer = mode == "offer";
  asio::executor_work_guard<asio::io_context::executor_type> work(io.get_executor());

  Configuration config;
  config.post = [](std::function<void()> f) { asio::post(io, std::move(f)); };
  auto handler = std::make_shared<Handler>();
  if (argc >= 6 && std::string(argv[2]) == "--relay") {
    config.ice_servers.push_back(IceServer{{argv[3]}, argv[4], argv[5]});
    config.transport_policy = TransportPolicy::relay;
    handler->relay_only = true;
  }
  auto made = PeerConnection::create(config, handler);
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

  if (offer) {
    pc->create_data_channel("control", {}, [&](tolvexan::Result<std::shared_ptr<DataChannel>> r) {
      if (!r) return finish(false, r.error().to_string());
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

  asio::steady_timer deadline(io, std::chrono::seconds(30));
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
