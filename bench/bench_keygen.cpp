// Key generation: ours (proven primes, GMP, OS CSPRNG) against mbed TLS at
// 256 bits (target: median <= 40 us and >= 25 times faster), batches
// with 1 and 2 threads (target: 2 jobs >= 1.8 times the devices/s of 1),
// and what a batch costs beyond its keys (target: <= 2 us a device).
#include "batch.h"
#include "device_key.h"

#include <benchmark/benchmark.h>
#include <mbedtls/rsa.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/random.h>
#include <time.h>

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

// What a batch costs beyond its keys, per device (target: <= 2 us): GUIDs,
// identifiers, hex, rows, wipes, files. A batch of kBatch devices on one
// thread and the kBatch key generations alone run in turn in each
// repetition, so that a drift of the machine's speed hits both alike. The
// wall-clock figures are the target's; the processor-time ones (the batch
// runs on this thread alone) hold better on a loaded machine. Instructions,
// which load does not blur: run bench_batch_memory (one count, -j 1) under
// callgrind and subtract GenerateDeviceKey's inclusive cost from make_batch's.
double cpu_us()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void BM_BatchBeyondKeys(benchmark::State& state)
{
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;
    const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    const fs::path dir = fs::temp_directory_path() / ("keyloom-bench-" + std::to_string(::getpid()));
    PublicKeyText text{};
    KeyBlob blob{};
    double keys = 0, whole = 0, keys_cpu = 0, whole_cpu = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double start_cpu = cpu_us();
        for (int i = 0; i < kBatch; ++i)
            (void)GenerateDeviceKey(text, blob);
        const auto keys_done = Clock::now();
        const double keys_done_cpu = cpu_us();
        if (!generate_batch(dir, kBatch, {}, 1))
            state.SkipWithError("batch failed");
        keys += us(keys_done - start);
        whole += us(Clock::now() - keys_done);
        keys_cpu += keys_done_cpu - start_cpu;
        whole_cpu += cpu_us() - keys_done_cpu;
    }
    fs::remove_all(dir);
    const double devices = static_cast<double>(kBatch) * static_cast<double>(state.iterations());
    state.counters["keys_us"] = keys / devices;
    state.counters["batch_us"] = whole / devices;
    state.counters["beyond_keys_us"] = (whole - keys) / devices;
    state.counters["beyond_keys_cpu_us"] = (whole_cpu - keys_cpu) / devices;
}
BENCHMARK(BM_BatchBeyondKeys)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
