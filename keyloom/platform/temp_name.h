// The one naming rule for the temporary files a save writes beside its
// target, on every system.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace keyloom::platform {

// ".kl-" and twelve random lower-case letters and digits: short and of one
// length whatever the target is called, so a target with the longest name
// the file system allows still saves; hidden, and random so concurrent
// writers and stale leftovers stay apart. Drawn from the system generator.
std::error_code temporary_beside(const std::filesystem::path& target, std::filesystem::path& out) noexcept;

// Whether `filename` (no folder) has the form temporary_beside gives.
bool is_temporary_name(std::string_view filename) noexcept;

} // namespace keyloom::platform
