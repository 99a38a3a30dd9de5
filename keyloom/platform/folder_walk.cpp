// The walk's bookkeeping, the same on every system, over the steps of
// folder_walk_<system>.cpp.
#include "folder_walk.h"

namespace keyloom::platform {

namespace fs = std::filesystem;

std::error_code open_checked_folder(const fs::path& folder, FileHandle& out,
                                    std::vector<UntrustedStep>& untrusted) noexcept
{
    // For callers that need no details: they are collected as usual and dropped on return.
    WalkDetail detail;
    return open_checked_folder(folder, out, untrusted, detail);
}

std::error_code open_checked_folder(const fs::path& folder, FileHandle& out, std::vector<UntrustedStep>& untrusted,
                                    WalkDetail& detail) noexcept
{
    // The steps build paths, strings and vectors, which may throw. This function is noexcept, so
    // an exception that left it would end the program; both expected kinds become error codes
    // instead.
    try {
        // Results of an earlier walk must not mix with this one, so both are reset before the
        // first return.
        untrusted.clear();
        detail = {};
        if (folder.empty())
            return std::make_error_code(std::errc::no_such_file_or_directory);
        return walk_steps::open_folder(folder, out, untrusted, detail);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    } catch (const fs::filesystem_error& e) {
        return e.code();
    }
}

std::error_code open_checked_file(const FileHandle& folder, const fs::path& folder_path, const fs::path& name,
                                  FileHandle& out, std::vector<UntrustedStep>& untrusted, WalkDetail& detail) noexcept
{
    try {
        // Only `detail` is reset. `untrusted` keeps what the caller already gathered, say from
        // walking the folder, and the steps add to it.
        detail = {};
        return walk_steps::open_file(folder, folder_path, name, out, untrusted, detail);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

} // namespace keyloom::platform
