// The host's rate control over a real connection: two of our peers in one
// process, the host's interceptor chain with transport-wide feedback from
// the viewer, a 2 Mbit/s bottleneck with 40 ms of delay on the host's
// outgoing media, and a loss burst on the way.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>

#include "host/link_estimate.hpp"
#include "host/quality.hpp"
#include "host/rtcp.hpp"
#include "tolvexan/rtc/peer_connection.hpp"
#include "tolvexan/rtc/rtp.hpp"
#include "tolvexan/rtc/track.hpp"
#include "../../rtc/tests/post_gate.hpp"

namespace tolvexan::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kLinkBps = 2'000'000;
constexpr auto kPathDelay = 40ms;
constexpr std::string_view kNoMediaYet = "media tracks are not built yet";

// Drops `per_ten` of every ten outgoing RTP packets while open: a loss burst
// on the link, below the positions that number and record what is sent.
class LossBurst final : public rtc::Interceptor {
 public:
  static constexpr int kPosition = 500;
  void open(Clock::time_point until, int per_ten) {
    per_ten_.store(per_ten);
    until_.store(until.time_since_epoch().count());
  }
  void handle_write(rtc::ChainMessage m) override {
    if (m.kind == rtc::MessageKind::rtp && Clock::now().time_since_epoch().count() < until_.load()) {
      if (static_cast<int>(count_++ % 10) < per_ten_.load()) return;
    }
    write_next(std::move(m));
  }

 private:
  std::atomic<Clock::rep> until_{0};
  std::atomic<int> per_ten_{0};
  std::uint64_t count_ = 0;
};

rtc::CodecParameters h264() {
  rtc::CodecParameters c;
  c.mime_type = "video/H264";
  c.clock_rate = 90000;
  c.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  c.payload_type = 102;
  return c;
}

struct End : rtc::PeerHandler {
  std::shared_ptr<rtc::PeerConnection> pc;
  End* other = nullptr;
  bool remote_set = false;
  std::vector<std::optional<rtc::IceCandidate>> early;
  bool connected = false;
  bool failed = false;
  std::function<void(std::shared_ptr<rtc::RemoteTrack>)> track_arrived;

  void on_local_candidate(rtc::IceCandidate c) override { other->take(std::move(c)); }
  void on_gathering_state(rtc::GatheringState s) override {
    if (s == rtc::GatheringState::complete) other->take(std::nullopt);
  }
  void on_connection_state(rtc::PeerConnectionState s) override {
    if (s == rtc::PeerConnectionState::connected) connected = true;
    if (s == rtc::PeerConnectionState::failed) failed = true;
  }
  void on_track(std::shared_ptr<rtc::RemoteTrack> t) override {
    if (track_arrived) track_arrived(std::move(t));
  }
  void take(std::optional<rtc::IceCandidate> c) {
    if (!remote_set) {
      early.push_back(std::move(c));
      return;
    }
    pc->add_ice_candidate(std::move(c), {});
  }
  void remote_done() {
    remote_set = true;
    for (auto& c : early) pc->add_ice_candidate(std::move(c), {});
    early.clear();
  }
};

// What the viewer measures of the host's packets: each unit carries the
// instant it was handed to the track, as 16 hex digits after its NAL header
// (text, so that it never looks like a start code).
struct Arrivals {
  using Sample = std::pair<Clock::time_point, Clock::duration>;  // unit sent, one-way delay
  std::uint64_t packets = 0;
  std::uint64_t late = 0;  // behind a newer sequence number: repairs and reordering
  std::optional<std::uint16_t> highest;
  // The first packet of each unit: it finds the link's standing queue, while
  // the unit's later packets also wait for the ones before them.
  std::vector<Sample> firsts;

