// The library frame: LastMessage, the hex codec and the CSV writer.
#include "csv.h"
#include "exports/last_message.h"
#include "hex_codec.h"
#include "keyloom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace keyloom {
namespace {

// Calls the library through its headers and compares return values, the last-message text and the
// exact bytes printed. The codec reports bad digits and null pointers on standard output, so those
// tests start a capture, make their calls and end the capture here, with a flush first so that
// text still buffered by C stdio is counted. The message slot outlives a single call, which is why
// several tests store or provoke one text and then look at what a later call leaves there.
std::string captured_stdout()
{
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Each test runs in a process of its own under CTest, so this sees the slot as loaded.
TEST(LastMessage, StartsEmptyAndKeepsItsAddress)
{
    EXPECT_STREQ(RSA_GetLastError(), "");
    EXPECT_EQ(RSA_GetLastError(), RSA_GetLastError());
}

TEST(LastMessage, LongTextIsCutTo1023Bytes)
{
    SetLastMessage(std::string(5000, 'x'));
    EXPECT_EQ(std::string(RSA_GetLastError()), std::string(1023, 'x'));
    // A shorter text after the long one shows that the new terminator counts: were it missing, the
    // earlier x's would follow "short".
    SetLastMessage("short");
    EXPECT_STREQ(RSA_GetLastError(), "short");
}

TEST(LastMessage, SuccessfulCallKeepsEarlierText)
{
    // The null first argument makes the batch fail and store its message. The key generation below
    // then succeeds, and success must not clear or replace that text.
    EXPECT_EQ(RSA_BatchGenerateDevices(nullptr, 1, "other", "V1.0.0", "V1.0.0"), -1);
    ASSERT_STREQ(RSA_GetLastError(), "Invalid input parameters.");
    char text[KEYLOOM_PUBLIC_KEY_TEXT_SIZE];
    unsigned char blob[KEYLOOM_KEY_BLOB_SIZE];
    ASSERT_EQ(RSA_GeneratePairKey(text, blob), 1);
    EXPECT_STREQ(RSA_GetLastError(), "Invalid input parameters.");
}

struct EncodeCase {
    const char* title;
    std::vector<std::uint8_t> bytes;
    const char* hex;
};

class HexEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(HexEncode, UpperCaseTwoDigitsPerByte)
{
    const auto& c = GetParam();
    // One extra character holds the terminator. For three bytes the buffer is seven question
    // marks, so a terminator that was not written would still read '?'.
    std::string out(2 * c.bytes.size() + 1, '?');
    EXPECT_TRUE(CD_Bytes2HexString(c.bytes.data(), static_cast<int>(c.bytes.size()), out.data()));
    // The expected text gets a real NUL character appended, because std::string compares the whole
    // buffer and does not stop at a terminator.
    EXPECT_EQ(out, std::string(c.hex) + '\0');
    EXPECT_EQ(hex_encode(c.bytes), c.hex);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexEncode,
                         testing::Values(EncodeCase{"three_bytes", {0x00, 0xAB, 0x7F}, "00AB7F"},
                                         EncodeCase{"leading_zero_kept", {0x0A}, "0A"},
                                         EncodeCase{"all_ones", {0xFF, 0xFE}, "FFFE"}),
                         [](const auto& p) { return std::string(p.param.title); });

struct DecodeCase {
    const char* title;
    const char* text;
    // Expected byte, or -1 when the text has a bad digit; then the exact value is left open and
    // just the range 0 to 255 is checked.
    int value;
    int diagnostics; // lines of "--CD_HexString2Int:Error\n"
};

class HexDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(HexDecode, ValueAndDiagnostics)
{
    const auto& c = GetParam();
    testing::internal::CaptureStdout();
    const int value = CD_HexString2Int(c.text);
    std::string expected;
    // One line is expected per bad digit, so "GZ" gives two and "G1" gives one.
    for (int i = 0; i < c.diagnostics; ++i)
        expected += "--CD_HexString2Int:Error\n";
    EXPECT_EQ(captured_stdout(), expected);
    if (c.value >= 0) {
        EXPECT_EQ(value, c.value);
    }
    EXPECT_GE(value, 0);
    EXPECT_LE(value, 255);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexDecode,
                         testing::Values(DecodeCase{"mixed_case", "aB", 0xAB, 0}, DecodeCase{"upper_case", "AB", 0xAB, 0},
                                         DecodeCase{"lower_f", "0f", 15, 0}, DecodeCase{"one_bad", "G1", -1, 1},
                                         DecodeCase{"two_bad", "GZ", -1, 2},
                                         // Missing characters count as bad ones; nothing past the NUL is read.
                                         DecodeCase{"one_missing", "A", -1, 1}, DecodeCase{"both_missing", "", -1, 2}),
                         [](const auto& p) { return std::string(p.param.title); });

TEST(HexCodec, NullPointersPrintTheirDiagnostics)
{
    std::uint8_t byte = 1;
    // There is no terminator here, so the check at the end compares by length: a refused call must
    // not touch the buffer.
    char out[3] = {'x', 'y', 'z'};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CD_Int2HexString(5, nullptr));
    EXPECT_FALSE(CD_Bytes2HexString(nullptr, 1, out));
    EXPECT_FALSE(CD_Bytes2HexString(&byte, 1, nullptr));
    EXPECT_FALSE(CD_HexString2Bytes(nullptr, &byte, 1));
    EXPECT_EQ(captured_stdout(), "--CD_Int2HexString:NULLPtr Error!\n"
                                 "--CD_Bytes2HexString:NULLPtr Error!\n"
                                 "--CD_Bytes2HexString:NULLPtr Error!\n"
                                 "--CD_HexString2Bytes:NULLPtr Error!\n");
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(std::string(out, 3), "xyz");
}

TEST(HexCodec, ShortTextDecodesWhatIsThereAndStopsAtTheTerminator)
{
    // Four bytes wanted from a two-digit text inside a larger buffer: the
    // bytes after the NUL must not be read.
    const char buffer[] = {'0', 'A', '\0', 'F', 'F', 'F', 'F'};
    std::uint8_t out[4] = {9, 9, 9, 9};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(CD_HexString2Bytes(buffer, out, 4));
    const std::string diag = captured_stdout();
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    // Four bytes need eight digits and two are present; each of the six missing digits prints a
    // line, though the call still returns true.
    EXPECT_EQ(std::count(diag.begin(), diag.end(), '\n'), 6);
}

TEST(HexCodec, ExtraCharactersAreIgnored)
{
    std::uint8_t out[2] = {};
    testing::internal::CaptureStdout();
    // The count of 2 limits reading to the four digits "ab12". The "zz" is never judged, hence no
    // diagnostics.
    EXPECT_TRUE(CD_HexString2Bytes("ab12zz", out, 2));
    EXPECT_EQ(captured_stdout(), "");
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0x12);
}

// Gathers the writer's output in memory, so that a test can compare all of it as one string,
// separators and line ends included.
class StringSink final : public ByteSink {
public:
    void append(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

TEST(CsvWriter, RowsEndInCrLfWithoutQuoting)
{
    StringSink sink;
    CsvWriter csv(sink);
    csv.write_field("a");
    csv.write_field("b");
    csv.write_char('\n');
    csv.write_field("c");
    csv.write_char('\n');
    // A comma or tab inside a field goes out unquoted, and a newline inside one becomes CR LF.
    // Only the newline given to write_char starts a row: after the tab the next field still gets
    // its comma, which gives "\t,two".
    csv.write_field("x,y\tz");
    csv.write_char('\t');
    csv.write_field("two\nlines");
    csv.write_char('\n');
    EXPECT_EQ(sink.text, "a,b\r\nc\r\nx,y\tz\t,two\r\nlines\r\n");
}

} // namespace
} // namespace keyloom
