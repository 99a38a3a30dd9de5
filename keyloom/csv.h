// CSV rows as the library's files use them: comma separator, no quoting,
// every newline stored as CR LF.
#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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
// wipes the fields it takes.
class CsvReader {
public:
    // A file that cannot be opened makes every readRow return false.
    explicit CsvReader(const std::filesystem::path& path);
    ~CsvReader();
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    // Reads the next line, without its line end ('\n' or CR LF).
    // False at the end of the file and for an empty line: an empty line
    // still counts as a line read.
    bool readRow();
    // The next field of the line, ended by ',', '\r' or '\n' (not part of
    // it) or by the end of the line; empty once the line is used up.
    std::string readField();
    // True once a readRow has met the end of the file (or the file never
    // opened): every later readRow returns false.
    bool at_end() const noexcept { return !in_.good(); }

private:
    void push_char(char c);
    void clear_line() noexcept;

    // Declared before the stream, so the stream is gone before it is wiped.
    std::array<char, 4096> stream_buffer_{};
    std::ifstream in_;
    std::string line_;
    std::size_t cursor_ = 0;
    char separator_ = ',';
};

} // namespace keyloom
