// The configuration store: the two settings groups, their file and the six exports.
#include "configuration.h"
#include "exports/last_message.h"
#include "keyloom.h"
#include "platform/test_seams.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

const fs::path kData = KEYLOOM_TEST_DATA;

// Every number starts at -1, which no flag reads as, so an export that returns success without
// storing a flag shows up in the comparison. The numbers come first and the two texts last, so a
// braced list such as {1, -42, 0, 5, 3, "guids.bin", "..."} does not follow the order of the
// setters' arguments.
struct Values {
    int32_t generate_guid = -1, guid_number = -1, burn_device = -1, device_number = -1, com = -1;
    std::string guid_file, command_format;
    bool operator==(const Values&) const = default;
};

// GoogleTest finds this operator through the namespace of Values and prints both sides of a failed
// comparison with it. Without it the report would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Values& v)
{
    return os << '{' << v.generate_guid << ',' << v.guid_number << ",\"" << v.guid_file << "\"," << v.burn_device << ','
              << v.device_number << ',' << v.com << ",\"" << v.command_format << "\"}";
}

// Reads both groups through the exports, so each comparison also covers the getters. The checks
// are EXPECT because ASSERT needs a function that returns void; after a failed call the start
// values are returned and the comparison in the test fails as well.
Values get_values()
{
    Values v;
    // The getters take no buffer size, so the caller must leave enough room; the texts in these
    // tests are far shorter than 256 bytes. The "?" tells a buffer that was not written from one
    // that received an empty text.
    char guid_file[256] = "?";
    char command_format[256] = "?";
    EXPECT_EQ(RSA_GetGuidConfiguration(&v.generate_guid, &v.guid_number, guid_file), 1);
    EXPECT_EQ(RSA_GetDeviceConfiguration(&v.burn_device, &v.device_number, &v.com, command_format), 1);
    v.guid_file = guid_file;
    v.command_format = command_format;
    return v;
}

// The fixture file config_saved.xml holds these.
void set_saved_values()
{
    // An ASSERT here ends only this helper, not the test that called it. The command format holds
    // '&' and '<', which XML must escape, so a save and load of these values covers the escaping
    // too.
    ASSERT_EQ(RSA_SetGuidConfiguration(1, -42, "guids.bin"), 1);
    ASSERT_EQ(RSA_SetDeviceConfiguration(0, 5, 3, "AT+ID=%s&<%d>"), 1);
}
// Must stay in step with set_saved_values() and with the fixture; the numbers here are -42, 5 and
// 3, and the flags are 1 and 0.
const Values kSavedValues{1, -42, 0, 5, 3, "guids.bin", "AT+ID=%s&<%d>"};
// The values of set_other_values(). They differ from kSavedValues in all seven fields, so a field
// that a load fails to restore cannot pass unnoticed.
const Values kOtherValues{0, 7, 1, 9, 4, "old.bin", "old"};

// A file with the given body inside the root and section.
std::string config_file(const std::string& body, const char* root = "mossbrook:Configuration",
                        const char* section = "Configuration")
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<") + root + "><" + section + ">" + body + "</" +
           section + "></" + root + ">\n";
}

// Base of all the tests that touch the store: it gives each one zeroed settings and a directory of
// its own.
class Configuration : public testing::Test {
protected:
    // The globals outlive a test when the binary runs all of them in one process.
    void SetUp() override
    {
        GuidConfiguration = {};
        DeviceConfiguration = {};
    }
    // An armed fault plan would outlast the test object, so it is cleared here even when an
    // assertion ends the test early.
    void TearDown() override { platform::set_fault_plan({}); }

    void set_other_values()
    {
        ASSERT_EQ(RSA_SetGuidConfiguration(0, 7, "old.bin"), 1);
        ASSERT_EQ(RSA_SetDeviceConfiguration(1, 9, 4, "old"), 1);
    }

    TempDir dir;
    // Built from dir, so it must be declared after it: members are initialised in the order of
    // their declaration.
    fs::path file = dir / "config.xml";
};

