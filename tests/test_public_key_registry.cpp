// The public key registry and the XML file layer it shares with the configuration store.
#include "exports/last_message.h"
#include "keyloom.h"
#include "platform/test_seams.h"
#include "public_key_registry.h"
#include "test_util.h"
#include "xml_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <vector>

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The build defines KEYLOOM_TEST_DATA as the folder of expected files. Tests compare them byte for
// byte, so a change in indentation or line ends fails as surely as a change in content.
const fs::path kData = KEYLOOM_TEST_DATA;

// Every byte is below 0x10, so a hex conversion that dropped leading zeros would show up against
// the fixture file.
constexpr unsigned char kId[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                   0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
constexpr const char* kKey = "70941633462451306741231958372419016428931650487563521894320371245982610387341";

// The first device of the fixtures.
keyloom_bool save_first(const fs::path& path)
{
    // Each call appends one more device, even with the same id and key; nothing is merged. Tests
    // rely on this to get two entries from two calls.
    return RSA_SavePublicKeyXml(test::text(path).c_str(), kId, kKey, "other", "V1.0.0", "V1.0.1", 1);
}

// Call testing::internal::CaptureStdout() first; this ends the capture it began and returns the
// text.
std::string captured_stdout()
{
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Device entries of a registry, each as its six child names and texts.
std::vector<std::vector<std::pair<std::string, std::string>>> devices_of(const fs::path& path)
{
    TiXmlDocument doc;
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
    // void. After a failed load the test is already marked failed, and a missing root then yields
    // an empty list.
    EXPECT_TRUE(doc.LoadFile(test::text(path).c_str())) << doc.ErrorDesc();
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    const TiXmlElement* root = doc.RootElement();
    if (root == nullptr)
        return out;
    for (const TiXmlElement* d = root->FirstChildElement("Device"); d; d = d->NextSiblingElement("Device")) {
        auto& fields = out.emplace_back();
        // Children are kept in document order, so callers can pick them by position: 1 is the key,
        // 2 the ModuleType, 5 the IsMaster flag. GetText() returns null for an element without
        // text, which is stored here as an empty string.
        for (const TiXmlElement* f = d->FirstChildElement(); f; f = f->NextSiblingElement())
            fields.emplace_back(f->ValueStr(), f->GetText() ? f->GetText() : "");
    }
    return out;
}

// Gives each test its own temporary directory and a registry path in it that does not exist yet.
class Registry : public testing::Test {
protected:
    // The fault plan outlives a single test, so it is cleared even when an assertion leaves the
    // test body early; otherwise a planned fault could strike the next test.
    void TearDown() override { platform::set_fault_plan({}); }
    // Must stay declared before file, whose initializer uses it: members are initialized in
    // declaration order.
    TempDir dir;
    fs::path file = dir / "publicKeys.xml";
};

TEST_F(Registry, FirstCallsCreateTheFileAndAppendInCallOrder)
{
    ASSERT_EQ(save_first(file), 1);
    EXPECT_EQ(read_bytes(file), read_bytes(kData / "registry_one_device.xml"));

    // Null id: the codec's diagnostic, an empty ID, and success all the same.
    testing::internal::CaptureStdout();
    ASSERT_EQ(RSA_SavePublicKeyXml(test::text(file).c_str(), nullptr, "1&2<3", "", "", "", 0), 1);
    EXPECT_EQ(captured_stdout(), "--CD_Bytes2HexString:NULLPtr Error!\n");
    EXPECT_EQ(read_bytes(file), read_bytes(kData / "registry_two_devices.xml"));

    const auto devices = devices_of(file);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1][1].second, "1&2<3"); // escaped by the printer, loads back unchanged
    // The registry is the sole entry, so neither save left a temporary file behind.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"publicKeys.xml"});
}

// File modes are POSIX; tests/windows checks the Windows access lists.
#if !defined(_WIN32)
TEST_F(Registry, NewFileFollowsUmaskAndExistingFileKeepsItsMode)
{
    // A new file asks for 0666, and the mask 027 removes group write and all rights of others:
    // 0666 & ~027 = 0640.
    const mode_t old_mask = ::umask(027);
    ASSERT_EQ(save_first(file), 1);
    ::umask(old_mask);
    EXPECT_EQ(test::file_mode(file), 0640u);

    // 0604 is not a mode that creation under the mask above would give, so the check below fails
    // if the save puts a fresh file in place without carrying the old mode over.
    ASSERT_EQ(::chmod(test::text(file).c_str(), 0604), 0);
    ASSERT_EQ(save_first(file), 1);
    EXPECT_EQ(test::file_mode(file), 0604u);
}

