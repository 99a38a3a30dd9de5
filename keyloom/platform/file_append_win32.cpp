#include "file_append.h"

#include "file_system.h"
#include "win32_support.h"

namespace keyloom::platform::append_steps {

namespace fs = std::filesystem;
using win32::handle_of;

namespace {

FileHandle::Native native_of(HANDLE h) noexcept { return reinterpret_cast<FileHandle::Native>(h); }

// Readers may look on; no other writer opens the file while this one has
// it, which is the appenders' lock here.
constexpr DWORD kAppendSharing = FILE_SHARE_READ;

} // namespace

std::error_code create_new(const fs::path& path, FileAccess access, FileHandle& out) noexcept
{
    win32::OwnerOnly owner_only;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (access == FileAccess::owner_only && (security = owner_only.attributes()) == nullptr)
        return owner_only.error();
    // DELETE, so that a failed first append removes this very file, by its handle.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kAppendSharing, security,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS)
            return std::make_error_code(std::errc::file_exists);
        return win32::error_from(e);
    }
    out = FileHandle(native_of(h));
    return {};
}

std::error_code open_existing(const fs::path& path, FileHandle& out) noexcept
{
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kAppendSharing, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND)
            return std::make_error_code(std::errc::no_such_file_or_directory);
        return win32::error_from(e);
    }
    FileHandle file(native_of(h));
    LARGE_INTEGER none{};
    if (::GetFileType(h) == FILE_TYPE_DISK && !::SetFilePointerEx(h, none, nullptr, FILE_END))
        return win32::last_error();
    out = std::move(file);
    return {};
}

std::error_code is_regular(const FileHandle& file, bool& out) noexcept
{
    // Devices, consoles and pipes are refused, as a FIFO is on Linux.
    out = ::GetFileType(handle_of(file.native())) == FILE_TYPE_DISK;
    return {};
}

// Owners and modes are POSIX rules; here key files carry the owner-only
// access list from their creation.
std::error_code check_owner_only(const FileHandle&, AppendRefusal&) noexcept { return {}; }

std::error_code lock(const FileHandle&) noexcept { return {}; }

std::error_code still_linked(const FileHandle&, bool& out) noexcept
{
    // Without FILE_SHARE_DELETE nobody can remove the file while it is open.
    out = true;
    return {};
}

std::error_code duplicate(const FileHandle& file, FileHandle& out) noexcept
{
    // The duplicate shares the open file, and with it the sharing mode.
    HANDLE copy = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, handle_of(file.native()), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return win32::last_error();
    out = FileHandle(native_of(copy));
    return {};
}

void cut_back(const FileHandle& file, std::uint64_t length) noexcept
{
    const HANDLE h = handle_of(file.native());
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(length);
    if (::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h))
        ::FlushFileBuffers(h);
}

// By the handle, so that nothing another process made under the name since is removed.
void remove_created(const fs::path&, const FileHandle& file) noexcept
{
    FILE_DISPOSITION_INFO remove{};
    remove.DeleteFile = TRUE;
    ::SetFileInformationByHandle(handle_of(file.native()), FileDispositionInfo, &remove, sizeof remove);
}

} // namespace keyloom::platform::append_steps
