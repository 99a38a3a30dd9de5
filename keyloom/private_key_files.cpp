/*
 * Appends a device's GUID and KeyBlob to a binary or CSV file and reads an entry back by its
 * position. Both saves build the whole entry in a fixed local buffer and pass it to
 * platform::append_record in one call, with a shape that says where an entry may end. The binary
 * reader computes the entry's offset, while the CSV readers must pass over the lines before it.
 * One CSV reader decodes leniently through CsvReader; the strict one checks the whole line before
 * it writes to the caller's spans. Local copies of an entry sit under wiping guards, so early
 * returns clear them too.
 */
#include "private_key_files.h"

#include "csv.h"
#include "hex_codec.h"
#include "platform/file_append.h"
#include "platform/file_handle.h"
#include "platform/file_system.h"
#include "platform/line_reader.h"
#include "platform/save_target.h"
#include "platform/system.h"
#include "secure_memory.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace keyloom {

namespace fs = std::filesystem;

namespace {

// Two digits per byte: 16 GUID bytes give 32 digits and 112 KeyBlob bytes give 224, so a full line
// takes 32 + 1 + 224 + 2 = 259 characters.
constexpr std::size_t kGuidHexSize = 2 * sizeof(DeviceGuid);
constexpr std::size_t kKeyBlobHexSize = 2 * kKeyBlobSize;
// GUID digits, comma, KeyBlob digits, CR LF.
constexpr std::size_t kCsvLineSize = kGuidHexSize + 1 + kKeyBlobHexSize + 2;

// Files holding private keys are readable by their owner only.
constexpr auto kPrivateFileAccess = platform::FileAccess::owner_only;

// Collects one CSV line in fixed storage; the digits never reach the heap.
class LineSink final : public ByteSink {
public:
    // Clears the whole buffer rather than the first used_ characters, so the wipe does not depend
    // on the count.
    ~LineSink() { secure_wipe(buffer_.data(), buffer_.size()); }
    void append(std::string_view bytes) override
    {
        // used_ never exceeds the buffer size, so the subtraction cannot wrap. A piece that does
        // not fit is dropped whole, yet a later, shorter one may still fit; the flag therefore
        // stays set, and text() is a usable line only while overflow() is false.
        if (bytes.size() > buffer_.size() - used_) {
            overflow_ = true;
            return;
        }
        std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }
    bool overflow() const noexcept { return overflow_; }
    // A view into buffer_, valid no longer than the sink itself.
    std::string_view text() const noexcept { return {buffer_.data(), used_}; }

private:
    std::array<char, kCsvLineSize> buffer_{};
    std::size_t used_ = 0;
    bool overflow_ = false;
};

// An append starts a new entry only where the last one ended: a record
// file holds whole records, a CSV file whole lines (LF or CR LF, as the
// reader takes them).
constexpr platform::EntryShape kRecordShape{.size = kPrivateKeyRecordSize};
constexpr platform::EntryShape kCsvShape{.end = '\n'};

// The error code decides which member of `found` goes into the message; for codes without a branch
// here, `found` is not read.
Status write_failure(const fs::path& path, const std::error_code& ec, const platform::AppendRefusal& found)
{
    using platform::FileError;
    std::string why;
    if (ec == FileError::partial_entry) {
        why = "the entry at byte " + std::to_string(found.partial_entry_at) +
              " is cut short; nothing was written after it";
    } else if (ec == FileError::foreign_owner) {
        why = "it belongs to user " + std::to_string(found.owner);
    } else if (ec == FileError::unprotected) {
        // Octal with leading zeros, as chmod takes it: permission bits rw-r--r-- print as 0644.
        // snprintf cuts off whatever would not fit the array.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(found.mode));
        why = "it is readable or writable by group or others (mode " + std::string(mode) + ")";
    } else {
        why = platform::save_error_text(ec);
    }
    return {Errc::io_error, "cannot append to " + platform::text_from_path(path) + ": " + why};
}

// Opened without blocking and only as a regular file, so that a FIFO or a
// device in the file's place cannot hang the reader or feed it forever.
Status open_failure(const fs::path& path, const std::error_code& ec)
{
    // A missing file gets its own code, so that callers can tell it from one that exists but
    // cannot be opened.
    return {ec == std::errc::no_such_file_or_directory ? Errc::not_found : Errc::io_error,
            "cannot open " + platform::text_from_path(path) + ": " + ec.message()};
}

Status read_failure(const fs::path& path, std::int64_t index, const std::error_code& ec)
{
    // The reader's length limit arrives as an error code like a failed read, but its message names
    // the line, counted from 0.
    if (ec == platform::FileError::too_large)
        return {Errc::io_error, "line " + std::to_string(index) + " of " + platform::text_from_path(path) +
                                    " is longer than any line of a private key file"};
    return {Errc::io_error, "cannot read " + platform::text_from_path(path) + ": " + ec.message()};
}

} // namespace

