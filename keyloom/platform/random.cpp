/*
 * Draws go through one process-wide pointer, which is never null because the setter turns null
 * into system_random.
 */
#include "random.h"

namespace keyloom::platform {

namespace {
RandomSource g_source = &system_random;
}

std::error_code fill_random(std::span<std::uint8_t> out) noexcept { return g_source(out); }

void set_random_source(RandomSource source) noexcept { g_source = source != nullptr ? source : &system_random; }

} // namespace keyloom::platform
