// End-to-end picture latency on loopback: a synthetic test pattern is drawn
// and encoded as the host does, sent over a real peer connection to the
// viewer's peer, reassembled and decoded on the viewer's "decoder" thread,
// and the frame number is read back from the strip at the top of the
// decoded picture. Reports p50 and p95 of capture-to-decoded latency and the
// pictures delivered per second, at 30 frames a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "host/capture/synthetic.hpp"
#include "host/encode.hpp"
#include "rtc_impl/awaitable.hpp"
#include "session/peer_setup.hpp"
#include "viewer/peer.hpp"

namespace {

using namespace tolvexan;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFrames = 240;  // 8 s at 30 frames a second
constexpr auto kInterval = 33'333'333ns;

// The frame number of the strip: 32 cells, most significant bit left.
std::uint64_t read_strip(const viewer::DecodedFrame& f) {
  std::uint64_t n = 0;
  const std::uint32_t row = std::min<std::uint32_t>(8, f.height - 1);
  for (std::uint32_t cell = 0; cell < 32; ++cell) {
    const std::uint32_t x = static_cast<std::uint32_t>((2ull * cell + 1) * f.width / 64);
    n = (n << 1) | (f.y[std::size_t{row} * f.width + x] > 128 ? 1 : 0);
  }
  return n;
}

struct Timings {
  std::mutex mutex;
  std::map<std::uint64_t, Clock::time_point> captured;
  std::map<std::uint64_t, Clock::time_point> decoded;
};

class HostSide : public rtc::PeerHandler {
 public:
  std::function<void(rtc::IceCandidate)> candidate;
  std::atomic<bool> connected{false};
  void on_local_candidate(rtc::IceCandidate c) override {
    if (candidate) candidate(std::move(c));
  }
  void on_connection_state(rtc::PeerConnectionState s) override {
    if (s == rtc::PeerConnectionState::connected) connected = true;
  }
};

struct Run {
  std::vector<double> latencies_ms;
  double fps = 0;
  std::string error;
};

base::Task<Run> measure(std::uint32_t width, std::uint32_t height) {
  Run run;
  auto timings = std::make_shared<Timings>();
  // The repaint callback runs on the decoder thread right after a publish.
  auto slot_ref = std::make_shared<std::weak_ptr<viewer::DecodedFrameSlot>>();
  auto slot = std::make_shared<viewer::DecodedFrameSlot>([timings, slot_ref] {
    auto s = slot_ref->lock();
    if (!s) return;
    auto latest = s->latest_frame_with_serial();
    if (!latest) return;
    const auto now = Clock::now();
    const auto n = read_strip(*latest->frame);
    std::lock_guard lock(timings->mutex);
    timings->decoded.emplace(n, now);
  });
  *slot_ref = slot;

  auto ex = co_await base::asio::this_coro::executor;
  auto [signals_tx, signals] = base::unbounded_channel<proto::Signal>();
  auto [inbox_tx, inbox] = base::unbounded_channel<viewer::SessionInput>();

  // The host: the H.264 track, answering the viewer's offer.
  rtc::MediaSettings media;
  rtc::CodecParameters codec = session::h264_codec_parameters();
  media.register_video_codec(codec);
  rtc::InterceptorRegistry interceptors;
  rtc::Configuration host_config;
  host_config.local_addresses = {"127.0.0.1"};
  auto strand = base::asio::make_strand(ex);
  host_config.post = [strand](std::function<void()> f) { base::asio::post(strand, std::move(f)); };
  auto host_handler = std::make_shared<HostSide>();
  auto host_pc = rtc::PeerConnection::create(host_config, host_handler, media, interceptors);
  if (!host_pc.ok()) co_return Run{{}, 0, host_pc.error().to_string()};
  auto host = *host_pc;
  rtc::TrackInit init{"screen", "screen-video", "screen", "video", 0, codec};
  auto track = rtc::LocalVideoTrack::create(init);
  auto sender = co_await rtc::async_add_track(*host, track);
  if (!sender.ok()) co_return Run{{}, 0, sender.error().to_string()};

  viewer::ViewerSessionOptions options;
  options.video = true;
  viewer::ViewerPeerArgs args{"bench", {}, options, signals_tx, viewer::PeerMessageSender(inbox_tx), slot};
  auto made = co_await viewer::create_viewer_peer(std::move(args));
  if (!made.ok()) co_return Run{{}, 0, made.error().to_string()};
  auto peer = std::move(made).value();
  host_handler->candidate = [&peer, ex](rtc::IceCandidate c) {
    proto::IceCandidate wire{std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index,
                             std::move(c.username_fragment)};
    base::spawn(ex, viewer::add_remote_candidate(*peer, std::move(wire)));
  };

  // The offer, then the viewer's candidates, to the host.
  bool answered = false;
  const auto deadline = Clock::now() + 20s;
  while (!host_handler->connected && Clock::now() < deadline) {
    auto next = signals.try_recv();
    if (!next) {
      co_await base::sleep_for(5ms);
      continue;
    }
    auto& signal = *next;
    if (auto* offer = signal.get<proto::Signal::Offer>()) {
      auto parsed = rtc::Description::parse(offer->sdp, rtc::SdpType::offer);
      if (!parsed.ok()) co_return Run{{}, 0, parsed.error().to_string()};
      (void)co_await rtc::async_set_remote_description(*host, *parsed);
      auto answer = co_await rtc::async_create_answer(*host);
      if (!answer.ok()) co_return Run{{}, 0, answer.error().to_string()};
      (void)co_await rtc::async_set_local_description(*host, *answer);
      auto applied = co_await viewer::apply_answer(*peer, answer->to_sdp());
      if (!applied.ok()) co_return Run{{}, 0, applied.error().to_string()};
      answered = true;
    } else if (auto* cand = signal.get<proto::Signal::Candidate>()) {
      std::optional<rtc::IceCandidate> c;
      if (cand->candidate) {
        c = rtc::IceCandidate{cand->candidate->candidate, cand->candidate->sdp_mid, cand->candidate->sdp_mline_index,
                              cand->candidate->username_fragment};
      }
      (void)co_await rtc::async_add_ice_candidate(*host, std::move(c));
    }
  }
  if (!answered || !host_handler->connected) co_return Run{{}, 0, "no connection"};

  std::uint8_t payload_type = 102;
  for (int i = 0; i < 100; ++i) {
    auto params = (*sender)->parameters();
    if (params.ok() && !params->codecs.empty()) {
      payload_type = params->codecs.front().payload_type;
      break;
    }
    co_await base::sleep_for(10ms);
  }

  // The "capture" and "encoder" work, paced at 30 frames a second.
  auto sending = co_await base::spawn_blocking([&]() -> std::string {
    auto encoder = host::OpenH264Encoder::create(width, height, 30.0f, 8'000'000);
    if (!encoder.ok()) return encoder.error().to_string();
    const auto start = Clock::now();
    for (int n = 1; n <= kFrames; ++n) {
      std::this_thread::sleep_until(start + (n - 1) * kInterval);
      host::CapturedFrame frame;
      frame.pixels = host::draw_test_pattern(width, height, static_cast<std::uint64_t>(n));
      frame.width = width;
      frame.height = height;
      {
        std::lock_guard lock(timings->mutex);
        timings->captured[static_cast<std::uint64_t>(n)] = Clock::now();
      }
      auto unit = encoder->encode(frame, n == 1, Clock::now());
      if (!unit.ok()) return unit.error().to_string();
      if (*unit) (void)track->write_sample(**unit, kInterval, track->ssrc(), payload_type);
    }
    return {};
  });
  co_await base::sleep_for(500ms);  // the last pictures on their way

  const auto first_sent = timings->captured.begin()->second;
  const auto last_sent = timings->captured.rbegin()->second;
  {
    std::lock_guard lock(timings->mutex);
    for (const auto& [n, at] : timings->decoded) {
      auto sent = timings->captured.find(n);
      if (sent == timings->captured.end()) continue;
      run.latencies_ms.push_back(std::chrono::duration<double, std::milli>(at - sent->second).count());
    }
  }
  run.fps = static_cast<double>(run.latencies_ms.size()) /
            std::chrono::duration<double>(last_sent - first_sent + kInterval).count();
  run.error = sending;
  host_handler->candidate = nullptr;
  co_await viewer::close_viewer_peer(*peer);
  co_await rtc::async_close(*host);
  co_return run;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_CaptureToDecodedPicture(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  // Both peers gather on loopback only: the viewer's peer takes its
  // addresses from the environment, as the program's does.
  setenv("TOLVEXAN_ICE_ADDRESSES", "127.0.0.1", 1);
  Run run;
  // One runtime for every run, kept to the end of the process: the stack's
  // own threads may still hold a closed connection's last references.
  static base::Runtime* runtime = new base::Runtime(4);
  for (auto _ : state) run = runtime->block_on(measure(width, height));
  if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
  if (run.latencies_ms.empty()) return state.SkipWithError("no picture was decoded");
  state.counters["p50_ms"] = percentile(run.latencies_ms, 0.50);
  state.counters["p95_ms"] = percentile(run.latencies_ms, 0.95);
  state.counters["fps"] = run.fps;
  state.counters["pictures"] = static_cast<double>(run.latencies_ms.size());
}
BENCHMARK(BM_CaptureToDecodedPicture)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
