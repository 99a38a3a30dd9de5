/*
 * Answers the questions of file_system.h with one or two POSIX calls each and hands errno back as
 * a std::error_code. No state is kept between calls; a failure is read from errno directly after
 * the call that set it, before another call can overwrite it.
 */
#include "file_system.h"
#include "posix_support.h"

#include "file_handle.h"
#include "test_seams.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform {

namespace fs = std::filesystem;

std::error_code last_system_error() noexcept { return {errno, std::generic_category()}; }

std::error_code path_kind(const fs::path& path, PathKind& out) noexcept
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only ENOENT counts as missing. A file used as a folder on the way (ENOTDIR) or a folder
        // that may not be searched (EACCES) is returned as an error, and `out` is then left unset.
        if (errno == ENOENT) {
            out = PathKind::missing;
            return {};
        }
        return last_system_error();
    }
    out = S_ISREG(st.st_mode) ? PathKind::regular : S_ISDIR(st.st_mode) ? PathKind::directory : PathKind::other;
    return {};
}

std::error_code make_directory(const fs::path& path) noexcept
{
    if (::mkdir(path.c_str(), 0755) != 0)
        return last_system_error();
    return {};
}

std::error_code check_writable_if_exists(const fs::path& path) noexcept
{
    // The first test lets a missing file pass as writable; errno then comes from the second.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0)
        return last_system_error();
    return {};
}

std::error_code remove_file(const fs::path& path) noexcept
{
    if (::unlink(path.c_str()) != 0)
        return last_system_error();
    return {};
}

std::error_code sync_directory(const fs::path& directory) noexcept
{
    if (auto ec = injected_fault(FileOp::sync))
        return ec;
    const fs::path dir = directory.empty() ? fs::path(".") : directory;
    const int fd = posix::open_file(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return last_system_error();
    // Closes the descriptor on every return below; the error code is built from errno before that
    // close runs.
    FileHandle guard(fd);
    // Some file systems cannot sync a directory; the rename is then as durable as they make it.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        return last_system_error();
    return {};
}

} // namespace keyloom::platform
