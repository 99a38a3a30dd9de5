// Where a save writes, and keeping other processes out while it does.
// Several operators, scripts and the dialog may save into one folder at
// once, and a shared folder may hold links that another user planted.
#pragma once

#include <filesystem>
#include <system_error>

#include "file_handle.h"

namespace keyloom::platform {

// The file a save reads and replaces: `given` with its links followed.
struct SaveTarget {
    std::filesystem::path path; // names no link
    bool exists = false;        // a regular file is there; otherwise nothing is
};

// Follows the links at `given` as the kernel's protection for shared
// folders would, whether or not it is switched on: a link in a sticky,
// world-writable folder is followed only when it belongs to the caller or
// to the folder's owner (else permission_denied). What the links lead to
// must be a regular file or nothing (else FileError::not_regular, or
// is_a_directory); any failure other than "no such file" is an error, so a
// file that cannot be examined is never taken for a missing one.
std::error_code resolve_save_target(const std::filesystem::path& given, SaveTarget& out) noexcept;

// An exclusive lock on a folder among all processes that save into it,
// released when the object goes. It creates no file: the lock sits on the
// folder itself, which no rename inside it replaces. Waits while another
// process holds it.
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
        }
        return *this;
    }
    bool held() const noexcept { return handle_.is_open(); }
    void release() noexcept;

private:
    friend std::error_code lock_folder(const std::filesystem::path& folder, FolderLock& out) noexcept;
    FileHandle handle_;
};

std::error_code lock_folder(const std::filesystem::path& folder, FolderLock& out) noexcept;

// For a read-modify-replace: resolves `given` and locks the folder of the
// file it leads to, so that no other save reads or replaces that file
// until `lock` goes. `out` is what the links lead to once the lock is held.
std::error_code lock_for_update(const std::filesystem::path& given, FolderLock& lock, SaveTarget& out) noexcept;

} // namespace keyloom::platform
