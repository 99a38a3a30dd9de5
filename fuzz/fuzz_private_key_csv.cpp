// CsvReader, RSA_GetPrivateKeyCsv and the strict line reader on arbitrary
// file contents and indexes, checked against a plain model of the line and
// field rules: lines end at '\n' (a CR before it belongs to the line end),
// an empty line counts but reads as absent, fields end at ',', '\r' or the
// line end. The strict reader takes only a whole entry: 32 hex digits, a
// comma, 224 hex digits, then CR LF or LF.
#include "csv.h"
#include "fuzz_util.h"
#include "hex_codec.h"
#include "keyloom.h"
#include "private_key_files.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

using namespace keyloom;

namespace {

std::vector<std::string> model_lines(std::string_view data)
{
    std::vector<std::string> lines;
    while (!data.empty()) {
        const auto nl = data.find('\n');
        std::string line(data.substr(0, nl));
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    }
    return lines;
}

std::string model_field(const std::string& line, std::size_t& cursor)
{
    std::string field;
    while (cursor < line.size()) {
        const char c = line[cursor++];
        if (c == ',' || c == '\r' || c == '\n')
            return field;
        field.push_back(c);
    }
    return field;
}

// Line `index` as written, with its '\n' if it has one; nullopt past the end.
std::optional<std::string_view> model_raw_line(std::string_view data, std::int32_t index)
{
    for (std::int32_t i = 0; i < index; ++i) {
        const auto nl = data.find('\n');
        if (nl == std::string_view::npos)
            return std::nullopt;
        data.remove_prefix(nl + 1);
    }
    if (data.empty())
        return std::nullopt;
    return data.substr(0, data.find('\n') == std::string_view::npos ? data.size() : data.find('\n') + 1);
}

bool model_whole_entry(std::string_view raw)
{
    if (!raw.ends_with('\n'))
        return false;
    raw.remove_suffix(1);
    if (raw.ends_with('\r'))
        raw.remove_suffix(1);
    if (raw.size() != 32 + 1 + 224 || raw[32] != ',')
        return false;
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (i != 32 && hex_digit_value(raw[i]) < 0)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzz::ScratchFile file(".csv");
    if (size < 4)
        return 0;
    // The first four bytes are the index (any int32, negative ones too).
    std::int32_t index;
    std::memcpy(&index, data, 4);
    const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
    file.write(data + 4, size - 4);
    const auto lines = model_lines(text);

    {
        CsvReader reader(file.path());
        for (const auto& line : lines) {
            if (reader.readRow() != !line.empty())
                std::abort();
            std::size_t cursor = 0;
            for (int f = 0; f < 4; ++f)
                if (reader.readField() != model_field(line, cursor))
                    std::abort();
        }
        if (reader.readRow() || !reader.readField().empty())
            std::abort();
    }

    std::array<std::uint8_t, 16> guid;
    std::array<std::uint8_t, 112> blob;
    guid.fill(0xA5);
    blob.fill(0x5A);
    const auto raw = index >= 0 ? model_raw_line(text, index) : std::nullopt;
    const bool strict_ok = get_private_key_csv_strict(file.path(), index, {guid, blob}).ok();
    if (strict_ok != (raw && model_whole_entry(*raw)))
        std::abort();
    const auto strict_guid = guid;
    const auto strict_blob = blob;
    guid.fill(0xA5);
    blob.fill(0x5A);
    if (!strict_ok && (strict_guid != guid || strict_blob != blob))
        std::abort();

    const bool ok = RSA_GetPrivateKeyCsv(guid.data(), blob.data(), file.path(), index) != 0;
    const bool present = index >= 0 && static_cast<std::size_t>(index) < lines.size() && !lines[index].empty();
    if (ok != present)
        std::abort();
    if (!ok) {
        // A failed read leaves the caller's buffers alone.
        for (auto b : guid)
            if (b != 0xA5)
                std::abort();
        for (auto b : blob)
            if (b != 0x5A)
                std::abort();
        return 0;
    }
    std::size_t cursor = 0;
    const std::string f0 = model_field(lines[index], cursor);
    const std::string f1 = model_field(lines[index], cursor);
    std::array<std::uint8_t, 16> want_guid;
    std::array<std::uint8_t, 112> want_blob;
    hex_decode(f0, want_guid);
    hex_decode(f1, want_blob);
    if (guid != want_guid || blob != want_blob)
        std::abort();
    // A whole entry reads the same both ways.
    if (strict_ok && (strict_guid != guid || strict_blob != blob))
        std::abort();
    return 0;
}
