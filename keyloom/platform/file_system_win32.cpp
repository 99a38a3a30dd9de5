/*
 * Answers the questions of file_system.h through file attributes and single Win32 calls, with
 * failures turned into std::error_code by the win32 helpers. Nothing is kept between calls. Where
 * a decision hangs on the kind of failure, the error number is read once into a local before it is
 * compared.
 */
#include "file_system.h"

#include "test_seams.h"
#include "win32_support.h"

namespace keyloom::platform {

namespace fs = std::filesystem;

std::error_code last_system_error() noexcept { return win32::last_error(); }

std::error_code path_kind(const fs::path& path, PathKind& out) noexcept
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = ::GetLastError();
        // Besides a missing file or folder, a malformed name, an absent drive and an unreachable
        // network path count as missing, since none of them can name an existing file. Other
        // errors, such as denied access, are returned and leave `out` unset.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
            e == ERROR_BAD_NETPATH || e == ERROR_INVALID_DRIVE) {
            out = PathKind::missing;
            return {};
        }
        return win32::error_from(e);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        out = PathKind::directory;
    else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
        out = PathKind::other;
    else
        out = PathKind::regular;
    return {};
}

std::error_code make_directory(const fs::path& path) noexcept
{
    if (!::CreateDirectoryW(path.c_str(), nullptr))
        return win32::last_error();
    return {};
}

std::error_code check_writable_if_exists(const fs::path& path) noexcept
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // Whatever cannot be queried passes here, as does a folder: this check only speaks about
    // existing files.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return {};
    // Tested before the open so that a read-only file is reported as permission_denied in the
    // generic category.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return std::make_error_code(std::errc::permission_denied);
    // The file's rights decide; another program holding it open is not a matter of rights.
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        // Only denied access is a refusal. A sharing violation, for example, means that another
        // program has the file open, and it counts as success here.
        return e == ERROR_ACCESS_DENIED ? win32::error_from(e) : std::error_code{};
    }
    ::CloseHandle(h);
    return {};
}

std::error_code remove_file(const fs::path& path) noexcept
{
    if (!::DeleteFileW(path.c_str()))
        return win32::last_error();
    return {};
}

std::error_code sync_directory(const fs::path& /*directory*/) noexcept
{
    // Renames here go through MOVEFILE_WRITE_THROUGH, which returns only
    // once the move is on disk; a folder has nothing more to flush.
    if (auto ec = injected_fault(FileOp::sync))
        return ec;
    return {};
}

} // namespace keyloom::platform
