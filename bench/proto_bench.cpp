// Encoding and decoding of the messages on the per-input-event path.
#include <benchmark/benchmark.h>

#include "proto/control.hpp"
#include "proto/signal.hpp"

namespace {

using tolvexan::proto::Control;
using tolvexan::proto::IceCandidate;
using tolvexan::proto::Signal;

// The first coordinate is one third as a float, widened to double. It needs many digits as text,
// while 0.75 needs two, so both a long and a short number are covered.
Control pointer_move() { return Control::PointerMove{0.3333333432674408, 0.75}; }
Control key() { return Control::Key{"ControlLeft", true}; }
// The longest of the three messages, with a nested structure and a candidate line of more than 120
// characters.
Signal candidate() {
  return Signal::Candidate{"0b6c9f2e-5d1a-4c37-9f0e-2a7d4c1b8e90",
                           IceCandidate{"candidate:842163049 1 udp 1677729535 127.0.0.1 51234 typ srflx raddr "
                                        "127.0.0.1 rport 51234 generation 0 ufrag 4ZcD network-cost 999",
                                        "0", 0, "4ZcD"}};
}

// The value is built once by the caller, so only the encoding is timed, together with allocating
// and freeing the string.
template <class T>
void encode(benchmark::State& state, const T& value) {
  for (auto _ : state) {
    std::string text = value.to_json();
    benchmark::DoNotOptimize(text.data());
  }
}

// The text is made before the loop, so only parsing is timed, and it is exactly what to_json
// writes.
template <class T>
void decode(benchmark::State& state, const T& value) {
  const std::string text = value.to_json();
  for (auto _ : state) {
    auto r = T::from_json(text);
    benchmark::DoNotOptimize(&r);
    // A failed parse marks the run as an error, so the time of a rejected message is not reported
    // as a decoding time.
    if (!r.ok()) state.SkipWithError("decode failed");
  }
}

void BM_EncodePointerMove(benchmark::State& s) { encode(s, pointer_move()); }
void BM_DecodePointerMove(benchmark::State& s) { decode(s, pointer_move()); }
void BM_EncodeKey(benchmark::State& s) { encode(s, key()); }
void BM_DecodeKey(benchmark::State& s) { decode(s, key()); }
void BM_EncodeCandidate(benchmark::State& s) { encode(s, candidate()); }
void BM_DecodeCandidate(benchmark::State& s) { decode(s, candidate()); }

BENCHMARK(BM_EncodePointerMove);
BENCHMARK(BM_DecodePointerMove);
BENCHMARK(BM_EncodeKey);
BENCHMARK(BM_DecodeKey);
BENCHMARK(BM_EncodeCandidate);
BENCHMARK(BM_DecodeCandidate);

}  // namespace

BENCHMARK_MAIN();
