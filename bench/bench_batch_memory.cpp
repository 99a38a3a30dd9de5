// Peak resident memory of batch generation for several counts, each in a
// child process so that one run's peak does not hide another's.
#include "batch.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    const int counts_default[] = {1000, 100000};
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts.assign(std::begin(counts_default), std::end(counts_default));

    long first_kib = -1;
    for (const int count : counts) {
        const fs::path dir = fs::temp_directory_path() / ("keyloom-mem-" + std::to_string(::getpid()));
        const pid_t child = ::fork();
        if (child == 0)
            _exit(keyloom::generate_batch(dir, count).ok() ? 0 : 1);
        int status = 0;
        struct rusage usage {};
        ::wait4(child, &status, 0, &usage);
        fs::remove_all(dir);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "batch of %d failed\n", count);
            return 1;
        }
        if (first_kib < 0)
            first_kib = usage.ru_maxrss;
        std::printf("count %7d  peak RSS %6ld KiB  (%+ld KiB against the first)\n", count, usage.ru_maxrss,
                    usage.ru_maxrss - first_kib);
    }
    return 0;
}