Status save_private_key_bin(const fs::path& path, const PrivateKeyIn& entry)
{
    // Left uninitialised because the two copies below fill it exactly: 16 bytes of GUID, then 112
    // of KeyBlob.
    std::array<std::uint8_t, kPrivateKeyRecordSize> record;
    WipeOnExit wipe(record);
    std::memcpy(record.data(), entry.guid.data(), entry.guid.size());
    std::memcpy(record.data() + entry.guid.size(), entry.keyBlob.data(), entry.keyBlob.size());
    platform::AppendRefusal found;
    if (auto ec = platform::append_record(path, std::as_bytes(std::span(record)), kPrivateFileAccess, kRecordShape,
                                          &found))
        return write_failure(path, ec, found);
    return {};
}

Status get_private_key_bin(const fs::path& path, std::int64_t index, const PrivateKeyOut& out)
{
    if (index < 0)
        return {Errc::invalid_argument, "negative index"};
    // No file can hold a record whose end lies past the largest offset.
    constexpr auto kRecords = std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(kPrivateKeyRecordSize);
    // With 128-byte records kRecords is 2^56 - 1. The last index let through, 2^56 - 2, ends at
    // 2^63 - 128; index 2^56 - 1 would end at 2^63, one past the largest offset. The check also
    // keeps the multiplication below from overflowing.
    if (index >= kRecords)
        return {Errc::not_found, "no record " + std::to_string(index)};
    const auto offset = static_cast<std::uint64_t>(index) * kPrivateKeyRecordSize;

    platform::FileHandle file;
    if (auto ec = platform::open_for_reading(path, file))
        return {ec == std::errc::no_such_file_or_directory ? Errc::not_found : Errc::io_error,
                "cannot open " + platform::text_from_path(path) + ": " + ec.message()};

    std::array<std::uint8_t, kPrivateKeyRecordSize> record;
    WipeOnExit wipe(record);
    std::size_t got = 0;
    if (auto ec = platform::read_at(file, offset, std::as_writable_bytes(std::span(record)), got))
        return {Errc::io_error, "cannot read " + platform::text_from_path(path) + ": " + ec.message()};
    // A short count covers both an index past the end and an incomplete record at the tail;
    // neither is a whole record, so both are not_found.
    if (got < record.size())
        return {Errc::not_found, "no record " + std::to_string(index) + " in " + platform::text_from_path(path)};

    // Copied out only once the full record is in, which keeps the caller's buffers untouched on
    // every earlier return.
    std::memcpy(out.guid.data(), record.data(), out.guid.size());
    std::memcpy(out.keyBlob.data(), record.data() + out.guid.size(), out.keyBlob.size());
    return {};
}

Status save_private_key_csv(const fs::path& path, const PrivateKeyIn& entry)
{
    std::array<char, kGuidHexSize> guid_hex;
    std::array<char, kKeyBlobHexSize> blob_hex;
    WipeOnExit wipe_guid(guid_hex);
    WipeOnExit wipe_blob(blob_hex);
    hex_encode(entry.guid, guid_hex);
    hex_encode(entry.keyBlob, blob_hex);

    // The writer puts its output into `line`, which wipes its buffer when the function returns.
    LineSink line;
    CsvWriter csv(line);
    csv.write_field(std::string_view(guid_hex.data(), guid_hex.size()));
    csv.write_field(std::string_view(blob_hex.data(), blob_hex.size()));
    csv.write_char('\n');
    // Must come before the append: after an overflow the collected text lacks a piece and would be
    // stored as a damaged line.
    if (line.overflow())
        return {Errc::io_error, "line longer than a private key line"};

    platform::AppendRefusal found;
    if (auto ec = platform::append_record(path, line.text(), kPrivateFileAccess, kCsvShape, &found))
        return write_failure(path, ec, found);
    return {};
}

