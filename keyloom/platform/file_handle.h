// An open file of the system, owned: closed on destruction, with the
// few operations the core needs on it. Reads retry interrupted calls
// here, once for the whole library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace keyloom::platform {

// Who may read a file the library creates.
enum class FileAccess {
    owner_only, // key material: the owner alone, whatever the umask or inherited rights
    shared,     // a new file gets the system's usual rights; a replaced file keeps its own
};

class FileHandle {
public:
    // A descriptor, or a HANDLE on Windows; -1 is no file on both.
    using Native = std::intptr_t;
    static constexpr Native kNone = -1;

    FileHandle() = default;
    explicit FileHandle(Native native) noexcept : native_(native) {}
    FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle(); // closes quietly; call close() where the result matters

    Native native() const noexcept { return native_; }
    bool is_open() const noexcept { return native_ != kNone; }
    Native release() noexcept;
    // Counted by the fault seam as a close.
    std::error_code close() noexcept;

private:
    Native native_ = kNone;
};

// The system's close of a descriptor or HANDLE, without the fault seam.
std::error_code close_native(FileHandle::Native native) noexcept;

// Opens an existing file for reading. Never blocks on a FIFO or device;
// a directory gives is_a_directory and anything else that is not a
// regular file gives FileError::not_regular.
std::error_code open_for_reading(const std::filesystem::path& path, FileHandle& out) noexcept;

// Reads into all of `out` from `offset`; `got` falls short only at the
// end of the file.
std::error_code read_at(const FileHandle& file, std::uint64_t offset, std::span<std::byte> out,
                        std::size_t& got) noexcept;

// Writes every byte, going on after partial writes; counted as a write.
std::error_code write_all(const FileHandle& file, std::span<const std::byte> data) noexcept;
std::error_code write_all(const FileHandle& file, std::string_view data) noexcept;

// Counted as a sync.
std::error_code sync_file(const FileHandle& file) noexcept;

std::error_code file_length(const FileHandle& file, std::uint64_t& out) noexcept;

} // namespace keyloom::platform
