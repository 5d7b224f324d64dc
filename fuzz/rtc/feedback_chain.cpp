// Arbitrary bytes as incoming RTCP (and as incoming RTP) through the
// standard interceptors, after some packets went out: the congestion
// controller and the NACK responder must never crash, and the results a
// report gives never outnumber the packets it covers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "tolvexan/rtc/interceptor.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace {

using namespace tolvexan::rtc;

// Takes the place of a real rate estimator: it checks the results handed to it and gives a
// constant estimate, so the input cannot change the rate it reports.
struct CountingRate : RateController {
  // Must be set before feedback arrives, since at zero a single result would abort.
  std::size_t limit = 0;
  void on_feedback(MediaInstant, const std::vector<PacketResult>& results) override {
    if (results.size() > limit) std::abort();
    for (const auto& r : results)
      if (r.size == 0) std::abort();
  }
  double estimate() const override { return 1e6; }
};

StreamInfo stream(std::uint32_t ssrc) {
  StreamInfo info;
  info.ssrc = ssrc;
  info.payload_type = 102;
  info.clock_rate = 90000;
  info.mime_type = "video/H264";
  info.feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  info.extensions = {{5, std::string(kTransportWideSequenceUri)}};
  return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InterceptorRegistry registry;
  MediaSettings media;
  if (!configure_default_interceptors(registry, media)) std::abort();
  auto rate = std::make_shared<CountingRate>();
  // One transport-wide feedback packet states its packet count in 16 bits, so it can cover 65535
  // packets at most.
  rate->limit = 65535;
  // The factory hands out the shared object made above, so the limit set on it holds inside the
  // chain.
  registry.add(position::congestion_control, congestion_controller_factory([rate] { return rate; }));
  registry.add(position::twcc_sender, twcc_sender_factory());
  auto built = registry.build();
  if (!built) std::abort();

  std::size_t sent = 0;
  InterceptorChain chain(
      std::move(*built), [&](ChainMessage m) { sent += m.bytes.size() > 0; }, [](ChainMessage) {});
  chain.bind_local_stream(stream(1));
  chain.bind_remote_stream(stream(2));

  // Instants are computed from this fixed start and not read from a clock, so they are the same in
  // every run.
  const auto start = MediaInstant{} + std::chrono::hours(1);
  std::vector<std::uint8_t> payload(200, 0xAB);
  for (int i = 0; i < 64; ++i) {
    RtpHeader h;
    h.payload_type = 102;
    // The sequence numbers cross the 16-bit wrap: i = 35 gives 65535, i = 36 gives 0 and the last
    // packet has 27.
    h.sequence = static_cast<std::uint16_t>(65500 + i);
    // Whole division gives four packets in a row one timestamp: 0 for the first four, 3000 for the
    // next, 45000 for the last.
    h.timestamp = static_cast<std::uint32_t>(3000 * (i / 4));
    h.ssrc = 1;
    ChainMessage m;
    m.bytes = build_rtp(h, payload).value();
    m.instant = start + std::chrono::milliseconds(i);
    chain.write(std::move(m));
  }

  std::span<const std::uint8_t> input(data, size);
  ChainMessage rtcp;
  rtcp.kind = MessageKind::rtcp;
  rtcp.bytes.assign(input.begin(), input.end());
  // Later than the last packet sent, which left at 63 ms, so feedback never comes before the
  // packets it may report on.
  rtcp.instant = start + std::chrono::milliseconds(100);
  chain.read(std::move(rtcp));

  ChainMessage rtp;
  rtp.kind = MessageKind::rtp;
  // The bytes are copied from the input again because the first message was moved into the chain.
  rtp.bytes.assign(input.begin(), input.end());
  rtp.instant = start + std::chrono::milliseconds(110);
  chain.read(std::move(rtp));

  // The times rise and start after both reads, so the chain's clock never runs backwards.
  for (int ms : {150, 300, 1200}) chain.timeout(start + std::chrono::milliseconds(ms));
  chain.close();
  return 0;
}
