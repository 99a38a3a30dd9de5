#include "file_append.h"

#include "file_system.h"
#include "posix_support.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform::append_steps {

namespace fs = std::filesystem;

namespace {
int fd_of(const FileHandle& file) noexcept { return static_cast<int>(file.native()); }
} // namespace

std::error_code create_new(const fs::path& path, FileAccess access, FileHandle& out) noexcept
{
    const int fd = posix::open_file(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW,
                                    access == FileAccess::owner_only ? 0600 : 0666);
    if (fd < 0)
        return last_system_error();
    out = FileHandle(fd);
    return {};
}

std::error_code open_existing(const fs::path& path, FileHandle& out) noexcept
{
    // Non-blocking, so a FIFO put there meanwhile cannot hang the open.
    const int fd = posix::open_file(path.c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENXIO ? make_error_code(FileError::not_regular) : last_system_error();
    out = FileHandle(fd);
    return {};
}

std::error_code is_regular(const FileHandle& file, bool& out) noexcept
{
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0)
        return last_system_error();
    out = S_ISREG(st.st_mode);
    return {};
}

std::error_code check_owner_only(const FileHandle& file, AppendRefusal& refusal) noexcept
{
    // Asked of the open file, not of the name, which another user could
    // point elsewhere in between.
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0)
        return last_system_error();
    if (st.st_uid != ::geteuid()) {
        refusal.owner = static_cast<std::uint32_t>(st.st_uid);
        return make_error_code(FileError::foreign_owner);
    }
    if ((st.st_mode & 077) != 0) {
        refusal.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
        return make_error_code(FileError::unprotected);
    }
    return {};
}

std::error_code lock(const FileHandle& file) noexcept
{
    if (posix::lock_file(fd_of(file), LOCK_EX) != 0)
        return last_system_error();
    return {};
}

std::error_code still_linked(const FileHandle& file, bool& out) noexcept
{
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0)
        return last_system_error();
    out = st.st_nlink != 0;
    return {};
}

std::error_code duplicate(const FileHandle& file, FileHandle& out) noexcept
{
    const int fd = ::fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return last_system_error();
    out = FileHandle(fd);
    return {};
}

void cut_back(const FileHandle& file, std::uint64_t length) noexcept
{
    if (::ftruncate(fd_of(file), static_cast<off_t>(length)) == 0)
        ::fsync(fd_of(file));
}

// Only while the name still leads to this file. Other appenders wait on
// its lock and, once they hold it, see that it was removed and start over.
void remove_created(const fs::path& path, const FileHandle& file) noexcept
{
    struct stat mine {}, named {};
    if (::fstat(fd_of(file), &mine) == 0 && ::lstat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino)
        ::unlink(path.c_str());
}

} // namespace keyloom::platform::append_steps
