// The subcommands over the library's other exports, through the real binary.
#include "cli_runner.h"

#include "pseudo_terminal.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

namespace keyloom::cli::test {
namespace {

using keyloom::test::read_bytes;
using keyloom::test::TempDir;
using keyloom::test::write_bytes;

// Drives the privkey, registry, guids, config and burn subcommands and checks both what they print
// and what they leave behind. Most tests make a temporary folder, run one command to write a file,
// then read it back through a second command or directly. Failures met while running must exit 1
// with a "keyloom: " message. The burn test sends to a pseudo-terminal in place of a real port and
// reads the far end.
const std::string kGuidA = "33221100554477668899AABBCCDDEEFF";
// All 16 bytes differ, as they do in kGuidA, so a change in byte order would show.
const std::string kGuidB = "000102030405060708090A0B0C0D0E0F";
// 220 + 4 = 224 hex digits, the length of a key blob. The ending differs from the filler, so a cut
// or shifted blob is noticed.
const std::string kBlobA = std::string(220, 'A') + "0123";
const std::string kBlobB = std::string(222, '5') + "EF";

class PrivkeyFormat : public ::testing::TestWithParam<std::string> {};

// The first save takes the GUID as an argument and the blob from standard input; the second takes
// both from one input line and must append to the same file. Both formats have to give back the
// same text.
TEST_P(PrivkeyFormat, SavesFromInputThenGetsByIndex)
{
    TempDir tmp;
    const std::string file = (tmp / "keys").string();
    const std::string& format = GetParam();

    auto r = run_cli({"privkey", "save", "--format", format, file, kGuidA}, kBlobA + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_cli({"privkey", "save", "--format", format, file}, kGuidB + " " + kBlobB + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // A binary record is 16 bytes of GUID and 112 of blob, 128 in all, so two make 256.
    if (format == "bin")
        EXPECT_EQ(read_bytes(file).size(), 256u);
    else
        EXPECT_EQ(read_bytes(file), kGuidA + "," + kBlobA + "\r\n" + kGuidB + "," + kBlobB + "\r\n");

    // Asked for in reverse, so output in file order would fail.
    r = run_cli({"privkey", "get", "--format", format, file, "1", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kGuidB + " " + kBlobB + "\n" + kGuidA + " " + kBlobA + "\n");

    // Indexes start at 0, so 2 is the first one past the end.
    r = run_cli({"privkey", "get", "--format", format, file, "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, format == "bin" ? "keyloom: no record 2 in " + file + "\n" : "keyloom: no line 2 of " + file + "\n");
}

// The arguments are fine and the data is not, so the status is 1 and not the 2 of a usage error.
TEST_P(PrivkeyFormat, MalformedInputLineFails)
{
    TempDir tmp;
    const auto r = run_cli({"privkey", "save", "--format", GetParam(), (tmp / "keys").string()}, kGuidA + " ABC\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("keyloom: standard input line 1: ", 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cli, PrivkeyFormat, ::testing::Values("bin", "csv"));

TEST(CliRegistry, AddsDevicesWithPublicKeyFromInput)
{
    TempDir tmp;
    const std::string file = (tmp / "registry.xml").string();
    // The file does not exist yet, so the first add has to create it.
    auto r = run_cli({"registry", "add", file, "--id", kGuidA, "--public-key", "12345", "--module-type", "other",
                      "--module-version", "V1.0.0", "--ota-version", "V2.0.0", "--master"});
    ASSERT_EQ(r.status, 0) << r.err;
    // "-" takes the key from the first input line. The CR and the line "rest" are there to show
    // that neither gets into the XML.
    r = run_cli({"registry", "add", file, "--id", kGuidB, "--public-key", "-", "--module-type", "other",
                 "--module-version", "V1.0.0", "--ota-version", "V2.0.0"},
                "67890\r\nrest\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string xml = read_bytes(file);
    EXPECT_NE(xml.find("<ID>" + kGuidA + "</ID>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<PublicKey>67890</PublicKey>"), std::string::npos) << xml;
    // Only the first device was added with --master, so finding both values shows that the second
    // add kept the first device.
    EXPECT_NE(xml.find("<IsMaster>true</IsMaster>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<IsMaster>false</IsMaster>"), std::string::npos) << xml;
}

TEST(CliRegistry, UnreadableRegistryFails)
{
    TempDir tmp;
    write_bytes(tmp / "bad.xml", "<Devices><Device>");
    const auto r = run_cli({"registry", "add", (tmp / "bad.xml").string(), "--id", kGuidA, "--public-key", "1",
                            "--module-type", "t", "--module-version", "v", "--ota-version", "o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("keyloom: " + (tmp / "bad.xml").string() + ": ", 0), 0u) << r.err;
    // The parser's reason must fit on the same line as the file name.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(CliGuids, GeneratesThenGetsByIndex)
{
    TempDir tmp;
    const std::string file = (tmp / "guids.bin").string();
    auto r = run_cli({"guids", "generate", file, "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 GUIDs written to " + file + "\n");
    const std::string bytes = read_bytes(file);
    // Three GUIDs of 16 bytes each.
    ASSERT_EQ(bytes.size(), 48u);

    r = run_cli({"guids", "get", file, "2", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Builds the expected text from the file's own bytes: record 2 is bytes 32 to 47, two digits
    // per byte, high half first.
    auto hex = [&](std::size_t record) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string text;
        for (std::size_t i = 16 * record; i < 16 * record + 16; ++i) {
            // Without the cast a byte from 0x80 up could be negative and index outside kDigits.
            const auto b = static_cast<unsigned char>(bytes[i]);
            text += kDigits[b >> 4];
            text += kDigits[b & 15];
        }
        return text;
    };
    EXPECT_EQ(r.out, hex(2) + "\n" + hex(0) + "\n");

    r = run_cli({"guids", "get", file, "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "keyloom: no GUID 3 in " + file + " (it holds 3)\n");
}

TEST(CliConfig, SetKeepsOtherValuesAndShowPrintsAll)
{
    TempDir tmp;
    const std::string file = (tmp / "config.xml").string();
    auto r = run_cli({"config", "set", file, "--generate-guid", "true", "--guid-number", "100", "--guid-file",
                      "guids.bin", "--com", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Names two other settings; the four from the first call must survive. BurnDevice is set by
    // neither and has to show as false.
    r = run_cli({"config", "set", file, "--device-number", "5", "--command-format", "fmt"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_cli({"config", "show", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "GenerateGuid=true\nGuidNumber=100\nGuidFile=guids.bin\nBurnDevice=false\nDeviceNumber=5\nCOM=3\n"
                     "CommandFormat=fmt\n");
}

TEST(CliConfig, ShowOfMissingFileReportsTheReaderText)
{
    TempDir tmp;
    const auto r = run_cli({"config", "show", (tmp / "none.xml").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "keyloom: cannot read " + (tmp / "none.xml").string() + ": No such file or directory\n");
}

TEST(CliConfig, SetIntoMissingFolderFails)
{
    TempDir tmp;
    const auto r = run_cli({"config", "set", (tmp / "no" / "c.xml").string(), "--com", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("keyloom: ", 0), 0u) << r.err;
}

TEST(CliBurn, PortThatDoesNotExistFails)
{
    const auto r = run_cli({"burn", "--port", "0", "--hex", "0102"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_error_line(r.err, "cannot open port 0: ")) << r.err;
}

TEST(CliBurn, SendsBytesToTheMappedPort)
{
    // The library maps COMn to $XDG_CONFIG_HOME/keyloom/ports/COMn when that
    // exists; here it is the far end of a pseudo-terminal.
    TempDir tmp;
    keyloom::test::PseudoTerminal com7;
    keyloom::test::link_port(keyloom::test::ports_folder(tmp.path()), 7, com7.name());
    com7.read_without_waiting();
    const int master = com7.master();
    // Each run purges the line when it opens the port, and on a pseudo-terminal
    // that also drops what the far end has not read yet: read after every run.
    const auto arrived = [master](std::size_t expected) {
        std::string got;
        for (int tries = 0; tries < 500 && got.size() < expected; ++tries) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            char buffer[64];
            const auto n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    };
    CliRun run;
    run.args = {"burn", "--port", "7", "--hex", "48656C6C6F"};
    // Points the library at the temporary folder, where COM7 was linked above.
    run.env = {"XDG_CONFIG_HOME=" + tmp.path().string()};
    const auto r = run_cli(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5 bytes sent to port 7\n");
    EXPECT_EQ(arrived(5), "Hello");

    // "-" reads the bytes from standard input.
    run.args = {"burn", "--port", "7", "--file", "-"};
    // The length is given because the text starts with a NUL, which would otherwise end it. The
    // bytes 00, FF and 21 must arrive unchanged.
    run.input = std::string("\0\xFF!", 3);
    const auto piped = run_cli(run);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "3 bytes sent to port 7\n");
    EXPECT_EQ(arrived(3), std::string("\0\xFF!", 3));
}

TEST(CliBurn, UnreadableFileFails)
{
    TempDir tmp;
    const auto r = run_cli({"burn", "--port", "1", "--file", (tmp / "none").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("keyloom: cannot read ", 0), 0u) << r.err;
}

} // namespace
} // namespace keyloom::cli::test
