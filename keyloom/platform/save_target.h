// Where a save writes, and keeping other processes out while it does.
// Several operators, scripts and the dialog may save into one folder at
// once, and a shared folder may hold links that another user planted.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "file_handle.h"

namespace keyloom::platform {

// The file a save reads and replaces: `given` with its links followed.
struct SaveTarget {
    std::filesystem::path path; // names no link, in any of its components
    bool exists = false;        // a regular file is there; otherwise nothing is
};

// Follows the links in every component of `given` by the rule the kernel
// applies in sticky folders, made stricter and whether or not it is on: a
// link in a folder that others may write (group- or world-writable, sticky
// or not) is followed only when it belongs to the caller, to root or to the
// folder's owner (else FileError::foreign_link). What the links lead to
// must be a regular file or nothing (else FileError::not_regular, or
// is_a_directory); any failure other than "no such file" is an error, so a
// file that cannot be examined is never taken for a missing one.
std::error_code resolve_save_target(const std::filesystem::path& given, SaveTarget& out) noexcept;

// The same walk for a folder: `out` names no link; `exists` is false when
// nothing is there. Something other than a folder gives not_a_directory.
std::error_code resolve_folder(const std::filesystem::path& given, std::filesystem::path& out, bool& exists) noexcept;

// The hidden file in a folder whose lock the folder's saves take; only
// those who may write the folder can open it. It is removed when the lock
// is released.
inline constexpr std::string_view kFolderLockName = ".kl-lock";

// How long a save waits for a folder's lock that another save holds.
inline constexpr std::chrono::milliseconds kDefaultLockWait{30000};

struct LockWait {
    std::chrono::milliseconds limit = kDefaultLockWait; // 0: fail at once
    std::chrono::milliseconds announce_after{1000};
    // Called once, on the waiting thread, when the wait has lasted
    // announce_after; always, when announce_after is below the limit.
    std::function<void(const std::filesystem::path& folder)> announce;
    // Polled while waiting; true ends the wait with std::errc::interrupted.
    std::function<bool()> stop;
};

// For the whole process; the tool sets it once from its options.
void set_lock_wait(LockWait wait);

// An exclusive lock on a folder among all processes that save into it,
// released when the object goes.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock() { release(); }
    FolderLock(FolderLock&&) noexcept = default;
    FolderLock& operator=(FolderLock&& other) noexcept
    {
        if (this != &other) {
            release();
            handle_ = std::move(other.handle_);
            folder_ = std::move(other.folder_);
        }
        return *this;
    }
    bool held() const noexcept { return handle_.is_open(); }
    void release() noexcept;

private:
    friend std::error_code try_lock_folder(const std::filesystem::path& folder, FolderLock& out, bool& busy) noexcept;
    FileHandle handle_;
    FileHandle folder_; // POSIX: the folder, to remove the lock file from
};

// One attempt: `busy` when another process holds the lock.
std::error_code try_lock_folder(const std::filesystem::path& folder, FolderLock& out, bool& busy) noexcept;

// Waits for the lock as set_lock_wait says: FileError::lock_timeout when
// the limit passes, std::errc::interrupted when stopped.
std::error_code lock_folder(const std::filesystem::path& folder, FolderLock& out) noexcept;

// For a read-modify-replace: resolves `given` and locks the folder of the
// file it leads to, so that no other save reads or replaces that file
// until `lock` goes. `out` is what the links lead to once the lock is held.
std::error_code lock_for_update(const std::filesystem::path& given, FolderLock& lock, SaveTarget& out) noexcept;

} // namespace keyloom::platform