  void take(std::span<const std::uint8_t> packet, Clock::time_point arrival) {
    auto view = rtc::RtpView::parse(packet);
    if (!view) return;
    ++packets;
    if (highest && static_cast<std::int16_t>(view->sequence() - *highest) <= 0) {
      ++late;
      return;
    }
    highest = view->sequence();
    auto p = view->payload();
    std::optional<std::size_t> at;  // where the unit's stamp begins
    if (p.size() > 1 && (p[0] & 0x1F) == 28 && (p[1] & 0x80)) at = 2;  // FU-A start
    if (!p.empty() && (p[0] & 0x1F) >= 1 && (p[0] & 0x1F) <= 23) at = 1;  // single NAL unit
    if (at && p.size() >= *at + 16) {
      char hex[17] = {};
      std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(*at), 16, hex);
      const Clock::time_point sent(Clock::duration(static_cast<Clock::rep>(std::strtoull(hex, nullptr, 16))));
      firsts.emplace_back(sent, arrival - sent);
    }
  }
};

class RateLink : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  rtc::testing::PostGate gate{io};
  std::shared_ptr<End> host = std::make_shared<End>();
  std::shared_ptr<End> viewer = std::make_shared<End>();
  std::shared_ptr<LinkEstimate> estimate = LinkEstimate::create();
  std::shared_ptr<LossBurst> loss = std::make_shared<LossBurst>();
  std::shared_ptr<rtc::LocalVideoTrack> track;
  std::shared_ptr<rtc::RtpSender> sender;
  std::vector<std::shared_ptr<rtc::RemoteTrack>> remote;
  Arrivals arrivals;
  std::optional<Error> error;
  bool no_media = false;
  // Set when the stream ends: a timer's completion may already be queued.
  bool stopped = false;
  asio::steady_timer send_timer{io};
  asio::steady_timer sample_timer{io};

  ~RateLink() override {
    stopped = true;
    int open = 0;
    for (auto* end : {host.get(), viewer.get()}) {
      if (!end->pc) continue;
      ++open;
      end->pc->close([&open] { --open; });
    }
    const auto deadline = Clock::now() + 5s;
    while (open > 0 && Clock::now() < deadline) io.run_one_for(10ms);
    gate.close();  // a strand may still be inside the post of the last completion
  }

  rtc::Configuration config() {
    rtc::Configuration c;
    c.local_addresses = {"127.0.0.1"};
    c.post = gate.poster();
    return c;
  }

  bool run_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (error || Clock::now() >= deadline) return false;
      io.run_one_for(10ms);
    }
    return true;
  }

  // The host's chain, in the order the host peer builds it.
  Result<void> host_media(rtc::MediaSettings& media, rtc::InterceptorRegistry& reg) {
    media.register_video_codec(h264());
    rtc::configure_nack(reg, media);
    rtc::configure_rtcp_reports(reg);
    TVX_CHECK(media.register_video_extension(std::string(rtc::kPlayoutDelayUri)));
    media.register_video_feedback({"transport-cc", ""});
    TVX_CHECK(media.register_video_extension(std::string(rtc::kTransportWideSequenceUri)));
    reg.add(rtc::position::congestion_control, rtc::congestion_controller_factory(make_screen_rate_controller));
    reg.add(rtc::position::twcc_sender, rtc::twcc_sender_factory());
    reg.add(interceptor_position::no_playout_delay, no_playout_delay_interceptor());
    reg.add(interceptor_position::feedback, feedback_interceptor(estimate));
    reg.add(interceptor_position::resend_budget, resend_budget_interceptor(estimate));
    reg.add(rtc::position::pacer, pacer_interceptor(estimate));
    reg.add(LossBurst::kPosition, [l = loss]() -> Result<std::shared_ptr<rtc::Interceptor>> { return l; });
    return {};
  }

  // The fixture holds the track (`remote`); the pending read must not.
  void next_event(rtc::RemoteTrack* t) {
    t->next_event([this, t](Result<rtc::RemoteTrackEvent> e) {
      if (!e || e->kind == rtc::RemoteTrackEvent::Kind::ended) return;
      arrivals.take(e->packet, e->arrival);
      next_event(t);
    });
  }

  // Builds both ends, negotiates (the viewer offers) and waits for the
  // connection. False (no_media set) while the stack has no media yet.
  bool connect() {
    rtc::MediaSettings host_settings;
    rtc::InterceptorRegistry host_reg;
    EXPECT_TRUE(host_media(host_settings, host_reg));
    auto host_config = config();
    host_config.impairment.rate_bps = static_cast<std::uint64_t>(kLinkBps);
    host_config.impairment.delay = kPathDelay;
    rtc::MediaSettings viewer_settings;
    rtc::InterceptorRegistry viewer_reg;
    viewer_settings.register_video_codec(h264());
    EXPECT_TRUE(rtc::configure_default_interceptors(viewer_reg, viewer_settings));

    auto hp = rtc::PeerConnection::create(host_config, host, host_settings, host_reg);
    auto vp = rtc::PeerConnection::create(config(), viewer, viewer_settings, viewer_reg);
    EXPECT_TRUE(hp && vp);
    if (!hp || !vp) return false;
    host->pc = *hp;
    viewer->pc = *vp;
    host->other = viewer.get();
    viewer->other = host.get();
    viewer->track_arrived = [this](std::shared_ptr<rtc::RemoteTrack> t) {
      remote.push_back(t);
      next_event(t.get());
    };

    rtc::TrackInit init;
    init.stream_id = "tolvexan-screen";
    init.track_id = "tolvexan-screen-video";
    init.label = "screen";
    init.codec = h264();
    init.codec.payload_type = 0;
    track = rtc::LocalVideoTrack::create(init);

    std::optional<Result<void>> transceiver;
    std::optional<Result<std::shared_ptr<rtc::RtpSender>>> added;
    viewer->pc->add_transceiver("video", rtc::Direction::recvonly, [&](Result<void> r) { transceiver = std::move(r); });
    host->pc->add_track(track, [&](Result<std::shared_ptr<rtc::RtpSender>> r) { added = std::move(r); });
    EXPECT_TRUE(run_until([&] { return transceiver && added; }, 5s));
    if (!transceiver || !added) return false;
    for (const Error* e : {transceiver->ok() ? nullptr : &transceiver->error(), added->ok() ? nullptr : &added->error()}) {
      if (e && e->message() == kNoMediaYet) {
        no_media = true;
        return false;
      }
      EXPECT_FALSE(e) << e->to_string();
      if (e) return false;
    }
    sender = **added;

    auto fail = [this](const Error& e) { error = e; };
    viewer->pc->create_offer([=, this](Result<rtc::Description> offer) {
      if (!offer) return fail(offer.error());
      viewer->pc->set_local_description(*offer, [=, this](Result<void> r) {
        if (!r) return fail(r.error());
        auto parsed = rtc::Description::parse(offer->to_sdp(), rtc::SdpType::offer);
        if (!parsed) return fail(parsed.error());
        host->pc->set_remote_description(*parsed, [=, this](Result<void> r) {
          if (!r) return fail(r.error());
          host->remote_done();
          host->pc->create_answer([=, this](Result<rtc::Description> answer) {
            if (!answer) return fail(answer.error());
            host->pc->set_local_description(*answer, [=, this](Result<void> r) {
              if (!r) return fail(r.error());
              auto parsed = rtc::Description::parse(answer->to_sdp(), rtc::SdpType::answer);
              if (!parsed) return fail(parsed.error());
              viewer->pc->set_remote_description(*parsed, [=, this](Result<void> r) {
                if (!r) return fail(r.error());
                viewer->remote_done();
              });
            });
          });
        });
      });
    });
    EXPECT_TRUE(run_until([&] { return host->connected && viewer->connected; }, 15s))
        << (error ? error->to_string() : std::string("no connection"));
    EXPECT_FALSE(error) << error->to_string();
    return host->connected && viewer->connected && !error;
  }

  // A screen stream that spends the whole estimate (an encoder on a busy
  // screen): units of estimate / fps bytes at the frame rate the quality
  // ladder picks, each stamped with its send instant.
  struct Stream {
    std::uint64_t step = 0;
    std::uint64_t units = 0;
    std::uint64_t bytes = 0;
  } stream;

  void send_units(asio::steady_timer& timer, std::uint8_t payload_type) {
    const auto q = pick_quality_step(static_cast<double>(estimate->bps()), 1920, 1080, stream.step);
    stream.step = q.step;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / q.fps));
    const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(static_cast<double>(estimate->bps()) / q.fps / 8), 64);
    std::vector<std::uint8_t> unit(size, 0x5A);
    unit[0] = unit[1] = unit[2] = 0;
    unit[3] = 1;
    unit[4] = stream.units % 90 == 0 ? 0x65 : 0x41;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(Clock::now().time_since_epoch().count()));
    std::copy_n(hex, 16, unit.begin() + 5);
    if (auto r = track->write_sample(unit, interval, track->ssrc(), payload_type); !r) error = r.error();
    ++stream.units;
    stream.bytes += size;
    timer.expires_after(interval);
    timer.async_wait([this, &timer, payload_type](boost::system::error_code ec) {
      if (!ec && !stopped) send_units(timer, payload_type);
    });
  }

  // Estimate samples (time since start, bits per second) every 100 ms.
  std::vector<std::pair<Clock::duration, double>> samples;
  void sample(asio::steady_timer& timer, Clock::time_point start) {
    samples.emplace_back(Clock::now() - start, static_cast<double>(estimate->bps()));
    timer.expires_after(100ms);
    timer.async_wait([this, &timer, start](boost::system::error_code ec) {
      if (!ec && !stopped) sample(timer, start);
    });
  }
  // Per half second since `start`: the estimate, and the worst delay of the
  // units sent then (their first packets).
  std::string timeline(Clock::time_point start) const {
    std::map<long long, long long> worst;
    for (const auto& [sent, delay] : arrivals.firsts) {
      auto slot = std::chrono::duration_cast<std::chrono::milliseconds>(sent - start).count() / 500;
      long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
      worst[slot] = std::max(worst[slot], ms);
    }
    std::string out;
    if (worst.empty()) return out;
    for (long long slot = 0; slot <= worst.rbegin()->first; ++slot) {
      char line[96];
      std::snprintf(line, sizeof line, "\n%5.1f s  estimate %8.0f  worst delay %5lld ms", slot * 0.5,
                    estimate_at(std::chrono::milliseconds(slot * 500 + 499)), worst.count(slot) ? worst.at(slot) : -1);
      out += line;
    }
    return out;
  }

  // When each run of decreases began, as the samples show it: the
  // controller's cycle on a steady link is a climb past the link, one or
  // more steps down (the next may wait for the 2 s hold), and the climb
  // again once the queue has drained.
  std::vector<Clock::duration> decreases_began() const {
    std::vector<Clock::duration> out;
    bool climbing = true;
    for (std::size_t i = 1; i < samples.size(); ++i) {
      if (samples[i].second < samples[i - 1].second) {
        if (climbing) out.push_back(samples[i].first);
        climbing = false;
      } else if (samples[i].second > samples[i - 1].second) {
        climbing = true;
      }
    }
    return out;
  }
  // The first whole cycle of the controller, from one run of decreases to
  // the next, that the link alone shaped: no unit sent in it, or in the
  // hold before it (whose feedback the decreases that begin it judged),
  // was delayed longer than the link can hold one. A unit delayed longer
  // waited for the machine (a loaded one leaves the peers' threads without
  // a processor for a while), and the controller, rightly, backs off from
  // that as from a queue: such a cycle says nothing of how it settles on
  // the link. `spoiled` gets the cycles left out, as text.
  std::optional<std::pair<Clock::duration, Clock::duration>> link_cycle(Clock::time_point start,
                                                                       std::string* spoiled = nullptr) const {
    const auto began = decreases_began();
    for (std::size_t k = 0; k + 1 < began.size(); ++k) {
      Clock::duration worst{};
      for (const auto& [sent, delay] : arrivals.firsts)
        if (sent - start >= began[k] - kHold && sent - start < began[k + 1]) worst = std::max(worst, delay);
      if (worst <= link_holds_at_most()) return std::pair{began[k], began[k + 1]};
      if (spoiled)
        *spoiled += fmt::format("\nthe cycle from {:.1f} s is left out: a unit waited {} ms, past the {} ms that the "
                                "link holds one at most",
                                std::chrono::duration<double>(began[k]).count(), worst / 1ms, link_holds_at_most() / 1ms);
    }
    return std::nullopt;
  }
  // The controller's hold between decreases.
  static constexpr Clock::duration kHold = 2s;
  // The path's delay, a full bottleneck queue, and a margin for the pacer.
  static Clock::duration link_holds_at_most() {
    const auto queue_ms = static_cast<long long>(static_cast<double>(rtc::LinkImpairment{}.queue_bytes) * 8 * 1000 / kLinkBps);
    return kPathDelay + std::chrono::milliseconds(queue_ms) + 100ms;
  }

  // The last sample that was lower than the one before it.
  std::optional<Clock::duration> last_drop() const {
    for (std::size_t i = samples.size(); i-- > 1;)
      if (samples[i].second < samples[i - 1].second) return samples[i].first;
    return std::nullopt;
  }

  double estimate_at(Clock::duration t) const {
    double v = LinkEstimate::kInitialBps;
    for (const auto& [at, bps] : samples) {
      if (at > t) break;
      v = bps;
    }
    return v;
  }
};

