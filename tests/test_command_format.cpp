// The command format: what bytes a text describes, and which texts it refuses.
#include "command_format.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace keyloom {
namespace {

// Each text is parsed into a CommandFormat, rendered with one fixed identifier, blob and public
// key, and compared byte for byte with its table row. Refused texts go through the same parse and
// are checked for the error code, the exact message and an output object left as it was. The last
// tests call render directly, to settle what it does with a wrong identifier and with the caller's
// buffer.
constexpr std::string_view kId = "A1B2C3D4";
// The public_key row spells these digits out again, so both must change together.
constexpr std::string_view kPublic = "1234567890";

// Bytes 0x00..0x6F: every value below 0x70, so a raw blob shows any byte
// lost or changed, and its hex form is predictable.
KeyBlob fixed_blob()
{
    KeyBlob blob{};
    std::iota(blob.begin(), blob.end(), std::uint8_t{0});
    return blob;
}

std::string raw_blob()
{
    // A named copy, because begin and end must come from the same blob; two calls of fixed_blob()
    // would give iterators into different objects.
    const KeyBlob blob = fixed_blob();
    return {blob.begin(), blob.end()};
}

std::string hex_blob()
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (const std::uint8_t b : fixed_blob()) {
        // High nibble first, in upper case: 0x6F becomes "6F", and the 112 bytes give 224 digits.
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

std::string rendered(const CommandFormat& format)
{
    std::vector<std::uint8_t> out;
    const Status s = format.render(kId, fixed_blob(), kPublic, out);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
    // caller still compares whatever is in the buffer.
    EXPECT_TRUE(s) << s.message();
    return {out.begin(), out.end()};
}

struct FormatCase {
    const char* title;
    // Text and bytes are std::string because some rows hold a NUL, which would end a C string
    // early.
    std::string text;
    std::string bytes;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.title; }

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, RendersTheBytes)
{
    CommandFormat format;
    const Status parsed = CommandFormat::parse(GetParam().text, format);
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_EQ(rendered(format), GetParam().bytes);
}

using namespace std::string_literals;

// A hex escape takes exactly two digits, so \x411 is 0x41, the letter A, followed by a plain 1.
// Only the opening brace is doubled to stand for itself: {{id} gives {id}, while closing braces
// outside a placeholder are copied one for one. The s suffix keeps the bytes after a NUL in the
// literal.
INSTANTIATE_TEST_SUITE_P(
    Texts, Format,
    testing::Values(FormatCase{"empty_is_id_then_blob", "", std::string(kId) + raw_blob()},
                    FormatCase{"id_then_blob_spelled_out", "{id}{blob}", std::string(kId) + raw_blob()},
                    FormatCase{"literal_only", "hello", "hello"},
                    FormatCase{"blob_in_hex", "{blobhex}", hex_blob()},
                    FormatCase{"public_key", "<{pubkey}>", "<1234567890>"},
                    FormatCase{"text_line", "AT+KEY={id},{blobhex}\\r\\n",
                               "AT+KEY=" + std::string(kId) + "," + hex_blob() + "\r\n"},
                    FormatCase{"placeholder_twice", "{id}{id}", std::string(kId) + std::string(kId)},
                    FormatCase{"escapes", "\\r\\n\\t\\\\", "\r\n\t\\"},
                    FormatCase{"hex_bytes_either_case", "\\x00\\xff\\xAb", "\x00\xff\xab"s},
                    FormatCase{"hex_then_digit", "\\x411", "A1"},
                    FormatCase{"doubled_brace", "{{id}", "{id}"},
                    FormatCase{"closing_brace_alone", "}}{id}}", "}}" + std::string(kId) + "}"},
                    FormatCase{"bytes_above_ascii", "\xC3\xA9{id}", "\xC3\xA9" + std::string(kId)},
                    FormatCase{"nul_in_text", "a\0b"s, "a\0b"s}),
    [](const auto& p) { return std::string(p.param.title); });

struct RefusalCase {
    const char* title;
    std::string text;
    std::string message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.title; }

class FormatRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(FormatRefusal, NamesThePosition)
{
    CommandFormat format; // the default, which a refused text must leave alone
    const Status parsed = CommandFormat::parse(GetParam().text, format);
    EXPECT_EQ(parsed.code(), Errc::invalid_argument);
    EXPECT_EQ(parsed.message(), GetParam().message);
    // Anything kept from before the error, such as the good {id} in "{id}{", would change these
    // bytes.
    EXPECT_EQ(rendered(format), std::string(kId) + raw_blob());
}

// Positions count from 1 and point at the brace or backslash that opens the faulty piece, not at
// the character that spoils it: in 12345678\xG0 that is 9, though the G stands at 11.
INSTANTIATE_TEST_SUITE_P(
    Texts, FormatRefusal,
    testing::Values(
        RefusalCase{"unknown_placeholder", "ATK{foo}", "unknown placeholder {foo} at position 4"},
        RefusalCase{"upper_case_name", "{ID}", "unknown placeholder {ID} at position 1"},
        RefusalCase{"empty_placeholder", "x{}", "unknown placeholder at position 2"},
        RefusalCase{"unprintable_name", "{i\nd}", "unknown placeholder at position 1"},
        RefusalCase{"unterminated", "ab{id", "unterminated placeholder at position 3"},
        RefusalCase{"unterminated_after_good_one", "{id}{", "unterminated placeholder at position 5"},
        RefusalCase{"hex_one_digit_at_end", "{id}\\x4", "\\x needs two hex digits at position 5"},
        RefusalCase{"hex_not_a_digit", "12345678\\xG0", "\\x needs two hex digits at position 9"},
        RefusalCase{"hex_nothing", "\\x", "\\x needs two hex digits at position 1"},
        RefusalCase{"unknown_escape", "a\\q", "unknown escape \\q at position 2"},
        RefusalCase{"escaped_brace_is_not_an_escape", "\\{", "unknown escape \\{ at position 1"},
        RefusalCase{"backslash_at_end", "{id}\\", "\\ at the end of the format needs a character after it at position 5"}),
    [](const auto& p) { return std::string(p.param.title); });

TEST(FormatRender, DefaultIsIdThenBlob)
{
    CommandFormat parsed;
    ASSERT_TRUE(CommandFormat::parse("", parsed));
    const std::string expected = std::string(kId) + raw_blob();
    // 8 identifier characters plus 112 blob bytes.
    EXPECT_EQ(expected.size(), 120u);
    EXPECT_EQ(rendered(parsed), expected);
    EXPECT_EQ(rendered(CommandFormat()), expected);
}

TEST(FormatRender, RefusesAnIdentifierOfAnotherLength)
{
    // Filled beforehand, so the check for an empty buffer shows that a refusal clears old bytes.
    std::vector<std::uint8_t> out{1, 2, 3};
    const Status s = CommandFormat().render("A1B2C3D", fixed_blob(), kPublic, out);
    EXPECT_EQ(s.code(), Errc::invalid_argument);
    EXPECT_TRUE(out.empty());
}

TEST(FormatRender, ReplacesWhatTheBufferHeldAndGrowsItOnce)
{
    CommandFormat format;
    ASSERT_TRUE(CommandFormat::parse("{blobhex}{blob}{id}\\n", format));
    // Seven bytes are far too few for the 224 + 112 + 8 + 1 = 345 to come, so render has to grow
    // the buffer.
    std::vector<std::uint8_t> out(7, 0xEE);
    ASSERT_TRUE(format.render(kId, fixed_blob(), kPublic, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), hex_blob() + raw_blob() + std::string(kId) + "\n");
    EXPECT_EQ(out.capacity(), out.size()); // reserved once for exactly what is written

    // A buffer large enough is reused: cleared, not reallocated.
    const std::uint8_t* storage = out.data();
    // The default needs 120 bytes, which fit in the 345 already reserved.
    ASSERT_TRUE(CommandFormat().render(kId, fixed_blob(), kPublic, out));
    EXPECT_EQ(out.data(), storage);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(kId) + raw_blob());
}

} // namespace
} // namespace keyloom
