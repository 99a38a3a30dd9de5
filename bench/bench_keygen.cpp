// Key generation: ours (proven primes, GMP, OS CSPRNG) against mbed TLS at
// 256 bits (target: median <= 40 us and >= 25 times faster), and batches
// with 1 and 2 threads (target: 2 jobs >= 1.8 times the devices/s of 1).
#include "batch.h"
#include "device_key.h"

#include <benchmark/benchmark.h>
#include <mbedtls/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <sys/random.h>

namespace {

using namespace keyloom;

void BM_GenerateDeviceKey(benchmark::State& state)
{
    PublicKeyText text{};
    KeyBlob blob{};
    for (auto _ : state) {
        if (!GenerateDeviceKey(text, blob))
            state.SkipWithError("key generation failed");
        benchmark::DoNotOptimize(blob);
    }
}
BENCHMARK(BM_GenerateDeviceKey)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->Repetitions(5);

int os_random(void*, unsigned char* out, size_t len)
{
    return ::getrandom(out, len, 0) == static_cast<ssize_t>(len) ? 0 : -1;
}

void BM_MbedtlsGenKey(benchmark::State& state)
{
    for (auto _ : state) {
        mbedtls_rsa_context rsa;
        mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
        if (mbedtls_rsa_gen_key(&rsa, os_random, nullptr, 256, 65537) != 0)
            state.SkipWithError("mbedtls_rsa_gen_key failed");
        mbedtls_rsa_free(&rsa);
    }
}
BENCHMARK(BM_MbedtlsGenKey)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->Repetitions(5);

constexpr int kBatch = 10000;

// The key generations a batch of kBatch devices performs, without anything else.
void BM_KeysOfBatch(benchmark::State& state)
{
    PublicKeyText text{};
    KeyBlob blob{};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            (void)GenerateDeviceKey(text, blob);
    }
    state.counters["devices"] = kBatch;
}
BENCHMARK(BM_KeysOfBatch)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// A whole batch with 1 and with 2 threads making keys (the -j of the tool):
// compare devices/s of the two in the same run.
void BM_Batch(benchmark::State& state)
{
    namespace fs = std::filesystem;
    const auto jobs = static_cast<unsigned>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("keyloom-bench-" + std::to_string(::getpid()));
    for (auto _ : state) {
        if (!generate_batch(dir, kBatch, {}, jobs))
            state.SkipWithError("batch failed");
    }
    fs::remove_all(dir);
    state.counters["devices/s"] = benchmark::Counter(static_cast<double>(kBatch) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Batch)->ArgName("jobs")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
