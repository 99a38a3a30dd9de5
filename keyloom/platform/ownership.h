// Who owns a file or folder and who else may use it, and what a killed
// save left behind in a folder. Owners and modes are facts of POSIX
// systems only: on Windows nothing is known and no rule applies (folder
// owners there are often the Administrators group).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "file_handle.h"

namespace keyloom::platform {

struct OwnerFacts {
    bool known = false;         // false where the system has no such facts
    bool regular = false;       // a regular file (else a folder, device, ...)
    bool caller_or_root = true; // owned by this process's user or by root
    std::string owner;          // the owner's user name, or the number when it has none
    bool group_or_others = false; // group or others have any right on it
    unsigned permissions = 0;     // the mode's permission bits, for messages
    std::uint64_t names = 1;      // hard links to it
};

// Follows links; a missing path is an error.
std::error_code owner_facts(const std::filesystem::path& path, OwnerFacts& out) noexcept;
// Of what `file` is open on (an O_PATH handle too).
std::error_code owner_facts(const FileHandle& file, OwnerFacts& out) noexcept;

// A temporary file of a save that did not finish (platform::is_temporary_name).
struct Leftover {
    std::filesystem::path path;
    bool mine = false; // regular, of one name, and owned by this process's user (never on Windows)
};

// The leftovers directly in `folder`, in no particular order.
std::error_code leftovers_in(const std::filesystem::path& folder, std::vector<Leftover>& out) noexcept;
// The same in the folder `handle` is open on; `folder` names it in the paths.
std::error_code leftovers_in(const FileHandle& handle, const std::filesystem::path& folder,
                             std::vector<Leftover>& out) noexcept;

} // namespace keyloom::platform
