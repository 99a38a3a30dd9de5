// Checks batch folders (privateKeys.csv + publicKeys.csv) before their keys
// are trusted: the form of every line, the key arithmetic, uniqueness across
// folders, and a batch GCD so that no two moduli share a prime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keyloom {

enum class Check {
    unreadable,           // a file is missing, not a regular file, or cannot be read
    header,               // line 1 is not the expected header
    line_end,             // a line does not end in CR LF (a cut-off file)
    line_count,           // the two files hold different numbers of devices
    no_devices,           // nothing after the headers: a batch has at least one device
    form,                 // a field has the wrong characters or width
    identifier_mismatch,  // same line, different identifiers in the two files
    public_key_mismatch,  // the public text is not N of the private line
    key_size,             // N not 256 bits, or P or Q not 128 bits
    modulus,              // N != P * Q
    factor_order,         // P <= Q
    not_prime,            // P or Q is not a probable prime
    crt,                  // DP, DQ or QP inconsistent with P, Q and e
    duplicate_identifier, // an identifier occurs twice across the folders
    duplicate_modulus,    // a modulus occurs twice across the folders
    shared_prime,         // two different moduli share a prime factor
    foreign_owner,        // the folder or privateKeys.csv belongs to another user (root aside)
    open_mode,            // privateKeys.csv gives group or others some access
    leftover_temporary,   // a temporary file of a killed save (it may hold private keys)
};

// Stable names for reports.
std::string_view check_name(Check check) noexcept;

struct Finding {
    std::string file;      // path of the file as given
    std::uint64_t line{};  // 1-based; 0 when it concerns the whole file
    Check check{};
    std::string message;   // never carries private key material
};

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
