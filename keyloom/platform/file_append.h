// Whole-file reads and appends that leave no torn record.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "file_handle.h"

namespace keyloom::platform {

// Reads a whole regular file (see open_for_reading for what is refused).
// A file longer than `max_bytes` gives FileError::too_large. On any
// failure `out` is left as it was. The caller wipes `out` when it holds secrets.
std::error_code read_file(const std::filesystem::path& path, std::string& out,
                          std::size_t max_bytes = std::size_t{1} << 30);

// Appends all of `data` to `path` (created with `access` if missing) and
// syncs it. If any step fails, the file is cut back to its earlier
// length, or removed if the append created it, so it only ever grows by
// whole records.
std::error_code append_record(const std::filesystem::path& path, std::span<const std::byte> data,
                              FileAccess access) noexcept;
std::error_code append_record(const std::filesystem::path& path, std::string_view data, FileAccess access) noexcept;

} // namespace keyloom::platform
