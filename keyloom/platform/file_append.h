// Whole-file reads and appends that leave no torn record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "file_handle.h"

namespace keyloom::platform {

// Reads a whole regular file (see open_for_reading for what is refused).
// A file longer than `max_bytes` gives FileError::too_large. On any
// failure `out` is left as it was. The caller wipes `out` when it holds secrets.
std::error_code read_file(const std::filesystem::path& path, std::string& out,
                          std::size_t max_bytes = std::size_t{1} << 30);

// How the entries of an appended file are laid out, so that an append never
// glues its entry onto one that a crash cut short. No rule when both are 0.
struct EntryShape {
    std::size_t size = 0; // every entry is this many bytes
    char end = 0;         // every entry ends with this byte
};

// What a refused append found, for the caller's message.
struct AppendRefusal {
    std::uint64_t partial_entry_at = 0; // FileError::partial_entry: where the cut entry starts
    std::uint32_t owner = 0;            // FileError::foreign_owner: the file's owner
    std::uint32_t mode = 0;             // FileError::unprotected: the file's permission bits
};

// Appends all of `data` to `path` (created with `access` if missing) and
// syncs it. Links are followed as for every save; only a regular file is
// appended to. An existing file must end on a whole entry by `shape`, and
// for FileAccess::owner_only on POSIX it must be the caller's and closed
// to group and others; a refusal writes nothing and, when `refusal` is
// given, says what was found. If a later step fails, the file is cut back
// to its earlier length, or removed if this call created it, so it only
// ever grows by whole records.
std::error_code append_record(const std::filesystem::path& path, std::span<const std::byte> data,
                              FileAccess access, EntryShape shape = {}, AppendRefusal* refusal = nullptr) noexcept;
std::error_code append_record(const std::filesystem::path& path, std::string_view data, FileAccess access,
                              EntryShape shape = {}, AppendRefusal* refusal = nullptr) noexcept;

// The system's steps of an append (file_append_<system>.cpp). The handles
// they open can read, write and be measured.
namespace append_steps {

// Creates `path` for this call alone: std::errc::file_exists when the name
// is taken, so whether the append created the file is known from the open.
std::error_code create_new(const std::filesystem::path& path, FileAccess access, FileHandle& out) noexcept;
// Opens an existing file, positioned at its end, without blocking on a FIFO
// and without following a link: no_such_file_or_directory when it is gone.
std::error_code open_existing(const std::filesystem::path& path, FileHandle& out) noexcept;
std::error_code is_regular(const FileHandle& file, bool& out) noexcept;
// For key files: refuses a file that is not the caller's alone (POSIX).
std::error_code check_owner_only(const FileHandle& file, AppendRefusal& refusal) noexcept;
// Keeps other appenders out until every handle of this open file is closed.
std::error_code lock(const FileHandle& file) noexcept;
// False when another writer removed the file while this one waited.
std::error_code still_linked(const FileHandle& file, bool& out) noexcept;
// A second handle on the same open file, holding its lock through a close.
std::error_code duplicate(const FileHandle& file, FileHandle& out) noexcept;
// Undo steps; they pass the fault seam by, and their failure is not reported.
void cut_back(const FileHandle& file, std::uint64_t length) noexcept;
void remove_created(const std::filesystem::path& path, const FileHandle& file) noexcept;

} // namespace append_steps

} // namespace keyloom::platform