TEST_F(RateLink, SettlesNearTheLinkRateAndRecoversFromALossBurst) {
  if (!connect()) {
    if (no_media) GTEST_SKIP() << "the stack sends no media yet";
    return;
  }
  std::uint8_t pt = 0;
  ASSERT_TRUE(run_until(
      [&] {
        auto p = sender->parameters();
        if (p && !p->codecs.empty()) pt = p->codecs.front().payload_type;
        return pt != 0;
      },
      5s));

  const auto start = Clock::now();
  send_units(send_timer, pt);
  sample(sample_timer, start);
  auto elapsed = [&] { return Clock::now() - start; };
  auto within = [](double bps) { return bps >= 0.8 * kLinkBps && bps <= 1.2 * kLinkBps; };
  auto ms = [](Clock::duration d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };

  // Settling and queueing are judged over one whole cycle of the
  // controller once it has found the link: from the first decrease to the
  // first one after it has climbed again. A window of fixed wall time
  // shorter than the cycle (which a slower machine stretches or shifts)
  // would catch more or less of its trough and of its queue by chance. A
  // cycle that the machine, not the link, delayed is left out for the next.
  // The cycles are judged again each time a run of decreases begins.
  std::optional<std::pair<Clock::duration, Clock::duration>> cycle;
  std::string spoiled;
  std::size_t judged_runs = 0;
  EXPECT_TRUE(run_until(
      [&] {
        if (const auto runs = decreases_began().size(); runs != judged_runs) {
          judged_runs = runs;
          spoiled.clear();
          cycle = link_cycle(start, &spoiled);
        }
        return cycle.has_value();
      },
      120s))
      << timeline(start);
  ASSERT_FALSE(error) << error->to_string();
  ASSERT_GT(arrivals.packets, 1000u) << "media did not flow";
  if (!spoiled.empty()) std::printf("rate link:%s\n", spoiled.c_str());
  ASSERT_TRUE(cycle) << (decreases_began().size() < 2 ? "no second decrease" : "no cycle that the link alone shaped")
                     << spoiled << timeline(start);
  const auto [from, to] = *cycle;
  std::vector<double> settled;
  for (const auto& [at, bps] : samples)
    if (at >= from && at < to) settled.push_back(bps);
  ASSERT_FALSE(settled.empty());
  // On average within 20 %. The window always holds the trough after a
  // run of decreases: each goes to 85 % of what arrived while the queue
  // was full, which overflow and its resends keep a little under the link,
  // so the trough is some 25 to 30 % below it; one step too many (from
  // feedback judged twice, say) would take it 40 % below.
  const auto [low, high] = std::minmax_element(settled.begin(), settled.end());
  double mean = 0;
  for (double bps : settled) mean += bps / static_cast<double>(settled.size());
  EXPECT_TRUE(within(mean)) << mean << timeline(start);
  EXPECT_TRUE(*low >= 0.65 * kLinkBps && *high <= 1.3 * kLinkBps) << *low << " .. " << *high << timeline(start);

  // Queueing: each unit's delay over the fastest one, for the units sent
  // in that cycle. A probe past the link fills the bottleneck's queue (the
  // estimate comes down once a tenth of what it judges has queued 150 ms,
  // or on loss). A step down that stays above what the link carries less
  // the resends of the overflow leaves the queue full, and the next step
  // may wait for the 2 s hold, since a full queue cannot grow the 30 ms
  // that allow one sooner; then the queue drains at the 15 % or more below
  // the link, up to about 2 s for the full 64 kB here. So units may queue
  // 150 ms or more for up to about 5 s on end (a second to see the queue,
  // the hold, the drain), against some 5 s of climbing back to the link and
  // past it with a short queue: about half of a cycle at worst.
  Clock::duration fastest = Clock::duration::max();
  for (const auto& sample : arrivals.firsts) fastest = std::min(fastest, sample.second);
  EXPECT_GE(fastest, kPathDelay);
  std::vector<Clock::duration> queued;
  Clock::duration longest_over{};  // the longest stretch of units queued 150 ms or more
  std::optional<Clock::time_point> over_since;
  for (const auto& [sent, delay] : arrivals.firsts) {
    if (sent - start < from || sent - start >= to) continue;
    queued.push_back(delay - fastest);
    if (delay - fastest < 150ms) {
      over_since.reset();
      continue;
    }
    if (!over_since) over_since = sent;
    longest_over = std::max(longest_over, sent - *over_since);
  }
  ASSERT_GT(queued.size(), 50u);
  std::sort(queued.begin(), queued.end());
  const auto median = queued[queued.size() / 2];
  const auto p90 = queued[queued.size() * 9 / 10];
  const auto over = std::count_if(queued.begin(), queued.end(), [](auto q) { return q >= 150ms; });
  EXPECT_LT(static_cast<double>(over), 0.6 * static_cast<double>(queued.size()))
      << over << " of " << queued.size() << " units queued 150 ms or more" << timeline(start);
  EXPECT_LT(longest_over, 5s) << "queued 150 ms or more for " << ms(longest_over) << " ms" << timeline(start);

  // A burst of 40 % loss for 1.5 s, once the estimate climbs again and the
  // last decrease is 2 s old: no hold delays the back-off, and the burst is
  // over before the hold after it would let a second decrease follow (from
  // the third of the rate that two leave, the climb back at 8 % a second
  // would take some 15 s). The estimate backs off...
  EXPECT_TRUE(run_until(
      [&] {
        auto drop = last_drop();
        return drop && elapsed() - *drop >= 2s && samples.size() >= 2 &&
               samples.back().second > samples[samples.size() - 2].second;
      },
      20s))
      << "no climb after the decreases" << timeline(start);
  const double before = static_cast<double>(estimate->bps());
  const auto burst = elapsed();
  constexpr auto kBurst = 1500ms;
  loss->open(Clock::now() + kBurst, 4);
  EXPECT_TRUE(run_until([&] { return static_cast<double>(estimate->bps()) < 0.85 * before; }, 4s))
      << "no back-off from " << before << ", now " << estimate->bps() << timeline(start);
  const auto backed_off = elapsed() - burst;
  const auto lowest = [&] {
    double v = before;
    for (const auto& [at, bps] : samples)
      if (at >= burst) v = std::min(v, bps);
    return v;
  };
  // ...and climbs back within 20 % of the link once the burst is over.
  EXPECT_TRUE(run_until([&] { return elapsed() - burst > kBurst && within(static_cast<double>(estimate->bps())); }, 16s))
      << "not recovered: " << estimate->bps() << timeline(start);
  std::printf("rate link: settled %.0f..%.0f bit/s (mean %.0f); queueing median %lld ms, 90th %lld ms, worst %lld ms, "
              "150 ms or more for %lld %% of units, at most %lld ms at a time; "
              "backed off after %lld ms from %.0f to %.0f, recovered %lld ms after the burst began; "
              "%llu units, %llu packets (%llu late)\n",
              *low, *high, mean, ms(median), ms(p90), ms(queued.back()),
              static_cast<long long>(100 * over / static_cast<long long>(queued.size())), ms(longest_over), ms(backed_off), before, lowest(),
              ms(elapsed() - burst), static_cast<unsigned long long>(stream.units),
              static_cast<unsigned long long>(arrivals.packets), static_cast<unsigned long long>(arrivals.late));
}

}  // namespace
}  // namespace tolvexan::host
