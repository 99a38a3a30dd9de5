// What verify checks about who could have read or replaced a batch, and the
// batch's files opened through the folder it checked, so that a swap of
// folders during the check cannot make it read one folder and pass another.
// A batch passes only when nobody but its user (root aside) can change what
// will be burned: the folder and both files are the user's or root's, each
// file has one name, no link of another user is on the way, and no folder on
// the way can be renamed or replaced by another user. Also privateKeys.csv's
// mode, and temporary files that killed saves left behind (they hold private
// keys). Owners and modes are checked where the system has them (not on
// Windows, where the folder is held open so that it cannot be moved).
#pragma once

#include "device_check.h"
#include "platform/file_handle.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace keyloom {

struct CheckedBatch {
    platform::FileHandle folder;
    platform::FileHandle private_file; // open when private_error is clear
    platform::FileHandle public_file;
    std::error_code private_error;
    std::error_code public_error;
    bool refused = false; // the folder was not reached safely; the findings say why and nothing is read
};

// Findings for one batch folder, whose files are reported as `private_name`
// and `public_name`. A file that cannot be opened is left to the readers.
std::vector<Finding> open_checked_batch(const std::filesystem::path& folder, const std::string& private_name,
                                        const std::string& public_name, CheckedBatch& out);

} // namespace keyloom
