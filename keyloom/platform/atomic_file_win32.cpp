#include "atomic_file.h"

#include "file_system.h"
#include "win32_support.h"

namespace keyloom::platform::commit_steps {

namespace fs = std::filesystem;

std::error_code create_temp(const fs::path& temp, const fs::path&, bool, FileAccess access, FileHandle& out) noexcept
{
    // Key material gets its rights when the file is made, before the first
    // byte; other files get the folder's usual rights.
    win32::OwnerOnly owner_only;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (access == FileAccess::owner_only && (security = owner_only.attributes()) == nullptr)
        return owner_only.error();
    const HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS)
            return std::make_error_code(std::errc::file_exists);
        return win32::error_from(e);
    }
    out = FileHandle(reinterpret_cast<FileHandle::Native>(h));
    return {};
}

// Windows has no exchange of two names; the commit keeps the old file instead.
std::error_code exchange(const fs::path&, const fs::path&) noexcept
{
    return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code keep_old(const fs::path& target, const fs::path& backup, bool& linked) noexcept
{
    linked = false;
    // A program that holds the target open without sharing deletion stops
    // the move that follows; find out before a second name exists, since
    // that name could not be removed again while it holds it.
    const HANDLE probe = ::CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return win32::last_error();
    ::CloseHandle(probe);
    if (::CreateHardLinkW(backup.c_str(), target.c_str(), nullptr)) {
        linked = true;
        return {};
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS)
        return std::make_error_code(std::errc::file_exists);
    // No links on this volume: move the old file aside.
    if (!::MoveFileExW(target.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)
            return std::make_error_code(std::errc::file_exists);
        return win32::error_from(e);
    }
    return {};
}

std::error_code move_over(const fs::path& from, const fs::path& to) noexcept
{
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return win32::last_error();
    return {};
}

} // namespace keyloom::platform::commit_steps
