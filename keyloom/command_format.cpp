#include "command_format.h"

#include "hex_codec.h"
#include "secure_memory.h"

#include <algorithm>
#include <array>
#include <utility>

namespace keyloom {

namespace {

inline constexpr std::size_t kDeviceIdSize = 8;

Status refused(std::string what, std::size_t index)
{
    return {Errc::invalid_argument, std::move(what) + " at position " + std::to_string(index + 1)};
}

// A name fit to quote in a message: short and printable, else left out.
bool quotable(std::string_view name)
{
    if (name.empty() || name.size() > 20)
        return false;
    for (const char c : name)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

} // namespace

CommandFormat::CommandFormat() : pieces_{{Part::id, {}}, {Part::blob, {}}} {}

Status CommandFormat::parse(std::string_view text, CommandFormat& out)
{
    if (text.empty()) {
        out = CommandFormat();
        return Status::success();
    }
    static constexpr std::array<std::pair<std::string_view, Part>, 4> kPlaceholders{{
        {"id", Part::id},
        {"blob", Part::blob},
        {"blobhex", Part::blob_hex},
        {"pubkey", Part::public_key},
    }};

    CommandFormat parsed;
    parsed.pieces_.clear();
    std::string literal;
    const auto end_literal = [&] {
        if (!literal.empty())
            parsed.pieces_.push_back({Part::literal, std::exchange(literal, {})});
    };

    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            if (i + 1 < text.size() && text[i + 1] == '{') {
                literal += '{';
                ++i;
                continue;
            }
            const std::size_t close = text.find('}', i + 1);
            if (close == std::string_view::npos)
                return refused("unterminated placeholder", i);
            const std::string_view name = text.substr(i + 1, close - i - 1);
            const auto* found = std::find_if(kPlaceholders.begin(), kPlaceholders.end(),
                                             [&](const auto& p) { return p.first == name; });
            if (found == kPlaceholders.end())
                return refused(quotable(name) ? "unknown placeholder {" + std::string(name) + "}"
                                              : std::string("unknown placeholder"),
                               i);
            end_literal();
            parsed.pieces_.push_back({found->second, {}});
            i = close;
        } else if (c == '\\') {
            if (i + 1 >= text.size())
                return refused("\\ at the end of the format needs a character after it", i);
            switch (text[i + 1]) {
            case 'r': literal += '\r'; break;
            case 'n': literal += '\n'; break;
            case 't': literal += '\t'; break;
            case '\\': literal += '\\'; break;
            case 'x': {
                const int high = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
                const int low = i + 3 < text.size() ? hex_digit_value(text[i + 3]) : -1;
                if (high < 0 || low < 0)
                    return refused("\\x needs two hex digits", i);
                literal += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default: {
                const char e = text[i + 1];
                return refused(e >= 0x21 && e <= 0x7E ? std::string("unknown escape \\") + e
                                                      : std::string("unknown escape"),
                               i);
            }
            }
            ++i;
        } else {
            literal += c;
        }
    }
    end_literal();
    out = std::move(parsed);
    return Status::success();
}

Status CommandFormat::render(std::string_view device_id, const KeyBlob& blob, std::string_view public_text,
                             std::vector<std::uint8_t>& out) const
{
    out.clear();
    if (device_id.size() != kDeviceIdSize)
        return {Errc::invalid_argument, "a device identifier has 8 characters, not " +
                                            std::to_string(device_id.size())};
    std::size_t size = 0;
    for (const Piece& piece : pieces_) {
        switch (piece.part) {
        case Part::literal: size += piece.bytes.size(); break;
        case Part::id: size += kDeviceIdSize; break;
        case Part::blob: size += blob.size(); break;
        case Part::blob_hex: size += 2 * blob.size(); break;
        case Part::public_key: size += public_text.size(); break;
        }
    }
    if (out.capacity() < size) {
        // What `out` held may have been another device's bytes: wiped
        // before the storage goes back, then one allocation of the right size.
        wipe_storage(out);
        std::vector<std::uint8_t>().swap(out);
        out.reserve(size);
    }
    const auto append = [&out](std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    for (const Piece& piece : pieces_) {
        switch (piece.part) {
        case Part::literal: append(piece.bytes); break;
        case Part::id: append(device_id); break;
        case Part::blob: out.insert(out.end(), blob.begin(), blob.end()); break;
        case Part::blob_hex: {
            // Encoded in place: no temporary holds the digits.
            const std::size_t at = out.size();
            out.resize(at + 2 * blob.size());
            hex_encode(blob, std::span<char>(reinterpret_cast<char*>(out.data() + at), 2 * blob.size()));
            break;
        }
        case Part::public_key: append(public_text); break;
        }
    }
    return Status::success();
}

} // namespace keyloom
