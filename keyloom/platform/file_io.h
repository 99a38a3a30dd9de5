// The file layer every save path goes through: POSIX descriptors, writes
// that finish or report, whole-file replacement by rename, appends that
// leave no torn record. It carries the fault seam the tests use to fail
// the Nth open, write, flush, sync, rename or close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

namespace keyloom::platform {

// ---- Fault seam (tests only; off unless armed) ------------------------

enum class FileOp { open, write, flush, sync, rename, close };

struct FaultPlan {
    std::uint64_t fail_at = 0; // 1-based count of the operation that fails; 0 = off
    int error = 0;             // errno to report, e.g. ENOSPC or EIO
    bool sticky = false;       // fail every operation from fail_at on
};

// Arms the plan and resets the operation counter.
void set_fault_plan(const FaultPlan& plan) noexcept;
// Operations counted since the last set_fault_plan (armed or not).
std::uint64_t fault_points_seen() noexcept;

// ---- Descriptors --------------------------------------------------------

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle(); // closes quietly; call close() where the result matters

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    std::error_code close() noexcept;

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added; mode applies when the file is created.
std::error_code open_file(const std::filesystem::path& path, int flags, mode_t mode, FileHandle& out) noexcept;
// Writes every byte, going on after partial writes and EINTR.
std::error_code write_all(const FileHandle& file, std::span<const std::byte> data) noexcept;
std::error_code write_all(const FileHandle& file, std::string_view data) noexcept;
std::error_code sync_file(const FileHandle& file) noexcept;
std::error_code sync_directory(const std::filesystem::path& directory) noexcept;
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Reads a whole regular file (the caller wipes it when it holds secrets).
std::error_code read_file(const std::filesystem::path& path, std::string& out);

// ---- Whole-file replacement ------------------------------------------------

// Streams new contents into a temporary file beside `target` and, on
// commit, renames it over the target, so readers see the old file or the
// new one and never a mix. Without commit, the temporary file is removed.
// The write buffer is wiped, so it may carry key material.
class AtomicFileWriter {
public:
    enum class ModePolicy {
        exact,         // the new file gets `mode` exactly (e.g. 0600 for secrets)
        keep_existing, // an existing target keeps its mode; a new one gets `mode` & ~umask
    };

    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    std::error_code open(const std::filesystem::path& target, mode_t mode, ModePolicy policy);
    // Buffered; the first failure sticks and is returned by every later call.
    std::error_code write(std::string_view data) noexcept;
    // Flush, sync, close, rename over the target, sync the directory.
    std::error_code commit() noexcept;
    // Removes the temporary file; the target stays as it was.
    void abandon() noexcept;

    const std::filesystem::path& target() const noexcept { return target_; }
    const std::filesystem::path& temp_path() const noexcept { return temp_; }

private:
    friend std::error_code commit_together(AtomicFileWriter& first, AtomicFileWriter& second) noexcept;
    static std::error_code commit_all(std::span<AtomicFileWriter* const> writers) noexcept;
    std::error_code flush_buffer() noexcept;
    std::error_code finish_temp() noexcept; // flush + sync + close

    std::filesystem::path target_;
    std::filesystem::path temp_;
    FileHandle file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::error_code error_;
};

// Commits two writers so that either both targets are replaced or neither:
// on any failure both targets keep their old contents and both temporary
// files are gone.
std::error_code commit_together(AtomicFileWriter& first, AtomicFileWriter& second) noexcept;

// ---- Appends ---------------------------------------------------------------

// Appends all of `data` to `path` (created with `create_mode` & ~umask if
// missing) and syncs it. If any step fails, the file is cut back to its
// earlier length, so it only ever grows by whole records.
std::error_code append_record(const std::filesystem::path& path, std::span<const std::byte> data, mode_t create_mode) noexcept;
std::error_code append_record(const std::filesystem::path& path, std::string_view data, mode_t create_mode) noexcept;

} // namespace keyloom::platform
