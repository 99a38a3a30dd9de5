// Hostile inputs by hand: malformed digits, oversized lines, torn record
// files, odd XML, extreme indexes, and paths that are directories or
// dangling links. Each case has one defined answer: the result, what
// LastMessage holds afterwards, and how many diagnostic lines were printed.
// Then the secrets checks: private key files are created owner-only under
// any umask, and nothing the library prints or stores as a message carries
// key material.
#include "batch.h"
#include "exports/last_message.h"
#include "hex_codec.h"
#include "keyloom.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <tinyxml.h>

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_bytes;

// Runs a table of cases through the exported functions, then checks what the library writes,
// prints and stores around private keys. For each case a setup step puts a file, directory or link
// named "f" into a fresh directory, and the call step reduces everything it got back to one
// number. This constant is the number for wrong data; it lies outside the results the table
// expects. The test body stores a known message and captures standard output around the call, so
// result, message and diagnostics are judged together.
constexpr long kWrongOutput = -99;
// Stored in the message slot before each call. Finding it there afterwards shows that the call
// stored no message of its own.
constexpr const char* kUnchanged = "earlier";

std::array<std::uint8_t, 16> kGuid{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
std::array<std::uint8_t, 112> blob_pattern()
{
    // Byte i is 0x10 + 3 * i modulo 256: the last, i = 111, is 349 - 256 = 93. No value occurs
    // twice in the 112 bytes, so a shifted or swapped blob cannot compare equal.
    std::array<std::uint8_t, 112> b;
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(0x10 + i * 3);
    return b;
}
const std::array<std::uint8_t, 112> kBlob = blob_pattern();

// One binary entry: 16 GUID bytes and then 112 blob bytes, 128 in all, with nothing between them.
std::string record() { return std::string(kGuid.begin(), kGuid.end()) + std::string(kBlob.begin(), kBlob.end()); }
// The same entry as text: 32 digits, a comma, 224 digits and CR LF, 259 characters together.
std::string csv_line() { return hex_encode(kGuid) + "," + hex_encode(kBlob) + "\r\n"; }

std::size_t line_count(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The first printed line that is not one of the codec's fixed diagnostics, or "".
std::string foreign_line(const std::string& printed)
{
    // Lines must match one of these texts in full, so a fixed diagnostic with data added to it
    // counts as foreign. A new diagnostic in the codec needs an entry here.
    static const std::string kTexts[] = {"--CD_Int2HexString:NULLPtr Error!", "--CD_Bytes2HexString:NULLPtr Error!",
                                         "--CD_Bytes2HexString:Error!", "--CD_HexString2Int:Error",
                                         "--CD_HexString2Bytes:NULLPtr Error!"};
    for (std::size_t at = 0; at < printed.size();) {
        const auto nl = printed.find('\n', at);
        // The last line may lack its newline; it is then taken up to the end of the text and still
        // checked.
        const std::string line = printed.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // A blank line is reported as "(empty line)", because an empty return value means that
        // nothing foreign was found.
        if (std::find(std::begin(kTexts), std::end(kTexts), line) == std::end(kTexts))
            return line.empty() ? "(empty line)" : line;
        at = nl == std::string::npos ? printed.size() : nl + 1;
    }
    return "";
}

// One row of the table. Setup and call both receive the case's directory and work on the entry "f"
// in it; the last three members are what the test body compares with.
struct Hostile {
    const char* title;
    std::function<void(const fs::path&)> setup;
    // Runs the call and returns its result as a number, or kWrongOutput
    // when the result was right but the data it handed back was not.
    std::function<long(const fs::path&)> call;
    long result;
    const char* message;     // LastMessage afterwards (kUnchanged: as before)
    std::size_t diagnostics; // lines printed on standard output
};

// For the hexadecimal cases, which use no file.
void nothing(const fs::path&) {}
void a_directory(const fs::path& d) { fs::create_directory(d / "f"); }
// The target is never created: the link itself exists, but opening it fails.
void a_dangling_link(const fs::path& d) { fs::create_symlink(d / "nowhere", d / "f"); }
// Returns a temporary string, so f(d).c_str() is valid only within the full expression that uses
// it, such as a call's argument list.
std::string f(const fs::path& d) { return (d / "f").string(); }

// Returns 1 for the expected bytes, 0 for a refused call and kWrongOutput for other bytes. The
// size is passed separately because a text such as "AB\0CD" holds a NUL that strlen would stop at.
long decode(const char* text, std::size_t text_size, int count, std::vector<std::uint8_t> want)
{
    // An exact-size copy, so a read past the terminator is caught by ASan.
    auto copy = std::make_unique<char[]>(text_size + 1);
    std::memcpy(copy.get(), text, text_size);
    copy[text_size] = '\0';
    // One byte more than asked for, filled with 0xEE. With a count of 2 the third byte must still
    // be 0xEE afterwards.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count) + 1, 0xEE);
    const bool ok = CD_HexString2Bytes(copy.get(), out.data(), count);
    want.push_back(0xEE); // nothing written past the count
    return !ok ? 0 : out == want ? 1 : kWrongOutput;
}

// Reads a private key entry; kWrongOutput when the data is not `want`, or
// when a failed read touched the buffers.
template <keyloom_bool (*Get)(unsigned char*, unsigned char*, const char*, int32_t)>
long get_entry(const fs::path& d, int32_t index, const std::string& want)
{
    // One buffer takes both outputs, the GUID in the first 16 bytes and the blob in the other 112,
    // so the result compares directly with record().
    std::array<std::uint8_t, 128> out;
    // A fill that shows any write, since a refused read must leave all 128 bytes as they were.
    out.fill(0xEE);
    const bool ok = Get(out.data(), out.data() + 16, f(d).c_str(), index);
    const std::string got(out.begin(), out.end());
    if (ok)
        return got == want ? 1 : kWrongOutput;
    // Gives the table's 0 only for a clean refusal; a refusal that wrote to the buffers becomes
    // kWrongOutput.
    return got == std::string(128, '\xEE') ? 0 : kWrongOutput;
}
// The reader is a template argument, so the record file and the CSV file go through the same
// checks.
constexpr auto get_bin = get_entry<RSA_GetPrivateKeyBin>;
constexpr auto get_csv = get_entry<RSA_GetPrivateKeyCsv>;

// 'A' is a valid hexadecimal digit, so a line made of this text can be refused for its length
// only, not for its characters.
const std::string kMiB(1 << 20, 'A');

// A bad or missing digit counts as 0 and prints one line. "ABC" for two bytes gives AB C0 and one
// line; "G1ZZ" gives 01 00 and three. In csv_embedded_nul the NUL gives one, 32 - 4 = 28 digits
// are missing from the GUID and 224 from the blob, 253 lines in all. Indexes count lines, so an
// oversized line still takes up index 0 and the good entry after it is index 1. GUID files count
// whole records: 127 / 16 gives 7, 129 / 16 gives 8.
const Hostile kCases[] = {
    // Hexadecimal text
    {"hex_odd_length", nothing, [](const fs::path&) { return decode("ABC", 3, 2, {0xAB, 0xC0}); }, 1, kUnchanged, 1},
    {"hex_non_digits", nothing, [](const fs::path&) { return decode("G1ZZ", 4, 2, {0x01, 0x00}); }, 1, kUnchanged, 3},
    {"hex_embedded_nul", nothing, [](const fs::path&) { return decode("AB\0CD", 5, 2, {0xAB, 0x00}); }, 1, kUnchanged,
     2},
    {"hex_null_text", nothing,
     [](const fs::path&) { return static_cast<long>(CD_HexString2Bytes(nullptr, nullptr, 4)); }, 0, kUnchanged, 1},

    // Private key CSV file
    {"csv_line_of_1_MiB", [](const fs::path& d) { write_bytes(d / "f", kMiB + "\r\n" + csv_line()); },
     // Longer than any entry: refused by the bounded line reader, not decoded.
     [](const fs::path& d) { return get_csv(d, 0, ""); }, 0, kUnchanged, 0},
    {"csv_line_after_1_MiB", [](const fs::path& d) { write_bytes(d / "f", kMiB + "\r\n" + csv_line()); },
     [](const fs::path& d) { return get_csv(d, 1, record()); }, 1, kUnchanged, 0},
    {"csv_embedded_nul", [](const fs::path& d) { write_bytes(d / "f", std::string("33\0" "2", 4) + "\r\n"); },
     // '3','3' -> 0x33; NUL, '2' -> 0x02; 28 missing digits, then an empty second field.
     [](const fs::path& d) { return get_csv(d, 0, std::string("\x33\x02", 2) + std::string(126, '\0')); }, 1,
     kUnchanged, 1 + 28 + 224},
    {"csv_index_int32_max", [](const fs::path& d) { write_bytes(d / "f", csv_line() + csv_line()); },
     [](const fs::path& d) { return get_csv(d, INT32_MAX, ""); }, 0, kUnchanged, 0},
    {"csv_index_int32_min", [](const fs::path& d) { write_bytes(d / "f", csv_line()); },
     [](const fs::path& d) { return get_csv(d, INT32_MIN, ""); }, 0, "Invalid input parameters.", 0},
    {"csv_empty_file", [](const fs::path& d) { write_bytes(d / "f", ""); },
     [](const fs::path& d) { return get_csv(d, 0, ""); }, 0, kUnchanged, 0},
    {"csv_path_is_directory", a_directory, [](const fs::path& d) { return get_csv(d, 0, ""); }, 0, kUnchanged, 0},
    {"csv_dangling_link", a_dangling_link, [](const fs::path& d) { return get_csv(d, 0, ""); }, 0, kUnchanged, 0},

    // Private key record file
    {"bin_127_bytes", [](const fs::path& d) { write_bytes(d / "f", record().substr(0, 127)); },
     [](const fs::path& d) { return get_bin(d, 0, ""); }, 0, kUnchanged, 0},
    {"bin_129_bytes_first", [](const fs::path& d) { write_bytes(d / "f", record() + "x"); },
     [](const fs::path& d) { return get_bin(d, 0, record()); }, 1, kUnchanged, 0},
    {"bin_129_bytes_second", [](const fs::path& d) { write_bytes(d / "f", record() + "x"); },
     [](const fs::path& d) { return get_bin(d, 1, ""); }, 0, kUnchanged, 0},
    {"bin_index_int32_max", [](const fs::path& d) { write_bytes(d / "f", record()); },
     [](const fs::path& d) { return get_bin(d, INT32_MAX, ""); }, 0, kUnchanged, 0},
    {"bin_index_int32_min", [](const fs::path& d) { write_bytes(d / "f", record()); },
     [](const fs::path& d) { return get_bin(d, INT32_MIN, ""); }, 0, "Invalid input parameters.", 0},
    {"bin_path_is_directory", a_directory, [](const fs::path& d) { return get_bin(d, 0, ""); }, 0, kUnchanged, 0},
    {"bin_dangling_link", a_dangling_link, [](const fs::path& d) { return get_bin(d, 0, ""); }, 0, kUnchanged, 0},

    // GUID file and pool
    {"guids_127_bytes", [](const fs::path& d) { write_bytes(d / "f", std::string(127, 'g')); },
     [](const fs::path& d) { return static_cast<long>(RSA_LoadGuids(f(d).c_str())); }, 7, kUnchanged, 0},
    {"guids_129_bytes", [](const fs::path& d) { write_bytes(d / "f", std::string(129, 'g')); },
     [](const fs::path& d) { return static_cast<long>(RSA_LoadGuids(f(d).c_str())); }, 8, kUnchanged, 0},
    {"guids_path_is_directory", a_directory,
     [](const fs::path& d) { return static_cast<long>(RSA_LoadGuids(f(d).c_str())); }, -1, kUnchanged, 0},
    {"guids_dangling_link", a_dangling_link,
     [](const fs::path& d) { return static_cast<long>(RSA_LoadGuids(f(d).c_str())); }, -1, kUnchanged, 0},
    {"guid_index_int32_max", [](const fs::path& d) { write_bytes(d / "f", std::string(32, 'g')); },
     [](const fs::path& d) {
         unsigned char out[16];
         // The file's 32 bytes make two records, so the index is refused for being past the end
         // and not because the pool is empty.
         RSA_LoadGuids(f(d).c_str());
         return RSA_GetGuid(out, INT32_MAX) == nullptr ? 0L : 1L;
     },
     0, "Offset out of range.", 0},
    {"guid_save_into_directory", a_directory,
     [](const fs::path& d) { return static_cast<long>(RSA_GenerateGuids(f(d).c_str(), 2)); }, -1,
     "Write GUID file failed!", 0},

    // Configuration file
    {"config_repeated_and_unknown",
     [](const fs::path& d) {
         // Of the two GuidNumber elements the later wins, which gives -42. The unknown element
         // does no harm, "12abc" is read as 12, and the COM of 5 after the root element does not
         // count.
         write_bytes(d / "f", "<r><s><GuidNumber>1</GuidNumber><Unknown>x</Unknown><GuidNumber>-42</GuidNumber>"
                              "<s2><COM>9</COM></s2><COM>12abc</COM></s></r><COM>5</COM>");
     },
     [](const fs::path& d) {
         // Sets COM to 77 beforehand, so that the 12 checked below can only come from the file.
         RSA_SetDeviceConfiguration(0, 0, 77, "");
         if (!RSA_LoadConfiguration(f(d).c_str()))
             return 0L;
         int32_t gen, number, burn, device, com;
         char text[8];
         RSA_GetGuidConfiguration(&gen, &number, text);
         RSA_GetDeviceConfiguration(&burn, &device, &com, text);
         return number == -42 && com == 12 ? 1L : kWrongOutput;
     },
     1, kUnchanged, 0},
    {"config_text_of_1_MiB",
     [](const fs::path& d) { write_bytes(d / "f", "<r><s><GuidFile>" + kMiB + "</GuidFile></s></r>"); },
     [](const fs::path& d) {
         if (!RSA_LoadConfiguration(f(d).c_str()))
             return 0L;
         // One character more than the text, for the terminator.
         std::vector<char> text(kMiB.size() + 1);
         int32_t gen, number;
         RSA_GetGuidConfiguration(&gen, &number, text.data());
         // Compares contents, not pointers, as one side is a std::string; a text cut short
         // anywhere fails.
         return text.data() == kMiB ? 1L : kWrongOutput;
     },
     1, kUnchanged, 0},
    {"config_path_is_directory", a_directory,
     [](const fs::path& d) { return static_cast<long>(RSA_LoadConfiguration(f(d).c_str())); }, 0,
     "Failed to open file", 0},
    {"config_dangling_link", a_dangling_link,
     [](const fs::path& d) { return static_cast<long>(RSA_LoadConfiguration(f(d).c_str())); }, 0,
     "Failed to open file", 0},
    {"config_save_into_directory", a_directory,
     [](const fs::path& d) { return static_cast<long>(RSA_SaveConfiguration(f(d).c_str())); }, 0,
     "Save configuration file failed!", 0},

    // Public key registry
    {"registry_root_not_devices", [](const fs::path& d) { write_bytes(d / "f", "<Other><x/></Other>"); },
     [](const fs::path& d) {
         // The root is "Other", not "Devices"; the save must accept it and add the new element
         // there.
         if (!RSA_SavePublicKeyXml(f(d).c_str(), kGuid.data(), "1", "a", "b", "c", 0))
             return 0L;
         TiXmlDocument doc;
         // Reads the file again with TinyXML directly, so the check does not depend on the
         // library's own reader.
         doc.LoadFile(f(d).c_str());
         const TiXmlElement* root = doc.RootElement();
         const TiXmlNode* last = root ? root->LastChild() : nullptr;
         // The tests for null come first, as a file that failed to load has no root element and an
         // empty root has no last child.
         return root && std::string(root->Value()) == "Other" && last && std::string(last->Value()) == "Device"
                    ? 1L
                    : kWrongOutput;
     },
     1, kUnchanged, 0},
    {"registry_declaration_only", [](const fs::path& d) { write_bytes(d / "f", "<?xml version=\"1.0\" ?>\n"); },
     [](const fs::path& d) { return static_cast<long>(RSA_SavePublicKeyXml(f(d).c_str(), nullptr, "1", "", "", "", 0)); },
     0, "Failed to load file: No root element.", 0},
    {"registry_path_is_directory", a_directory,
     [](const fs::path& d) {
         return static_cast<long>(RSA_SavePublicKeyXml(f(d).c_str(), kGuid.data(), "1", "", "", "", 0));
     },
     0, "Failed to open file", 0},
    // Texts that XML 1.0 cannot hold: refused with the save's failure text, the file untouched.
    {"registry_control_character_refused", [](const fs::path& d) { write_bytes(d / "f", "<Devices />\n"); },
     [](const fs::path& d) {
         // The version text holds the control character 0x01. The save's result counts only if the
         // file still has its old bytes; otherwise the case ends as kWrongOutput.
         const long saved = RSA_SavePublicKeyXml(f(d).c_str(), kGuid.data(), "1", "a", "V\x01", "c", 0);
         return test::read_bytes(d / "f") == "<Devices />\n" ? saved : kWrongOutput;
     },
     0, "Save public keys file failed!", 0},
    {"config_control_character_refused", [](const fs::path& d) { write_bytes(d / "f", "earlier"); },
     [](const fs::path& d) {
         // The setter takes the escape character; it is the save that has to refuse it.
         RSA_SetDeviceConfiguration(0, 0, 0, "\x1b[0m");
         const long saved = RSA_SaveConfiguration(f(d).c_str());
         // The configuration belongs to the library and outlives the case, so the text is taken
         // out again before a later save can meet it.
         RSA_SetDeviceConfiguration(0, 0, 0, "");
         return test::read_bytes(d / "f") == "earlier" ? saved : kWrongOutput;
     },
     0, "Save configuration file failed!", 0},
    {"private_key_save_into_directory", a_directory,
     [](const fs::path& d) { return static_cast<long>(RSA_SavePrivateKeyBin(f(d).c_str(), kGuid.data(), kBlob.data())); },
     0, "Write private key file failed!", 0},
};

// GoogleTest finds this overload through the argument's namespace and shows the title for a failed
// case; otherwise it would print the pointer's address.
void PrintTo(const Hostile* c, std::ostream* os) { *os << c->title; }

// The parameter is a pointer into the static table, which outlives the tests, so no row with its
// two functions has to be copied.
class HostileInput : public testing::TestWithParam<const Hostile*> {};

TEST_P(HostileInput, GetsItsDefinedAnswer)
{
    const Hostile& c = *GetParam();
    TempDir dir;
    c.setup(dir.path());
    // Taken after the setup and before the call. A directory, a dangling link or no "f" at all
    // gives an empty text, which the comparison at the end then skips.
    const std::string before = [&] {
        // The overload with an error code does not throw, so an odd path cannot end the test
        // before the call is made.
        std::error_code ec;
        return fs::is_regular_file(dir / "f", ec) ? test::read_bytes(dir / "f") : std::string();
    }();
    // Stored after the setup, directly before the call, so that any change to the slot comes from
    // the call under test.
    SetLastMessage(kUnchanged);
    testing::internal::CaptureStdout();
    const long result = c.call(dir.path());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(RSA_GetLastError(), c.message);
    // The number of lines is exact, and the failure text is cut to 200 characters because a case
    // may print hundreds of lines.
    EXPECT_EQ(line_count(printed), c.diagnostics) << printed.substr(0, 200);
    EXPECT_EQ(foreign_line(printed), "");
    // Reading never changes a file.
    std::error_code ec;
    const std::string_view title(c.title);
    // Whether a case may change its file is read from its title. A new case whose call changes "f"
    // needs "save" or "registry" in its name; the refused configuration save has neither, so its
    // file is compared here as well.
    const bool writes = title.find("save") != title.npos || title.find("registry") != title.npos;
    if (!writes && fs::is_regular_file(dir / "f", ec)) {
        EXPECT_EQ(test::read_bytes(dir / "f"), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, testing::ValuesIn([] {
                             std::vector<const Hostile*> v;
                             // Taken by reference, so that &c is the address of the table row; a
                             // copy would leave pointers to a loop variable that is gone.
                             for (const auto& c : kCases)
                                 v.push_back(&c);
                             return v;
                         }()),
                         [](const auto& p) { return std::string(p.param->title); });

// TinyXML parses, prints and frees recursively, so a document nested
// 100,000 levels deep would overflow the stack: it is refused before parsing.
TEST(HostileXml, DeeplyNestedDocumentIsRefused)
{
    TempDir dir;
    // As many end tags as start tags follow, 1,400,000 bytes in all, so the document is well
    // formed and its depth is the only reason to refuse it.
    const int depth = 200000;
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    write_bytes(dir / "config.xml", xml);
    // Loading the configuration and adding to a registry both read an existing XML file, so each
    // has to refuse this one.
    EXPECT_FALSE(RSA_LoadConfiguration((dir / "config.xml").c_str()));
    EXPECT_FALSE(RSA_SavePublicKeyXml((dir / "config.xml").c_str(), nullptr, "1", "", "", "", 0));
}

// Texts go into the XML files byte for byte under a UTF-8 declaration; an
// ANSI text such as "\xE9" must not make the saved file unreadable.
TEST(HostileXml, AnsiTextSurvivesASaveAndLoad)
{
    TempDir dir;
    const auto config = (dir / "config.xml").string();
    // The byte 0xE9 alone is "é" in Latin-1 but not valid UTF-8, and the setter takes it as it is.
    ASSERT_TRUE(RSA_SetDeviceConfiguration(0, 1, 2, "caf\xE9"));
    ASSERT_TRUE(RSA_SaveConfiguration(config.c_str()));
    // Replaces the text in memory, so that the old bytes can only come back from the file.
    ASSERT_TRUE(RSA_SetDeviceConfiguration(0, 0, 0, "other"));
    EXPECT_TRUE(RSA_LoadConfiguration(config.c_str())) << RSA_GetLastError();
    int32_t burn = 0, number = 0, com = 0;
    char format[16] = {};
    ASSERT_TRUE(RSA_GetDeviceConfiguration(&burn, &number, &com, format));
    EXPECT_STREQ(format, "caf\xE9") << "the bytes come back unchanged";

    const auto registry = (dir / "registry.xml").string();
    ASSERT_TRUE(RSA_SavePublicKeyXml(registry.c_str(), nullptr, "1", "M\xFC" "nchen", "", "", 0));
    // The second save has to load the registry the first one wrote, so it fails if the byte 0xFC
    // made that file unreadable.
    EXPECT_TRUE(RSA_SavePublicKeyXml(registry.c_str(), nullptr, "2", "", "", "", 0)) << RSA_GetLastError();
}

// ---- Secrets ------------------------------------------------------------------

class UmaskZero : public testing::Test {
protected:
    // With a mask of 0 the system removes no permission bits, so the mode seen on a file is the
    // one the library asked for. The mask is process-wide, which is why the old value is kept and
    // put back.
    void SetUp() override { old_ = ::umask(0); }
    void TearDown() override { ::umask(old_); }
    TempDir dir;

private:
    mode_t old_ = 0;
};

TEST_F(UmaskZero, PrivateKeyFilesAreOwnerOnly)
{
    ASSERT_TRUE(RSA_SavePrivateKeyBin((dir / "keys.bin").c_str(), kGuid.data(), kBlob.data()));
    ASSERT_TRUE(RSA_SavePrivateKeyCsv((dir / "keys.csv").c_str(), kGuid.data(), kBlob.data()));
    // The batch creates its directory and privateKeys.csv itself, a third way for private keys to
    // reach the disk.
    ASSERT_EQ(RSA_BatchGenerateDevices((dir / "batch").c_str(), 1, "other", "V1.0.0", "V1.0.0"), 1);
    EXPECT_EQ(test::file_mode(dir / "keys.bin"), 0600u);
    EXPECT_EQ(test::file_mode(dir / "keys.csv"), 0600u);
    EXPECT_EQ(test::file_mode(dir / "batch" / "privateKeys.csv"), 0600u);
    // A second batch replaces the file and keeps it owner-only.
    ASSERT_EQ(RSA_BatchGenerateDevices((dir / "batch").c_str(), 1, "other", "V1.0.0", "V1.0.0"), 1);
    EXPECT_EQ(test::file_mode(dir / "batch" / "privateKeys.csv"), 0600u);
}

// True when any 8 consecutive bytes of `secret` appear in `text` as hex
// digits (either case) or raw.
bool leaks(const std::string& text, std::span<const std::uint8_t> secret)
{
    // The text is lowered for the hexadecimal search only. The raw search uses the original, since
    // lowering would change key bytes from 0x41 to 0x5A.
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Windows overlap and move one byte at a time: 112 bytes give 105 of them, so a fragment is
    // found wherever it starts. A secret shorter than 8 bytes has no window and gives false.
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
        const auto window = secret.subspan(i, 8);
        // hex_encode writes upper-case digits, so they are lowered to match the lowered text.
        std::string hex = hex_encode(window);
        std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find(hex) != std::string::npos ||
            text.find(std::string(window.begin(), window.end())) != std::string::npos)
            return true;
    }
    return false;
}

TEST(Secrets, NothingPrintedOrStoredCarriesKeyMaterial)
{
    TempDir dir;
    SetLastMessage("");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string messages;
    // Copies the message at once, because a later failing call replaces the text in the slot.
    const auto note = [&] { messages += std::string(RSA_GetLastError()) + "\n"; };

    // A generated key, through every call that handles private material.
    char text[80];
    std::array<std::uint8_t, 112> blob;
    ASSERT_TRUE(RSA_GeneratePairKey(text, blob.data()));
    // Both formats are written from the same key, and the files serve later as proof that leaks()
    // finds it in either form.
    ASSERT_TRUE(RSA_SavePrivateKeyBin((dir / "k.bin").c_str(), kGuid.data(), blob.data()));
    ASSERT_TRUE(RSA_SavePrivateKeyCsv((dir / "k.csv").c_str(), kGuid.data(), blob.data()));
    std::array<std::uint8_t, 128> out;
    ASSERT_TRUE(RSA_GetPrivateKeyBin(out.data(), out.data() + 16, (dir / "k.bin").c_str(), 0));
    ASSERT_TRUE(RSA_GetPrivateKeyCsv(out.data(), out.data() + 16, (dir / "k.csv").c_str(), 0));
    // Failures too: a damaged line, a missing line, a full disk.
    std::string damaged = test::read_bytes(dir / "k.csv");
    // Index 40 lies past the 32 GUID digits and the comma, at digit 7 of the blob. The read still
    // succeeds, with a diagnostic, and that line must not quote the text around the bad digit.
    damaged[40] = 'Z';
    write_bytes(dir / "bad.csv", damaged);
    ASSERT_TRUE(RSA_GetPrivateKeyCsv(out.data(), out.data() + 16, (dir / "bad.csv").c_str(), 0));
    // The file has a single line, so index 5 takes the path for a missing entry.
    EXPECT_FALSE(RSA_GetPrivateKeyCsv(out.data(), out.data() + 16, (dir / "bad.csv").c_str(), 5));
    note();
    // The parent directory does not exist, so the save fails while it holds key material; its
    // message is noted next.
    EXPECT_FALSE(RSA_SavePrivateKeyCsv((dir / "missing" / "k.csv").c_str(), kGuid.data(), blob.data()));
    note();
    ASSERT_EQ(RSA_BatchGenerateDevices((dir / "batch").c_str(), 3, "other", "V1.0.0", "V1.0.0"), 3);
    note();

    // Ends both captures together, after the last library call that handles keys, so the checks
    // below cover everything printed since the start.
    const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_TRUE(leaks(test::read_bytes(dir / "k.csv"), blob)) << "the check finds the key where it is";
    ASSERT_TRUE(leaks(test::read_bytes(dir / "k.bin"), blob));
    // Messages are searched along with the printed text, as a key could end up in either.
    EXPECT_FALSE(leaks(printed + messages, blob)) << printed;

    // The batch's keys: every private field of privateKeys.csv.
    const std::string batch = test::read_bytes(dir / "batch" / "privateKeys.csv");
    // Starts after the header line and moves from one row to the next. The step relies on each row
    // ending in CR LF, the last included: its end then equals the size and stops the loop.
    for (std::size_t at = batch.find("\r\n") + 2; at < batch.size(); at = batch.find("\r\n", at) + 2) {
        // The blob starts 18 characters into the row and takes 224 digits, which are 112 bytes.
        const auto blob_hex = batch.substr(at + 18, 224);
        const auto bytes = test::from_hex(blob_hex);
        // N (the first 32 bytes) is public; P, Q and the CRT values are not.
        EXPECT_FALSE(leaks(printed + messages, std::span(bytes).subspan(32))) << printed;
    }
    // Covers standard error as well: any line there that is not one of the fixed diagnostics fails
    // the test, even without key bytes in it.
    EXPECT_EQ(foreign_line(printed), "") << "only codec diagnostics are printed";
}

} // namespace
} // namespace keyloom