TEST_F(Registry, SavingThroughALinkUpdatesItsTarget)
{
    const fs::path real = dir / "real.xml";
    // The link target is a bare file name, resolved against the link's own folder, and it does not
    // exist yet. The first save therefore goes through a dangling link and the second through a
    // working one. The link must survive both, which a rename onto the link path itself would
    // break.
    fs::create_symlink(real.filename(), file);
    ASSERT_EQ(save_first(file), 1); // created through the link
    ASSERT_EQ(save_first(file), 1);
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(devices_of(real).size(), 2u);
}
#endif

struct MasterCase {
    const char* title;
    keyloom_bool flag;
    const char* text;
};

// Registry derives from testing::Test, not TestWithParam, so the parameter comes in through
// WithParamInterface. The other parameterized fixtures here do the same.
class RegistryMaster : public Registry, public testing::WithParamInterface<MasterCase> {};

TEST_P(RegistryMaster, LowestByteNonZeroIsTrue)
{
    ASSERT_EQ(RSA_SavePublicKeyXml(test::text(file).c_str(), kId, "1", "m", "v", "o", GetParam().flag), 1);
    const auto devices = devices_of(file);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0][5], (std::pair<std::string, std::string>{"IsMaster", GetParam().text}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryMaster,
                         testing::Values(MasterCase{"one", 1, "true"}, MasterCase{"all_bits", 255, "true"},
                                         MasterCase{"zero", 0, "false"}),
                         [](const auto& p) { return std::string(p.param.title); });

TEST_F(Registry, ExistingDocumentKeepsItsRootAndOtherContent)
{
    const std::string before = "<?xml version=\"1.0\" ?>\n"
                               "<!-- hand-made -->\n"
                               "<Registry site=\"north\">\n"
                               "    <Note>keep</Note>\n"
                               "</Registry>\n";
    write_bytes(file, before);
    ASSERT_EQ(save_first(file), 1);
    const std::string after = read_bytes(file);
    // Everything before the first new Device must equal everything before the old closing root
    // tag: declaration, comment, site attribute, Note and their indentation, byte for byte.
    EXPECT_EQ(after.substr(0, after.find("    <Device>")), before.substr(0, before.find("</Registry>")));
    // The root is named Registry here, and the device goes straight under it; no Devices element
    // is added inside.
    EXPECT_EQ(after.find("<Devices>"), std::string::npos);
    EXPECT_EQ(devices_of(file).size(), 1u);
}

struct LoadFailureCase {
    const char* title;
    const char* contents; // null: no file at all
    const char* path;     // relative to the test directory
    const char* message;
};

class RegistryLoadFailure : public Registry, public testing::WithParamInterface<LoadFailureCase> {};

TEST_P(RegistryLoadFailure, FalseWithTinyXmlTextAndFileUntouched)
{
    const auto& c = GetParam();
    const fs::path target = dir / c.path;
    // Null and empty differ: an empty string writes a file of zero bytes, while null writes
    // nothing at all.
    if (c.contents != nullptr)
        write_bytes(target, c.contents);
    // Taken after the input file is written, so the later comparison shows that the failed call
    // added no file or folder.
    const auto entries_before = dir.entries();

    EXPECT_EQ(save_first(target), 0);
    EXPECT_STREQ(RSA_GetLastError(), c.message);
    EXPECT_EQ(dir.entries(), entries_before);
    if (c.contents != nullptr) {
        EXPECT_EQ(read_bytes(target), c.contents);
    }
}

// An existing file without content is an error, not the start of a new registry. A declaration or
// comment alone parses without error in TinyXML but leaves no root, hence the separate message. A
// missing folder is reported, not created.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryLoadFailure,
    testing::Values(LoadFailureCase{"empty_file", "", "r.xml", "Error document empty."},
                    LoadFailureCase{"blanks_only", " \n", "r.xml", "Error document empty."},
                    LoadFailureCase{"declaration_only", "<?xml version=\"1.0\" ?>\n", "r.xml",
                                    "Failed to load file: No root element."},
                    LoadFailureCase{"comment_only", "<!-- nothing -->", "r.xml",
                                    "Failed to load file: No root element."},
                    LoadFailureCase{"unclosed_element", "<Devices><Device></Devices>", "r.xml", "Error reading end tag."},
                    LoadFailureCase{"folder_missing", nullptr, "no/such/r.xml", "Failed to open file"}),
    [](const auto& p) { return std::string(p.param.title); });

