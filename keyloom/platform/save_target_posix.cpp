#include "save_target.h"

#include "file_system.h"
#include "folder_walk.h"
#include "posix_support.h"
#include "system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace keyloom::platform {

namespace fs = std::filesystem;
using posix::link_room;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

bool trusted_owner(uid_t uid) noexcept { return uid == ::geteuid() || uid == 0; }

// Where a walk ended: the folder of the last component, held, and that component.
struct Walked {
    FileHandle folder;
    fs::path reached;     // the folder's path without links
    fs::path leaf;        // the last component, no link; empty when `given` names a folder itself
    bool folder_missing = false; // the way to the folder is not there: nothing was held
    bool exists = false;  // something is at `leaf` (see st)
    struct stat st {};
};

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A path that FolderLock::through made: the descriptor of the held folder,
// which is used as it is and never looked up by name again.
int held_folder(const fs::path& folder)
{
    constexpr std::string_view kPrefix = "/proc/self/fd/";
    const std::string& text = folder.native();
    if (text.size() <= kPrefix.size() || text.compare(0, kPrefix.size(), kPrefix) != 0)
        return -1;
    int fd = 0;
    for (std::size_t i = kPrefix.size(); i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9' || fd > 100000000)
            return -1;
        fd = fd * 10 + (text[i] - '0');
    }
    return fd;
}

// Opens the folder that holds `given`'s last component, refusing a folder of
// another user or a link of another user on the way.
std::error_code walk_folder(const fs::path& folder, Walked& out)
{
    if (const int held = held_folder(folder); held >= 0) {
        const int fd = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return last_system_error();
        out.folder = FileHandle(fd);
        out.reached = folder;
        return {};
    }
    std::vector<UntrustedStep> steps;
    WalkDetail detail;
    const std::error_code ec = open_checked_folder(folder.empty() ? fs::path(".") : folder, out.folder, steps, detail);
    if (ec == FileError::foreign_link) {
        save_detail::note(text_from_path(detail.refused_link.path) + " is a link of " + detail.refused_link.owner);
        return ec;
    }
    if (ec)
        return ec;
    for (const auto& step : steps)
        if (step.why == kForeignOwnerWhy) {
            save_detail::note(text_from_path(step.path) + " belongs to " + step.owner + " (mode " + posix::mode_text(step.mode) +
                              "), who could put his own folder or links there");
            return make_error_code(FileError::foreign_folder);
        }
    out.reached = std::move(detail.reached);
    return {};
}

