// Data-channel throughput and round-trip time between two of our peers on
// loopback.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "../../rtc/tests/peer_pair.hpp"

namespace {

using namespace tolvexan::rtc;
using tolvexan::Result;
using testing::PeerPair;

// Sees each message and lets it go, so that its claim on the connection's
// read-ahead goes with it; a log that kept them would hold the sender back
// once they filled it.
struct Counter : DataChannelHandler {
  // May be empty, in which case messages are dropped uncounted. The benchmarks set it only after
  // open() has succeeded.
  std::function<void(const Message&)> on_each;
  void on_message(Message m) override {
    if (on_each) on_each(m);
  }
};

// A connected pair with one channel. The destructor closes both peers while the channels and
// handlers still exist, because its body runs before the members are destroyed.
struct Connected {
  PeerPair pair;
  std::shared_ptr<DataChannel> channel;  // offerer's end
  std::shared_ptr<DataChannel> remote;   // answerer's end
  std::shared_ptr<Counter> log = std::make_shared<Counter>();
  std::shared_ptr<Counter> remote_log = std::make_shared<Counter>();

  bool open() {
    if (!pair.create()) return false;
    // Set before negotiation starts, so that the answerer's end of the channel cannot arrive
    // unnoticed.
    pair.b->on_channel = [this](std::shared_ptr<DataChannel> ch) {
      remote = ch;
      ch->set_handler(remote_log);
    };
    pair.a->pc->create_data_channel("bench", {}, [this](Result<std::shared_ptr<DataChannel>> r) {
      // On failure channel stays null, and open() then returns false from its first wait.
      if (r) channel = *r;
    });
    pair.negotiate();
    if (!pair.run_until([this] { return channel != nullptr; })) return false;
    channel->set_handler(log);
    // Both ends are awaited: the offerer's channel has to be open and the answerer's must have
    // been announced, since the benchmarks use both at once.
    return pair.run_until([this] { return channel->is_open() && remote != nullptr; });
  }
  ~Connected() { pair.close_both(); }
};

void BM_DataChannelThroughput(benchmark::State& state) {
  Connected c;
  if (!c.open()) return state.SkipWithError("no connection");
  const auto size = static_cast<std::size_t>(state.range(0));
  constexpr int kBatch = 256;
  std::size_t received_bytes = 0;
  c.remote_log->on_each = [&](const Message& m) { received_bytes += m.data.size(); };
  std::size_t total = 0;
  for (auto _ : state) {
    // The target is a running total, not a count per batch. At 1024 bytes each batch raises it by
    // 262144.
    std::size_t target = received_bytes + size * kBatch;
    for (int i = 0; i < kBatch; ++i) c.channel->send_binary(std::vector<std::uint8_t>(size, 0x5a));
    // The batch ends when its last byte has arrived, so delivery is measured and not merely the
    // queueing of messages. The wait also keeps at most one batch under way.
    if (!c.pair.run_until([&] { return received_bytes >= target; }, std::chrono::seconds(30)))
      return state.SkipWithError("messages did not arrive");
    total += size * kBatch;
  }
  // The handler refers to received_bytes, which is destroyed before the connection is, so it is
  // detached before closing can deliver anything more.
  c.remote_log->on_each = nullptr;
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_DataChannelThroughput)->Arg(1024)->Arg(16384)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DataChannelRoundTrip(benchmark::State& state) {
  Connected c;
  if (!c.open()) return state.SkipWithError("no connection");
  // A weak pointer, so that the handler given to the channel does not itself keep that channel
  // alive.
  std::weak_ptr<DataChannel> remote = c.remote;
  c.remote_log->on_each = [remote](const Message& m) {
    if (auto r = remote.lock()) r->send_text(std::string(m.text()));
  };
  std::size_t seen = 0;
  c.log->on_each = [&](const Message&) { ++seen; };
  for (auto _ : state) {
    // One message is under way at a time, so an iteration is one full trip there and back.
    std::size_t want = seen + 1;
    c.channel->send_text("{\"t\":\"ping\"}");
    if (!c.pair.run_until([&] { return seen >= want; }, std::chrono::seconds(10)))
      return state.SkipWithError("no echo");
  }
  c.remote_log->on_each = nullptr;
}
BENCHMARK(BM_DataChannelRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
