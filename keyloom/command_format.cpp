/*
 * Turns a short format text into a list of parts and, for each device, that list into the bytes to
 * send. Parsing cuts the text into literals and placeholders and resolves the escapes, so
 * rendering has no syntax left to check. Rendering walks the list twice, first to add up the size
 * and then to append. A format that was never parsed has no parts and renders to nothing.
 */
#include "command_format.h"


namespace keyloom {

namespace {

// Takes either letter case; the -1 is what makes parse() reject an escape such as \x4G.
int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

Status bad_at(std::size_t position, std::string_view what)
{
    return {Errc::invalid_argument, "command format, position " + std::to_string(position) + ": " + std::string(what)};
}

} // namespace

Status CommandFormat::parse(std::string_view text, CommandFormat& out)
{
    // Parts are added as they are read, so after an error `out` holds those before the bad
    // position; use it only after success.
    out.parts_.clear();
    if (text.empty()) {
        out.parts_.push_back({Piece::id, {}});
        out.parts_.push_back({Piece::blob, {}});
        return Status::success();
    }
    std::string literal;
    const auto flush = [&] {
        if (!literal.empty())
            out.parts_.push_back({Piece::literal, std::move(literal)});
        // A moved-from string has an unspecified value, so it is emptied before the next literal
        // collects in it.
        literal.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '{') {
            // The first } ends the name; a } outside a placeholder is an ordinary character.
            const std::size_t close = text.find('}', i);
            if (close == std::string_view::npos)
                return bad_at(i + 1, "placeholder without its closing }");
            const std::string_view name = text.substr(i + 1, close - i - 1);
            Piece piece{};
            if (name == "id")
                piece = Piece::id;
            else if (name == "blob")
                piece = Piece::blob;
            else if (name == "hex")
                piece = Piece::blob_hex;
            else if (name == "public")
                piece = Piece::public_text;
            else
                return bad_at(i + 1, "unknown placeholder {" + std::string(name) + "}");
            // The literal collected so far goes in first, which keeps text order: "A{id}B" gives
            // literal A, the id, literal B.
            flush();
            out.parts_.push_back({piece, {}});
            i = close + 1;
        } else if (c == '\\') {
            if (i + 1 >= text.size())
                return bad_at(i + 1, "escape at the end of the format");
            const char e = text[i + 1];
            if (e == 'r' || e == 'n' || e == '\\' || e == '{') {
                literal += e == 'r' ? '\r' : e == 'n' ? '\n' : e;
                i += 2;
            } else if (e == 'x' && i + 3 < text.size() && hex_value(text[i + 2]) >= 0 && hex_value(text[i + 3]) >= 0) {
                // Both digits are known to exist and be valid here: \x0D gives 0 * 16 + 13 = 13, a
                // carriage return.
                literal += static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
                i += 4;
            } else {
                return bad_at(i + 1, "unknown escape");
            }
        } else {
            literal += c;
            ++i;
        }
    }
    flush();
    return Status::success();
}

Status CommandFormat::render(std::string_view device_id, const KeyBlob& blob, std::string_view public_text,
                             std::vector<std::uint8_t>& out) const
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::size_t size = 0;
    // Must count exactly what the loop below appends: "{id}\r\n" with an 8-character identifier
    // gives 8 + 2 = 10.
    for (const Part& part : parts_)
        size += part.piece == Piece::literal       ? part.bytes.size()
                : part.piece == Piece::id          ? device_id.size()
                : part.piece == Piece::blob        ? blob.size()
                : part.piece == Piece::blob_hex    ? 2 * blob.size()
                                                   : public_text.size();
    // Reserved once, so no copy of key bytes is left behind by a growth.
    out.clear();
    out.reserve(size);
    for (const Part& part : parts_) {
        switch (part.piece) {
        case Piece::literal:
            out.insert(out.end(), part.bytes.begin(), part.bytes.end());
            break;
        case Piece::id:
            out.insert(out.end(), device_id.begin(), device_id.end());
            break;
        case Piece::blob:
            out.insert(out.end(), blob.begin(), blob.end());
            break;
        case Piece::blob_hex:
            for (const std::uint8_t b : blob) {
                // High half first: 0xA7 becomes the characters A and 7.
                out.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
                out.push_back(static_cast<std::uint8_t>(kDigits[b & 15]));
            }
            break;
        case Piece::public_text:
            out.insert(out.end(), public_text.begin(), public_text.end());
            break;
        }
    }
    return Status::success();
}

} // namespace keyloom
