#include "csv.h"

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

namespace {
// Room for a private key line (257 characters and its line end) without regrowing.
constexpr std::size_t kInitialLineCapacity = 512;
} // namespace

CsvReader::CsvReader(const std::filesystem::path& path)
{
    // The stream reads through our buffer so that it can be wiped afterwards.
    in_.rdbuf()->pubsetbuf(stream_buffer_.data(), static_cast<std::streamsize>(stream_buffer_.size()));
    in_.open(path, std::ios::in);
    line_.reserve(kInitialLineCapacity);
}

CsvReader::~CsvReader()
{
    in_.close();
    clear_line();
    secure_wipe(stream_buffer_.data(), stream_buffer_.size());
}

void CsvReader::clear_line() noexcept
{
    secure_wipe(line_.data(), line_.size());
    line_.clear();
}

void CsvReader::push_char(char c)
{
    if (line_.size() == line_.capacity()) {
        // Grow by hand so the old buffer is wiped rather than freed with digits in it.
        std::string bigger;
        bigger.reserve(2 * line_.capacity());
        bigger.assign(line_);
        clear_line();
        line_.swap(bigger);
    }
    line_.push_back(c);
}

bool CsvReader::readRow()
{
    clear_line();
    if (!in_.good())
        return false;
    std::streambuf* buf = in_.rdbuf();
    for (;;) {
        int c;
        try {
            c = buf->sbumpc();
        } catch (const std::ios_base::failure&) {
            // A read error (a directory, a failing disk) ends the file here.
            in_.setstate(std::ios::badbit);
            clear_line();
            cursor_ = 0;
            return false;
        }
        if (c == std::char_traits<char>::eof()) {
            in_.setstate(std::ios::eofbit);
            break;
        }
        if (c == '\n') {
            // The stream reads text as the desktop system's text mode does: CR LF
            // is one line end. So a CR LF file reads like a bare LF file, and an
            // empty line is empty in both.
            if (!line_.empty() && line_.back() == '\r') {
                line_.back() = '\0';
                line_.pop_back();
            }
            break;
        }
        push_char(static_cast<char>(c));
    }
    cursor_ = 0;
    return !line_.empty();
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
