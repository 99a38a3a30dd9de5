#include "save_target.h"

#include "file_system.h"
#include "posix_support.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// The kernel's rule for links in sticky, world-writable folders (/tmp):
// only the link's owner and the folder's owner may have it followed.
std::error_code may_follow(const fs::path& link, const struct stat& link_st) noexcept
{
    struct stat folder {};
    if (::stat(folder_of(link).c_str(), &folder) != 0)
        return last_system_error();
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (shared && link_st.st_uid != ::geteuid() && link_st.st_uid != folder.st_uid)
        return std::make_error_code(std::errc::permission_denied);
    return {};
}

} // namespace

std::error_code resolve_save_target(const fs::path& given, SaveTarget& out) noexcept
{
    try {
        fs::path path = given;
        for (int hops = 0; hops <= kMaxLinks; ++hops) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                if (errno != ENOENT)
                    return last_system_error();
                out = {path, false};
                return {};
            }
            if (S_ISREG(st.st_mode)) {
                out = {path, true};
                return {};
            }
            if (S_ISDIR(st.st_mode))
                return std::make_error_code(std::errc::is_a_directory);
            if (!S_ISLNK(st.st_mode))
                return make_error_code(FileError::not_regular);
            if (auto ec = may_follow(path, st))
                return ec;
            std::error_code ec;
            const fs::path target = fs::read_symlink(path, ec);
            if (ec)
                return ec;
            path = target.is_absolute() ? target : folder_of(path) / target;
        }
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

// Closing the folder's descriptor releases the lock.
void FolderLock::release() noexcept { handle_ = FileHandle(); }

std::error_code lock_folder(const fs::path& folder, FolderLock& out) noexcept
{
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    const int fd = posix::open_file(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return last_system_error();
    FileHandle handle(fd);
    // flock, not fcntl locks: those would be dropped when any other
    // descriptor of the folder in this process closes.
    if (posix::lock_file(fd, LOCK_EX) != 0)
        return last_system_error();
    out.release();
    out.handle_ = std::move(handle);
    return {};
}

std::error_code lock_for_update(const fs::path& given, FolderLock& lock, SaveTarget& out) noexcept
{
    try {
        // The links may change while this waits for the lock: resolve again
        // once it is held, and start over if they now lead elsewhere.
        for (int attempt = 0; attempt < 8; ++attempt) {
            SaveTarget before;
            if (auto ec = resolve_save_target(given, before))
                return ec;
            const fs::path folder = folder_of(before.path);
            if (auto ec = lock_folder(folder, lock))
                return ec;
            if (auto ec = resolve_save_target(given, out)) {
                lock.release();
                return ec;
            }
            if (folder_of(out.path) == folder)
                return {};
            lock.release();
        }
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

} // namespace keyloom::platform
