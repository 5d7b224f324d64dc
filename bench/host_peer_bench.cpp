// The host's video path at 1920 x 1080 and 30 frames a second: the
// synthetic source's picture, conversion and OpenH264 encoding, H.264
// packetization, the host's interceptor chain (pacer, resend budget, no
// playout delay, NACK, reports, congestion control) and SRTP, sent over
// loopback to a receive-only peer of our own stack.
//
// Keyframes are forced every 60 pictures. Counters: cpu_ms_per_frame is the process's CPU time (user and system)
// per frame, the receiving peer's share included; latency_* is the time from
// taking the picture to the moment its last RTP packet leaves the pacer
// (seen by a probe at the network end of the chain). The congestion
// controller is held at 10 Mbit/s so that the pacer runs at its steady rate.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "host/capture/synthetic.hpp"
#include "host/encode.hpp"
#include "host/link_estimate.hpp"
#include "host/peer.hpp"
#include "host/quality.hpp"
#include "rtc_impl/awaitable.hpp"
#include "session/peer_setup.hpp"
#include "tolvexan/rtc/peer_connection.hpp"

namespace {

using namespace tolvexan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr float kFps = 30;
// One figure feeds the link estimate, the fixed controller and the choice of quality, so the
// encoder's bitrate and the rate the chain is told agree. Change it here, not at one of those
// places.
constexpr double kLinkBps = 10'000'000;


// Notes when the last packet of each access unit (the marker) goes out.
struct Departures {
  // Guards last_packet, which the probe appends to while the benchmark's thread waits on cv and
  // reads it.
  std::mutex mutex;
  std::condition_variable cv;
  // One entry per access unit in the order of departure, so the n-th unit sent is found at index n
  // - 1. The latency figures rest on this pairing.
  std::vector<Clock::time_point> last_packet;
};

class DepartureProbe final : public rtc::Interceptor {
 public:
  explicit DepartureProbe(std::shared_ptr<Departures> d) : departures_(std::move(d)) {}
  void handle_write(rtc::ChainMessage m) override {
    // The marker is the top bit of the second RTP byte, above the seven bits of the payload type:
    // type 102 with the marker reads 0xE6. The size test protects that access. A resent packet is
    // passed over, since a second entry for the same unit would shift the index of every later
    // one.
    if (m.kind == rtc::MessageKind::rtp && !m.retransmission && m.bytes.size() > 1 && (m.bytes[1] & 0x80)) {
      std::lock_guard lock(departures_->mutex);
      // The time is taken before the packet is handed on, so whatever follows write_next is
      // outside the latency.
      departures_->last_packet.push_back(Clock::now());
      departures_->cv.notify_all();
    }
    // Every message goes on, RTCP and resent packets included, and the lock has been released by
    // now, so the rest of the path does not run under it.
    write_next(std::move(m));
  }

