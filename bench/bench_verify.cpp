// Verification of a 1,000,000-device batch (target: under 12 s; its peak
// resident memory is reported), and the batch GCD on its own. The batch
// takes a while to generate, so it is made once into $KEYLOOM_BENCH_DATA
// (default: bench-data beside this binary) and reused by later runs;
// $KEYLOOM_BENCH_DEVICES picks another size.
#include "batch.h"
#include "batch_gcd.h"
#include "verify.h"
#include "platform/file_append.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using keyloom::verify_batches;

const std::int32_t kDevices = [] {
    const char* text = std::getenv("KEYLOOM_BENCH_DEVICES");
    return text != nullptr && text[0] != '\0' ? std::atoi(text) : 1000000;
}();
// Header line, then one 242-character line per device, each with CR LF.
const std::uintmax_t kPrivateFileSize = 21 + std::uintmax_t(kDevices) * 244;

fs::path fixture_dir()
{
    const char* base = std::getenv("KEYLOOM_BENCH_DATA");
    const fs::path root = base != nullptr && base[0] != '\0' ? fs::path(base) : fs::path("bench-data");
    const fs::path dir = root / ("batch-" + std::to_string(kDevices));
    std::error_code ec;
    if (fs::file_size(dir / keyloom::kPrivateKeysFile, ec) == kPrivateFileSize && !ec &&
        fs::exists(dir / keyloom::kPublicKeysFile))
        return dir;
    fs::create_directories(root);
    std::cerr << "generating the " << kDevices << "-device fixture in " << dir << " (once)\n";
    if (auto status = keyloom::generate_batch(dir, kDevices); !status) {
        std::cerr << "cannot generate the fixture: " << status.message() << '\n';
        std::exit(1);
    }
    return dir;
}

void BM_Verify(benchmark::State& state)
{
    const std::vector<fs::path> folders{fixture_dir()};
    for (auto _ : state) {
        const auto report = verify_batches(folders);
        if (!report.ok() || report.devices != static_cast<std::uint64_t>(kDevices))
            state.SkipWithError("the fixture does not verify");
        benchmark::DoNotOptimize(report.problems);
    }
    state.SetItemsProcessed(state.iterations() * kDevices);
    // The fixture is made with flat memory, so this peak is verification's.
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_Verify)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_BatchGcd(benchmark::State& state)
{
    // The moduli of the fixture: the first 32 bytes of each key field.
    std::string data;
    if (keyloom::platform::read_file(fixture_dir() / keyloom::kPrivateKeysFile, data))
        state.SkipWithError("cannot read the fixture");
    const auto count = std::min(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(kDevices));
    std::vector<std::array<std::uint8_t, 32>> moduli(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char* hex = data.data() + 21 + i * 244 + 18;
        for (std::size_t b = 0; b < 32; ++b)
            moduli[i][b] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * b, 2), nullptr, 16));
    }
    explicit_bzero(data.data(), data.size());
    for (auto _ : state) {
        auto sharing = keyloom::moduli_sharing_primes(moduli);
        if (!sharing.empty())
            state.SkipWithError("moduli share primes");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_BatchGcd)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
