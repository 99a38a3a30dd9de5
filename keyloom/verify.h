// Checks batch folders (privateKeys.csv + publicKeys.csv) before their keys
// are trusted: the form of every line, the key arithmetic, uniqueness across
// folders, and a batch GCD so that no two moduli share a prime.
#pragma once

#include "device_check.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keyloom {

struct VerifyReport {
    std::vector<std::string> folders;
    std::uint64_t devices = 0;   // data lines of privateKeys.csv examined
    std::uint64_t problems = 0;  // all problems, also those not kept below
    std::vector<Finding> findings; // the first max_findings, in file order
    bool ok() const noexcept { return problems == 0; }
};

struct VerifyOptions {
    std::size_t max_findings = 1000;
    unsigned threads = 0; // 0: every online core
};

// Reads each file once, a block of lines at a time, so memory grows only with
// the per-device data kept for the checks across folders (identifier and
// modulus). A line longer than its format allows ends the folder's check.
// Throws std::bad_alloc when memory runs out.
VerifyReport verify_batches(std::span<const std::filesystem::path> folders, const VerifyOptions& options = {});

} // namespace keyloom
