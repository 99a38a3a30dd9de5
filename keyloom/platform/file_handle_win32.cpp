/*
 * Carries out the FileHandle operations with Win32 calls. Transfers are split because their sizes
 * are 32-bit there, and the offset of a read travels in an OVERLAPPED although the call is
 * synchronous. Writes go to the handle's current file pointer, so whoever opens a file for
 * appending must place it at the end first. A write or a sync passes the fault seam once per call,
 * however many pieces follow.
 */
#include "file_handle.h"

#include "file_system.h"
#include "test_seams.h"
#include "win32_support.h"

#include <algorithm>
#include <limits>

namespace keyloom::platform {

namespace fs = std::filesystem;
using win32::handle_of;

std::error_code close_native(FileHandle::Native native) noexcept
{
    if (!::CloseHandle(handle_of(native)))
        return win32::last_error();
    return {};
}

std::error_code open_for_reading(const fs::path& path, FileHandle& out) noexcept
{
    // CreateFileW without backup semantics refuses a directory with an access error, so
    // directories are told apart beforehand. If the attributes cannot be read, the open below
    // reports why.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::make_error_code(std::errc::is_a_directory);
    // Others may go on reading and writing; the callers read what is there.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return win32::last_error();
    FileHandle file(reinterpret_cast<FileHandle::Native>(h));
    // Pipes, consoles and devices are not files to parse.
    if (::GetFileType(h) != FILE_TYPE_DISK)
        return make_error_code(FileError::not_regular);
    out = std::move(file);
    return {};
}

// On a synchronous handle ReadFile also moves the file pointer past what it read, which matters to
// a write_all that follows on the same handle.
std::error_code read_at(const FileHandle& file, std::uint64_t offset, std::span<std::byte> out,
                        std::size_t& got) noexcept
{
    got = 0;
    while (got < out.size()) {
        // An offset of 0x100000010 splits into Offset 0x10 and OffsetHigh 1.
        const std::uint64_t at = offset + got;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
        DWORD n = 0;
        if (!::ReadFile(handle_of(file.native()), out.data() + got, want, &n, &where)) {
            const DWORD e = ::GetLastError();
            // With an OVERLAPPED offset, the end of the file arrives as this error; it ends the
            // loop as a short read.
            if (e == ERROR_HANDLE_EOF)
                break;
            return win32::error_from(e);
        }
        if (n == 0)
            break;
        got += n;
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
        // A size_t may not fit a DWORD: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(handle_of(file.native()), p, want, &n, nullptr))
            return win32::last_error();
        if (n == 0)
            return std::make_error_code(std::errc::io_error);
        p += n;
        left -= n;
    }
    return {};
}

std::error_code sync_file(const FileHandle& file) noexcept
{
    if (auto ec = injected_fault(FileOp::sync))
        return ec;
    if (!::FlushFileBuffers(handle_of(file.native())))
        return win32::last_error();
    return {};
}

std::error_code file_length(const FileHandle& file, std::uint64_t& out) noexcept
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(file.native()), &size))
        return win32::last_error();
    out = static_cast<std::uint64_t>(size.QuadPart);
    return {};
}

} // namespace keyloom::platform