// TinyXML prints a few values it cannot read back; an append that would
// write one is refused rather than leave a file that loads differently.
// Folding of spaces is the format's own reading and does not count.
struct ReadBackCase {
    const char* title;
    const char* before; // file contents before the append
    const char* module_type;
    const char* stored; // the ModuleType read back; null: the append is refused
};

class RegistryReadBack : public Registry, public testing::WithParamInterface<ReadBackCase> {};

TEST_P(RegistryReadBack, AppendsOnlyWhatReadsBack)
{
    const auto& c = GetParam();
    write_bytes(file, c.before);
    const keyloom_bool saved = RSA_SavePublicKeyXml(test::text(file).c_str(), kId, kKey, c.module_type, "V1.0.0", "V1.0.1", 1);
    // A refusal must look like any failed save: false, the save message, the old bytes untouched
    // and no temporary file.
    if (c.stored == nullptr) {
        EXPECT_EQ(saved, 0);
        EXPECT_STREQ(RSA_GetLastError(), "Save public keys file failed!");
        EXPECT_EQ(read_bytes(file), c.before);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"publicKeys.xml"});
        return;
    }
    ASSERT_EQ(saved, 1);
    const auto devices = devices_of(file);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0][2], std::make_pair(std::string("ModuleType"), std::string(c.stored)));
}

constexpr const char* kEmptyRegistry = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Devices />\n";

// TinyXML prints a declaration's encoding unescaped, so a quote inside it ends the value early. It
// skips a byte order mark at the start of text as if it were white space. In UTF-8 mode 0xE9
// announces a three-byte character, so reading swallows the "&a" of the "&apos;" printed after it,
// and the apostrophe is lost. By contrast "&#x41;" must come back as those six characters, not as
// the letter A.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryReadBack,
    testing::Values(
        ReadBackCase{"quote_in_declaration", "<?xml version=\"1.0\" encoding=\"a&quot;b\" ?>\n<Devices />\n", "other",
                     nullptr},
        ReadBackCase{"text_beginning_with_bom", kEmptyRegistry, "\xEF\xBB\xBFx", nullptr},
        ReadBackCase{"utf8_text", kEmptyRegistry, "Caf\xC3\xA9 \xE4\xB8\xAD's", "Caf\xC3\xA9 \xE4\xB8\xAD's"},
        ReadBackCase{"ansi_byte_before_apostrophe", kEmptyRegistry, "Caf\xE9's", nullptr},
        ReadBackCase{"hex_reference_in_text", kEmptyRegistry, "&#x41;", "&#x41;"},
        ReadBackCase{"spaces_only_text", kEmptyRegistry, "   ", ""},
        ReadBackCase{"runs_of_spaces", kEmptyRegistry, "  a   b ", "a b"},
        ReadBackCase{"markup_characters", kEmptyRegistry, "<a & \"b\">", "<a & \"b\">"}),
    [](const auto& p) { return std::string(p.param.title); });

TEST_F(Registry, DirectoryInPlaceOfTheFileFailsToOpen)
{
    fs::create_directory(file);
    EXPECT_EQ(save_first(file), 0);
    EXPECT_STREQ(RSA_GetLastError(), "Failed to open file");
}

struct NullCase {
    const char* title;
    int null_arg; // index among path, publicKey, moduleType, moduleVersion, otaVersion
};

class RegistryNullArgument : public Registry, public testing::WithParamInterface<NullCase> {};

// The id is not among the tested arguments because a null id is accepted and saved as an empty ID.
TEST_P(RegistryNullArgument, RefusedBeforeAnyFileWork)
{
    const std::string path = test::text(file);
    const char* args[5] = {path.c_str(), "1", "m", "v", "o"};
    args[GetParam().null_arg] = nullptr;
    EXPECT_EQ(RSA_SavePublicKeyXml(args[0], kId, args[1], args[2], args[3], args[4], 1), 0);
    EXPECT_STREQ(RSA_GetLastError(), "Invalid input parameters.");
    EXPECT_TRUE(dir.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryNullArgument,
                         testing::Values(NullCase{"path", 0}, NullCase{"public_key", 1}, NullCase{"module_type", 2},
                                         NullCase{"module_version", 3}, NullCase{"ota_version", 4}),
                         [](const auto& p) { return std::string(p.param.title); });

TEST_F(Registry, FailedFinalSaveReturnsFalseAndKeepsTheFile)
{
    ASSERT_EQ(save_first(file), 1);
    const std::string before = read_bytes(file);
    platform::set_fault_plan({});
    // This save runs with no fault planned, only to count the operations that can fail; the loop
    // then fails them one by one.
    ASSERT_EQ(save_first(file), 1);
    const std::uint64_t points = platform::fault_points_seen();
    // With a count of zero the loop would not run and the test would pass without checking
    // anything.
    ASSERT_GT(points, 0u);

    for (std::uint64_t k = 1; k <= points; ++k) {
        SCOPED_TRACE("fault at operation " + std::to_string(k));
        // The counting save appended a second device, so each round starts again from the
        // one-device file.
        write_bytes(file, before);
        platform::set_fault_plan({k, ENOSPC, false});
        EXPECT_EQ(save_first(file), 0);
        // Cleared before the checks, so that they and the next round's write_bytes run without a
        // planned fault.
        platform::set_fault_plan({});
        EXPECT_STREQ(RSA_GetLastError(), "Save public keys file failed!");
        EXPECT_EQ(read_bytes(file), before);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"publicKeys.xml"});
    }
}

