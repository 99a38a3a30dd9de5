/*
 * Collects what a printer writes to a FILE* in a growing memory buffer and returns it as a string.
 */
#include "memory_stream.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace keyloom::platform {

std::string print_to_string(const std::function<bool(std::FILE*)>& print)
{
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&data, &size);
    if (stream == nullptr)
        throw std::bad_alloc();
    const bool printed = print(stream);
    const bool closed = std::fclose(stream) == 0;
    // Takes the buffer only after fclose, which flushes and sets the final `data` and `size`; it
    // must be released with free.
    std::unique_ptr<char, decltype(&std::free)> owner(data, &std::free);
    if (!printed || !closed)
        throw std::bad_alloc();
    return std::string(data, size);
}

} // namespace keyloom::platform
