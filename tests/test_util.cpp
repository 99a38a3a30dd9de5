/*
 * Gives the test suites temporary folders, environment changes that end with a scope, COM port
 * links, a tiny file system, racing child processes and helpers for files, CR LF lines and hex.
 * The process environment is shared state: on POSIX, use_ram_disk_for_temp sets the TMPDIR that
 * TempDir's constructor reads through temp_directory_path, so it must run before the folders it
 * should affect. PortsFolder holds a ScopedEnv, so XDG_CONFIG_HOME changes back when it is
 * destroyed.
 */
#include "test_util.h"

#if defined(_WIN32)
#include "platform/system.h"
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <algorithm>
#include <random>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace keyloom::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
#if defined(_WIN32)
    // No mkdtemp: a random name, made with create_directory, which fails if it exists.
    std::random_device rd;
    // A name already taken makes create_directory return false, so the loop draws another; other
    // errors throw from it.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / ("keyloom-test-" + std::to_string(rd()));
        if (fs::create_directory(candidate))
            path_ = candidate;
    }
    if (path_.empty())
        throw std::runtime_error("cannot make a temporary folder");
#else
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "keyloom-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
#endif
}

TempDir::~TempDir()
{
    std::error_code ec;
    // A test can take rights away from the folder itself; without them the walk and the removal
    // below could not list or empty it. The error code keeps the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Windows deletes no read-only file.
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
    fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool use_ram_disk_for_temp()
{
#if !defined(_WIN32)
    if (::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 1);
#endif
    return true;
}

std::string text(const fs::path& path)
{
#if defined(_WIN32)
    return platform::text_from_path(path); // the ANSI code page
#else
    return path.native();
#endif
}

#if !defined(_WIN32)
// Keeps only the pointer to the name, which must outlive the object, but copies the old value
// before the variable changes. An empty old_ means the variable was unset, which differs from set
// to an empty text.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name)
{
    if (const char* old = std::getenv(name))
        old_ = old;
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

fs::path ports_folder(const fs::path& config_home) { return config_home / "keyloom" / "ports"; }

void link_port(const fs::path& ports, int com, const fs::path& target)
{
    fs::create_directories(ports);
    // Throws when the COMn entry is already there; the target itself need not exist.
    fs::create_symlink(target, ports / ("COM" + std::to_string(com)));
}

PortsFolder::PortsFolder(const fs::path& config_home)
    : config_home_("XDG_CONFIG_HOME", config_home.c_str()), path_(ports_folder(config_home))
{
}

void PortsFolder::link_port(int com, const fs::path& target) const { test::link_port(path_, com, target); }

// Mounts a 64 KiB tmpfs on `dir` in a private mount namespace of this
// (forked, single-threaded) process: as root directly, otherwise as root
// of a new user namespace. False when the system permits neither.
bool mount_tiny_tmpfs(const fs::path& dir)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        // Both ids are read before the switch to a new user namespace, where they have no mapping
        // until the files below are written.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        const auto put = [](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                ::close(fd);
            return ok;
        };
        // An unprivileged process may write gid_map only after setgroups is denied, so this comes
        // first.
        put("/proc/self/setgroups", "deny");
        // Id 0 inside stands for the caller outside: uid 1000 gives "0 1000 1", a range of one id.
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Keep the mount out of the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return mount_tiny_tmpfs_here(dir);
}

bool mount_tiny_tmpfs_here(const fs::path& dir)
{
    return ::mount("keyloom-full", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
}

std::vector<int> race(int n, const std::function<int(int)>& body)
{
    int gate[2];
    if (::pipe(gate) != 0)
        return std::vector<int>(static_cast<std::size_t>(n), -1);
    // Output still buffered at the fork would be copied into each child and could be printed
    // twice.
    std::fflush(nullptr);
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            // Nothing is written to the pipe: read returns 0 once no write end is open, which is
            // why each child first closes its own copy. _exit then skips the exit handlers
            // inherited from the parent.
            char c;
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(body(i));
        }
        // A failed fork is stored as -1 too, so position i still belongs to body(i).
        pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]); // opens the gate: every child's read returns at once
    std::vector<int> statuses;
    for (const pid_t pid : pids) {
        // Only the low 8 bits of a child's result arrive, so 256 reads as 0; a child killed by
        // signal 9 gives 137.
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
            statuses.push_back(-1);
        else
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return statuses;
}
#endif

std::vector<std::string> crlf_lines(std::string_view text, bool* whole)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // For "a\r\nbc" this adds "a" and leaves start at 3 of 5, so `whole` becomes false. An empty
    // text gives no lines and true.
    for (std::size_t at; (at = text.find("\r\n", start)) != std::string_view::npos; start = at + 2)
        lines.emplace_back(text.substr(start, at - start));
    if (whole != nullptr)
        *whole = start == text.size();
    return lines;
}

std::string join_crlf(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& l : lines)
        text += l + "\r\n";
    return text;
}

std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

#if !defined(_WIN32)
unsigned file_mode(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    return st.st_mode & 0777;
}
#endif

std::vector<std::uint8_t> from_hex(std::string_view hex)
{
    std::vector<std::uint8_t> out;
    // "0aff" gives 10 and 255. Writing the bound as i + 1 < size leaves out an odd last digit and
    // cannot wrap around on empty input.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

} // namespace keyloom::test
