// CSV rows as the library's files use them: comma separator, no quoting,
// every newline stored as CR LF.
#pragma once

#include "platform/line_reader.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace keyloom {

// Where a CsvWriter's bytes go (a file buffer, a line buffer).
class ByteSink {
public:
    virtual void append(std::string_view bytes) = 0;

protected:
    ~ByteSink() = default;
};

// Writes fields exactly as given: a field with a comma, tab or newline goes
// out unchanged. A row is write_field for each field, then write_char('\n').
class CsvWriter {
public:
    explicit CsvWriter(ByteSink& sink) noexcept : sink_(sink) {}

    void write_field(std::string_view text);
    // No separator before it; '\n' reaches the sink as CR LF and starts a new row.
    void write_char(char c);

private:
    ByteSink& sink_;
    bool at_row_start_ = true;
    char separator_ = ',';
};

// The reading side: one line at a time, then its fields in order. Lines and
// fields may carry key digits, so the reader wipes what it held; the caller
// wipes the fields it takes. Reads through platform/, so a FIFO, device or
// directory in the file's place is refused at once.
class CsvReader {
public:
    // Lines of the library's CSV files are short; a longer one ends the read.
    static constexpr std::size_t kDefaultMaxLine = 64 * 1024;

    // A file that cannot be opened makes every readRow return false; error() tells why.
    explicit CsvReader(const std::filesystem::path& path, std::size_t max_line = kDefaultMaxLine);
    ~CsvReader();
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    // Reads the next line, without its line end ('\n' or CR LF).
    // False at the end of the file and for an empty line: an empty line
    // still counts as a line read. A line longer than max_line, or a read
    // error, ends the file there with error() set.
    bool readRow();
    // Passes over the next line, whatever its length, keeping nothing of it.
    void skipRow();
    // The next field of the line, ended by ',', '\r' or '\n' (not part of
    // it) or by the end of the line; empty once the line is used up.
    std::string readField();
    // True once a readRow has met the end of the file (or the file never
    // opened, or a line was too long): every later readRow returns false.
    bool at_end() const noexcept { return at_end_; }
    // Why the read ended early: the open's or the read's error, or
    // FileError::too_large for an over-long line; empty otherwise.
    std::error_code error() const noexcept { return error_; }

private:
    void clear_line() noexcept;

    platform::LineReader reader_;
    std::size_t max_line_;
    std::string line_;
    std::size_t cursor_ = 0;
    bool at_end_ = false;
    std::error_code error_;
    char separator_ = ',';
};

} // namespace keyloom
