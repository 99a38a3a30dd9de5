// Reads a file a line at a time through the handle operations, so that every
// reader of the library and the tool refuses what open_for_reading refuses
// (a FIFO, device or directory, without blocking on it) and bounds the lines
// it keeps. The buffer may hold key digits: it is wiped when the reader goes;
// the caller wipes the lines it takes.
#pragma once

#include "file_handle.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace keyloom::platform {

class LineReader {
public:
    enum class Next {
        line,     // a line was read
        end,      // no more lines
        too_long, // the line is longer than asked; it is not read to its end
        failed,   // a read error (see error()), or the file never opened
    };
    enum class End { crlf, lf, none };

    LineReader();
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Refuses what open_for_reading refuses, with its error.
    std::error_code open(const std::filesystem::path& path) noexcept;
    // Reads `file`, opened by the caller as open_for_reading would.
    void adopt(FileHandle file) noexcept;

    // The next line into `text`, without its line end; `end` tells how it
    // ended. At most `max_width` characters before the line end: `text`
    // then never grows past max_width + 1, so a caller that reserved that
    // much leaves no copy of a secret line in freed memory.
    Next next(std::string& text, End& end, std::size_t max_width);
    // Passes over the next line, whatever its length, keeping nothing of it.
    Next skip();

    std::error_code error() const noexcept { return error_; }

private:
    bool fill();

    FileHandle file_;
    std::uint64_t offset_ = 0;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    std::error_code error_;
};

} // namespace keyloom::platform
