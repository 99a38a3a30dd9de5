// The small services of the operating system the core needs: random bytes,
// fresh GUIDs, wiping key material, paths as the callers write them, and a
// memory stream. One file per system (system_<system>.cpp) implements them;
// what tests may replace is in test_seams.h.
#pragma once

#include "../types.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace keyloom::platform {

// --- Random bytes: the operating system's CSPRNG ---

// Fills `out` completely or reports why not. The system generator
// (getrandom on Linux); blocks only until the pool is first seeded.
std::error_code system_random(std::span<std::uint8_t> out) noexcept;

// Draws from the current source: system_random unless a test replaced it
// (set_random_source), so that key generation can be made to fail on purpose.
std::error_code fill_random(std::span<std::uint8_t> out) noexcept;

// --- Fresh GUIDs from the system generator, laid out as a DeviceGuid ---

// New random (version 4) GUIDs with their first three fields little-endian,
// the byte order of a GUID structure in memory. Linux draws them from the
// generator of the keys (fill_random), Windows from CoCreateGuid; a failure
// of either is returned, with `out` then undefined.
std::error_code new_device_guids(std::span<DeviceGuid> out) noexcept;
std::error_code new_device_guid(DeviceGuid& out) noexcept;

// Converts between the RFC 4122 byte order (big-endian fields, as the textual
// form uses) and the DeviceGuid layout; the swap is its own inverse.
DeviceGuid swap_guid_fields(const DeviceGuid& guid) noexcept;

// --- Wiping ---

// Overwrites memory that held key material in a way the compiler may not
// drop as a dead store.
void secure_wipe(void* data, std::size_t size) noexcept;

// --- Path text ---

// Paths as the library's callers write them: byte strings in the system's
// code page (the ANSI code page on Windows; bytes as they are on Linux).
std::filesystem::path path_from_text(std::string_view text);
// For messages: the path in the same code page; never throws for a path
// that path_from_text made.
std::string text_from_path(const std::filesystem::path& path);

// --- Memory stream: a C stream that writes into memory, for printers that only know FILE* ---

// Runs `print` on a stream and returns everything it wrote. Throws
// std::bad_alloc when the stream cannot be made or `print` reports failure.
std::string print_to_string(const std::function<bool(std::FILE*)>& print);

} // namespace keyloom::platform