TEST_F(Configuration, NeverSetReadsAndSavesAsDefaults)
{
    EXPECT_EQ(get_values(), (Values{0, 0, 0, 0, 0, "", ""}));
    // Saving without any earlier set must work and write the defaults; the result is compared byte
    // for byte, so a change in layout or line ends fails as well.
    ASSERT_EQ(RSA_SaveConfiguration(test::text(file).c_str()), 1);
    EXPECT_EQ(read_bytes(file), read_bytes(kData / "config_defaults.xml"));
}

TEST_F(Configuration, SaveWritesTheFixedLayoutAndLoadReadsItBack)
{
    set_saved_values();
    ASSERT_EQ(RSA_SaveConfiguration(test::text(file).c_str()), 1);
    EXPECT_EQ(read_bytes(file), read_bytes(kData / "config_saved.xml"));
    // Nothing but the target may remain, so a temporary file left behind by the save would fail
    // here.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.xml"});

    // Overwrites all the settings in memory first; otherwise a load that did nothing would still
    // find the saved values there.
    set_other_values();
    ASSERT_EQ(RSA_LoadConfiguration(test::text(file).c_str()), 1);
    EXPECT_EQ(get_values(), kSavedValues);
}

TEST_F(Configuration, SetFlagCountsByItsLowestByte)
{
    // 0x80 is 128 as an int32_t, yet the flag reads back as 1: a nonzero lowest byte counts as
    // true and is not handed back as it was given.
    ASSERT_EQ(RSA_SetGuidConfiguration(0x80, 1, ""), 1);
    ASSERT_EQ(RSA_SetDeviceConfiguration(0x01, 1, 1, ""), 1);
    const Values v = get_values();
    EXPECT_EQ(v.generate_guid, 1);
    EXPECT_EQ(v.burn_device, 1);
}

TEST_F(Configuration, LoadIsAMergeAndTheLastOccurrenceWins)
{
    set_other_values();
    // GuidNumber goes from 7 to 12 and then to 13, the unknown element is passed over, and the six
    // fields the file does not name keep their values.
    write_bytes(file, config_file("<GuidNumber>12</GuidNumber><Unknown>5</Unknown><GuidNumber>13</GuidNumber>"));
    ASSERT_EQ(RSA_LoadConfiguration(test::text(file).c_str()), 1);
    Values expected = kOtherValues;
    expected.guid_number = 13;
    EXPECT_EQ(get_values(), expected);
}

TEST_F(Configuration, RootAndSectionNamesAreNotChecked)
{
    std::string saved = read_bytes(kData / "config_saved.xml");
    // The '<' in the search text keeps it from matching inside the root's tag, where the same word
    // follows a colon. The lengths 15 and 16 count the brackets and the slash.
    saved.replace(saved.find("<Configuration>"), 15, "<Other>");
    saved.replace(saved.find("</Configuration>"), 16, "</Other>");
    // Replaces the root's name in both its start and end tag. The loop ends because the new name
    // does not contain the text searched for.
    for (std::size_t at; (at = saved.find("mossbrook:Configuration")) != std::string::npos;)
        saved.replace(at, 23, "Settings");
    write_bytes(file, saved);
    ASSERT_EQ(RSA_LoadConfiguration(test::text(file).c_str()), 1);
    EXPECT_EQ(get_values(), kSavedValues);
}

TEST_F(Configuration, RootWithoutSectionChangesNothing)
{
    set_other_values();
    write_bytes(file, "<mossbrook:Configuration><!-- empty --></mossbrook:Configuration>");
    // A root with nothing but a comment is a valid file with no values, so the load succeeds
    // rather than reporting an error.
    EXPECT_EQ(RSA_LoadConfiguration(test::text(file).c_str()), 1);
    EXPECT_EQ(get_values(), kOtherValues);
}

