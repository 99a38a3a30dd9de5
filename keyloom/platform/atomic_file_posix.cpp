#include "atomic_file.h"

#include "file_system.h"
#include "posix_support.h"
#include "test_seams.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform::commit_steps {

namespace fs = std::filesystem;

namespace {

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

bool link_unsupported(int e) noexcept
{
    return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK;
}

} // namespace

std::error_code create_temp(const fs::path& temp, const fs::path& target, bool target_exists, FileAccess access,
                            FileHandle& out) noexcept
{
    struct stat existing {};
    const bool keep = access == FileAccess::shared && target_exists && ::stat(target.c_str(), &existing) == 0 &&
                      S_ISREG(existing.st_mode);
    // A shared new file is created 0666 and the kernel applies the umask, as
    // for any new file; the umask itself is never changed, since other
    // threads of the host create files too.
    const bool umask_decides = access == FileAccess::shared && !keep;
    const int fd = posix::open_file(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, umask_decides ? 0666 : 0600);
    if (fd < 0)
        return last_system_error();
    out = FileHandle(fd);
    if (keep)
        return keep_ownership(fd, existing);
    if (!umask_decides && ::fchmod(fd, 0600) != 0)
        return last_system_error();
    return {};
}

std::error_code exchange(const fs::path& a, const fs::path& b) noexcept
{
    if (exchange_unavailable())
        return std::make_error_code(std::errc::operation_not_supported);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
        return std::make_error_code(std::errc::operation_not_supported);
    return last_system_error();
}

std::error_code keep_old(const fs::path& target, const fs::path& backup, bool& linked) noexcept
{
    linked = false;
    if (::link(target.c_str(), backup.c_str()) == 0) {
        linked = true;
        return {};
    }
    if (!link_unsupported(errno))
        return last_system_error(); // file_exists among them
    // No links here: move the old file aside (its name is briefly free).
    if (::access(backup.c_str(), F_OK) == 0)
        return std::make_error_code(std::errc::file_exists);
    if (::rename(target.c_str(), backup.c_str()) != 0)
        return last_system_error();
    return {};
}

std::error_code move_over(const fs::path& from, const fs::path& to) noexcept
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return last_system_error();
    return {};
}

} // namespace keyloom::platform::commit_steps
