#include "file_append.h"

#include "fault_seam.h"
#include "file_system.h"
#include "win32_support.h"

namespace keyloom::platform {

namespace fs = std::filesystem;
using win32::handle_of;

namespace {

// Cuts the file back to `length` and makes that durable.
void cut_back(HANDLE h, std::uint64_t length) noexcept
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(length);
    if (::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h))
        ::FlushFileBuffers(h);
}

} // namespace

std::error_code append_record(const fs::path& path, std::span<const std::byte> data, FileAccess access) noexcept
{
    // A failed first append must not leave an empty file where there was none.
    PathKind kind = PathKind::missing;
    if (auto ec = path_kind(path, kind))
        return ec;
    if (kind == PathKind::directory)
        return std::make_error_code(std::errc::is_a_directory);
    const bool existed = kind != PathKind::missing;
    if (auto ec = injected_fault(FileOp::open))
        return ec;

    win32::OwnerOnly owner_only;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (access == FileAccess::owner_only && !existed) {
        if (owner_only.attributes() == nullptr)
            return owner_only.error();
        security = owner_only.attributes();
    }
    // Readers may look on; no other writer gets in between.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, security, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return win32::last_error();
    FileHandle file(reinterpret_cast<FileHandle::Native>(h));
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        // Appending to a device or pipe is fine; there is nothing to roll back.
        if (auto ec = write_all(file, data))
            return ec;
        return file.close();
    }
    std::uint64_t before = 0;
    if (auto ec = file_length(file, before))
        return ec;
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(before);
    if (!::SetFilePointerEx(h, end, nullptr, FILE_BEGIN))
        return win32::last_error();

    const auto roll_back = [&](HANDLE target) noexcept {
        if (!existed) {
            ::CloseHandle(handle_of(file.release()));
            ::DeleteFileW(path.c_str());
        } else {
            cut_back(target, before);
        }
    };
    std::error_code ec = write_all(file, data);
    if (!ec)
        ec = sync_file(file);
    if (ec) {
        // Cut back what the failed append wrote: records stay whole.
        roll_back(h);
        return ec;
    }
    if ((ec = file.close())) {
        // The data was synced but close reported an error; undo the append all the same.
        const HANDLE again = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!existed) {
            if (again != INVALID_HANDLE_VALUE)
                ::CloseHandle(again);
            ::DeleteFileW(path.c_str());
        } else if (again != INVALID_HANDLE_VALUE) {
            cut_back(again, before);
            ::CloseHandle(again);
        }
    }
    return ec;
}

std::error_code append_record(const fs::path& path, std::string_view data, FileAccess access) noexcept
{
    return append_record(path, std::as_bytes(std::span(data.data(), data.size())), access);
}

} // namespace keyloom::platform
