// What the core asks of the file system besides reading and writing
// files: what a path names, one directory level, renames and removals,
// and the system's error codes as std::error_code.
#pragma once

#include <filesystem>
#include <system_error>

namespace keyloom::platform {

// Errors of the file layer that the system has no code for.
enum class FileError {
    not_regular = 1, // a FIFO, device, socket or the like where a file was expected
    too_large,       // longer than the format allows
    group_not_kept,  // a replaced shared file's group that this process cannot give the new file
    partial_entry,   // the file ends inside an entry (a cut line or record)
    foreign_owner,   // a file for key material that belongs to another user
    unprotected,     // a file for key material that group or others may use
    foreign_link,    // a link of another user in a folder that others may write
    lock_timeout,    // another save held the folder's lock for longer than the wait
    not_device,      // not a character device where a serial port was expected
    unsafe_ports_folder, // the folder of COMn links belongs to another user or others may write it
    foreign_folder,  // a folder of another user on a save's way
    folder_moved,    // the folder a save wrote into no longer has the name it was reached by
    foreign_lock,    // the folder's lock file is another user's or not a file
};
const std::error_category& file_error_category() noexcept;
std::error_code make_error_code(FileError e) noexcept;

// The calling thread's last system error (errno, or GetLastError on Windows).
std::error_code last_system_error() noexcept;

enum class PathKind { missing, regular, directory, other };

// What `path` names, following links; a dangling link is missing. Any
// failure other than "no such file" is returned as an error.
std::error_code path_kind(const std::filesystem::path& path, PathKind& out) noexcept;

// Creates one directory level; the parent must exist. Nobody but the
// owner may write in it, whatever the umask: another user could otherwise
// swap in files of their own.
std::error_code make_directory(const std::filesystem::path& path) noexcept;

// Fails with the system's reason when `path` exists but this process may
// not write it, so that a save does not replace a read-only file.
std::error_code check_writable_if_exists(const std::filesystem::path& path) noexcept;

std::error_code remove_file(const std::filesystem::path& path) noexcept;

// Makes a rename in `directory` durable; counted as a sync.
std::error_code sync_directory(const std::filesystem::path& directory) noexcept;

} // namespace keyloom::platform

template <>
struct std::is_error_code_enum<keyloom::platform::FileError> : std::true_type {};