// Only the section's own children count; deeper levels and other node kinds are skipped.
TEST_F(Configuration, ValuesWithoutTextReadAsEmptyZeroOrFalse)
{
    // Starts from nonzero numbers and filled texts, so the zeros and empty texts expected below
    // must come from the file. TinyXML's GetText() returns text only when it is the first child:
    // the comment before "true" therefore hides it, and BurnDevice goes from 1 to 0. The
    // GuidNumber nested in COM sets neither COM nor the real GuidNumber.
    set_other_values();
    write_bytes(file, config_file("<GenerateGuid/><GuidNumber></GuidNumber><GuidFile><x>a.bin</x></GuidFile>"
                                  "<BurnDevice><!-- true -->true</BurnDevice><DeviceNumber> </DeviceNumber>"
                                  "<COM><GuidNumber>3</GuidNumber></COM><CommandFormat/>"));
    ASSERT_EQ(RSA_LoadConfiguration(test::text(file).c_str()), 1);
    EXPECT_EQ(get_values(), (Values{0, 0, 0, 0, 0, "", ""}));
}

// The title becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique within its list. The body is placed inside the section by config_file().
struct TextCase {
    const char* title;
    const char* body;
    Values expected; // starting from kOtherValues
};

// Takes the reset and the temporary directory from Configuration and adds the parameter, so the
// cases cannot influence one another.
class ConfigurationText : public Configuration, public testing::WithParamInterface<TextCase> {};

TEST_P(ConfigurationText, ReadsAsSpecified)
{
    set_other_values();
    write_bytes(file, config_file(GetParam().body));
    ASSERT_EQ(RSA_LoadConfiguration(test::text(file).c_str()), 1);
    EXPECT_EQ(get_values(), GetParam().expected);
}

// Builds an expectation from kOtherValues with one change, so each row names just the field that
// its text affects. The lambdas capture nothing, which lets them convert to a plain function
// pointer.
Values other_with(void (*change)(Values&))
{
    Values v = kOtherValues;
    change(v);
    return v;
}

// Only the exact lower-case "true" sets a flag: "TRUE", "True" and "1" all turn burn_device from 1
// to 0. An element whose name differs in case is unknown and changes nothing. Leading zeros do not
// mean octal, so "  -0042 " gives -42, and runs of blanks in a text shrink to one while those at
// its ends vanish.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationText,
    testing::Values(
        TextCase{"flag_true", "<GenerateGuid>true</GenerateGuid>", other_with([](Values& v) { v.generate_guid = 1; })},
        TextCase{"flag_upper_case", "<BurnDevice>TRUE</BurnDevice>", other_with([](Values& v) { v.burn_device = 0; })},
        TextCase{"flag_capitalised", "<BurnDevice>True</BurnDevice>", other_with([](Values& v) { v.burn_device = 0; })},
        TextCase{"flag_one", "<BurnDevice>1</BurnDevice>", other_with([](Values& v) { v.burn_device = 0; })},
        TextCase{"name_case_differs", "<generateguid>true</generateguid><com>8</com>", kOtherValues},
        TextCase{"digits_then_letters", "<GuidNumber>12abc</GuidNumber>",
                 other_with([](Values& v) { v.guid_number = 12; })},
        TextCase{"letters_only", "<DeviceNumber>abc</DeviceNumber>",
                 other_with([](Values& v) { v.device_number = 0; })},
        TextCase{"negative_padded", "<COM>  -0042 </COM>", other_with([](Values& v) { v.com = -42; })},
        TextCase{"entity_escaped_text", "<GuidFile>a&amp;b&lt;c</GuidFile>",
                 other_with([](Values& v) { v.guid_file = "a&b<c"; })},
        TextCase{"blanks_condensed", "<CommandFormat>  a   b  </CommandFormat>",
                 other_with([](Values& v) { v.command_format = "a b"; })}),
    [](const auto& p) { return std::string(p.param.title); });

struct DecimalCase {
    const char* title;
    const char* text;
    int32_t value;
};

class ReadDecimal : public testing::TestWithParam<DecimalCase> {};

// Where long has 64 bits, strtol itself would return 2147483648 unchanged; read_decimal must stop
// at the limits of int32_t instead, whatever the width of long.
TEST_P(ReadDecimal, LikeStrtolInBaseTen)
{
    EXPECT_EQ(read_decimal(GetParam().text), GetParam().value);
}

