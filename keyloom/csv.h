// CSV rows as the library's files use them: comma separator, no quoting,
// every newline stored as CR LF.
#pragma once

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

} // namespace keyloom