// Walks `given` to its last component, following links of the caller or
// root only. A missing folder on the way gives folder_missing, not an error.
std::error_code walk(fs::path given, Walked& out)
{
    save_detail::note({});
    for (int links = 0;; ++links) {
        out = Walked{};
        fs::path leaf = given.filename();
        fs::path folder = given.parent_path();
        if (leaf.empty() || leaf == "." || leaf == "..") {
            folder = given; // the folder itself: its own walk
            leaf.clear();
        }
        if (const auto ec = walk_folder(folder, out)) {
            if (ec == std::errc::no_such_file_or_directory) {
                out.folder_missing = true;
                return {};
            }
            return ec;
        }
        out.leaf = leaf;
        const int dfd = static_cast<int>(out.folder.native());
        if (leaf.empty()) {
            out.exists = true;
            if (::fstat(dfd, &out.st) != 0)
                return last_system_error();
            return {};
        }
        if (::fstatat(dfd, leaf.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return last_system_error();
            return {};
        }
        out.exists = true;
        if (!S_ISLNK(out.st.st_mode))
            return {};
        if (!trusted_owner(out.st.st_uid)) {
            save_detail::note(text_from_path(out.reached / leaf) + " is a link of " + posix::user_name(out.st.st_uid) +
                              ", who may point it elsewhere at any time");
            return make_error_code(FileError::foreign_link);
        }
        if (links >= kMaxLinks)
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        std::string target(link_room(out.st), '\0');
        const ssize_t n = ::readlinkat(dfd, leaf.c_str(), target.data(), target.size());
        if (n < 0)
            return last_system_error();
        if (static_cast<std::size_t>(n) >= target.size())
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        target.resize(static_cast<std::size_t>(n));
        given = out.reached / fs::path(target); // an absolute target replaces the folder
    }
}

// Where the folder open as `fd` is now, for a message.
std::string where_now(int fd)
{
    std::string at(4096, '\0');
    const ssize_t n = ::readlink(fd_path(fd).c_str(), at.data(), at.size());
    if (n <= 0)
        return "an unknown place";
    at.resize(static_cast<std::size_t>(n));
    return at;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

std::error_code resolve_save_target(const fs::path& given, SaveTarget& out) noexcept
{
    try {
        Walked w;
        if (auto ec = walk(given, w))
            return ec;
        if (w.folder_missing) {
            out = {given, false, given};
            return {};
        }
        if (w.exists && S_ISDIR(w.st.st_mode))
            return std::make_error_code(std::errc::is_a_directory);
        if (w.exists && !S_ISREG(w.st.st_mode))
            return make_error_code(FileError::not_regular);
        out = {w.reached / w.leaf, w.exists, w.reached / w.leaf};
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code resolve_folder(const fs::path& given, fs::path& out, bool& exists) noexcept
{
    try {
        Walked w;
        if (auto ec = walk(given, w))
            return ec;
        exists = w.exists;
        out = w.folder_missing ? given : w.reached / w.leaf;
        if (exists && !S_ISDIR(w.st.st_mode))
            return std::make_error_code(std::errc::not_a_directory);
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code resolve_device(const fs::path& given, fs::path& out) noexcept
{
    try {
        Walked w;
        if (auto ec = walk(given, w))
            return ec;
        if (!w.exists)
            return std::make_error_code(std::errc::no_such_file_or_directory);
        if (!S_ISCHR(w.st.st_mode))
            return make_error_code(FileError::not_device);
        out = w.reached / w.leaf;
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

fs::path FolderLock::through(const fs::path& name) const
{
    return fs::path(fd_path(static_cast<int>(folder_.native()))) / name;
}

std::error_code FolderLock::confirm() const noexcept
{
    try {
        if (!folder_.is_open())
            return {};
        struct stat held {};
        if (::fstat(static_cast<int>(folder_.native()), &held) != 0)
            return last_system_error();
        FileHandle now;
        std::vector<UntrustedStep> steps;
        struct stat named {};
        if (open_checked_folder(where_, now, steps) || ::fstat(static_cast<int>(now.native()), &named) != 0 ||
            !same_file(held, named)) {
            save_detail::note(text_from_path(where_) + " no longer names the folder written; the files are in " +
                              where_now(static_cast<int>(folder_.native())));
            return make_error_code(FileError::folder_moved);
        }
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

namespace {

// What stands at the lock's name and is not a lock a save could take: a
// link, folder or other non-file, or a file of another user this user may
// not open. Named with its owner, so the operator knows whom to ask.
std::error_code foreign_lock(int dfd, const std::string& name, const fs::path& folder, std::error_code why)
{
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return why;
    const char* kind = S_ISLNK(st.st_mode) ? "a link" : S_ISDIR(st.st_mode) ? "a folder" : S_ISREG(st.st_mode) ? "a file" : "not a file";
    save_detail::note(text_from_path(folder / name) + " is " + kind + " of " + posix::user_name(st.st_uid) + " (mode " +
                      posix::mode_text(st.st_mode) + ")" + (S_ISREG(st.st_mode) ? " that this user may not open" : "") +
                      "; no save can lock the folder while it is there: ask " + posix::user_name(st.st_uid) +
                      " or the folder's owner to remove it");
    return make_error_code(FileError::foreign_lock);
}

// One attempt at the lock of the folder open as `dfd`; `folder` names it in messages.
std::error_code try_lock_at(int dfd, const fs::path& folder, FileHandle& lock, bool& busy)
{
    busy = false;
    const std::string name(kFolderLockName);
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
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            const auto ec = errno == ELOOP ? make_error_code(FileError::not_regular) : last_system_error();
            return ec == std::errc::permission_denied || ec == FileError::not_regular
                       ? foreign_lock(dfd, name, folder, ec)
                       : ec;
        }
        FileHandle handle(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return last_system_error();
        if (!S_ISREG(st.st_mode))
            return foreign_lock(dfd, name, folder, make_error_code(FileError::not_regular));
        // flock, not fcntl locks: those would be dropped when any other
        // descriptor of the file in this process closes.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR) {
                busy = true;
                if (st.st_uid != ::geteuid())
                    save_detail::note(text_from_path(folder / name) + " is held by a process of " +
                                      posix::user_name(st.st_uid) + "; if none of his saves is at work, ask " +
                                      posix::user_name(st.st_uid) + " or the folder's owner to remove it");
                return {};
            }
            return last_system_error();
        }
        // The holder before may have removed the file while this waited.
        struct stat now {};
        if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, st))
            continue;
        lock = std::move(handle);
        return {};
    }
    busy = true;
    return {};
}

} // namespace

std::error_code try_lock_folder(const fs::path& folder, FolderLock& out, bool& busy) noexcept
{
    try {
        busy = false;
        const fs::path dir = folder.empty() ? fs::path(".") : folder;
        // O_PATH needs no right to read the folder, only to search it.
        const int dfd = posix::open_file(dir.c_str(), O_PATH | O_DIRECTORY);
        if (dfd < 0)
            return last_system_error();
        FileHandle folder_handle(dfd);
        FileHandle lock;
        if (auto ec = try_lock_at(dfd, dir, lock, busy); ec || busy)
            return ec;
        out.release();
        out.handle_ = std::move(lock);
        out.folder_ = std::move(folder_handle);
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code lock_for_update(const fs::path& given, FolderLock& lock, SaveTarget& out) noexcept
{
    try {
        // The name may change while this waits for the lock: look again once
        // it is held, and start over if it now leads elsewhere.
        for (int attempt = 0; attempt < 8; ++attempt) {
            Walked w;
            if (auto ec = walk(given, w))
                return ec;
            if (w.folder_missing)
                return std::make_error_code(std::errc::no_such_file_or_directory);
            if (w.leaf.empty() || (w.exists && S_ISDIR(w.st.st_mode)))
                return std::make_error_code(std::errc::is_a_directory);
            if (w.exists && !S_ISREG(w.st.st_mode))
                return make_error_code(FileError::not_regular);
            const int dfd = static_cast<int>(w.folder.native());
            FileHandle held;
            if (auto ec = lock_steps::poll(w.reached, [&](bool& busy) { return try_lock_at(dfd, w.reached, held, busy); }))
                return ec;
            struct stat now {};
            const bool exists = ::fstatat(dfd, w.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
            if (!exists && errno != ENOENT)
                return last_system_error();
            if (exists != w.exists || (exists && (!S_ISREG(now.st_mode) || !same_file(now, w.st)))) {
                // Replaced while this waited: released at once, and looked at again.
                FolderLock gone;
                gone.handle_ = std::move(held);
                gone.folder_ = std::move(w.folder);
                continue;
            }
            lock.release();
            lock.handle_ = std::move(held);
            lock.folder_ = std::move(w.folder);
            lock.where_ = w.reached;
            out = {lock.through(w.leaf), exists, w.reached / w.leaf};
            return {};
        }
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code hold_for_append(const fs::path& given, FolderLock& held, SaveTarget& out) noexcept
{
    try {
        Walked w;
        if (auto ec = walk(given, w))
            return ec;
        held.release();
        if (w.folder_missing) {
            out = {given, false, given};
            return {};
        }
        if (w.leaf.empty() || (w.exists && S_ISDIR(w.st.st_mode)))
            return std::make_error_code(std::errc::is_a_directory);
        if (w.exists && !S_ISREG(w.st.st_mode))
            return make_error_code(FileError::not_regular);
        held.folder_ = std::move(w.folder);
        held.where_ = w.reached;
        out = {held.through(w.leaf), w.exists, w.reached / w.leaf};
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code lock_save_folder(const fs::path& given, bool make, FolderLock& out, fs::path& folder) noexcept
{
    try {
        Walked w;
        for (int attempt = 0;; ++attempt) {
            if (auto ec = walk(given, w))
                return ec;
            if (w.folder_missing)
                return std::make_error_code(std::errc::no_such_file_or_directory);
            if (w.exists || !make || attempt > 0)
                break;
            // One level, that only the caller may write, whatever the umask. Another
            // batch may make it at the same moment: then it is taken as found.
            if (::mkdirat(static_cast<int>(w.folder.native()), w.leaf.c_str(), 0755) != 0 && errno != EEXIST)
                return last_system_error();
        }
        if (!w.exists)
            return std::make_error_code(std::errc::no_such_file_or_directory);
        if (!S_ISDIR(w.st.st_mode))
            return std::make_error_code(std::errc::not_a_directory);
        // The folder itself, held: it must be the caller's or root's.
        FileHandle held;
        struct stat st {};
        if (w.leaf.empty()) {
            held = std::move(w.folder);
        } else {
            const int fd = posix::retry_interrupted([&] {
                return ::openat(static_cast<int>(w.folder.native()), w.leaf.c_str(),
                                O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
            });
            if (fd < 0)
                return last_system_error();
            held = FileHandle(fd);
        }
        folder = w.leaf.empty() ? w.reached : w.reached / w.leaf;
        if (::fstat(static_cast<int>(held.native()), &st) != 0)
            return last_system_error();
        if (!trusted_owner(st.st_uid)) {
            save_detail::note(text_from_path(folder) + " belongs to " + posix::user_name(st.st_uid) + " (mode " +
                              posix::mode_text(st.st_mode) + "), who could replace the files after they are checked");
            return make_error_code(FileError::foreign_folder);
        }
        const int dfd = static_cast<int>(held.native());
        FileHandle lock;
        if (auto ec = lock_steps::poll(folder, [&](bool& busy) { return try_lock_at(dfd, folder, lock, busy); }))
            return ec;
        out.release();
        out.handle_ = std::move(lock);
        out.folder_ = std::move(held);
        out.where_ = folder;
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

} // namespace keyloom::platform
