#include "atomic_file.h"

#include "fault_seam.h"
#include "file_system.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {

bool exchange_paths(const fs::path& a, const fs::path& b) noexcept
{
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// One target's place in a commit: how to undo it if a later step fails.
struct Swap {
    AtomicFileWriter* writer = nullptr;
    enum { none, exchanged, created } kind = none;
};

// Recovery steps bypass the fault seam: they restore the earlier state.
void undo(Swap& s) noexcept
{
    if (s.writer == nullptr)
        return;
    const auto& temp = s.writer->temp_path();
    const auto& target = s.writer->target();
    if (s.kind == Swap::exchanged)
        exchange_paths(temp, target); // old contents back under the target's name
    else if (s.kind == Swap::created)
        ::rename(target.c_str(), temp.c_str());
    s.kind = Swap::none;
}

std::error_code install(Swap& s) noexcept
{
    const auto& temp = s.writer->temp_path();
    const auto& target = s.writer->target();
    struct stat st {};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return std::make_error_code(std::errc::is_a_directory);
    if (auto ec = injected_fault(FileOp::rename))
        return ec;
    if (exists) {
        // Exchange rather than replace, so a later failure can put the old file back.
        if (exchange_paths(temp, target)) {
            s.kind = Swap::exchanged;
            return {};
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return last_system_error();
        // No exchange on this file system: keep the old file under a backup
        // link, rename the new one in, and treat the backup as the temp.
        const fs::path backup = temp.string() + ".old";
        if (::link(target.c_str(), backup.c_str()) != 0)
            return last_system_error();
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            const auto ec = last_system_error();
            ::unlink(backup.c_str());
            return ec;
        }
        ::rename(backup.c_str(), temp.c_str());
        s.kind = Swap::exchanged;
        return {};
    }
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return last_system_error();
    s.kind = Swap::created;
    return {};
}

} // namespace

std::error_code AtomicFileWriter::open(const fs::path& target, FileAccess access)
{
    abandon();
    target_ = target;
    error_.clear();
    used_ = 0;

    // The final mode, set with fchmod on the new file; the process umask is
    // never changed, since other threads of the host create files too.
    bool keep_mode = false;
    mode_t final_mode = 0600;
    if (access == FileAccess::shared) {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            final_mode = st.st_mode & 07777;
            keep_mode = true;
        }
    }
    // A shared new file is created 0666 and the kernel applies the umask, as for any new file.
    const bool umask_decides = access == FileAccess::shared && !keep_mode;

    // A random suffix keeps concurrent writers and stale leftovers apart.
    std::random_device rd;
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const fs::path dir = target.parent_path();
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::string name(".");
        name.append(target.filename().string()).append(".tmp-");
        for (int i = 0; i < 8; ++i)
            name += kDigits[rd() % 36];
        fs::path candidate = dir / name;
        if (auto ec = injected_fault(FileOp::open)) {
            error_ = ec;
            return ec;
        }
        int fd;
        do {
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, umask_decides ? 0666 : 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            error_ = last_system_error();
            return error_;
        }
        temp_ = std::move(candidate);
        file_ = FileHandle(fd);
        if (!umask_decides && ::fchmod(fd, final_mode) != 0) {
            error_ = last_system_error();
            abandon();
            return error_;
        }
        buffer_ = std::make_unique<char[]>(kAtomicWriteBuffer);
        return {};
    }
    error_ = std::make_error_code(std::errc::file_exists);
    return error_;
}

std::error_code AtomicFileWriter::commit_pair(AtomicFileWriter& first, AtomicFileWriter* second) noexcept
{
    std::error_code ec = first.finish_temp();
    if (!ec && second != nullptr)
        ec = second->finish_temp();

    Swap one{&first}, two{second};
    if (!ec)
        ec = install(one);
    if (!ec && second != nullptr)
        ec = install(two);
    if (!ec)
        ec = sync_directory(first.target().parent_path());
    // Directories differ only if the targets do.
    if (!ec && second != nullptr && second->target().parent_path() != first.target().parent_path())
        ec = sync_directory(second->target().parent_path());

    if (ec) {
        undo(two);
        undo(one);
    } else {
        // The temp names now hold the replaced contents, or nothing.
        if (one.kind == Swap::created)
            first.temp_.clear();
        if (second != nullptr && two.kind == Swap::created)
            second->temp_.clear();
    }
    first.abandon();
    if (second != nullptr)
        second->abandon();
    return ec;
}

} // namespace keyloom::platform
