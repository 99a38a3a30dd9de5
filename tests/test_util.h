// Small fixtures shared by the test suites.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace keyloom::test {

// A fresh directory under the system temp folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path path_;
};

// Points TMPDIR at /dev/shm where it is writable: the suites that save
// thousands of times (fault sweeps, crash loops) then cost no disk syncs,
// and what fails is decided by the fault seam or the kill, not by the disk.
bool use_ram_disk_for_temp();

// A path as the library's callers pass it: text in the system's code page.
std::string text(const std::filesystem::path& path);
inline const std::string& text(const std::string& s) { return s; }

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
#if !defined(_WIN32)
// Permission bits of a file (st_mode & 0777).
unsigned file_mode(const std::filesystem::path& path);
#endif
std::vector<std::uint8_t> from_hex(std::string_view hex);

} // namespace keyloom::test
