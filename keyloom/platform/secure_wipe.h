// Overwrites memory that held key material in a way the compiler may not
// drop as a dead store.
#pragma once

#include <cstddef>

namespace keyloom::platform {

void secure_wipe(void* data, std::size_t size) noexcept;

} // namespace keyloom::platform
