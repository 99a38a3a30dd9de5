// A C stream that writes into memory, for printers that only know FILE*.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace keyloom::platform {

// Runs `print` on a stream and returns everything it wrote. Throws
// std::bad_alloc when the stream cannot be made or `print` reports failure.
std::string print_to_string(const std::function<bool(std::FILE*)>& print);

} // namespace keyloom::platform
