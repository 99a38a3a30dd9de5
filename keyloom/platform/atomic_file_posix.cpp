#include "atomic_file.h"

#include "fault_seam.h"
#include "file_system.h"
#include "posix_support.h"
#include "temp_name.h"
#include "save_target.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {

bool exchange_paths(const fs::path& a, const fs::path& b) noexcept
{
    if (exchange_unavailable()) {
        errno = EINVAL;
        return false;
    }
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// One target's place in a commit: how to undo it if a later step fails.
struct Swap {
    AtomicFileWriter* writer = nullptr;
    enum { none, replaced, created } kind = none;
    fs::path old_contents; // where a replaced target's contents wait until the commit holds
};

// Recovery steps bypass the fault seam: they restore the earlier state.
// They use plain renames only, which every file system offers.
void undo(Swap& s) noexcept
{
    if (s.writer == nullptr)
        return;
    const auto& target = s.writer->target();
    if (s.kind == Swap::replaced)
        ::rename(s.old_contents.c_str(), target.c_str()); // the new file goes, the old one is back
    else if (s.kind == Swap::created)
        ::rename(target.c_str(), s.writer->temp_path().c_str());
    s.kind = Swap::none;
}

// After a commit that holds: the replaced contents are no longer needed.
void forget(Swap& s) noexcept
{
    if (s.kind == Swap::replaced && s.old_contents != s.writer->temp_path())
        ::unlink(s.old_contents.c_str());
}

// Without an atomic exchange: keep the old file under a second name, by a
// link where the file system has links and by a rename otherwise, then
// rename the new one in.
std::error_code replace_keeping_old(Swap& s) noexcept
{
    const auto& temp = s.writer->temp_path();
    const auto& target = s.writer->target();
    fs::path backup;
    bool linked = false;
    for (int attempt = 0; attempt < 8 && backup.empty(); ++attempt) {
        fs::path candidate;
        if (auto ec = temporary_beside(target, candidate))
            return ec;
        if (auto ec = injected_fault(FileOp::rename))
            return ec;
        if (::link(target.c_str(), candidate.c_str()) == 0) {
            backup = candidate;
            linked = true;
        } else if (errno == EEXIST) {
            continue;
        } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK) {
            // No links here: move the old file aside (its name is briefly free).
            if (::access(candidate.c_str(), F_OK) == 0)
                continue;
            if (::rename(target.c_str(), candidate.c_str()) != 0)
                return last_system_error();
            backup = candidate;
        } else {
            return last_system_error();
        }
    }
    if (backup.empty())
        return std::make_error_code(std::errc::file_exists);
    std::error_code ec = injected_fault(FileOp::rename);
    if (!ec && ::rename(temp.c_str(), target.c_str()) != 0)
        ec = last_system_error();
    if (ec) {
        if (linked)
            ::unlink(backup.c_str());
        else
            ::rename(backup.c_str(), target.c_str());
        return ec;
    }
    s.kind = Swap::replaced;
    s.old_contents = backup;
    return {};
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
            s.kind = Swap::replaced;
            s.old_contents = temp;
            return {};
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return last_system_error();
        return replace_keeping_old(s);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return last_system_error();
    s.kind = Swap::created;
    return {};
}

// A replaced shared file keeps its group and mode, and its owner where this
// process may give files away. A group that cannot be kept fails the save:
// the file would otherwise be lost to the others who share it.
std::error_code keep_ownership(int fd, const struct stat& old) noexcept
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return last_system_error();
    if (now.st_gid != old.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0)
        return make_error_code(FileError::group_not_kept);
    if (now.st_uid != old.st_uid && ::fchown(fd, old.st_uid, static_cast<gid_t>(-1)) != 0) {
        // Only a privileged process may give a file away; the saver owns it then.
    }
    // After the owner: a change of owner clears the set-id bits.
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        return last_system_error();
    return {};
}

} // namespace

std::error_code AtomicFileWriter::open(const fs::path& target, FileAccess access)
{
    abandon();
    target_ = target;
    error_.clear();
    used_ = 0;

    // The file the links lead to is replaced, never a link or a special file.
    SaveTarget where;
    if (auto ec = resolve_save_target(target, where))
        return error_ = ec;
    target_ = where.path;

    struct stat existing {};
    const bool keep = access == FileAccess::shared && where.exists && ::stat(target_.c_str(), &existing) == 0 &&
                      S_ISREG(existing.st_mode);
    // A shared new file is created 0666 and the kernel applies the umask, as
    // for any new file; the umask itself is never changed, since other
    // threads of the host create files too.
    const bool umask_decides = access == FileAccess::shared && !keep;

    for (int attempt = 0; attempt < 32; ++attempt) {
        fs::path candidate;
        if (auto ec = temporary_beside(target_, candidate))
            return error_ = ec;
        if (auto ec = injected_fault(FileOp::open))
            return error_ = ec;
        const int fd = posix::open_file(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, umask_decides ? 0666 : 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return error_ = last_system_error();
        temp_ = std::move(candidate);
        file_ = FileHandle(fd);
        std::error_code ec;
        if (keep)
            ec = keep_ownership(fd, existing);
        else if (!umask_decides && ::fchmod(fd, 0600) != 0)
            ec = last_system_error();
        if (ec) {
            abandon();
            return error_ = ec;
        }
        buffer_ = std::make_unique<char[]>(kAtomicWriteBuffer);
        return {};
    }
    return error_ = std::make_error_code(std::errc::file_exists);
}

std::error_code AtomicFileWriter::commit_pair(AtomicFileWriter& first, AtomicFileWriter* second) noexcept
{
    std::error_code ec = first.finish_temp();
    if (!ec && second != nullptr)
        ec = second->finish_temp();

    Swap one, two;
    one.writer = &first;
    two.writer = second;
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
        forget(one);
        forget(two);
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