Status get_private_key_csv(const fs::path& path, std::int64_t index, const PrivateKeyOut& out)
{
    if (index < 0)
        return {Errc::invalid_argument, "negative index"};
    CsvReader reader(path);
    if (const std::error_code ec = reader.error())
        return open_failure(path, ec);
    // Past the end of the file every readRow fails alike, so stop skipping there.
    for (std::int64_t i = 0; i < index && !reader.at_end(); ++i)
        reader.skipRow();
    // A false result has two meanings, told apart by error(): set, the read failed; clear, the
    // line is missing or empty.
    if (!reader.readRow()) {
        if (const std::error_code ec = reader.error())
            return read_failure(path, index, ec);
        return {Errc::not_found, "no line " + std::to_string(index) + " in " + platform::text_from_path(path)};
    }

    {
        // The inner scope wipes the GUID's digits before the second field is read. Decoding
        // reports no failure here, so a malformed field still ends in success; callers that need a
        // whole entry use the strict variant.
        std::string field = reader.readField();
        WipeStorageOnExit wipe(field);
        hex_decode(field, out.guid);
    }
    std::string field = reader.readField();
    WipeStorageOnExit wipe(field);
    hex_decode(field, out.keyBlob);
    return {};
}

Status get_private_key_csv_strict(const fs::path& path, std::int64_t index, const PrivateKeyOut& out)
{
    if (index < 0)
        return {Errc::invalid_argument, "negative index"};
    const std::string where = "line " + std::to_string(index) + " of " + path.string();

    platform::LineReader reader;
    if (const std::error_code ec = reader.open(path))
        return open_failure(path, ec);
    for (std::int64_t i = 0; i < index; ++i) {
        const auto skipped = reader.skip();
        if (skipped == platform::LineReader::Next::end)
            return {Errc::not_found, "no " + where};
        if (skipped == platform::LineReader::Next::failed)
            return read_failure(path, index, reader.error());
    }

    // Room for an entry's line and the CR before its LF, reserved so that the
    // digits never move to a new buffer.
    std::string line;
    line.reserve(kCsvLineSize);
    // Declared after the reserve and before the first read, so the guard covers each return below,
    // including those for a refused line.
    WipeStorageOnExit wipe(line);
    platform::LineReader::End end{};
    // The limit is 259 - 2 = 257 characters, the digits and the comma without the line end. A
    // longer line cannot be an entry and gets the same message as a malformed one.
    switch (reader.next(line, end, kCsvLineSize - 2)) {
    case platform::LineReader::Next::line:
        break;
    case platform::LineReader::Next::end:
        return {Errc::not_found, "no " + where};
    case platform::LineReader::Next::too_long:
        return {Errc::io_error, where + " is not a private key entry"};
    case platform::LineReader::Next::failed:
        return read_failure(path, index, reader.error());
    }

    // Whole line: digits, comma, digits, then CR LF or LF; nothing else.
    const std::string_view text(line);
    // True for an empty view as well, so the length has to be tested separately.
    const auto all_hex = [](std::string_view digits) {
        for (const char d : digits)
            if (hex_digit_value(d) < 0)
                return false;
        return true;
    };
    // The order matters: the length test comes before text[32] is read and before the substr
    // calls, so a short line is refused without indexing past its end. A last line with no line
    // end is refused even when all 257 characters are there.
    if (end == platform::LineReader::End::none || text.size() != kGuidHexSize + 1 + kKeyBlobHexSize ||
        text[kGuidHexSize] != ',' || !all_hex(text.substr(0, kGuidHexSize)) || !all_hex(text.substr(kGuidHexSize + 1)))
        return {Errc::io_error, where + " is not a private key entry"};
    // Both halves are known to be hex digits of the right length by now. The check has to come
    // first, because the decoder takes other characters as 0 and would already have written to the
    // outputs.
    hex_decode(text.substr(0, kGuidHexSize), out.guid);
    hex_decode(text.substr(kGuidHexSize + 1), out.keyBlob);
    return {};
}

} // namespace keyloom
