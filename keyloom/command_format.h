// What a burn sends to one device, described by a short text.
// TODO(merge): stand-in until the command format lands; only the default
// format and a few placeholders, with the same interface.
#pragma once

#include "status.h"
#include "types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keyloom {

class CommandFormat {
public:
    // Parses `text`; invalid_argument naming the 1-based position on a bad
    // placeholder or escape. Empty text: the default (the identifier's 8
    // characters, then the 112 key-blob bytes).
    static Status parse(std::string_view text, CommandFormat& out);
    // The bytes for one device, into `out` (wiped by the caller).
    Status render(std::string_view device_id, const KeyBlob& blob, std::string_view public_text,
                  std::vector<std::uint8_t>& out) const;

private:
    enum class Piece : std::uint8_t { literal, id, blob, blob_hex, public_text };
    struct Part {
        Piece piece = Piece::literal;
        std::string bytes;
    };
    std::vector<Part> parts_;
};

} // namespace keyloom
