// Small fixtures shared by the test suites.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Set in a build with AddressSanitizer, whose shadow memory does not fit an
// address-space limit and whose own copies of stack frames and freed blocks
// a scan of the process's memory would find.
#if defined(__SANITIZE_ADDRESS__)
#define KEYLOOM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEYLOOM_SANITIZED 1
#endif
#endif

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

#if !defined(_WIN32)
// Mounts a 64 KiB tmpfs on `dir` in a private mount namespace of the calling
// process, which must be a single-threaded child: as root directly, otherwise
// as root of a new user namespace. False when the system permits neither.
bool mount_tiny_tmpfs(const std::filesystem::path& dir);
// The same mount where the calling process is (root only), seen by the
// processes it starts; the caller unmounts it.
bool mount_tiny_tmpfs_here(const std::filesystem::path& dir);

// Sets an environment variable for one scope (unsets it for a null value)
// and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The folder of COMn links the library reads for XDG_CONFIG_HOME=config_home.
std::filesystem::path ports_folder(const std::filesystem::path& config_home);
// Links COMn in `ports` to `target`, making the folder first when it is missing.
void link_port(const std::filesystem::path& ports, int com, const std::filesystem::path& target);

// A private ports folder: XDG_CONFIG_HOME is `config_home` for the scope,
// so the library reads its COMn links from path() (config_home/keyloom/ports),
// which nothing makes until a test or the library does.
class PortsFolder {
public:
    explicit PortsFolder(const std::filesystem::path& config_home);
    const std::filesystem::path& path() const { return path_; }
    // Links COMn to `target`, making the folder first when it is missing.
    void link_port(int com, const std::filesystem::path& target) const;

private:
    ScopedEnv config_home_;
    std::filesystem::path path_;
};

// Forks `n` children that wait at a gate (a pipe the parent closes, not a
// sleep) and then all run `body(i)`; returns their exit statuses (0 =
// success, 128 + signal when one died, -1 when one could not be started).
std::vector<int> race(int n, const std::function<int(int)>& body);
#endif

// The lines of a text whose lines end with CR LF, without their line ends.
// Bytes after the last CR LF are no line; `whole`, when given, says
// whether there were none.
std::vector<std::string> crlf_lines(std::string_view text, bool* whole = nullptr);
// The lines, each followed by CR LF.
std::string join_crlf(const std::vector<std::string>& lines);

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
#if !defined(_WIN32)
// Permission bits of a file (st_mode & 0777).
unsigned file_mode(const std::filesystem::path& path);
#endif
std::vector<std::uint8_t> from_hex(std::string_view hex);

} // namespace keyloom::test