 private:
  std::shared_ptr<Departures> departures_;
};

class FixedRate final : public rtc::RateController {
 public:
  void on_feedback(rtc::MediaInstant, const std::vector<rtc::PacketResult>&) override {}
  double estimate() const override { return kLinkBps; }
};

// Passes one peer's candidates to the other. Those that come before link() are kept in the list,
// later ones go straight across. The mutex covers both the test of other and the hand-over, so a
// candidate cannot fall between the two.
struct Side : rtc::PeerHandler {
  std::mutex mutex;
  std::vector<std::optional<rtc::IceCandidate>> candidates;
  std::shared_ptr<rtc::PeerConnection> other;
  void on_local_candidate(rtc::IceCandidate c) override {
    std::lock_guard lock(mutex);
    if (other) other->add_ice_candidate(std::move(c), {});
    else candidates.push_back(std::move(c));
  }
  void link(std::shared_ptr<rtc::PeerConnection> pc) {
    std::lock_guard lock(mutex);
    other = std::move(pc);
    for (auto& c : candidates) other->add_ice_candidate(std::move(c), {});
    candidates.clear();
  }
};

void BM_host_video_path(benchmark::State& state) {
  // Set before the runtime exists, because changing the environment is not safe while other
  // threads read it. The 1 overwrites a value that is already there. The viewer gets the same
  // loopback address through its configuration.
  setenv("TOLVEXAN_ICE_ADDRESSES", "127.0.0.1", 1);
  base::Runtime rt(4);
  auto ex = rt.executor();
  // Both peers are given this to run their work on the runtime's executor.
  auto post = [ex](std::function<void()> f) { boost::asio::post(ex, std::move(f)); };

  auto link = host::LinkEstimate::create();
  // Stored before the set-up is handed the estimate, so that the set-up starts from the full rate.
  link->store_bps(kLinkBps);
  auto setup = host::host_media_setup(link);
  if (!setup.ok()) return state.SkipWithError(setup.error().to_string().c_str());
  auto departures = std::make_shared<Departures>();
  // Each probe the factory makes writes to the same Departures, which the lambda keeps alive by
  // its own shared pointer.
  setup->interceptors.add(1, [departures]() -> Result<std::shared_ptr<rtc::Interceptor>> {
    return std::make_shared<DepartureProbe>(departures);
  });
  setup->interceptors.add(rtc::position::congestion_control, rtc::congestion_controller_factory([] {
                            return std::make_shared<FixedRate>();
                          }));

  rtc::Configuration host_config;
  host_config.post = post;
  auto host_side = std::make_shared<Side>();
  auto host_pc = rtc::PeerConnection::create(host_config, host_side, std::move(setup->media),
                                             std::move(setup->interceptors));
  rtc::MediaSettings viewer_media;
  // H.264 is the viewer's only registered video codec, so negotiation cannot settle on another
  // one.
  viewer_media.register_video_codec(session::h264_codec_parameters());
  rtc::InterceptorRegistry viewer_chain;
  (void)rtc::configure_default_interceptors(viewer_chain, viewer_media);
  rtc::Configuration viewer_config;
  viewer_config.local_addresses = {"127.0.0.1"};
  viewer_config.post = post;
  auto viewer_side = std::make_shared<Side>();
  auto viewer_pc = rtc::PeerConnection::create(viewer_config, viewer_side, std::move(viewer_media),
                                               std::move(viewer_chain));
  if (!host_pc.ok() || !viewer_pc.ok()) return state.SkipWithError("no peer connection");

  rtc::TrackInit init;
  init.stream_id = "tolvexan-screen";
  init.track_id = "tolvexan-screen-video";
  init.label = "screen";
  init.codec = session::h264_codec_parameters();
  // No number is fixed here: the payload type in use is read from the sender's parameters once
  // negotiation is done.
  init.codec.payload_type = 0;
  auto track = rtc::LocalVideoTrack::create(init);
  // The track is added before the host answers, so that the answer can offer it to the viewer's
  // receive-only transceiver.
  auto sender = rt.block_on(rtc::async_add_track(**host_pc, track));
  if (!sender.ok()) return state.SkipWithError(sender.error().to_string().c_str());
  if (!rt.block_on(rtc::async_add_transceiver(**viewer_pc, "video", rtc::Direction::recvonly)).ok())
    return state.SkipWithError("no transceiver");
  // The viewer offers and the host answers. Each description is set locally on the side that made
  // it before the other side takes it as remote, and the chain of tests stops at the first step
  // that fails.
  auto offer = rt.block_on(rtc::async_create_offer(**viewer_pc));
  if (!offer.ok() || !rt.block_on(rtc::async_set_local_description(**viewer_pc, *offer)).ok() ||
      !rt.block_on(rtc::async_set_remote_description(**host_pc, *offer)).ok())
    return state.SkipWithError("offer refused");
  auto answer = rt.block_on(rtc::async_create_answer(**host_pc));
  if (!answer.ok() || !rt.block_on(rtc::async_set_local_description(**host_pc, *answer)).ok() ||
      !rt.block_on(rtc::async_set_remote_description(**viewer_pc, *answer)).ok())
    return state.SkipWithError("answer refused");
  // Linked only now: both sides have a remote description, which a peer needs before it can place
  // a candidate.
  host_side->link(*viewer_pc);
  viewer_side->link(*host_pc);

  std::uint8_t payload_type = 0;
  // Negotiation ends on other threads, so the parameters are polled every 10 ms for up to 20
  // seconds. The 0 in payload_type stands for not yet known, and is what the test after the loop
  // looks for.
  const auto negotiated_by = Clock::now() + 20s;
  while (Clock::now() < negotiated_by) {
    auto p = (*sender)->parameters();
    if (p.ok() && !p->codecs.empty()) {
      payload_type = p->codecs.front().payload_type;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (payload_type == 0) return state.SkipWithError("never negotiated");
  const auto ssrcs = track->ssrcs();
  const std::uint32_t ssrc = ssrcs.empty() ? track->ssrc() : ssrcs.front();

  const auto q = host::quality_at_step(kLinkBps, kWidth, kHeight, 0);
  // The encoder is told kFps, not the rate in q, because the loop below delivers pictures at kFps.
  auto encoder = host::OpenH264Encoder::create(q.width, q.height, kFps, q.bitrate);
  if (!encoder.ok()) return state.SkipWithError(encoder.error().to_string().c_str());

  const bool busy = state.range(0) != 0;
  // The number n decides the picture, so runs are repeatable. The loop draws each picture inside
  // the timed part, so the drawing counts in both the latency and the processor time.
  auto picture = [&](std::uint64_t n) {
    host::CapturedFrame frame;
    frame.pixels = host::draw_test_pattern(kWidth, kHeight, n);
    if (busy) host::draw_busy_noise(frame.pixels.data(), kWidth, kHeight, n);
    frame.width = kWidth;
    frame.height = kHeight;
    return frame;
  };
  // The cast cuts 1/30 s down to whole clock ticks, 33333333 ns on a nanosecond clock.
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kFps));
  // The first picture initialises the encoder and the stream: not counted.
  {
    auto first = encoder->encode(picture(0), true, Clock::now());
    if (!first.ok() || !first->has_value() || !track->write_sample(**first, interval, ssrc, payload_type).ok())
      return state.SkipWithError("no first keyframe");
    // The predicate is tested under the mutex before any waiting, so a unit that left before this
    // line is not missed.
    std::unique_lock lock(departures->mutex);
    if (!departures->cv.wait_for(lock, 5s, [&] { return !departures->last_packet.empty(); }))
      return state.SkipWithError("the first unit never left the pacer");
  }
  // Markers noted so far. sent_units starts from this count so that it stays in step with the
  // length of last_packet.
  const std::size_t warm_up = departures->last_packet.size();

  std::vector<double> latencies_ms;
  std::vector<double> keyframe_ms;
  std::size_t sent_units = warm_up, bytes = 0, units = 0;
  auto next_due = Clock::now();
  rusage before{};
  // RUSAGE_SELF sums over all threads of the process. Reading it here keeps the connection set-up
  // and the first keyframe out of the figure.
  getrusage(RUSAGE_SELF, &before);
  std::uint64_t frame_no = 0;
  for (auto _ : state) {
    std::this_thread::sleep_until(next_due);
    // The deadline moves by a fixed step, not from the present time, so a late picture does not
    // delay the schedule. If one takes 40 ms, the next sleep returns at once and the one after is
    // on time again.
    next_due += interval;
    const auto taken = Clock::now();
    const host::CapturedFrame frame = picture(++frame_no);
    // Over 150 pictures, numbered from 1, this forces keyframes at 60 and 120.
    const bool keyframe = frame_no % 60 == 0;
    auto unit = encoder->encode(frame, keyframe, taken);
    if (!unit.ok()) return state.SkipWithError(unit.error().to_string().c_str());
    // The encoder may give nothing for a picture. Leaving before the counters matters: counting a
    // unit that was never sent would make the wait below run into its timeout.
    if (!unit->has_value()) continue;
    bytes += (*unit)->size();
    ++units;
    if (!track->write_sample(**unit, interval, ssrc, payload_type).ok()) return state.SkipWithError("write failed");
    ++sent_units;
    std::unique_lock lock(departures->mutex);
    // The next picture waits for this unit's marker, so units do not queue behind each other and
    // each latency is that of one unit alone.
    if (!departures->cv.wait_for(lock, 5s, [&] { return departures->last_packet.size() >= sent_units; }))
      return state.SkipWithError("a unit never left the pacer");
    // With one warm-up unit, the first timed unit waits for two entries and reads the one at index
    // 1.
    const double ms = std::chrono::duration<double, std::milli>(departures->last_packet[sent_units - 1] - taken).count();
    latencies_ms.push_back(ms);
    if (keyframe) keyframe_ms.push_back(ms);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  const double frames = static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / frames;
  state.counters["kbytes_per_unit"] = units ? static_cast<double>(bytes) / 1000.0 / static_cast<double>(units) : 0;
  if (!latencies_ms.empty()) {
    std::vector<double> sorted = latencies_ms;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : sorted) sum += v;
    state.counters["latency_mean_ms"] = sum / static_cast<double>(sorted.size());
    state.counters["latency_p50_ms"] = sorted[sorted.size() / 2];
    // With 150 latencies the index is 150 * 95 / 100 = 142, and the median above is at 75. The min
    // keeps the index inside the vector.
    state.counters["latency_p95_ms"] = sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
    state.counters["latency_max_ms"] = sorted.back();
  }
  if (!keyframe_ms.empty()) state.counters["keyframe_latency_ms"] = *std::max_element(keyframe_ms.begin(), keyframe_ms.end());
  state.SetLabel(std::string(busy ? "busy" : "plain") + " pattern, 1920x1080 at 30 fps, " +
                 std::to_string(q.bitrate / 1000) + " kbit/s");

  // The peers are closed while the runtime still runs, since block_on needs it to finish the
  // closing.
  rt.block_on(rtc::async_close(**viewer_pc));
  rt.block_on(rtc::async_close(**host_pc));
}

}  // namespace

// Five seconds of frames at the real frame rate; the plain test pattern and
// the busy one (noise over it: every picture changes everywhere).
BENCHMARK(BM_host_video_path)->Arg(0)->Arg(1)->Iterations(150)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
