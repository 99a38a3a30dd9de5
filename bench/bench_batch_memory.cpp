// Time and peak resident memory of batch generation for several counts
// (default 1,000 and 1,000,000; targets: 1,000,000 devices in under 45 s,
// peak within 4 MiB of the 1,000-device batch). Each count runs in a child
// process of its own, so that one run's peak does not hide another's.
// Arguments: counts; "-j N" sets the threads (default: every online core).
#include "batch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    std::vector<int> counts;
    unsigned jobs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc)
            jobs = static_cast<unsigned>(std::atoi(argv[++i]));
        else
            counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty())
        counts = {1000, 1000000};

    long first_kib = -1;
    for (const int count : counts) {
        const fs::path dir = fs::temp_directory_path() / ("keyloom-mem-" + std::to_string(::getpid()));
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0)
            _exit(keyloom::generate_batch(dir, count, {}, jobs).ok() ? 0 : 1);
        int status = 0;
        struct rusage usage {};
        ::wait4(child, &status, 0, &usage);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fs::remove_all(dir);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "batch of %d failed\n", count);
            return 1;
        }
        if (first_kib < 0)
            first_kib = usage.ru_maxrss;
        std::printf("count %8d  %8.2f s  %9.0f devices/s  peak RSS %6ld KiB  (%+ld KiB against the first)\n", count,
                    seconds, count / seconds, usage.ru_maxrss, usage.ru_maxrss - first_kib);
    }
    return 0;
}
