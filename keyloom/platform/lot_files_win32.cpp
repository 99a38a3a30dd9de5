/*
 * The Windows side of the lot checks, which looks at what kind of thing a path names and not at
 * its owner or rights. The folder must exist and be a directory; the journal file is created if
 * asked, or else must be neither a directory nor a reparse point. The two name functions convert
 * the system's wide strings and fall back to "unknown".
 */
#include "lot_files.h"

#include "system.h"
#include "win32_support.h"

#include <windows.h>

namespace keyloom::platform {

namespace fs = std::filesystem;
using win32::ansi_from_wide;
using win32::error_from;
using win32::last_error;

// Owners and modes are facts of POSIX systems only (see ownership.h).
std::error_code check_lot_folder(const fs::path& folder, std::string& why) noexcept
{
    try {
        why.clear();
        // An empty path stands for the current folder, as it does for a journal given by bare
        // name.
        const DWORD attributes = ::GetFileAttributesW(folder.empty() ? L"." : folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return last_error();
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            why = text_from_path(folder) + " is not a folder";
            return std::make_error_code(std::errc::not_a_directory);
        }
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code prepare_journal_file(const fs::path& path, bool create, bool& exists, std::string& why) noexcept
{
    try {
        why.clear();
        exists = false;
        if (create) {
            // CREATE_NEW fails if the name is taken, so an existing journal is never truncated.
            // The handle serves only to make the file and is closed at once, since share mode 0
            // would keep others from opening it.
            const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                ::CloseHandle(h);
                exists = true;
                return {};
            }
            // Only a taken name goes on to the checks below. A missing parent folder ends here as
            // an error when `create` is set; without it, the same condition counts below as a
            // missing file.
            if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS)
                return last_error();
        }
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                return {};
            return error_from(code);
        }
        exists = true;
        // The attributes are those of the link itself, not its target, so a symbolic link shows up
        // as a reparse point and is refused.
        if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            why = text_from_path(path) + " is not a regular file";
            return std::make_error_code(std::errc::invalid_argument);
        }
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::string host_name()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // On success `size` is the length without the terminator.
    if (!::GetComputerNameW(name, &size) || size == 0)
        return "unknown";
    return ansi_from_wide(std::wstring_view(name, size));
}

std::string login_name()
{
    wchar_t name[257] = {};
    DWORD size = 257;
    // Here `size` counts the terminator as well, unlike in host_name: a name of four letters gives
    // 5, and 1 means an empty name.
    if (!::GetUserNameW(name, &size) || size <= 1)
        return "unknown";
    return ansi_from_wide(std::wstring_view(name, size - 1));
}

} // namespace keyloom::platform
