// Whole-file replacement: new contents stream into a temporary file
// beside the target and are renamed over it on commit, so readers see
// the old file or the new one and never a mix.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "file_handle.h"

namespace keyloom::platform {

// Bytes a writer gathers before it writes them out.
inline constexpr std::size_t kAtomicWriteBuffer = 64 * 1024;

// Without commit, the temporary file is removed and the target stays as
// it was. The write buffer is wiped, so it may carry key material.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // The temporary file has its final rights before the first byte is written.
    std::error_code open(const std::filesystem::path& target, FileAccess access);
    // Buffered; the first failure sticks and is returned by every later call.
    std::error_code write(std::string_view data) noexcept;
    // Flush, sync, close, rename over the target, sync the folder.
    std::error_code commit() noexcept;
    // Removes the temporary file; the target stays as it was.
    void abandon() noexcept;

    const std::filesystem::path& target() const noexcept { return target_; }
    const std::filesystem::path& temp_path() const noexcept { return temp_; }

private:
    friend std::error_code commit_together(AtomicFileWriter& first, AtomicFileWriter& second) noexcept;
    // Commits `first` and, when given, `second` as one step.
    static std::error_code commit_pair(AtomicFileWriter& first, AtomicFileWriter* second) noexcept;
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

// The system's steps of a commit (atomic_file_<system>.cpp); the sequence
// around them is written once, in atomic_file.cpp.
namespace commit_steps {

// Creates the temporary file `temp` for `target` (`target_exists`: a
// regular file is there) with its final rights: key material for the
// owner alone; a shared file the rights of the file it replaces, or the
// usual ones for a new file. std::errc::file_exists when the name is
// taken. `out` may be open on failure: the file then exists and goes.
std::error_code create_temp(const std::filesystem::path& temp, const std::filesystem::path& target,
                            bool target_exists, FileAccess access, FileHandle& out) noexcept;
// Swaps two names in one step; std::errc::operation_not_supported where
// the file system cannot.
std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;
// Gives `target`'s file the second name `backup`: by a link where the file
// system has links (`linked`), else by moving it there. file_exists when
// `backup` is taken.
std::error_code keep_old(const std::filesystem::path& target, const std::filesystem::path& backup,
                         bool& linked) noexcept;
// Moves `from` to `to`, replacing what `to` names; durable when it returns.
std::error_code move_over(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

} // namespace commit_steps

} // namespace keyloom::platform
