// Reaching a folder so that what is checked is what is used: the folder is
// opened one component at a time from handles, and every component on the
// way that another user could change or replace is reported, so a caller
// can refuse a folder whose contents someone else could swap after the
// check.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "file_handle.h"

namespace keyloom::platform {

// One component on the way that someone other than the caller (root aside) could change or replace.
struct UntrustedStep {
    std::filesystem::path path;
    std::string owner;
    unsigned mode = 0;
    std::string why;
};

// UntrustedStep::why of a folder or file that belongs to another user.
inline constexpr std::string_view kForeignOwnerWhy = "belongs to another user";

// Opens `folder` from the root one component at a time (O_PATH|O_NOFOLLOW|O_DIRECTORY
// handles; a relative path is taken from the current folder's absolute path),
// following only links that belong to the caller or root. `out` is the
// folder's handle. `untrusted` lists every component another user could
// change: a folder or file of another user, a folder writable by others
// without the sticky bit, a sticky folder owned by another user, above or at
// the folder. A system failure (missing, not a folder, a foreign link) is the
// error code. Windows: the folder is held open without FILE_SHARE_DELETE, so it
// cannot be renamed or removed while `out` lives; `untrusted` stays empty.
std::error_code open_checked_folder(const std::filesystem::path& folder, FileHandle& out,
                                    std::vector<UntrustedStep>& untrusted) noexcept;

// What the walk found besides the handle, for messages.
struct WalkDetail {
    std::filesystem::path reached; // the folder's path without links, as the walk went
    UntrustedStep refused_link;    // with FileError::foreign_link: the link and its owner
};
std::error_code open_checked_folder(const std::filesystem::path& folder, FileHandle& out,
                                    std::vector<UntrustedStep>& untrusted, WalkDetail& detail) noexcept;

// Opens `name` in a folder opened by open_checked_folder (`folder_path` is
// its path, for Windows and messages) for reading, without blocking on a
// FIFO. A link is followed only when it belongs to the caller or root, and
// then by the same walk, whose untrusted steps are added to `untrusted`;
// another user's link gives FileError::foreign_link with `detail.refused_link`.
// Errors as open_for_reading's.
std::error_code open_checked_file(const FileHandle& folder, const std::filesystem::path& folder_path,
                                  const std::filesystem::path& name, FileHandle& out,
                                  std::vector<UntrustedStep>& untrusted, WalkDetail& detail) noexcept;

// The system's steps of the walk (folder_walk_<system>.cpp); what is the
// same on every system (the results reset, the empty path, memory running
// out) is written once, in folder_walk.cpp.
namespace walk_steps {

// open_checked_folder for a folder that is not empty, with `untrusted` and
// `detail` already reset. May throw std::bad_alloc or a filesystem_error.
std::error_code open_folder(const std::filesystem::path& folder, FileHandle& out,
                            std::vector<UntrustedStep>& untrusted, WalkDetail& detail);
// open_checked_file with `detail` already reset. May throw std::bad_alloc.
std::error_code open_file(const FileHandle& folder, const std::filesystem::path& folder_path,
                          const std::filesystem::path& name, FileHandle& out, std::vector<UntrustedStep>& untrusted,
                          WalkDetail& detail);

} // namespace walk_steps

} // namespace keyloom::platform