// Blanks may precede the sign but not follow it, so "- 5" has no digits and gives 0. "0x1F" stops
// at the 'x' after a single 0. Values out of range settle at the nearer limit: 2147483648 gives
// 2147483647, and so does a number of 26 digits.
INSTANTIATE_TEST_SUITE_P(Cases, ReadDecimal,
                         testing::Values(DecimalCase{"empty", "", 0}, DecimalCase{"sign_only", "-", 0},
                                         DecimalCase{"blanks_and_plus", " \t\n+17", 17},
                                         DecimalCase{"blank_after_sign", "- 5", 0},
                                         DecimalCase{"hex_prefix_stops", "0x1F", 0},
                                         DecimalCase{"largest", "2147483647", INT32_MAX},
                                         DecimalCase{"smallest", "-2147483648", INT32_MIN},
                                         DecimalCase{"one_past_largest", "2147483648", INT32_MAX},
                                         DecimalCase{"one_past_smallest", "-2147483649", INT32_MIN},
                                         DecimalCase{"many_digits", "99999999999999999999999999", INT32_MAX},
                                         DecimalCase{"many_digits_negative", "-99999999999999999999999", INT32_MIN}),
                         [](const auto& p) { return std::string(p.param.title); });

struct LoadFailureCase {
    const char* title;
    const char* contents; // null: no file
    const char* message;
};

class ConfigurationLoadFailure : public Configuration, public testing::WithParamInterface<LoadFailureCase> {};

TEST_P(ConfigurationLoadFailure, FalseWithTinyXmlTextAndNothingChanged)
{
    // Gives the store known values, so that a failed load that had reset or partly filled it would
    // be seen.
    set_other_values();
    if (GetParam().contents != nullptr)
        write_bytes(file, GetParam().contents);
    EXPECT_EQ(RSA_LoadConfiguration(test::text(file).c_str()), 0);
    EXPECT_STREQ(RSA_GetLastError(), GetParam().message);
    EXPECT_EQ(get_values(), kOtherValues);
}

// The files with only a declaration or a comment parse without a fault; they fail because no
// element follows. In the truncated file GuidNumber is complete with the value 1, yet the stored 7
// must stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationLoadFailure,
    testing::Values(LoadFailureCase{"missing", nullptr, "Failed to open file"},
                    LoadFailureCase{"empty", "", "Error document empty."},
                    LoadFailureCase{"declaration_only", "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n",
                                    "Failed to load file: No root element."},
                    LoadFailureCase{"comment_only", "<!-- none -->", "Failed to load file: No root element."},
                    // Values before the fault are not applied: the whole file is parsed first.
                    LoadFailureCase{"truncated", "<R><C><GuidNumber>1</GuidNumber><COM>2</C", "Error reading end tag."}),
    [](const auto& p) { return std::string(p.param.title); });

// On Linux a directory can be opened for reading and only the read fails, so this is a different
// case from a missing file, yet the caller must get the same message.
TEST_F(Configuration, DirectoryInPlaceOfTheFileFailsToOpen)
{
    fs::create_directory(file);
    EXPECT_EQ(RSA_LoadConfiguration(test::text(file).c_str()), 0);
    EXPECT_STREQ(RSA_GetLastError(), "Failed to open file");
}

TEST_F(Configuration, NullPointersAreRefused)
{
    int32_t n = 0;
    char text[8] = "";
    // All eleven calls run while the list is built, each with one null pointer and otherwise
    // usable arguments. The message checked after the loop is therefore the one that stands after
    // the last of them.
    const std::vector<std::pair<const char*, keyloom_bool>> calls = {
        {"load", RSA_LoadConfiguration(nullptr)},
        {"save", RSA_SaveConfiguration(nullptr)},
        {"set_guid", RSA_SetGuidConfiguration(1, 5, nullptr)},
        {"set_device", RSA_SetDeviceConfiguration(1, 5, 5, nullptr)},
        {"get_guid_flag", RSA_GetGuidConfiguration(nullptr, &n, text)},
        {"get_guid_number", RSA_GetGuidConfiguration(&n, nullptr, text)},
        {"get_guid_file", RSA_GetGuidConfiguration(&n, &n, nullptr)},
        {"get_device_flag", RSA_GetDeviceConfiguration(nullptr, &n, &n, text)},
        {"get_device_number", RSA_GetDeviceConfiguration(&n, nullptr, &n, text)},
        {"get_device_com", RSA_GetDeviceConfiguration(&n, &n, nullptr, text)},
        {"get_device_format", RSA_GetDeviceConfiguration(&n, &n, &n, nullptr)},
    };
    for (const auto& [name, result] : calls)
        EXPECT_EQ(result, 0) << name;
    EXPECT_STREQ(RSA_GetLastError(), "Invalid input parameters.");
    // A refused set stores nothing, not even its numbers.
    EXPECT_EQ(get_values(), (Values{0, 0, 0, 0, 0, "", ""}));
}

