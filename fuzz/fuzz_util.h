// Helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace keyloom::fuzz {

// The decoders print a diagnostic line per bad character; at fuzzing
// speed that would bury libFuzzer's own report (which goes to stderr).
inline void silence_stdout()
{
    std::fflush(stdout);
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
}

// One file per process that each input is written to, for the parsers
// that take a path. Removed at exit.
class ScratchFile {
public:
    explicit ScratchFile(std::string_view suffix = "")
    {
        const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path_ = std::string(dir) + "/keyloom-fuzz-" + std::to_string(::getpid()) + std::string(suffix);
    }
    ~ScratchFile() { ::unlink(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    void write(const std::uint8_t* data, std::size_t size) const
    {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (f == nullptr)
            std::abort();
        if (size != 0 && std::fwrite(data, 1, size, f) != size)
            std::abort();
        std::fclose(f);
    }
    const char* path() const noexcept { return path_.c_str(); }

private:
    std::string path_;
};

} // namespace keyloom::fuzz
