#include "save_target.h"

#include "file_system.h"
#include "folder_walk.h"

#include <windows.h>

#include <cwctype>
#include <functional>
#include <string>

namespace keyloom::platform {

namespace fs = std::filesystem;

// Windows resolves links itself when the file is opened or renamed over,
// and has no sticky folders whose links could be planted by another user,
// so the path is taken as it is; only what it names is checked.
std::error_code resolve_save_target(const fs::path& given, SaveTarget& out) noexcept
{
    try {
        const DWORD attributes = ::GetFileAttributesW(given.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
                return last_system_error();
            out = {given, false, given};
            return {};
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return std::make_error_code(std::errc::is_a_directory);
        if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
            return make_error_code(FileError::not_regular);
        out = {given, true, given};
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

// A directory cannot be locked with LockFileEx, so the lock is a named
// mutex whose name comes from the folder's full path, case folded; no file
// is left behind. A process that ends while holding it abandons it, which
// the next waiter takes as acquired.
void FolderLock::release() noexcept
{
    if (handle_.is_open())
        ::ReleaseMutex(reinterpret_cast<HANDLE>(handle_.native()));
    handle_ = FileHandle();
    folder_ = FileHandle();
}

std::error_code resolve_folder(const fs::path& given, fs::path& out, bool& exists) noexcept
{
    try {
        out = given;
        const DWORD attributes = ::GetFileAttributesW(given.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
                return last_system_error();
            exists = false;
            return {};
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return std::make_error_code(std::errc::not_a_directory);
        exists = true;
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code resolve_device(const fs::path& given, fs::path& out) noexcept
{
    try {
        out = given;
        const DWORD attributes = ::GetFileAttributesW(given.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return last_system_error();
        if ((attributes & FILE_ATTRIBUTE_DEVICE) == 0)
            return make_error_code(FileError::not_device);
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code try_lock_folder(const fs::path& folder, FolderLock& out, bool& busy) noexcept
{
    busy = false;
    try {
        std::error_code ec;
        std::wstring full = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal().wstring();
        if (ec)
            return ec;
        while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/'))
            full.pop_back();
        for (auto& c : full)
            c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
        const std::wstring name = L"Local\\keyloom-folder-" + std::to_wstring(std::hash<std::wstring>{}(full));
        const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
        if (mutex == nullptr)
            return last_system_error();
        FileHandle handle(reinterpret_cast<FileHandle::Native>(mutex));
        // No wait here: the caller polls, so that the wait is bounded and
        // Ctrl-C is seen while it lasts.
        const DWORD r = ::WaitForSingleObject(mutex, 0);
        if (r == WAIT_TIMEOUT) {
            busy = true;
            return {};
        }
        if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED)
            return last_system_error();
        out.release();
        out.handle_ = std::move(handle);
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

namespace {

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// Holds `folder` open without FILE_SHARE_DELETE: nobody can rename, replace
// or remove it (or a folder above it) until the handle goes.
std::error_code hold(const fs::path& folder, FileHandle& out)
{
    std::vector<UntrustedStep> steps; // nothing is listed here
    return open_checked_folder(folder, out, steps);
}

} // namespace

// The folder is held, so its path names it for the whole save.
fs::path FolderLock::through(const fs::path& name) const { return where_ / name; }

std::error_code FolderLock::confirm() const noexcept { return {}; }

std::error_code lock_for_update(const fs::path& given, FolderLock& lock, SaveTarget& out) noexcept
{
    try {
        const fs::path folder = folder_of(given);
        FileHandle held;
        if (auto ec = hold(folder, held))
            return ec;
        if (auto ec = lock_folder(folder, lock))
            return ec;
        if (auto ec = resolve_save_target(given, out)) {
            lock.release();
            return ec;
        }
        lock.folder_ = std::move(held);
        lock.where_ = folder;
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code hold_for_append(const fs::path& given, FolderLock& held, SaveTarget& out) noexcept
{
    try {
        if (auto ec = resolve_save_target(given, out))
            return ec;
        held.release();
        const fs::path folder = folder_of(given);
        if (hold(folder, held.folder_))
            return {}; // a missing folder: the append says so
        held.where_ = folder;
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code lock_save_folder(const fs::path& given, bool make, FolderLock& out, fs::path& folder) noexcept
{
    try {
        bool exists = false;
        if (auto ec = resolve_folder(given, folder, exists))
            return ec;
        if (!exists && make) {
            // Another batch may make it at the same moment: then it is taken as found.
            if (auto ec = make_directory(given); ec && ec != std::errc::file_exists)
                return ec;
        } else if (!exists) {
            return std::make_error_code(std::errc::no_such_file_or_directory);
        }
        FileHandle held;
        if (auto ec = hold(given, held))
            return ec;
        if (auto ec = lock_folder(given, out))
            return ec;
        out.folder_ = std::move(held);
        out.where_ = given;
        folder = given;
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

} // namespace keyloom::platform
