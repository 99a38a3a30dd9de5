// The system-neutral line reading: one algorithm over read_at, for the
// batch files, the private key files and the tool's inputs.
#include "line_reader.h"

#include "file_system.h"
#include "system.h"

#include <cstring>

namespace keyloom::platform {

namespace {
// Large enough that a batch file's read costs few system calls.
constexpr std::size_t kBufferSize = 64 * 1024;
} // namespace

// The buffer keeps this size for the reader's whole life, so the single wipe in the destructor
// reaches every byte that fill ever put there.
LineReader::LineReader() : buffer_(kBufferSize) {}

LineReader::~LineReader()
{
    secure_wipe(buffer_.data(), buffer_.size());
}

std::error_code LineReader::open(const std::filesystem::path& path) noexcept
{
    error_ = open_for_reading(path, file_);
    return error_;
}

// Clears the error a failed open may have left, since fill refuses to read while error_ is set.
void LineReader::adopt(FileHandle file) noexcept
{
    file_ = std::move(file);
    error_ = {};
}

// Callers run this only when pos_ has reached end_, because it overwrites the buffer. False means
// either the end or a failure, which they tell apart by error_; an error stays set, so later calls
// fail too.
bool LineReader::fill()
{
    if (at_end_ || error_)
        return false;
    if (!file_.is_open()) {
        error_ = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    std::size_t got = 0;
    if (const auto ec = read_at(file_, offset_, std::as_writable_bytes(std::span(buffer_)), got)) {
        error_ = ec;
        return false;
    }
    offset_ += got;
    // A short read marks the end. A file of 70000 bytes gives 65536, then 4464, and no third read;
    // one of exactly 65536 needs a second read that gets 0.
    at_end_ = got < buffer_.size();
    pos_ = 0;
    end_ = got;
    return got > 0;
}

LineReader::Next LineReader::next(std::string& text, End& end, std::size_t max_width)
{
    text.clear();
    end = End::none;
    bool any = false;
    for (;;) {
        if (pos_ == end_ && !fill()) {
            if (error_)
                return Next::failed;
            // Without an LF a final CR counts as text: with max_width 4, "abcd\r" at the end of
            // the file is too long, while "abcd\r\n" is a line of four.
            if (any && text.size() > max_width)
                return Next::too_long;
            return any ? Next::line : Next::end;
        }
        any = true;
        const char* start = buffer_.data() + pos_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
        const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - start) : end_ - pos_;
        // One more for the CR that may come before the LF.
        if (text.size() + take > max_width + 1)
            return Next::too_long;
        text.append(start, take);
        pos_ += take;
        if (lf != nullptr) {
            ++pos_;
            // Looks in text rather than the buffer, as the CR may have been the last byte of the
            // previous fill.
            end = !text.empty() && text.back() == '\r' ? End::crlf : End::lf;
            if (end == End::crlf)
                text.pop_back();
            else if (text.size() > max_width)
                return Next::too_long;
            return Next::line;
        }
    }
}

// Drops each buffered piece until one holds an LF; a last line without one still counts as a line.
LineReader::Next LineReader::skip()
{
    bool any = false;
    for (;;) {
        if (pos_ == end_ && !fill())
            return error_ ? Next::failed : any ? Next::line : Next::end;
        any = true;
        const char* start = buffer_.data() + pos_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
        if (lf != nullptr) {
            pos_ += static_cast<std::size_t>(lf - start) + 1;
            return Next::line;
        }
        pos_ = end_;
    }
}

} // namespace keyloom::platform
