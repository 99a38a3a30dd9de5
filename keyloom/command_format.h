// The bytes a burn sends to one device, described by a short text: the
// configuration's CommandFormat, or the tool's --format.
//
// Syntax. Every byte of the text stands for itself, except `{` and `\`:
//
//   {id}       the device identifier's 8 characters
//   {blob}     the 112 key-blob bytes, raw (N, P, Q, DP, DQ, QP)
//   {blobhex}  the key blob as 224 upper-case hexadecimal digits
//   {pubkey}   the public key text: the modulus in decimal, no terminator
//   {{         one `{`
//   \r \n \t   CR (0x0D), LF (0x0A), TAB (0x09)
//   \\         one `\`
//   \xHH       the byte HH: exactly two hexadecimal digits, either case
//
// `}` on its own is an ordinary byte. Names are lower case; a placeholder
// may appear any number of times, or not at all. Anything else after `{`
// or `\` is refused, naming the 1-based byte position of that `{` or `\`
// in the text: "unknown placeholder {foo} at position 5", "\x needs two
// hex digits at position 9", "unterminated placeholder at position 3".
// The empty text means the default, "{id}{blob}": the identifier's 8
// characters, then the 112 key-blob bytes.
//
// Example: "AT+KEY={id},{blobhex}\r\n" sends the identifier and the blob
// in hex as one text line.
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
    // The default format: identifier, then blob.
    CommandFormat();

    // Parses `text`; invalid_argument naming the 1-based position on a bad
    // placeholder or escape (`out` is then left as it was). Empty text: the
    // default (the identifier's 8 characters, then the 112 key-blob bytes).
    static Status parse(std::string_view text, CommandFormat& out);

    // The bytes for one device, into `out` (cleared first; the caller wipes
    // it after use). `device_id` must be 8 characters (else
    // invalid_argument, `out` empty). Storage `out` held before that was
    // too small is wiped before it is given back, and `out` grows only
    // once, so no copy of the key bytes is left behind in freed memory.
    Status render(std::string_view device_id /*8 chars*/, const KeyBlob& blob, std::string_view public_text,
                  std::vector<std::uint8_t>& out) const;

private:
    enum class Part : std::uint8_t { literal, id, blob, blob_hex, public_key };
    struct Piece {
        Part part;
        std::string bytes; // the literal's bytes; empty for a placeholder
    };
    std::vector<Piece> pieces_;
};

} // namespace keyloom
