// The checks of one device in a batch folder: the form of its line in
// privateKeys.csv and in publicKeys.csv, its key's arithmetic, and whether
// the two lines agree. Pure functions of the two lines, so that devices can be
// checked in parallel and each check tried alone.
#pragma once

#include "batch_gcd.h"

#include <array>
#include <cstdint>
#include <optional>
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
    foreign_owner,        // the folder or one of its files belongs to another user (root aside)
    open_mode,            // privateKeys.csv gives group or others some access
    leftover_temporary,   // a temporary file of a killed save (it may hold private keys)
    lot_journal,          // the folder's burns.sqlite is refused, disagrees with the batch, or has devices in doubt
    untrusted_folder,     // a folder on the way that another user could rename, replace or write into
    foreign_link,         // a link of another user on the way to the folder or as one of its files
    extra_name,           // a batch file with a second name (hard link) elsewhere
};

// Stable names for reports.
std::string_view check_name(Check check) noexcept;

// One problem a check found, where it found it.
struct Finding {
    std::string file;      // path of the file as given
    std::uint64_t line{};  // 1-based; 0 when it concerns the whole file
    Check check{};
    std::string message;   // never carries private key material
};

using Prime = std::array<std::uint8_t, 16>;
struct Factors {
    Prime p;
    Prime q;
};

// What the checks of one line pair found; filled without shared state, so
// that devices can be checked in parallel and reported in file order.
struct DeviceResult {
    struct Problem {
        bool in_public_file;
        Check check;
        std::string message;
    };
    std::optional<std::uint64_t> private_id;
    std::vector<Problem> problems;
    // Set when N = P x Q holds, so that N takes part in the checks across keys.
    std::optional<Modulus> modulus;
    // P then Q, when both passed the primality test (key material: the caller wipes it).
    std::optional<Factors> factors;

    void add(bool in_public_file, Check check, std::string message)
    {
        problems.push_back({in_public_file, check, std::move(message)});
    }
};

// Both lines of one device, each without its line end; either may be missing
// (null) when the files differ in length.
DeviceResult check_device(const std::string* private_line, const std::string* public_line);

// The eight characters an identifier field's 64-bit value stands for.
std::string identifier_text(std::uint64_t id);

} // namespace keyloom
