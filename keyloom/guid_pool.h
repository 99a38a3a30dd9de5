// The GUID pool: a list of fresh GUIDs made once, kept in a GUID file
// (headerless 16-byte DeviceGuid records in pool order) and handed out by
// position.
#pragma once

#include "status.h"
#include "types.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace keyloom {

// An ordered list of DeviceGuid records; index = position from 0.
class GuidPool {
public:
    constexpr GuidPool() noexcept = default;

    void clear() noexcept { records_.clear(); }
    // Strong guarantee: on std::bad_alloc the pool keeps what it held.
    void append(const DeviceGuid& guid) { records_.push_back(guid); }
    std::size_t size() const noexcept { return records_.size(); }
    std::span<const DeviceGuid> records() const noexcept { return records_; }
    // Frees the storage too (clear keeps the capacity).
    void release() noexcept { std::vector<DeviceGuid>().swap(records_); }

private:
    std::vector<DeviceGuid> records_;
};

// Empties the pool, fills it with `count` new GUIDs and only then writes
// them to `path`, replacing the file as a whole (a new file gets 0666 less
// the umask, an existing one keeps its mode). A count of zero or less makes
// no GUIDs and leaves an empty file. The pool keeps what was made even when
// the file cannot be written.
// Errors: guid_source_failed (file untouched), io_error.
Status generate_guids(GuidPool& pool, const std::filesystem::path& path, std::int32_t count);

// Empties the pool and refills it with the whole records of `path`; a
// trailing partial record is ignored.
// Errors: not_found (no file), io_error (not readable, or a directory).
Status load_guids(GuidPool& pool, const std::filesystem::path& path);

// Copies record `index` into `out`.
// Errors: invalid_argument (index < 0), out_of_range (index >= size).
Status get_guid(const GuidPool& pool, std::int64_t index, std::span<std::uint8_t, sizeof(DeviceGuid)> out) noexcept;

} // namespace keyloom
