// The system-neutral half of the file reads: a whole file through the
// handle operations of file_handle_<system>.cpp.
#include "file_append.h"

#include "file_system.h"

#include <array>

namespace keyloom::platform {

namespace fs = std::filesystem;

std::error_code read_file(const fs::path& path, std::string& out, std::size_t max_bytes)
{
    FileHandle file;
    if (auto ec = open_for_reading(path, file))
        return ec;
    std::uint64_t length = 0;
    if (auto ec = file_length(file, length))
        return ec;
    if (length > max_bytes)
        return make_error_code(FileError::too_large);
    std::string text;
    text.reserve(static_cast<std::size_t>(length));
    std::array<std::byte, 64 * 1024> chunk;
    for (;;) {
        std::size_t got = 0;
        if (auto ec = read_at(file, text.size(), chunk, got))
            return ec;
        // The file may have grown since its length was taken.
        if (text.size() + got > max_bytes)
            return make_error_code(FileError::too_large);
        text.append(reinterpret_cast<const char*>(chunk.data()), got);
        if (got < chunk.size())
            break;
    }
    out = std::move(text);
    return {};
}

} // namespace keyloom::platform
