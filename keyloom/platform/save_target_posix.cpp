#include "save_target.h"

#include "file_system.h"
#include "posix_support.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// In a folder that others may write, only the link's owner, root and the
// folder's owner may have a link followed: anyone else's link could steer a
// save into a file of the caller's choosing. Stricter than the kernel's
// rule, which spares group-writable folders and needs the sticky bit.
std::error_code may_follow(const fs::path& folder, const struct stat& link_st) noexcept
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return last_system_error();
    const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (shared && link_st.st_uid != ::geteuid() && link_st.st_uid != 0 && link_st.st_uid != st.st_uid)
        return make_error_code(FileError::foreign_link);
    return {};
}

// Walks `given` one component at a time, following links by may_follow.
// `out` names no link; when something is missing, the rest is taken as
// written (it holds no link, since it does not exist) and `exists` is false.
std::error_code walk(const fs::path& given, fs::path& out, struct stat& st, bool& exists)
{
    exists = false;
    if (given.empty()) {
        out = given;
        return {};
    }
    std::vector<fs::path> pending; // back() is the next component
    const auto push_front = [&pending](const fs::path& p) {
        const fs::path relative = p.relative_path();
        const std::vector<fs::path> parts(relative.begin(), relative.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    fs::path done = given.has_root_directory() ? fs::path("/") : fs::path();
    push_front(given);
    exists = false;
    int links = 0;
    while (!pending.empty()) {
        const fs::path name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            // `done` holds no link, so its parent is the physical one.
            if (done.empty() || done.filename() == "..")
                done /= "..";
            else if (done != "/")
                done = done.parent_path();
            continue;
        }
        fs::path here = done.empty() ? name : done / name;
        if (::lstat(here.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return last_system_error();
            while (!pending.empty()) {
                if (!pending.back().empty() && pending.back() != ".")
                    here /= pending.back();
                pending.pop_back();
            }
            out = std::move(here);
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks)
                return std::make_error_code(std::errc::too_many_symbolic_link_levels);
            if (auto ec = may_follow(done.empty() ? fs::path(".") : done, st))
                return ec;
            std::error_code ec;
            const fs::path target = fs::read_symlink(here, ec);
            if (ec)
                return ec;
            if (target.has_root_directory())
                done = "/";
            push_front(target);
            continue;
        }
        if (!pending.empty() && !S_ISDIR(st.st_mode))
            return std::make_error_code(std::errc::not_a_directory);
        done = std::move(here);
    }
    if (done.empty()) {
        done = ".";
        if (::lstat(".", &st) != 0)
            return last_system_error();
    }
    out = std::move(done);
    exists = true;
    return {};
}

} // namespace

std::error_code resolve_save_target(const fs::path& given, SaveTarget& out) noexcept
{
    try {
        struct stat st {};
        fs::path path;
        bool exists = false;
        if (auto ec = walk(given, path, st, exists))
            return ec;
        if (exists && S_ISDIR(st.st_mode))
            return std::make_error_code(std::errc::is_a_directory);
        if (exists && !S_ISREG(st.st_mode))
            return make_error_code(FileError::not_regular);
        out = {std::move(path), exists};
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code resolve_folder(const fs::path& given, fs::path& out, bool& exists) noexcept
{
    try {
        struct stat st {};
        if (auto ec = walk(given, out, st, exists))
            return ec;
        if (exists && !S_ISDIR(st.st_mode))
            return std::make_error_code(std::errc::not_a_directory);
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code resolve_device(const fs::path& given, fs::path& out) noexcept
{
    try {
        struct stat st {};
        bool exists = false;
        if (auto ec = walk(given, out, st, exists))
            return ec;
        if (!exists)
            return std::make_error_code(std::errc::no_such_file_or_directory);
        if (!S_ISCHR(st.st_mode))
            return make_error_code(FileError::not_device);
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

// The lock file goes first, while the lock is still held, so that a waiter
// that then takes the lock on the removed file sees that it is no longer
// the folder's and starts over.
void FolderLock::release() noexcept
{
    if (handle_.is_open() && folder_.is_open())
        ::unlinkat(static_cast<int>(folder_.native()), std::string(kFolderLockName).c_str(), 0);
    handle_ = FileHandle();
    folder_ = FileHandle();
}

std::error_code try_lock_folder(const fs::path& folder, FolderLock& out, bool& busy) noexcept
{
    busy = false;
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    const std::string name(kFolderLockName);
    // O_PATH needs no right to read the folder, only to search it.
    int dfd;
    do {
        dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (dfd < 0 && errno == EINTR);
    if (dfd < 0)
        return last_system_error();
    FileHandle folder_handle(dfd);
    struct stat folder_st {};
    if (::fstat(dfd, &folder_st) != 0)
        return last_system_error();

    for (int attempt = 0; attempt < 8; ++attempt) {
        // Never through a link, never blocking on a FIFO planted in its place.
        constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        int fd = ::openat(dfd, name.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::openat(dfd, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST)
                continue;
            if (fd >= 0) {
                // Only those who may write the folder may open the lock, so
                // that a reader of the folder cannot hold it: its mode
                // follows the folder's write rights, whatever the umask.
                mode_t mode = 0600;
                if ((folder_st.st_mode & S_IWOTH) != 0) {
                    mode = 0666;
                } else if ((folder_st.st_mode & S_IWGRP) != 0) {
                    mode = 0660;
                    if (::fchown(fd, static_cast<uid_t>(-1), folder_st.st_gid) != 0) {
                        // Only the folder's owner writes it without being in
                        // its group; the file then keeps the owner's group.
                    }
                }
                if (::fchmod(fd, mode) != 0) {
                    const auto ec = last_system_error();
                    ::unlinkat(dfd, name.c_str(), 0);
                    ::close(fd);
                    return ec;
                }
            }
        }
        if (fd < 0)
            return errno == ELOOP ? make_error_code(FileError::not_regular) : last_system_error();
        FileHandle handle(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return last_system_error();
        if (!S_ISREG(st.st_mode))
            return make_error_code(FileError::not_regular);
        // flock, not fcntl locks: those would be dropped when any other
        // descriptor of the file in this process closes.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR) {
                busy = true;
                return {};
            }
            return last_system_error();
        }
        // The holder before may have removed the file while this waited.
        struct stat now {};
        if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
            now.st_dev != st.st_dev)
            continue;
        out.release();
        out.handle_ = std::move(handle);
        out.folder_ = std::move(folder_handle);
        return {};
    }
    busy = true;
    return {};
}

} // namespace keyloom::platform
