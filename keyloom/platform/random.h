// The operating system's CSPRNG, behind a replaceable source so that tests
// can make key generation fail on purpose.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

namespace keyloom::platform {

// Fills `out` completely or reports why not.
using RandomSource = std::error_code (*)(std::span<std::uint8_t> out) noexcept;

// The system generator (getrandom on Linux); blocks only until the pool is first seeded.
std::error_code system_random(std::span<std::uint8_t> out) noexcept;

// Draws from the current source (system_random unless replaced).
std::error_code fill_random(std::span<std::uint8_t> out) noexcept;

// Tests only: replaces the source; nullptr restores system_random.
void set_random_source(RandomSource source) noexcept;

} // namespace keyloom::platform
