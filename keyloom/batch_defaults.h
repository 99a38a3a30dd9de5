// How many devices a batch has when nobody says otherwise: the dialog's
// first count and the command-line tool's default, which must agree.
// Header only and free of the library's other headers, so the dialog can
// read it without linking the core.
#pragma once

#include <cstdint>

namespace keyloom {

inline constexpr std::int32_t kDefaultDeviceCount = 1024;

} // namespace keyloom
