// The standard interceptors on a sender's path: RTP packets of 1200 bytes
// through the congestion controller, transport-wide stamping, the NACK
// history and sender reports; and transport-wide feedback coming back.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tolvexan/rtc/interceptor.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace {

using namespace tolvexan::rtc;

// The estimate does not move, so no estimator's arithmetic adds to the measured cost. Touching the
// results keeps the compiler from dropping the work of making them.
struct FixedRate : RateController {
  void on_feedback(MediaInstant, const std::vector<PacketResult>& results) override {
    benchmark::DoNotOptimize(results.data());
  }
  double estimate() const override { return 1e6; }
};

// The chain's output lambda holds this, so an object must stay where it was built and not be
// copied or moved.
struct SenderChain {
  SenderChain() {
    InterceptorRegistry registry;
    MediaSettings media;
    configure_nack(registry, media);
    configure_rtcp_reports(registry);
    registry.add(position::congestion_control,
                 congestion_controller_factory([] { return std::make_shared<FixedRate>(); }));
    registry.add(position::twcc_sender, twcc_sender_factory());
    chain = std::make_unique<InterceptorChain>(
        registry.build().value(), [this](ChainMessage m) { bytes_out += m.bytes.size(); }, nullptr);
    StreamInfo info;
    // The SSRC, payload type and extension id 1 must match what packet() writes, since the chain
    // is bound to the stream described here.
    info.ssrc = 42;
    info.payload_type = 102;
    info.clock_rate = 90000;
    info.feedback = {{"nack", ""}, {"transport-cc", ""}};
    info.extensions = {{1, std::string(kPlayoutDelayUri)}, {2, std::string(kTransportWideSequenceUri)}};
    chain->bind_local_stream(info);
  }
  std::unique_ptr<InterceptorChain> chain;
  std::size_t bytes_out = 0;
};

ChainMessage packet(std::uint16_t sequence, MediaInstant at) {
  RtpHeader h;
  h.payload_type = 102;
  h.sequence = sequence;
  // Ten packets share a timestamp, like the packets of one picture. At 90 kHz, 3000 ticks are 1/30
  // s: sequence 25 gives 2 * 3000 = 6000.
  h.timestamp = sequence / 10u * 3000u;
  h.ssrc = 42;
  h.extensions = {{1, {0, 0, 0}}};
  // With the fixed RTP header of 12 bytes this makes 1200; the extension comes on top.
  static const std::vector<std::uint8_t> payload(1188, 0x5A);
  ChainMessage m;
  m.bytes = build_rtp(h, payload).value();
  m.instant = at;
  return m;
}

void BM_SendPath(benchmark::State& state) {
  SenderChain s;
  auto t = MediaInstant{} + std::chrono::hours(1);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    // Time is simulated: the chain sees a packet every 100 microseconds, about 96 Mbit/s, however
    // fast the loop really runs.
    t += std::chrono::microseconds(100);
    // Building the packet is part of the measured time. The sequence number wraps from 65535 to 0,
    // as RTP allows.
    s.chain->write(packet(seq++, t));
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(s.bytes_out);
}
BENCHMARK(BM_SendPath);

// One feedback report on 100 packets, every 100 packets sent.
void BM_FeedbackPath(benchmark::State& state) {
  SenderChain s;
  auto t = MediaInstant{} + std::chrono::hours(1);
  std::uint16_t seq = 0;
  std::uint16_t twcc = 1;
  for (int i = 0; i < 1000; ++i) s.chain->write(packet(seq++, t += std::chrono::microseconds(100)));
  // Follows the transport-wide numbers, taken to start at 1: after the 1000 packets above, the
  // next hundred begins at 1001.
  twcc = static_cast<std::uint16_t>(twcc + 1000);
  for (auto _ : state) {
    // Each report must cover packets not yet reported, so a new hundred is sent in every
    // iteration. The clock is stopped meanwhile, so that only reading the report is timed.
    state.PauseTiming();
    for (int i = 0; i < 100; ++i) s.chain->write(packet(seq++, t += std::chrono::microseconds(100)));
    rtcp::TransportWideFeedback fb;
    fb.base_sequence = twcc;
    // Packets 7, 27, 47, 67 and 87 are reported lost, five in a hundred, so the loss handling runs
    // too.
    for (int i = 0; i < 100; ++i) i % 20 == 7 ? fb.add_lost() : (void)fb.add_received(100);
    twcc = static_cast<std::uint16_t>(twcc + 100);
    ChainMessage m;
    m.kind = MessageKind::rtcp;
    m.bytes = rtcp::serialize_compound(std::vector<rtcp::Packet>{fb}).value();
    m.instant = t;
    state.ResumeTiming();
    s.chain->read(std::move(m));
  }
  // Counted per packet reported on, not per report.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_FeedbackPath);

}  // namespace

BENCHMARK_MAIN();
