#include "folder_walk.h"

#include "win32_support.h"

namespace keyloom::platform {

namespace fs = std::filesystem;

// Folder owners and rights follow no single rule here (see ownership), so
// nothing is listed; what the handle gives is that the folder stays where it
// is: without FILE_SHARE_DELETE nobody may rename, replace or remove it while
// it is open.
std::error_code walk_steps::open_folder(const fs::path& folder, FileHandle& out, std::vector<UntrustedStep>&,
                                       WalkDetail& detail)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    if (ec)
        return ec;
    const HANDLE h = ::CreateFileW(absolute.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return win32::last_error();
    FileHandle held(reinterpret_cast<FileHandle::Native>(h));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info))
        return win32::last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::make_error_code(std::errc::not_a_directory);
    out = std::move(held);
    detail.reached = absolute;
    return {};
}

// The folder cannot move while its handle is held, so its path still names it.
std::error_code walk_steps::open_file(const FileHandle&, const fs::path& folder_path, const fs::path& name,
                                     FileHandle& out, std::vector<UntrustedStep>&, WalkDetail&)
{
    return open_for_reading(folder_path / name, out);
}

} // namespace keyloom::platform
