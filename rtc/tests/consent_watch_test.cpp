// The rule for the other side's silence, with the stack's own limits and
// time passed in.
#include "rtc_impl/transport/consent_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tolvexan::rtc {
namespace {

using namespace std::chrono_literals;
using Verdict = ConsentWatch::Verdict;

// Times count from the start, not from the step before, and may go backwards: one case hears
// something at 9000 ms and then at 4000 ms.
struct Step {
  std::chrono::milliseconds at;  // since the watch began
  enum { heard, look, stalled } what;
  Verdict verdict = Verdict::connected;  // for look
  std::chrono::milliseconds span{0};      // for stalled
};

// Both limits count from the latest thing heard, and reaching one is enough: 4999 ms is still
// connected, 5000 ms is not. A stall moves that point forward by its length, but not past the
// present. Heard at 1000 ms with a stall of 18000 ms counts as 19000 ms, so 24000 ms disconnects.
// Heard at 21000 ms, the same stall would give 39000 ms; it stays at 21000 ms, so 26000 ms
// disconnects.
TEST(ConsentWatch, SilenceDisconnectsAfterFiveSecondsAndExpiresConsentAfterThirty) {
  const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
      {"a link heard every second stays connected",
       {{1000ms, Step::heard}, {2000ms, Step::heard}, {3000ms, Step::heard}, {7999ms, Step::look, Verdict::connected}}},
      {"five seconds of silence disconnect, the next thing heard connects",
       {{4999ms, Step::look, Verdict::connected},
        {5000ms, Step::look, Verdict::disconnected},
        {20000ms, Step::look, Verdict::disconnected},
        {20001ms, Step::heard},
        {20001ms, Step::look, Verdict::connected},
        {25001ms, Step::look, Verdict::disconnected}}},
      {"thirty seconds of silence expire the consent",
       {{10000ms, Step::heard},
        {39999ms, Step::look, Verdict::disconnected},
        {40000ms, Step::look, Verdict::expired}}},
      {"something heard late, with an earlier time, moves nothing back",
       {{9000ms, Step::heard}, {4000ms, Step::heard}, {13999ms, Step::look, Verdict::connected}}},
      {"time this side did not run is not the other side's silence",
       {{1000ms, Step::heard},
        {21000ms, Step::stalled, Verdict::connected, 18000ms},
        {21000ms, Step::look, Verdict::connected},
        {24000ms, Step::look, Verdict::disconnected}}},
      {"what was read after such a stall is not pushed past it",
       {{1000ms, Step::heard},
        {21000ms, Step::heard},
        {21000ms, Step::stalled, Verdict::connected, 18000ms},
        {25999ms, Step::look, Verdict::connected},
        {26000ms, Step::look, Verdict::disconnected}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    const auto start = ConsentWatch::Clock::time_point{} + 1h;
    // The start itself counts as something heard: the second case disconnects at 5000 ms without a
    // heard step before it.
    ConsentWatch watch(SilenceLimits{}, start);
    for (const auto& step : steps) {
      const auto now = start + step.at;
      switch (step.what) {
        case Step::heard: watch.heard(now); break;
        case Step::stalled: watch.not_listening_for(step.span, now); break;
        case Step::look: EXPECT_EQ(watch.verdict(now), step.verdict) << step.at.count() << " ms"; break;
      }
    }
  }
}

// With the last sign of life at 2 s, the disconnect is due at 7 s and the expiry at 32 s. Asked at
// exactly 7 s, the watch already names the expiry. The verdict at a returned instant has to be the
// new one, or a timer set for it would wake, see no change and be set for the same instant again.
TEST(ConsentWatch, NextChangeIsTheDisconnectThenTheExpiry) {
  const auto start = ConsentWatch::Clock::time_point{} + 1h;
  ConsentWatch watch(SilenceLimits{}, start);
  watch.heard(start + 2s);
  EXPECT_EQ(watch.next_change(start + 3s), start + 7s);
  EXPECT_EQ(watch.verdict(watch.next_change(start + 3s)), Verdict::disconnected);
  EXPECT_EQ(watch.next_change(start + 7s), start + 32s);
  EXPECT_EQ(watch.verdict(watch.next_change(start + 7s)), Verdict::expired);
}

}  // namespace
}  // namespace tolvexan::rtc
