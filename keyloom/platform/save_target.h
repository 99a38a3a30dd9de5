// Where a save writes, and keeping other processes out while it does.
// Several operators, scripts and the dialog may save into one folder at
// once, and a shared folder may hold links that another user planted.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "file_handle.h"

namespace keyloom::platform {

// The file a save reads and replaces: `given` with its links followed.
struct SaveTarget {
    std::filesystem::path path; // names no link, in any of its components
    bool exists = false;        // a regular file is there; otherwise nothing is
    std::filesystem::path shown; // for messages: where the links lead (`path` may go through a handle)
};

// Reaches the folder of `given` from the root one component at a time
// (open_checked_folder), then its last component. A folder of another user
// (root aside) on the way is refused (FileError::foreign_folder): he could
// rename it and put his own in its place, or fill it with his links. A link
// is followed only when it belongs to the caller or root (else
// FileError::foreign_link). What the links lead to must be a regular file or
// nothing (else FileError::not_regular, or is_a_directory); any failure other
// than "no such file" is an error, so a file that cannot be examined is never
// taken for a missing one. save_error_text says whose folder or link it was.
std::error_code resolve_save_target(const std::filesystem::path& given, SaveTarget& out) noexcept;

// The same walk for a folder: `out` names no link; `exists` is false when
// nothing is there. Something other than a folder gives not_a_directory.
std::error_code resolve_folder(const std::filesystem::path& given, std::filesystem::path& out, bool& exists) noexcept;

// The same walk for a device such as a serial port: what `given` leads to
// must exist and be a character device (else FileError::not_device).
std::error_code resolve_device(const std::filesystem::path& given, std::filesystem::path& out) noexcept;
// An error of a save as its message says it, with whose folder, link or
// lock file it met and, for FileError::folder_moved, where the files are
// now: the calling thread's last refusal of this layer.
std::string save_error_text(const std::error_code& ec);
// That refusal alone (or who holds a lock being waited for), empty when none.
std::string save_note();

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
            where_ = std::move(other.where_);
        }
        return *this;
    }
    bool held() const noexcept { return handle_.is_open(); }
    void release() noexcept;

    // A path to `name` in the locked folder that goes through the folder's
    // handle, not through the names on its way, so that every step of the
    // save (read, create, sync, rename, remove) happens in the folder that
    // was checked even if someone renames the folders above it meanwhile.
    std::filesystem::path through(const std::filesystem::path& name) const;
    // After the save: FileError::folder_moved when the path the folder was
    // reached by no longer leads to it; save_error_text then says where the
    // folder is now.
    std::error_code confirm() const noexcept;
    // The held folder, for steps relative to it.
    const FileHandle& folder_handle() const noexcept { return folder_; }

private:
    friend std::error_code try_lock_folder(const std::filesystem::path& folder, FolderLock& out, bool& busy) noexcept;
    friend std::error_code lock_save_folder(const std::filesystem::path& given, bool make, FolderLock& out,
                                            std::filesystem::path& folder) noexcept;
    friend std::error_code lock_for_update(const std::filesystem::path& given, FolderLock& lock,
                                           SaveTarget& out) noexcept;
    friend std::error_code hold_for_append(const std::filesystem::path& given, FolderLock& held,
                                           SaveTarget& out) noexcept;
    FileHandle handle_;
    FileHandle folder_;          // the folder, held for the whole save
    std::filesystem::path where_; // the folder's path without links, as it was reached
};

// One attempt: `busy` when another process holds the lock.
std::error_code try_lock_folder(const std::filesystem::path& folder, FolderLock& out, bool& busy) noexcept;

// Waits for the lock as set_lock_wait says: FileError::lock_timeout when
// the limit passes, std::errc::interrupted when stopped.
std::error_code lock_folder(const std::filesystem::path& folder, FolderLock& out) noexcept;

// For a read-modify-replace: resolves `given` and locks the folder of the
// file it leads to, so that no other save reads or replaces that file
// until `lock` goes. `out.path` is what the links lead to once the lock is
// held, reached through the locked folder (FolderLock::through): valid while
// the lock is. Call lock.confirm() once the file is replaced.
std::error_code lock_for_update(const std::filesystem::path& given, FolderLock& lock, SaveTarget& out) noexcept;

// For a save of a whole folder (a batch): reaches `given` as
// resolve_folder does, makes it (one level, the caller's alone) when it is
// missing and `make` says so, and locks it. `folder` is its path without
// links, for messages; files go through lock.through().
std::error_code lock_save_folder(const std::filesystem::path& given, bool make, FolderLock& out,
                                 std::filesystem::path& folder) noexcept;

// For an append, which locks the file itself: resolves `given` as
// lock_for_update does and holds the folder, without the folder's lock. When
// the folder is missing, `out.path` is `given` and nothing is held.
std::error_code hold_for_append(const std::filesystem::path& given, FolderLock& held, SaveTarget& out) noexcept;

// The system's steps (save_target_<system>.cpp) share these with the rest.
namespace save_detail {
// Keeps `text` as the calling thread's last refusal, for save_error_text.
void note(std::string text);
} // namespace save_detail

namespace lock_steps {
// Calls `attempt` until it takes the lock, as long as set_lock_wait says;
// `folder` is what the announcement names.
std::error_code poll(const std::filesystem::path& folder, const std::function<std::error_code(bool& busy)>& attempt) noexcept;
} // namespace lock_steps

} // namespace keyloom::platform
