// The sending path of a video track: 1080p keyframes (about 150 KB each)
// through the H.264 packetizer, the interceptor chain with the host's
// standard set and SRTP, counted in packets per second.
#include <benchmark/benchmark.h>

#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <vector>

#include "rtc_impl/rtp/h264_packetizer.hpp"
#include "rtc_impl/transport/srtp_session.hpp"
#include "tolvexan/rtc/interceptor.hpp"

namespace {

using namespace tolvexan::rtc;

constexpr std::size_t kKeyframeBytes = 150 * 1024;

// A keyframe as an encoder writes it: parameter sets, then one IDR slice.
std::vector<std::uint8_t> keyframe() {
  std::vector<std::uint8_t> unit = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x28, 0x8d, 0x68, 0x07, 0x80, 0x22, 0x7e,
                                    0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65};
  unit.reserve(kKeyframeBytes);
  // The filler runs from 1 to 255 and is never zero, so no start code can appear inside the slice
  // and split it. The first filler byte, at index 27, is 1 + 837 % 255 = 73.
  for (std::size_t i = unit.size(); i < kKeyframeBytes; ++i) unit.push_back(static_cast<std::uint8_t>(1 + (i * 31) % 255));
  return unit;
}

// Holds the rate at 20 Mbit/s.
class FixedRate : public RateController {
 public:
  void on_feedback(MediaInstant, const std::vector<PacketResult>&) override {}
  double estimate() const override { return 20e6; }
};

// range(0): 0 the packetizer alone, 1 with the chain, 2 with the chain and
// SRTP (AES-CM with HMAC-SHA1-80), 3 with the chain and SRTP (AES-GCM).
void KeyframesThroughPacketizerChainAndSrtp(benchmark::State& state) {
  const auto stage = state.range(0);
  const char* profile = stage == 3 ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
  std::size_t key = 16, salt = stage == 3 ? 12 : 14;
  // Room for a key and a salt for each of the two directions: 2 * (16 + 14) = 60 bytes for AES-CM,
  // 2 * (16 + 12) = 56 for AES-GCM.
  std::vector<std::uint8_t> material(2 * (key + salt));
  RAND_bytes(material.data(), static_cast<int>(material.size()));
  // The session is made in every stage, before the timed loop, though only stages 2 and 3 use it.
  auto srtp = SrtpSession::create(profile, material, true);
  if (!srtp) {
    state.SkipWithError(srtp.error().to_string().c_str());
    return;
  }

  MediaSettings media;
  // Payload type 102 appears again in the stream's description and in the packetizer, and the
  // three have to agree.
  media.register_video_codec({"video/H264", 90000, 0,
                              "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}, 102});
  InterceptorRegistry registry;
  configure_nack(registry, media);
  configure_rtcp_reports(registry);
  (void)media.register_video_extension(std::string(kPlayoutDelayUri));
  (void)media.register_video_extension(std::string(kTransportWideSequenceUri));
  registry.add(position::congestion_control,
               congestion_controller_factory([] { return std::make_shared<FixedRate>(); }));
  registry.add(position::twcc_sender, twcc_sender_factory());
  auto interceptors = registry.build();
  if (!interceptors) {
    state.SkipWithError(interceptors.error().to_string().c_str());
    return;
  }
  std::uint64_t sent = 0, bytes = 0;
  InterceptorChain chain(
      std::move(*interceptors),
      [&](ChainMessage m) {
        // Stage 1 ends here, so its time is that of the packetizer and the chain without
        // encryption.
        if (stage < 2) {
          ++sent;
          return;
        }
        // RTP and RTCP are protected in different ways, so the message's kind decides. Only a
        // message that was protected counts as sent.
        auto r = m.kind == MessageKind::rtp ? (*srtp)->protect_rtp(m.bytes) : (*srtp)->protect_rtcp(m.bytes);
        if (r) {
          ++sent;
          bytes += m.bytes.size();
        }
      },
      [](ChainMessage) {});
  StreamInfo info;
  info.ssrc = 0x1234abcd;
  info.payload_type = 102;
  info.clock_rate = 90000;
  info.mime_type = "video/H264";
  info.extensions = {{1, std::string(kPlayoutDelayUri)}, {2, std::string(kTransportWideSequenceUri)}};
  info.feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  // The stream is bound before the first write, so that the interceptors know its extensions and
  // feedback when packets come.
  chain.bind_local_stream(info);

  H264Packetizer packetizer({.payload_type = 102, .ssrc = info.ssrc});
  const auto unit = keyframe();
  std::vector<std::vector<std::uint8_t>> packets;
  std::uint64_t made = 0;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so later iterations need not grow it again. From stage
    // 1 on, the packets left in it have been moved from.
    packets.clear();
    packetizer.packetize(unit, std::chrono::milliseconds(33), packets);
    made += packets.size();
    if (stage == 0) {
      benchmark::DoNotOptimize(packets.data());
      continue;
    }
    // All packets of a keyframe carry one time, so the chain sees them as a single burst.
    auto now = MediaClock::now();
    for (auto& p : packets) {
      ChainMessage m;
      m.kind = MessageKind::rtp;
      m.bytes = std::move(p);
      m.instant = now;
      chain.write(std::move(m));
    }
    // The loop drives the chain's timers itself, and calls timeout only when one is due. Without
    // this, work that waits for a timer would not be done.
    if (auto next = chain.next_timeout(); next && *next <= now) chain.timeout(now);
  }
  chain.close();
  state.SetItemsProcessed(static_cast<std::int64_t>(made));
  // These are bytes of encoded video going in, 153600 per iteration, without the headers that
  // packetizing adds.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
  // The sink counts all that reaches it, RTCP too. A share below 1 means that some messages had
  // not come through the chain, or were not protected, by the end.
  if (stage > 0) state.counters["sent_share"] = made ? static_cast<double>(sent) / static_cast<double>(made) : 0;
  state.counters["packets_per_keyframe"] = static_cast<double>(made) / static_cast<double>(state.iterations());
  (void)bytes;
}
// Runs the four stages in turn, so the cost of a layer is the difference between two results.
BENCHMARK(KeyframesThroughPacketizerChainAndSrtp)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
