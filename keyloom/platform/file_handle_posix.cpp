/*
 * Carries out the FileHandle operations with descriptor calls. Opening goes through one openat
 * routine that hands over nothing but a regular file. Reads take an explicit offset and leave the
 * descriptor's position alone, while writes land wherever that position or O_APPEND puts them. A
 * write or a sync passes the fault seam once per call, before it touches the file.
 */
#include "file_handle.h"

#include "file_system.h"
#include "posix_support.h"
#include "test_seams.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Offsets past 4 GiB on 32-bit systems as well (the build defines _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {
int fd_of(const FileHandle& file) noexcept { return static_cast<int>(file.native()); }
} // namespace

std::error_code close_native(FileHandle::Native native) noexcept
{
    // Linux releases the descriptor even when close reports an error.
    if (::close(static_cast<int>(native)) != 0 && errno != EINTR)
        return last_system_error();
    return {};
}

std::error_code open_for_reading(const fs::path& path, FileHandle& out) noexcept
{
    return posix::open_for_reading_at(AT_FDCWD, path.c_str(), 0, out);
}

std::error_code posix::open_for_reading_at(int at, const char* name, int flags, FileHandle& out) noexcept
{
    // Non-blocking, so that a FIFO in the file's place cannot hang the open.
    const int fd = retry_interrupted([&] { return ::openat(at, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags); });
    if (fd < 0)
        return last_system_error();
    // Owned before the checks, so each early return below closes the descriptor, and `out` changes
    // only on success.
    FileHandle file(fd);
    // The type is asked of the open descriptor, so it belongs to the very file that will be read.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return last_system_error();
    if (S_ISDIR(st.st_mode))
        return std::make_error_code(std::errc::is_a_directory);
    if (!S_ISREG(st.st_mode))
        return make_error_code(FileError::not_regular);
    out = std::move(file);
    return {};
}

std::error_code read_at(const FileHandle& file, std::uint64_t offset, std::span<std::byte> out,
                        std::size_t& got) noexcept
{
    got = 0;
    // With 100 bytes in the file, offset 60 and room for 64, the first pread gives 40 and the
    // second 0, so `got` ends at 40 without an error.
    while (got < out.size()) {
        const ssize_t n = posix::retry_interrupted([&] {
            return ::pread(fd_of(file), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        });
        if (n < 0)
            return last_system_error();
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code write_all(const FileHandle& file, std::span<const std::byte> data) noexcept
{
    if (auto ec = injected_fault(FileOp::write))
        return ec;
    auto p = reinterpret_cast<const char*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = posix::retry_interrupted([&] { return ::write(fd_of(file), p, left); });
        if (n < 0)
            return last_system_error();
        // No progress on a non-empty request would loop forever, so it counts as an I/O error.
        if (n == 0)
            return std::make_error_code(std::errc::io_error);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code sync_file(const FileHandle& file) noexcept
{
    if (auto ec = injected_fault(FileOp::sync))
        return ec;
    if (::fsync(fd_of(file)) != 0)
        return last_system_error();
    return {};
}

std::error_code file_length(const FileHandle& file, std::uint64_t& out) noexcept
{
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0)
        return last_system_error();
    out = static_cast<std::uint64_t>(st.st_size);
    return {};
}

} // namespace keyloom::platform
