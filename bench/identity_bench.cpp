// What a device agent's first start pays for its node identity: a 3072-bit
// RSA key, then the self-signed certificate over it. Key generation draws
// random primes, so its time varies a lot from one key to the next: the
// mean over many keys is the figure that counts.
#include <benchmark/benchmark.h>

#include <chrono>

#include "devices/identity/identity.h"

namespace {

using namespace tavo::devices;

void BM_GenerateKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = identity::GenerateKey();
    if (!key) state.SkipWithError("GenerateKey failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_GenerateKey)->Unit(benchmark::kMillisecond)->MinTime(20);

void BM_SelfSignedCertificate(benchmark::State& state) {
  auto key = identity::GenerateKey();
  if (!key) {
    state.SkipWithError("GenerateKey failed");
    return;
  }
  for (auto _ : state) {
    auto cert = identity::SelfSignedCertificate(
        *key, "bench-node", std::chrono::system_clock::now() - identity::kBackdate,
        identity::kValidity);
    if (!cert) state.SkipWithError("SelfSignedCertificate failed");
    benchmark::DoNotOptimize(cert);
  }
}
BENCHMARK(BM_SelfSignedCertificate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