// A trial save counts the operations that can fail; the save is then repeated once for each of
// them, with that one failing. Every failure point is reached without the test knowing the steps
// of a save.
TEST_F(Configuration, FailedSaveReturnsFalseAndKeepsTheFile)
{
    set_saved_values();
    ASSERT_EQ(RSA_SaveConfiguration(test::text(file).c_str()), 1);
    const std::string before = read_bytes(file);
    // Memory now differs from the file in every field, so even a partly written new version would
    // differ from the bytes kept in before.
    set_other_values();
    // Restarts the count, so that it covers the trial save alone. If the earlier save were counted
    // too, the last values of k would hit no operation and those saves would succeed.
    platform::set_fault_plan({});
    ASSERT_EQ(RSA_SaveConfiguration(test::text(dir / "probe.xml").c_str()), 1);
    const std::uint64_t points = platform::fault_points_seen();
    // The directory listing in the loop allows only config.xml.
    fs::remove(dir / "probe.xml");
    // With a count of zero the loop would not run and the test would pass without checking
    // anything.
    ASSERT_GT(points, 0u);

    for (std::uint64_t k = 1; k <= points; ++k) {
        SCOPED_TRACE("fault at operation " + std::to_string(k));
        platform::set_fault_plan({k, EIO, false});
        EXPECT_EQ(RSA_SaveConfiguration(test::text(file).c_str()), 0);
        // The fault is lifted before the file and directory are examined, so the checks run
        // without it.
        platform::set_fault_plan({});
        EXPECT_STREQ(RSA_GetLastError(), "Save configuration file failed!");
        EXPECT_EQ(read_bytes(file), before);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.xml"});
    }
}

TEST_F(Configuration, TextThatWouldNotReadBackIsNotSaved)
{
    set_saved_values();
    ASSERT_EQ(RSA_SaveConfiguration(test::text(file).c_str()), 1);
    const std::string before = read_bytes(file);
    // A UTF-8 lead byte takes the '&' of the "&quot;" printed after it, so
    // the text would load as something else.
    RSA_SetGuidConfiguration(1, 2, "\xE7(\"");
    // 0xE7 announces a character of three bytes, so a reader takes 0xE7, '(' and '&' together and
    // leaves "quot;" as plain text. The save must notice this and fail before it touches the
    // existing file.
    EXPECT_EQ(RSA_SaveConfiguration(test::text(file).c_str()), 0);
    EXPECT_STREQ(RSA_GetLastError(), "Save configuration file failed!");
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.xml"});
}

TEST_F(Configuration, SaveIntoMissingFolderFails)
{
    EXPECT_EQ(RSA_SaveConfiguration(test::text(dir / "no" / "config.xml").c_str()), 0);
    EXPECT_STREQ(RSA_GetLastError(), "Save configuration file failed!");
    // The missing folder is not created on the way.
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(Configuration, SuccessfulCallsKeepTheLastMessage)
{
    // This load must come before the save, while the file does not exist, to leave a message for
    // the later successful calls to keep.
    EXPECT_EQ(RSA_LoadConfiguration(test::text(file).c_str()), 0);
    ASSERT_STREQ(RSA_GetLastError(), "Failed to open file");
    set_saved_values();
    ASSERT_EQ(RSA_SaveConfiguration(test::text(file).c_str()), 1);
    ASSERT_EQ(RSA_LoadConfiguration(test::text(file).c_str()), 1);
    get_values();
    EXPECT_STREQ(RSA_GetLastError(), "Failed to open file");
}

} // namespace
} // namespace keyloom
