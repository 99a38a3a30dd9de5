// The operating system's CSPRNG.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

namespace keyloom::platform {

// Fills `out` from getrandom(2); blocks only until the pool is first seeded.
std::error_code fill_random(std::span<std::uint8_t> out) noexcept;

} // namespace keyloom::platform
