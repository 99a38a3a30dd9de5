/*
 * Converts between bytes and pairs of hex digits, where a pair is worth 16 times its first digit
 * plus its second. The encoders share one upper-case digit table, and the decoders share
 * hex_digit_value. Strict decoding stops at the first bad digit, while the tolerant one prints a
 * line, counts it as 0 and goes on. The CD_ functions offer the same conversions for C strings,
 * adding null checks and, when encoding, the terminator.
 */
#include "hex_codec.h"

#include <cstdio>
#include <cstring>

namespace keyloom {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

} // namespace

int hex_digit_value(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

namespace {

// One digit of a pair; a bad or missing one prints its line and counts as 0.
int checked_digit(const char* c, std::size_t& bad) noexcept
{
    const int v = c ? hex_digit_value(*c) : -1;
    if (v >= 0)
        return v;
    std::fputs("--CD_HexString2Int:Error\n", stdout);
    ++bad;
    return 0;
}

} // namespace

void hex_encode(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept
{
    // A byte is written only if both its digits fit: five chars of room take two bytes and leave
    // the fifth char untouched.
    for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < out.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
}

std::string hex_encode(std::span<const std::uint8_t> bytes)
{
    std::string s(2 * bytes.size(), '\0');
    hex_encode(bytes, s);
    return s;
}

std::size_t hex_decode(std::string_view text, std::span<std::uint8_t> out) noexcept
{
    std::size_t bad = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t at = 2 * i;
        // A position past the end is passed as null and so counts as a bad digit: "A1F" decoded
        // into two bytes gives A1 and F0, with one bad digit returned.
        const int hi = checked_digit(at < text.size() ? &text[at] : nullptr, bad);
        const int lo = checked_digit(at + 1 < text.size() ? &text[at + 1] : nullptr, bad);
        out[i] = static_cast<std::uint8_t>(16 * hi + lo);
    }
    return bad;
}

bool hex_decode_strict(std::string_view text, std::span<std::uint8_t> out, HexCase accepted) noexcept
{
    // This length test is what keeps the unchecked indexing in the loop within the text.
    if (text.size() != 2 * out.size())
        return false;
    const auto digit = [accepted](char c) {
        return accepted == HexCase::upper && c >= 'a' && c <= 'f' ? -1 : hex_digit_value(c);
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(text[2 * i]);
        const int lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<std::uint8_t>(16 * hi + lo);
    }
    return true;
}

bool CD_Int2HexString(int value, char* out) noexcept
{
    if (out == nullptr) {
        std::fputs("--CD_Int2HexString:NULLPtr Error!\n", stdout);
        return false;
    }
    // The masks keep the lowest byte only, so 0x1AB writes "AB".
    out[0] = kDigits[(value >> 4) & 0x0F];
    out[1] = kDigits[value & 0x0F];
    out[2] = '\0';
    return true;
}

bool CD_Bytes2HexString(const std::uint8_t* bytes, int count, char* out) noexcept
{
    if (bytes == nullptr || out == nullptr) {
        std::fputs("--CD_Bytes2HexString:NULLPtr Error!\n", stdout);
        return false;
    }
    // Each call also writes a terminator after its pair, which the next pair overwrites.
    for (int i = 0; i < count; ++i) {
        if (!CD_Int2HexString(bytes[i], out + 2 * i)) {
            std::fputs("--CD_Bytes2HexString:Error!\n", stdout);
            return false;
        }
    }
    // Needed for a count of zero or less, when the loop wrote nothing: the result is then an empty
    // string.
    out[count > 0 ? 2 * count : 0] = '\0';
    return true;
}

int CD_HexString2Int(const char* text) noexcept
{
    std::size_t bad = 0;
    // The second character is not looked at when the first is the terminator.
    const char* first = (text != nullptr && text[0] != '\0') ? text : nullptr;
    const char* second = first != nullptr && text[1] != '\0' ? text + 1 : nullptr;
    // "7" prints one error line and gives 112, its missing second digit counting as 0; a null or
    // empty text prints two and gives 0.
    const int hi = checked_digit(first, bad);
    const int lo = checked_digit(second, bad);
    return 16 * hi + lo;
}

bool CD_HexString2Bytes(const char* text, std::uint8_t* out, int count) noexcept
{
    if (text == nullptr) {
        std::fputs("--CD_HexString2Bytes:NULLPtr Error!\n", stdout);
        return false;
    }
    // Nothing to fill counts as success, and a negative count is caught before the cast to an
    // unsigned size.
    if (out == nullptr || count <= 0)
        return true;
    const std::size_t want = 2 * static_cast<std::size_t>(count);
    // strnlen stops at the terminator or at the needed length, so longer text is not read. The
    // count of bad digits is dropped: true is returned even when some were taken as 0.
    hex_decode(std::string_view(text, ::strnlen(text, want)), std::span(out, static_cast<std::size_t>(count)));
    return true;
}

} // namespace keyloom
