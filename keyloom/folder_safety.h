// What verify checks about who could have read or replaced a batch: the
// folder's and privateKeys.csv's owners, privateKeys.csv's mode, and
// temporary files that killed saves left behind (they hold private keys).
// Owners and modes are checked where the system has them (not on Windows).
#pragma once

#include "verify.h"

#include <filesystem>
#include <string>
#include <vector>

namespace keyloom {

// Findings for one batch folder; `private_file` is privateKeys.csv's path
// as reported. A file that cannot be examined is left to the readers.
std::vector<Finding> folder_safety_findings(const std::filesystem::path& folder, const std::string& private_file);

} // namespace keyloom
