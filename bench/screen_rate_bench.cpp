// Cost of one transport-wide feedback report through the screen-rate
// controller: a 2 Mbit/s stream reported every 100 ms (about 20 packets a
// report, 10 s of history).
#include <benchmark/benchmark.h>

#include "host/rtcp.hpp"
#include "host/screen_rate.hpp"

namespace {

using namespace std::chrono_literals;
using tolvexan::host::ScreenRate;

void BM_ScreenRateReport(benchmark::State& state) {
  const int per_report = static_cast<int>(state.range(0));
  ScreenRate rate;
  auto start = ScreenRate::Instant{} + 1000s;
  std::vector<ScreenRate::PacketResult> report(per_report);
  std::int64_t n = 0;
  for (auto _ : state) {
    auto t = start + n * 100ms;
    for (int i = 0; i < per_report; ++i) {
      auto dep = t + i * (100ms / per_report);
      report[i] = {dep, (i % 50 == 7) ? std::nullopt : std::optional<std::chrono::nanoseconds>((dep - start) + 20ms), 1200};
    }
    rate.on_feedback(t + 100ms, report);
    benchmark::DoNotOptimize(rate.estimate());
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenRateReport)->Arg(20)->Arg(100);

// The same through the interface the stack's congestion controller calls
// (the stack's packet results converted on the way in).
void BM_ScreenRateControllerReport(benchmark::State& state) {
  const int per_report = static_cast<int>(state.range(0));
  auto controller = tolvexan::host::make_screen_rate_controller();
  auto start = tolvexan::rtc::MediaInstant{} + 1000s;
  std::vector<tolvexan::rtc::PacketResult> report(per_report);
  std::int64_t n = 0;
  for (auto _ : state) {
    auto t = start + n * 100ms;
    for (int i = 0; i < per_report; ++i) {
      auto dep = t + i * (100ms / per_report);
      report[i] = {dep, (i % 50 == 7) ? std::nullopt : std::optional<std::chrono::nanoseconds>((dep - start) + 20ms), 1200};
    }
    controller->on_feedback(t + 100ms, report);
    benchmark::DoNotOptimize(controller->estimate());
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenRateControllerReport)->Arg(20)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
