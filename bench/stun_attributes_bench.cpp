// What the TURN listener's read loop spends on one Binding request before
// it answers: decoding, and finding the comprehension-required attributes it
// does not understand. The hostile case is a 64 KB Binding that carries as
// many distinct unknown comprehension-required attributes as fit; the
// ordinary cases are a plain Binding and one with a few dozen unknown
// attributes.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "relay/platform/stun/stun_codec.hpp"
#include "relay/platform/turn/turn_messages.hpp"

namespace {

namespace stun = platform::stun;

// A Binding request with `n` empty attributes of distinct unknown
// comprehension-required types (0x4000 upwards: none of them is a type the
// server knows).
platform::bytes bindingWithUnknown(int n) {
  stun::transactionId id{};
  id[0] = 7;
  stun::builder b(stun::messageType(stun::method::binding, stun::messageClass::request), id);
  for (int i = 0; i < n; ++i) b.add(static_cast<std::uint16_t>(0x4000 + i), {});
  return *std::move(b).finish();
}

void decodeAndFindUnknown(benchmark::State& state) {
  const auto wire = bindingWithUnknown(static_cast<int>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    auto m = stun::decode(wire);
    if (m) found = platform::turn::detail::unknownAttributes(*m).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["bytes"] = static_cast<double>(wire.size());
  state.counters["unknownFound"] = static_cast<double>(found);
}
// 16000 attributes of 4 bytes fill a datagram of 64020 bytes.
BENCHMARK(decodeAndFindUnknown)->Arg(0)->Arg(40)->Arg(128)->Arg(16000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
