#include "csv.h"

#include "platform/file_system.h"
#include "secure_memory.h"

namespace keyloom {

void CsvWriter::write_field(std::string_view text)
{
    if (!at_row_start_)
        sink_.append(std::string_view(&separator_, 1));
    // Newlines inside a field are stored as CR LF too, as a text-mode stream would.
    for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos;) {
        sink_.append(text.substr(0, nl));
        sink_.append("\r\n");
        text.remove_prefix(nl + 1);
    }
    sink_.append(text);
    at_row_start_ = false;
}

void CsvWriter::write_char(char c)
{
    if (c == '\n') {
        sink_.append("\r\n");
        at_row_start_ = true;
    } else {
        sink_.append(std::string_view(&c, 1));
    }
}

} // namespace keyloom

namespace keyloom {

CsvReader::CsvReader(const std::filesystem::path& path, std::size_t max_line) : max_line_(max_line)
{
    // Room for the longest line and its CR, so the line never moves to a new
    // buffer and leaves digits behind in freed memory.
    line_.reserve(max_line_ + 2);
    error_ = reader_.open(path);
    at_end_ = static_cast<bool>(error_);
}

CsvReader::~CsvReader()
{
    secure_wipe(line_.data(), line_.capacity());
}

void CsvReader::clear_line() noexcept
{
    // One past the end too: the CR taken off a line stays there.
    secure_wipe(line_.data(), line_.size() + 1);
    line_.clear();
}

bool CsvReader::readRow()
{
    clear_line();
    cursor_ = 0;
    if (at_end_)
        return false;
    platform::LineReader::End end{};
    switch (reader_.next(line_, end, max_line_)) {
    case platform::LineReader::Next::line:
        return !line_.empty();
    case platform::LineReader::Next::end:
        break;
    case platform::LineReader::Next::too_long:
        error_ = platform::make_error_code(platform::FileError::too_large);
        break;
    case platform::LineReader::Next::failed:
        error_ = reader_.error();
        break;
    }
    clear_line();
    at_end_ = true;
    return false;
}

void CsvReader::skipRow()
{
    clear_line();
    cursor_ = 0;
    if (at_end_)
        return;
    switch (reader_.skip()) {
    case platform::LineReader::Next::line:
        return;
    case platform::LineReader::Next::failed:
        error_ = reader_.error();
        break;
    default:
        break;
    }
    at_end_ = true;
}

std::string CsvReader::readField()
{
    std::string field;
    if (cursor_ < line_.size())
        field.reserve(line_.size() - cursor_); // one allocation, no stale copies
    while (cursor_ < line_.size()) {
        const char c = line_[cursor_++];
        if (c == separator_ || c == '\r' || c == '\n')
            return field;
        field.push_back(c);
    }
    // cursor_ keeps its value: every later field of this line is empty.
    clear_line();
    return field;
}

} // namespace keyloom
