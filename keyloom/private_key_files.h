// Private key files: a device's GUID and KeyBlob appended as one entry and
// read back by position, either as a fixed 128-byte record in a binary file
// or as one line "<32 hex digits>,<224 hex digits>" CR LF in a CSV file.
// Both files only grow, by whole entries; a file a save creates is 0600.
#pragma once

#include "status.h"
#include "types.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace keyloom {

// GUID at offset 0, KeyBlob at offset 16; record i starts at i * 128.
inline constexpr std::size_t kPrivateKeyRecordSize = sizeof(DeviceGuid) + kKeyBlobSize;

// The entry as spans, so the C boundary can pass the caller's buffers as they are.
struct PrivateKeyIn {
    std::span<const std::uint8_t, sizeof(DeviceGuid)> guid;
    std::span<const std::uint8_t, kKeyBlobSize> keyBlob;
};
struct PrivateKeyOut {
    std::span<std::uint8_t, sizeof(DeviceGuid)> guid;
    std::span<std::uint8_t, kKeyBlobSize> keyBlob;
};

// Appends one record. A failed append leaves the file as long as it was.
// Errors: io_error.
Status save_private_key_bin(const std::filesystem::path& path, const PrivateKeyIn& entry);

// Reads record `index`. The outputs are written only on success.
// Errors: invalid_argument (index < 0), not_found (no whole record there,
// or no file), io_error.
Status get_private_key_bin(const std::filesystem::path& path, std::int64_t index, const PrivateKeyOut& out);

// Appends one line. A failed append leaves the file as long as it was.
// Errors: io_error.
Status save_private_key_csv(const std::filesystem::path& path, const PrivateKeyIn& entry);

// Reads line `index`, counting empty lines. A missing line or an empty one
// is not_found with both outputs untouched. Otherwise the first field fills
// out.guid and then the second fills out.keyBlob; digits of either case, further
// fields ignored. Characters that are not digits, and digits missing from a
// short field, print the codec's diagnostic and count as 0: still a success.
// Errors: invalid_argument (index < 0), not_found (also a missing file),
// io_error (not a regular file, a read error, line `index` longer than 64 KiB).
Status get_private_key_csv(const std::filesystem::path& path, std::int64_t index, const PrivateKeyOut& out);

// Reads line `index` as get_private_key_csv counts lines, but accepts only a
// whole entry as a save writes it: 32 hex digits, a comma, 224 hex digits,
// CR LF (a bare LF is accepted too). The outputs are written only on success.
// Errors: invalid_argument (index < 0), not_found (no such line, or no
// file), io_error (not a regular file, not readable, or a line that is not
// a whole entry; message() names the file and the index).
Status get_private_key_csv_strict(const std::filesystem::path& path, std::int64_t index, const PrivateKeyOut& out);

} // namespace keyloom