TEST_F(Registry, FailedCreationLeavesNoFile)
{
    // The file does not exist yet, so the first operation to fail belongs to its creation. That is
    // reported as a failure to open, unlike a failed save of an existing registry.
    platform::set_fault_plan({1, ENOSPC, true});
    EXPECT_EQ(save_first(file), 0);
    EXPECT_STREQ(RSA_GetLastError(), "Failed to open file");
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(Registry, ReadOnlyFileIsNotReplaced)
{
#if !defined(_WIN32)
    // Root bypasses the permission bits, so the save would not be refused.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write any file";
#endif
    ASSERT_EQ(save_first(file), 1);
    const std::string before = read_bytes(file);
    // 0444 on POSIX, the read-only attribute on Windows.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // On POSIX, renaming a new file over this one needs write permission on the folder only, so
    // the file's own read-only mode has to be respected explicitly.
    EXPECT_EQ(save_first(file), 0);
    EXPECT_STREQ(RSA_GetLastError(), "Save public keys file failed!");
    EXPECT_EQ(read_bytes(file), before);
}

// A successful call does not clear the message, so callers must go by the return value and read
// RSA_GetLastError() only after a 0.
TEST_F(Registry, SuccessKeepsTheLastMessage)
{
    EXPECT_EQ(RSA_SavePublicKeyXml(nullptr, kId, "1", "m", "v", "o", 1), 0);
    ASSERT_EQ(save_first(file), 1);
    EXPECT_STREQ(RSA_GetLastError(), "Invalid input parameters.");
}

// The atomic save must write what TinyXML's own printer writes. Through a
// binary stream, so the bytes are the same on every system: SaveFile(path)
// goes through a text stream, which adds a CR to each line on Windows.
struct PrintCase {
    const char* title;
    const char* source;
};

class XmlPrinter : public testing::TestWithParam<PrintCase> {};

TEST_P(XmlPrinter, SameBytesAsSaveFile)
{
    TiXmlDocument doc;
    doc.Parse(GetParam().source);
    ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
    TempDir dir;
    std::FILE* printed = std::fopen(test::text(dir / "tinyxml.xml").c_str(), "wb");
    ASSERT_NE(printed, nullptr);
    // The result is kept and asserted only after fclose, so the stream is closed even if saving
    // failed, and its buffered bytes are on disk before the files are compared.
    const bool saved = doc.SaveFile(printed);
    ASSERT_EQ(std::fclose(printed), 0);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(save_xml_document(doc, dir / "ours.xml"));
    EXPECT_EQ(read_bytes(dir / "ours.xml"), read_bytes(dir / "tinyxml.xml"));
}

// The sources differ on purpose from TinyXML's printed form: single-quoted attributes come out
// double-quoted, and <E></E> becomes <E />. The byte order mark is remembered on parsing and must
// be written back.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlPrinter,
    testing::Values(PrintCase{"registry", "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Devices><Device><ID>00</ID>"
                                          "<IsMaster>true</IsMaster></Device></Devices>"},
                    PrintCase{"escapes_and_empty", "<R><T>a &amp; &lt;b&gt; &quot;c&apos;</T><E></E><S/></R>"},
                    PrintCase{"comment_attributes_mixed", "<!-- c --><R a=\"1\" b='x&amp;y'>t<C/>u<!--in--></R>"},
                    PrintCase{"byte_order_mark", "\xEF\xBB\xBF<?xml version=\"1.0\" ?><R>x</R>"},
                    PrintCase{"cdata_and_unknown", "<R><![CDATA[a<b]]><!DOCTYPE x></R>"}),
    [](const auto& p) { return std::string(p.param.title); });

} // namespace
} // namespace keyloom
