// Batch generation: privateKeys.csv and publicKeys.csv for many devices.
#pragma once

#include "batch_format.h"
#include "status.h"
#include "types.h"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace keyloom {

// Called after each device with (devices done, total); keep it cheap.
using BatchProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Generates `count` devices into `directory` (created if missing, one level).
// Both files are replaced together only when every row was written and
// synced; on any failure the earlier files stay as they were.
// Errors: invalid_argument (count <= 0), directory_unavailable, io_error,
// key_generation_failed, guid_source_failed.
// Keys are made on `jobs` threads (0: one per online core; fewer when
// threads cannot be started); the files are the same as with one thread.
// Progress is reported on the calling thread; an exception it throws
// unwinds the run like any failure.
// An existing folder must belong to the caller or to root (POSIX), and
// links on the way are followed only as saves follow them. Once the
// folder's lock is held, temporary files that the caller's earlier,
// killed runs left there (they hold private keys) are removed; their
// number goes to `leftovers_removed` when given.
Status generate_batch(const std::filesystem::path& directory, std::int32_t count, const BatchProgress& progress = {},
                      unsigned jobs = 0, std::size_t* leftovers_removed = nullptr);

// The eight identifier characters of a GUID, plus a terminator.
std::array<char, 9> MakeDeviceId(const DeviceGuid& guid) noexcept;

// True when `path` names an existing directory (a link to one counts).
bool DirectoryExists(const std::filesystem::path& path) noexcept;

} // namespace keyloom
