// One RSA_SavePublicKeyXml append to a registry of 100 and of 2,000
// devices: load, append, print, read back, write, sync and rename. Each
// iteration starts from the same file, so the size stays what it says.
#include "keyloom.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "70941633462451306741231958372419016428931650487563521894320371245982610387341";

// Builds the registry in memory. Each index is printed as 32 hex digits, which with the
// terminating null fill the 33 characters of id, and the key is the same throughout. Entries are
// therefore equally long, and the file's size depends on the device count alone.
std::string registry_text(int devices)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Devices>\n";
    char id[33];
    for (int i = 0; i < devices; ++i) {
        std::snprintf(id, sizeof id, "%032X", i);
        text += std::string("    <Device>\n        <ID>") + id + "</ID>\n        <PublicKey>" + kKey +
                "</PublicKey>\n        <ModuleType>other</ModuleType>\n"
                "        <ModuleVersion>V1.0.0</ModuleVersion>\n        <OtaVersion>V1.0.1</OtaVersion>\n"
                "        <IsMaster>true</IsMaster>\n    </Device>\n";
    }
    return text + "</Devices>\n";
}

void BM_RegistryAppend(benchmark::State& state)
{
    // The process id keeps two runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("keyloom-bench-registry-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "publicKeys.xml";
    const std::string before = registry_text(static_cast<int>(state.range(0)));
    const unsigned char id[16] = {};
    for (auto _ : state) {
        state.PauseTiming();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the timer resumes. Truncation drops what the previous iteration
        // appended.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
        state.ResumeTiming();
        if (!RSA_SavePublicKeyXml(file.c_str(), id, kKey, "other", "V1.0.0", "V1.0.1", 1))
            state.SkipWithError("append failed");
    }
    state.counters["file_bytes"] = static_cast<double>(before.size());
    fs::remove_all(dir);
}
// Wall-clock time is what counts here, as waiting for the disk uses hardly any processor time.
BENCHMARK(BM_RegistryAppend)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
