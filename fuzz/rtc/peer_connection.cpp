// A real peer connection driven by a fuzzed offer and a fuzzed list of
// trickled candidates: the path a hostile peer reaches through signalling
// (set_remote_description, create_answer, set_local_description,
// add_ice_candidate), as the host (sending video) or the viewer (receiving).
//
// Input: the offer's SDP text, then a line "%%", then one candidate a line:
//   candidate                  (no mid, no username fragment)
//   mid|ufrag|candidate        (either field may be empty)
//   end                        (the end of the candidates)
// An input of odd length makes the peer a receiver, of even length a sender.
//
// Every candidate's address is pinned to 127.0.0.1 before the peer sees it,
// so that the checks the peer starts never leave the machine.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvexan/rtc/interceptor.hpp"
#include "tolvexan/rtc/media.hpp"
#include "tolvexan/rtc/peer_connection.hpp"
#include "tolvexan/rtc/track.hpp"
#include "../../rtc/tests/post_gate.hpp"

namespace {

namespace asio = boost::asio;
using namespace tolvexan::rtc;
using tolvexan::base::Result;

constexpr std::size_t kMaxCandidates = 300;  // past the peer's own bound

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    auto end = text.find(sep, pos);
    out.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// The fifth space-separated field of a candidate line is its address.
std::string pinned_to_loopback(std::string_view candidate) {
  auto fields = split(candidate, ' ');
  if (fields.size() < 5) return std::string(candidate);
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    out += i == 4 ? std::string_view("127.0.0.1") : fields[i];
  }
  return out;
}

struct Quiet : PeerHandler {};

std::shared_ptr<LocalVideoTrack> screen_track() {
  TrackInit init;
  init.stream_id = "tolvexan-screen";
  init.track_id = "tolvexan-screen-video";
  init.label = "screen";
  init.codec = CodecParameters{"video/H264", 90000, 0,
                               "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}, 0};
  return LocalVideoTrack::create(init);
}

class Driver {
 public:
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // The peer's strand may still be inside a post when the last event has
  // run here: the gate shuts before the io_context goes.
  tolvexan::rtc::testing::PostGate gate{io};

  // Runs events until `done` holds; a wedged peer is a finding.
  template <typename F>
  void run_until(F done, const char* what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "the peer connection never answered: %s\n", what);
        std::abort();
      }
      io.run_one_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cut = input.find("\n%%");
  std::string_view offer_text = input.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 3);
  bool receiver = size % 2 == 1;

  auto offer = Description::parse(offer_text, SdpType::offer);
  if (!offer) return 0;
  for (auto& m : offer->media)
    for (auto& c : m.candidates) c = pinned_to_loopback(c);

  std::vector<std::optional<IceCandidate>> candidates;
  for (auto line : split(rest, '\n')) {
    if (candidates.size() >= kMaxCandidates) break;
    if (line.empty()) continue;
    if (line == "end") {
      candidates.emplace_back(std::nullopt);
      continue;
    }
    IceCandidate c;
    auto fields = split(line, '|');
    if (fields.size() >= 3) {
      if (!fields[0].empty()) c.sdp_mid = std::string(fields[0]);
      if (!fields[1].empty()) c.username_fragment = std::string(fields[1]);
      line = line.substr(fields[0].size() + fields[1].size() + 2);
    }
    c.candidate = pinned_to_loopback(line);
    candidates.emplace_back(std::move(c));
  }

  Driver driver;
  Configuration config;
  config.local_addresses = {"127.0.0.1"};
  config.post = driver.gate.poster();
  MediaSettings media;
  media.register_video_codec(CodecParameters{
      "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}, 102});
  InterceptorRegistry interceptors;
  configure_nack(interceptors, media);
  auto made = PeerConnection::create(config, std::make_shared<Quiet>(), std::move(media), std::move(interceptors));
  if (!made) {
    std::fprintf(stderr, "cannot make a peer connection: %s\n", made.error().to_string().c_str());
    std::abort();
  }
  auto pc = *made;

  std::size_t pending = 1;
  if (receiver)
    pc->add_transceiver("video", Direction::recvonly, [&](Result<void>) { --pending; });
  else
    pc->add_track(screen_track(), [&](Result<std::shared_ptr<RtpSender>>) { --pending; });
  driver.run_until([&] { return pending == 0; }, "adding the video");

  std::optional<Result<void>> remote_set;
  pc->set_remote_description(*offer, [&](Result<void> r) { remote_set = std::move(r); });
  driver.run_until([&] { return remote_set.has_value(); }, "set_remote_description");
  if (remote_set->ok()) {
    std::optional<Result<Description>> answer;
    pc->create_answer([&](Result<Description> a) { answer = std::move(a); });
    driver.run_until([&] { return answer.has_value(); }, "create_answer");
    if (answer->ok()) {
      std::optional<Result<void>> local_set;
      pc->set_local_description(answer->value(), [&](Result<void> r) { local_set = std::move(r); });
      driver.run_until([&] { return local_set.has_value(); }, "set_local_description");
      // What we answer must read back as a description.
      if (local_set->ok() && !Description::parse(answer->value().to_sdp(), SdpType::answer)) {
        std::fprintf(stderr, "the answer does not parse:\n%s\n", answer->value().to_sdp().c_str());
        std::abort();
      }
    }
  }
  // Candidates come whether or not the description was taken, as they can
  // from a peer that ignores errors.
  std::size_t added = 0;
  for (auto& c : candidates) pc->add_ice_candidate(std::move(c), [&](Result<void>) { ++added; });
  driver.run_until([&] { return added == candidates.size(); }, "add_ice_candidate");

  bool closed = false;
  pc->close([&] { closed = true; });
  driver.run_until([&] { return closed; }, "close");
  pc.reset();
  // Let what the closing posted run before the io_context goes.
  driver.io.poll();
  driver.gate.close();
  return 0;
}
