// The tool against what a careless or hostile user hands it: special files
// in place of files, torn and garbled entries, numbers with leading zeros,
// texts XML cannot hold, a full disk and lost standard output. Each row runs
// the real binary and states the exit status and the one error line.
#include "cli_runner.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

// Runs the command-line tool once per table row in a fresh folder and compares its exit status,
// error line, standard output and, where a row asks, one file left behind. The tables feed the one
// parameterized test, which makes the folder and its special files and hands both to `run_row`;
// that expands the row, runs the tool and checks the result. The tests outside the tables cover
// what a row cannot express: a mounted full device, a look at a running process, a second XML
// reader. The tables use the string constants while the program starts, so those constants must
// stay defined above them.
extern char** environ;

namespace keyloom::cli::test {
namespace {

namespace fs = std::filesystem;
using keyloom::test::read_bytes;
using keyloom::test::TempDir;
using keyloom::test::write_bytes;

// 32 hex digits, so 16 bytes; with the 112 bytes of `kBlob` this makes one 128-byte binary record.
const std::string kGuid = "33221100554477668899AABBCCDDEEFF";
// 220 + 4 = 224 hex digits. The tail differs from the filler, so a blob that loses its end cannot
// pass for a whole one.
const std::string kBlob = std::string(220, 'A') + "0123";
// 32 + 1 + 224 + 2 = 259 bytes. The rows cut it by count: the first 257 bytes are the entry
// without its line end, the first 100 stop inside the blob.
const std::string kCsvLine = kGuid + "," + kBlob + "\r\n";

// Nine 128-byte records, record i filled with the byte i: index 010 read
// as octal would be record 8 and succeed.
std::string nine_records()
{
    // Ends as 9 * 128 = 1152 bytes with valid indexes 0 to 8, so index 10 is missing while index 8
    // is the last record.
    std::string bytes;
    // The count-and-character constructor keeps record 0 as 128 real NUL bytes; a C string would
    // end at the first.
    for (char i = 0; i < 9; ++i)
        bytes += std::string(128, i);
    return bytes;
}

// The line `privkey get` must print for record i of `nine_records`: the first 16 bytes as the
// GUID, a space, the other 112 as the blob. Holds for i from 0 to 255, since one byte gives two
// digits.
std::string record_hex(int i)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // High half first, then low half: i = 8 gives "08", repeated 16 times for the GUID and 112
    // times for the blob.
    const std::string byte{kDigits[i >> 4], kDigits[i & 15]};
    std::string guid;
    std::string blob;
    for (int k = 0; k < 16; ++k)
        guid += byte;
    for (int k = 0; k < 112; ++k)
        blob += byte;
    // A space parts the two here, although the CSV file itself uses a comma; the CSV row that
    // reads an entry back expects the space as well.
    return guid + " " + blob + "\n";
}

// Only two fields are present, so `show_long_text` also fixes what is printed for the absent ones,
// such as GuidNumber=0. The 600-byte name shows that a long text comes back whole. Rows that
// refuse a change compare the file with this text byte for byte.
const std::string kConfig = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<mossbrook:Configuration>\n"
                            "    <Configuration>\n        <GuidFile>" +
                            std::string(600, 'g') +
                            "</GuidFile>\n        <COM>3</COM>\n    </Configuration>\n</mossbrook:Configuration>\n";

// One run of the tool. In arguments, file names and expected texts, "@" stands
// for the row's own folder. Every folder holds `fifo` (a FIFO), `zero` (a
// link to /dev/zero), `huge` (a sparse 100 GiB file) and `folder` (an empty directory).
struct Row {
    // Becomes part of the test name through `row_name`, so a table row may use only letters,
    // digits and underscores and must not repeat a name within its table.
    std::string name;
    // Without the program's own name. Rows use designated initializers, which C++ accepts only in
    // declaration order, so moving a field here breaks the tables.
    std::vector<std::string> args;
    // Names are relative to the row's folder and carry no "@"; missing parent folders are made.
    // The contents are written as given, so an "@" inside them stays an "@".
    std::vector<std::pair<std::string, std::string>> files = {}; // written first
    // Passed on unchanged, with no "@" replaced.
    std::string input = {};
    // Then this many more 'x' bytes: made when the row runs, so the rows
    // every test process builds at start stay small.
    std::size_t input_fill = 0;
    bool stdout_full = false; // standard output is /dev/full
    // In these tables 2 goes with arguments refused as such, like a hex number or one out of
    // range, and 1 with work that failed on a file, its contents or the output.
    int status = 0;
    std::string message = {}; // part of the one error line; empty: nothing on standard error
    std::string out = {};     // standard output, exactly
    // Given without "@"; empty skips the file check. If `part` is set, `holds` is ignored. As an
    // empty `holds` means absent, a row cannot ask for a file that exists with no bytes.
    std::string file = {};    // then holds exactly `holds` ("" = absent), or contains `part`
    std::string holds = {};
    std::string part = {};
};

// Puts the folder and a slash in place of "@": with the folder /tmp/t, "@k.bin" becomes
// "/tmp/t/k.bin". Since this is done at each "@", a row's text cannot hold a literal one.
std::string at(std::string text, const fs::path& dir)
{
    // The search goes on behind the inserted text, here at 0 + 6 + 1 = 7 for /tmp/t. Without that
    // step a folder whose own name holds "@" would be expanded again without end.
    for (std::size_t p = text.find('@'); p != std::string::npos; p = text.find('@', p + dir.string().size() + 1))
        text.replace(p, 1, dir.string() + "/");
    return text;
}

// Returns void because the ASSERT macros need it; a failed one leaves this function only, not its
// caller. The folder must exist and hold none of the four names yet.
void make_fixtures(const fs::path& dir)
{
    // Nobody opens the other end, so a plain blocking open for reading would wait forever. That is
    // what makes it a test for "refused at once".
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // `truncate` changes only a file that exists, so an empty one is made first.
    std::ofstream(dir / "huge").close();
    // 100 * 2^30 = 107374182400 does not fit a 32-bit int, hence the shift is done in `off_t`.
    ASSERT_EQ(::truncate((dir / "huge").c_str(), off_t{100} << 30), 0); // sparse: no disk used
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_directory(dir / "folder");
}

// Writes the row's files, runs the tool, then compares. The folder must already exist. The checks
// are EXPECTs, so one mismatch does not hide the others and a caller looping over rows reaches the
// next row.
void run_row(const Row& row, const fs::path& dir)
{
    // Names the row in failures, which matters where several rows run inside one test.
    SCOPED_TRACE(row.name);
    for (const auto& [name, bytes] : row.files) {
        // For "keyloom/ports/COM10/x" this makes COM10 itself a folder, which is how a row maps a
        // port to something that cannot be opened. For a plain "k.bin" the parent is the row's
        // folder and nothing is made.
        fs::create_directories((dir / name).parent_path());
        write_bytes(dir / name, bytes);
    }

    CliRun run;
    // Expansion waits until now because the folder's name is not known when the tables are built.
    for (const auto& a : row.args)
        run.args.push_back(at(a, dir));
    run.input = row.input;
    // With an empty `input` and a fill of (16 << 20) + 1, the tool is offered 16777217 bytes, one
    // above the bound named in the error.
    run.input.append(row.input_fill, 'x');
    // The port mappings under keyloom/ports are looked up below this folder, so a row can supply
    // its own and the user's real settings play no part.
    run.env = {"XDG_CONFIG_HOME=" + dir.string()};
    if (row.stdout_full)
        run.stdout_path = "/dev/full";
    // A limit for a tool that waits on the FIFO or reads /dev/zero without end, which would
    // otherwise hold up the test run.
    run.timeout_seconds = 20;
    const auto r = run_cli(run);

    // The error text is added to the report, since a wrong status alone does not say what went
    // wrong.
    EXPECT_EQ(r.status, row.status) << r.err;
    // An empty `message` is a demand of its own: a row that expects success also fails on a stray
    // warning.
    if (row.message.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_TRUE(is_error_line(r.err, at(row.message, dir))) << r.err;
    EXPECT_EQ(r.out, at(row.out, dir));
    // The order of the cases matters: `part` is asked first, because a row that sets it leaves
    // `holds` empty, which would otherwise be read as "must be absent".
    if (!row.file.empty()) {
        const fs::path file = dir / row.file;
        if (!row.part.empty())
            EXPECT_NE(read_bytes(file).find(row.part), std::string::npos) << read_bytes(file);
        else if (row.holds.empty())
            EXPECT_FALSE(fs::exists(file)) << file;
        else
            EXPECT_EQ(read_bytes(file), row.holds);
    }
}

// Adds nothing to the library's fixture; it only ties the row type to the test, so that the tables
// can share one test body.
class Hostile : public ::testing::TestWithParam<Row> {};

// Each row gets its own folder, so rows can reuse names such as k.csv without seeing each other's
// files.
TEST_P(Hostile, ExitStatusAndMessage)
{
    TempDir tmp;
    make_fixtures(tmp.path());
    run_row(GetParam(), tmp.path());
}

// Without this the library would number the rows, and a failure would have to be counted out in
// the table.
std::string row_name(const ::testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

// These two are std::string, not char arrays, so that rows can join them with + after a literal.
const std::string kNotExpected = "not expected";
const std::string kNotEntry = "is not a private key entry";

const Row kPrivkeyRows[] = {
    // Numbers are decimal.
    {.name = "get_leading_zero_is_decimal",
     .args = {"privkey", "get", "--format", "bin", "@k.bin", "010"},
     .files = {{"k.bin", nine_records()}},
     .status = 1,
     .message = "no record 10 in @k.bin"},
    {.name = "get_08_is_eight",
     .args = {"privkey", "get", "--format", "bin", "@k.bin", "08"},
     .files = {{"k.bin", nine_records()}},
     .out = record_hex(8)},
    {.name = "get_hex_number_refused",
     .args = {"privkey", "get", "--format", "bin", "@k.bin", "0x1"},
     .status = 2,
     .message = "decimal"},
    // Special files in place of a file: refused at once, never waited on or read without end.
    {.name = "get_bin_fifo", .args = {"privkey", "get", "--format", "bin", "@fifo", "0"}, .status = 1,
     .message = "cannot open @fifo: not a regular file"},
    {.name = "get_bin_zero", .args = {"privkey", "get", "--format", "bin", "@zero", "0"}, .status = 1,
     .message = "cannot open @zero: not a regular file"},
    {.name = "get_csv_fifo", .args = {"privkey", "get", "--format", "csv", "@fifo", "0"}, .status = 1,
     .message = "cannot open @fifo: not a regular file"},
    {.name = "get_csv_zero", .args = {"privkey", "get", "--format", "csv", "@zero", "0"}, .status = 1,
     .message = "cannot open @zero: not a regular file"},
    // A CSV entry is taken only whole; nothing reaches standard output otherwise.
    {.name = "csv_torn_line",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "0"},
     .files = {{"k.csv", kCsvLine.substr(0, 100)}},
     .status = 1,
     .message = "line 0 of @k.csv " + kNotEntry},
    {.name = "csv_line_without_its_end",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "1"},
     .files = {{"k.csv", kCsvLine + kCsvLine.substr(0, 257)}},
     .status = 1,
     .message = "line 1 of @k.csv " + kNotEntry},
    {.name = "csv_junk",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "0"},
     .files = {{"k.csv", "hello, world\r\n"}},
     .status = 1,
     .message = kNotEntry},
    {.name = "csv_nuls",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "0"},
     .files = {{"k.csv", kGuid + "," + std::string(224, '\0') + "\r\n"}},
     .status = 1,
     .message = kNotEntry},
    {.name = "csv_short_blob",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "0"},
     .files = {{"k.csv", kGuid + "," + kBlob.substr(0, 200) + "\r\n"}},
     .status = 1,
     .message = kNotEntry},
    {.name = "csv_extra_field",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "0"},
     .files = {{"k.csv", kGuid + "," + kBlob + ",x\r\n"}},
     .status = 1,
     .message = kNotEntry},
    {.name = "csv_overlong_line",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "0"},
     .files = {{"k.csv", std::string(100000, 'A') + "\r\n"}},
     .status = 1,
     .message = kNotEntry},
    {.name = "csv_empty_line",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "0"},
     .files = {{"k.csv", "\r\n" + kCsvLine}},
     .status = 1,
     .message = "line 0 of @k.csv " + kNotEntry},
    {.name = "csv_good_then_bad_prints_nothing",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "0", "1"},
     .files = {{"k.csv", kCsvLine + "junk\r\n"}},
     .status = 1,
     .message = "line 1 of @k.csv " + kNotEntry},
    {.name = "csv_past_the_end",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "1"},
     .files = {{"k.csv", kCsvLine}},
     .status = 1,
     .message = "no line 1 of @k.csv"},
    {.name = "csv_after_an_empty_line",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "1"},
     .files = {{"k.csv", "\n" + kGuid + "," + kBlob + "\n"}},
     .out = kGuid + " " + kBlob + "\n"},
    // Key material never on the command line.
    {.name = "save_blob_argument_refused",
     .args = {"privkey", "save", "--format", "bin", "@k.bin", kGuid, kBlob},
     .status = 2,
     .message = kNotExpected,
     .file = "k.bin"},
    {.name = "save_blob_from_input",
     .args = {"privkey", "save", "--format", "csv", "@k.csv", kGuid},
     .input = kBlob + "\n",
     .file = "k.csv",
     .holds = kCsvLine},
    {.name = "save_blob_file",
     .args = {"privkey", "save", "--format", "csv", "@k.csv", kGuid, "--blob-file", "@blob"},
     .files = {{"blob", "  " + kBlob + "\r\n"}},
     .file = "k.csv",
     .holds = kCsvLine},
    {.name = "save_blob_file_garbled",
     .args = {"privkey", "save", "--format", "csv", "@k.csv", kGuid, "--blob-file", "@blob"},
     .files = {{"blob", kBlob + "00"}},
     .status = 1,
     .message = "@blob: expected a key blob (224 hex digits)",
     .file = "k.csv"},
    {.name = "save_endless_input_line",
     .args = {"privkey", "save", "--format", "csv", "@k.csv"},
     .input = std::string(5000, '0'),
     .status = 1,
     .message = "standard input line 1: longer than 4096 bytes",
     .file = "k.csv"},
    // Pairs: every line is checked before the first is saved.
    {.name = "save_pairs",
     .args = {"privkey", "save", "--format", "csv", "@k.csv"},
     .input = kGuid + " " + kBlob + "\n\n" + kGuid + "," + kBlob + "\r\n",
     .file = "k.csv",
     .holds = kCsvLine + kCsvLine},
    {.name = "save_pairs_bad_last_line_saves_none",
     .args = {"privkey", "save", "--format", "csv", "@k.csv"},
     .files = {{"k.csv", kCsvLine}},
     .input = kGuid + " " + kBlob + "\n" + kGuid + " " + kBlob + "\n" + kGuid + " " + kBlob + "\n" + kGuid + " 00\n",
     .status = 1,
     .message = "standard input line 4: expected a GUID (32 hex digits) and a key blob (224 hex digits)",
     .file = "k.csv",
     .holds = kCsvLine},
    {.name = "save_pairs_over_long_last_line_saves_none",
     .args = {"privkey", "save", "--format", "bin", "@k.bin"},
     .input = kGuid + " " + kBlob + "\n" + std::string(5000, '0'),
     .status = 1,
     .message = "standard input line 2: longer than 4096 bytes",
     .file = "k.bin"},
    // Lost output is a failure.
    {.name = "get_to_full_stdout",
     .args = {"privkey", "get", "--format", "csv", "@k.csv", "0"},
     .files = {{"k.csv", kCsvLine}},
     .stdout_full = true,
     .status = 1,
     .message = "cannot write to standard output: No space left on device"},
};
// The first argument leads the test names, as in Privkey/Hostile.ExitStatusAndMessage/csv_junk,
// which is also what a filter has to match.
INSTANTIATE_TEST_SUITE_P(Privkey, Hostile, ::testing::ValuesIn(kPrivkeyRows), row_name);

// A GUID is 16 bytes, so 9 * 16 = 144 bytes hold indexes 0 to 8. Read as octal, "010" would be 8
// and succeed, so the error naming 10 tells the readings apart. In `get_08_is_eight` only the last
// GUID is zero bytes and the rest are 'x', so 32 zeros can come from index 8 alone. `generate`
// shows the same by its count: 10, not 8.
const Row kGuidsRows[] = {
    {.name = "get_leading_zero_is_decimal",
     .args = {"guids", "get", "@g.bin", "010"},
     .files = {{"g.bin", std::string(9 * 16, 'x')}},
     .status = 1,
     .message = "no GUID 10 in @g.bin (it holds 9)"},
    {.name = "get_08_is_eight",
     .args = {"guids", "get", "@g.bin", "08"},
     .files = {{"g.bin", std::string(8 * 16, 'x') + std::string(16, '\0')}},
     .out = std::string(32, '0') + "\n"},
    // Special files in place of a file: refused at once, never waited on or read without end.
    {.name = "get_fifo", .args = {"guids", "get", "@fifo", "0"}, .status = 1,
     .message = "cannot open @fifo: not a regular file"},
    {.name = "get_zero", .args = {"guids", "get", "@zero", "0"}, .status = 1,
     .message = "cannot open @zero: not a regular file"},
    {.name = "generate_leading_zero_is_decimal",
     .args = {"guids", "generate", "@g.bin", "010"},
     .out = "10 GUIDs written to @g.bin\n"},
    {.name = "generate_hex_number_refused",
     .args = {"guids", "generate", "@g.bin", "0x10"},
     .status = 2,
     .message = "decimal",
     .file = "g.bin"},
    {.name = "get_to_full_stdout",
     .args = {"guids", "get", "@g.bin", "0"},
     .files = {{"g.bin", std::string(16, 'x')}},
     .stdout_full = true,
     .status = 1,
     .message = "cannot write to standard output"},
};
// Several names, such as get_to_full_stdout, also stand in the first table; the Guids prefix keeps
// them apart.
INSTANTIATE_TEST_SUITE_P(Guids, Hostile, ::testing::ValuesIn(kGuidsRows), row_name);

// A `set` on a missing c.xml creates it, so refused rows without `files` check that none appears.
// The refused bytes are U+FFFE, U+FFFF and the surrogates U+D800 and U+DFFF;
// `set_neighbours_of_forbidden_kept` takes the characters next to them, U+D7FF, U+E000, U+FFFD and
// U+10000. In `set_ansi_lead_bytes_kept`, ED A0 is followed by a space and EF BF by a dot, so
// neither sequence is complete. A \x escape swallows any hex digits behind it, so the letters
// after one are x or z, never a to f.
const Row kConfigRows[] = {
    {.name = "show_long_text",
     .args = {"config", "show", "@c.xml"},
     .files = {{"c.xml", kConfig}},
     .out = "GenerateGuid=false\nGuidNumber=0\nGuidFile=" + std::string(600, 'g') +
            "\nBurnDevice=false\nDeviceNumber=0\nCOM=3\nCommandFormat=\n"},
    // Special files in place of a file: refused at once, never waited on or read without end.
    {.name = "show_fifo", .args = {"config", "show", "@fifo"}, .status = 1,
     .message = "cannot read @fifo: not a regular file"},
    {.name = "show_zero", .args = {"config", "show", "@zero"}, .status = 1,
     .message = "cannot read @zero: not a regular file"},
    {.name = "show_pipe",
     .args = {"config", "show", "/dev/stdin"},
     .input = kConfig,
     .status = 1,
     .message = "cannot read /dev/stdin: not a regular file"},
    {.name = "set_through_fifo", .args = {"config", "set", "@fifo", "--com", "1"}, .status = 1,
     .message = "cannot read @fifo: not a regular file"},
    {.name = "set_leading_zero_is_decimal",
     .args = {"config", "set", "@c.xml", "--com", "010", "--guid-number=-08", "--device-number", "+007"},
     .file = "c.xml",
     .part = "<GuidNumber>-8</GuidNumber>\n        <GuidFile></GuidFile>\n        <BurnDevice>false</BurnDevice>\n"
             "        <DeviceNumber>7</DeviceNumber>\n        <COM>10</COM>"},
    {.name = "set_hex_number_refused",
     .args = {"config", "set", "@c.xml", "--com", "0x3"},
     .status = 2,
     .message = "decimal",
     .file = "c.xml"},
    {.name = "set_control_character_refused",
     .args = {"config", "set", "@c.xml", "--command-format", "a\x01z"},
     .files = {{"c.xml", kConfig}},
     .status = 1,
     .message = "cannot save @c.xml: CommandFormat holds a control character",
     .file = "c.xml",
     .holds = kConfig},
    {.name = "set_escape_into_new_file_refused",
     .args = {"config", "set", "@c.xml", "--guid-file", "\x1b[31m"},
     .status = 1,
     .message = "GuidFile holds a control character",
     .file = "c.xml"},
    // Characters XML 1.0 forbids that arrive as valid UTF-8; a legacy 8-bit
    // text whose bytes only begin such a sequence is stored.
    {.name = "set_u_fffe_refused",
     .args = {"config", "set", "@c.xml", "--command-format", "a\xEF\xBF\xBEz"},
     .files = {{"c.xml", kConfig}},
     .status = 1,
     .message = "cannot save @c.xml: CommandFormat holds U+FFFE, which XML cannot store",
     .file = "c.xml",
     .holds = kConfig},
    {.name = "set_u_ffff_refused",
     .args = {"config", "set", "@c.xml", "--guid-file", "\xEF\xBF\xBF"},
     .status = 1,
     .message = "GuidFile holds U+FFFF",
     .file = "c.xml"},
    {.name = "set_surrogate_refused",
     .args = {"config", "set", "@c.xml", "--guid-file", "x\xED\xA0\x80"},
     .status = 1,
     .message = "GuidFile holds an encoded surrogate",
     .file = "c.xml"},
    {.name = "set_last_surrogate_refused",
     .args = {"config", "set", "@c.xml", "--guid-file", "\xED\xBF\xBFx"},
     .status = 1,
     .message = "GuidFile holds an encoded surrogate",
     .file = "c.xml"},
    {.name = "set_neighbours_of_forbidden_kept",
     .args = {"config", "set", "@c.xml", "--guid-file", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80"},
     .file = "c.xml",
     .part = "<GuidFile>\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80</GuidFile>"},
    {.name = "set_ansi_lead_bytes_kept",
     .args = {"config", "set", "@c.xml", "--guid-file", "\xED\xA0 \xEF\xBF."},
     .file = "c.xml",
     .part = "<GuidFile>\xED\xA0 \xEF\xBF.</GuidFile>"},
    {.name = "set_tab_kept",
     .args = {"config", "set", "@c.xml", "--command-format", "a\tz"},
     .file = "c.xml",
     .part = "<CommandFormat>a&#x09;z</CommandFormat>"},
    {.name = "show_to_full_stdout",
     .args = {"config", "show", "@c.xml"},
     .files = {{"c.xml", kConfig}},
     .stdout_full = true,
     .status = 1,
     .message = "cannot write to standard output"},
};
// Rows with `kConfig` in both `files` and `holds` prove that a refused `set` leaves the old file
// byte for byte, not merely readable.
INSTANTIATE_TEST_SUITE_P(Config, Hostile, ::testing::ValuesIn(kConfigRows), row_name);

// Arguments for a `registry add` in which only the file and the module type vary, so a refusal can
// be laid to the module type. An "@" in `file` is left for `run_row`; a caller that runs the tool
// directly must pass a real path.
std::vector<std::string> registry_add(std::string file, std::string module_type)
{
    return {"registry", "add", file, "--id", kGuid, "--public-key", "123", "--module-type", module_type,
            "--module-version", "V1", "--ota-version", "V2"};
}

// The module type carries the bad text. \x1f is the last control character below the space, and ED
// B0 80 encodes U+DC00, the first low surrogate, where the config rows try U+D800 and U+DFFF. With
// "-" as the public key the tool reads it from standard input, and 5000 digits pass the limit of
// 4096 bytes. Tab and line feed are control characters too, but XML allows them, so they are
// stored as character references.
const Row kRegistryRows[] = {
    {.name = "control_character_refused",
     .args = registry_add("@r.xml", "a\x01z"),
     .status = 1,
     .message = "cannot save @r.xml: ModuleType holds a control character",
     .file = "r.xml"},
    {.name = "control_character_leaves_file",
     .args = registry_add("@r.xml", "\x1f"),
     .files = {{"r.xml", "<Devices />\n"}},
     .status = 1,
     .message = "ModuleType holds a control character",
     .file = "r.xml",
     .holds = "<Devices />\n"},
    // Special files in place of a file: refused at once, never waited on or read without end.
    {.name = "fifo", .args = registry_add("@fifo", "t"), .status = 1,
     .message = "cannot read @fifo: not a regular file"},
    {.name = "zero", .args = registry_add("@zero", "t"), .status = 1,
     .message = "cannot read @zero: not a regular file"},
    {.name = "endless_public_key_line",
     .args = {"registry", "add", "@r.xml", "--id", kGuid, "--public-key", "-", "--module-type", "t",
              "--module-version", "V1", "--ota-version", "V2"},
     .input = std::string(5000, '1'),
     .status = 1,
     .message = "public key line longer than 4096 bytes",
     .file = "r.xml"},
    {.name = "u_fffe_refused",
     .args = registry_add("@r.xml", "\xEF\xBF\xBE"),
     .files = {{"r.xml", "<Devices />\n"}},
     .status = 1,
     .message = "ModuleType holds U+FFFE",
     .file = "r.xml",
     .holds = "<Devices />\n"},
    {.name = "surrogate_refused",
     .args = registry_add("@r.xml", "a\xED\xB0\x80"),
     .status = 1,
     .message = "cannot save @r.xml: ModuleType holds an encoded surrogate",
     .file = "r.xml"},
    {.name = "tab_and_line_end_kept",
     .args = registry_add("@r.xml", "a\tb\nc"),
     .file = "r.xml",
     .part = "<ModuleType>a&#x09;b&#x0A;c</ModuleType>"},
};
INSTANTIATE_TEST_SUITE_P(Registry, Hostile, ::testing::ValuesIn(kRegistryRows), row_name);

// What is saved, a standard reader takes: every character XML 1.0 allows at
// the edges of the forbidden ranges, through expat (python3's binding,
// without namespaces, as the files' prefixes are not declared).
TEST(XmlSaved, ReadByExpat)
{
    // Asked first, so that a machine without python3 skips the test; otherwise the missing reader
    // would look like a badly saved file.
    if (std::system("python3 -c 'import xml.parsers.expat' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 with expat is not installed";
    TempDir tmp;
    // Tab, line feed and carriage return are the only characters below the space that XML 1.0
    // allows. Then come the marks that need escaping, and the edges: U+D7FF and U+E000 around the
    // surrogates, U+FFFD before U+FFFE, then U+10000 and the last code point, U+10FFFF.
    const std::string text = "\t\n\r &<>\"' ~\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"
                             "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
    const fs::path config = tmp / "c.xml";
    const fs::path registry = tmp / "r.xml";
    // ASSERT, because without both files the reader below would report a missing file, not a bad
    // one.
    ASSERT_EQ(run_cli({"config", "set", config.string(), "--command-format", text, "--guid-file", text}).status, 0);
    ASSERT_EQ(run_cli(registry_add(registry.string(), text)).status, 0);
    for (const fs::path& file : {config, registry}) {
        SCOPED_TRACE(file);
        // After -c the first extra word is sys.argv[1], the file. It is opened in binary, so expat
        // decodes the bytes itself. A parse error is an uncaught exception, which makes python3
        // exit with a nonzero status.
        const std::string command = "python3 -c 'import sys, xml.parsers.expat as e; "
                                    "e.ParserCreate().ParseFile(open(sys.argv[1], \"rb\"))' " + file.string();
        EXPECT_EQ(std::system(command.c_str()), 0) << read_bytes(file);
    }
}

// The index rows mark the edge of 63 bits: 9223372036854775807 is accepted as a number and then
// not found (status 1), one more is refused as an argument (status 2). "--" ends the options, so
// "-1" reaches the number check. The huge file is a regular one, so only the bound of 16777216
// bytes stops it. In `burn_port_leading_zero_is_decimal`, octal would give port 8, and the error
// would name that. Without a mapping, port 200 leads to ttyS199, one less.
const Row kOtherRows[] = {
    // COM10 is mapped to a folder, which no port opens as.
    {.name = "burn_port_leading_zero_is_decimal",
     .args = {"burn", "--port", "010", "--hex", "00"},
     .files = {{"keyloom/ports/COM10/x", ""}},
     .status = 1,
     .message = "cannot open port 10: "},
    {.name = "burn_port_hex_refused", .args = {"burn", "--port", "0x1", "--hex", "00"}, .status = 2, .message = "decimal"},
    // A burn error names the device the port led to on this system.
    {.name = "burn_names_mapped_device",
     .args = {"burn", "--port", "9", "--hex", "00"},
     .files = {{"keyloom/ports/COM9", ""}},
     .status = 1,
     .message = "cannot open port 9: @keyloom/ports/COM9: open: "},
    {.name = "burn_names_default_device",
     .args = {"burn", "--port", "200", "--hex", "00"},
     .status = 1,
     .message = "cannot open port 200: /dev/ttyS199: open: "},
    // What burn sends is read as every other file is: bounded, regular files only.
    {.name = "burn_file_fifo", .args = {"burn", "--port", "1", "--file", "@fifo"}, .status = 1,
     .message = "cannot read @fifo: not a regular file"},
    {.name = "burn_file_zero", .args = {"burn", "--port", "1", "--file", "@zero"}, .status = 1,
     .message = "cannot read @zero: not a regular file"},
    {.name = "burn_file_huge_sparse", .args = {"burn", "--port", "1", "--file", "@huge"}, .status = 1,
     .message = "@huge: more than 16777216 bytes"},
    {.name = "burn_input_over_bound",
     .args = {"burn", "--port", "1", "--file", "-"},
     .input_fill = (16 << 20) + 1,
     .status = 1,
     .message = "standard input: more than 16777216 bytes"},
    {.name = "batch_jobs_hex_refused", .args = {"batch", "-n", "1", "-j", "0x2", "-o", "@b"}, .status = 2, .message = "decimal"},
    // Out-of-range numbers are refused with their range, never clamped.
    {.name = "batch_jobs_zero_refused", .args = {"batch", "-n", "1", "-j", "0", "-o", "@b"}, .status = 2,
     .message = "expected a number from 1 to 1024"},
    {.name = "batch_jobs_over_range_refused", .args = {"batch", "-n", "1", "-j", "1025", "-o", "@b"}, .status = 2,
     .message = "expected a number from 1 to 1024"},
    {.name = "privkey_index_over_63_bits_refused",
     .args = {"privkey", "get", "--format", "bin", "@k.bin", "9223372036854775808"},
     .files = {{"k.bin", nine_records()}},
     .status = 2,
     .message = "expected a number from 0 to 9223372036854775807"},
    {.name = "privkey_negative_index_refused",
     .args = {"privkey", "get", "--format", "bin", "@k.bin", "--", "-1"},
     .files = {{"k.bin", nine_records()}},
     .status = 2,
     .message = "expected a number from 0 to 9223372036854775807"},
    {.name = "privkey_largest_index_is_missing",
     .args = {"privkey", "get", "--format", "bin", "@k.bin", "9223372036854775807"},
     .files = {{"k.bin", nine_records()}},
     .status = 1,
     .message = "no record 9223372036854775807"},
    {.name = "guids_index_far_over_range_refused",
     .args = {"guids", "get", "@g.bin", "000123456789012345678901234567890"},
     .status = 2,
     .message = "expected a number from 0 to 9223372036854775807"},
    {.name = "batch_to_full_stdout",
     .args = {"batch", "-n", "1", "-o", "@b"},
     .stdout_full = true,
     .status = 1,
     .message = "cannot write to standard output"},
    {.name = "verify_json_to_full_stdout",
     .args = {"verify", "--json", KEYLOOM_CLI_TEST_DATA "/good"},
     .stdout_full = true,
     .status = 1,
     .message = "cannot write to standard output: No space left on device"},
    {.name = "keypair_to_full_stdout",
     .args = {"keypair"},
     .stdout_full = true,
     .status = 1,
     .message = "cannot write to standard output"},
    {.name = "help_to_full_stdout",
     .args = {"--help"},
     .stdout_full = true,
     .status = 1,
     .message = "cannot write to standard output"},
};
// `batch_to_full_stdout` and `keypair_to_full_stdout` expect status 1 although only the printing
// fails, so a script cannot take lost output for success.
INSTANTIATE_TEST_SUITE_P(Other, Hostile, ::testing::ValuesIn(kOtherRows), row_name);

// Files that are missing, or a folder where a file should be: the error
// names the file and the system's reason.
const Row kFileErrorRows[] = {
    {.name = "privkey_save_missing_folder",
     .args = {"privkey", "save", "--format", "bin", "@none/k.bin", kGuid},
     .input = kBlob,
     .status = 1,
     .message = "cannot append to @none/k.bin: No such file or directory"},
    {.name = "privkey_save_folder",
     .args = {"privkey", "save", "--format", "csv", "@folder", kGuid},
     .input = kBlob,
     .status = 1,
     .message = "cannot append to @folder: Is a directory"},
    {.name = "privkey_get_missing",
     .args = {"privkey", "get", "--format", "bin", "@k.bin", "0"},
     .status = 1,
     .message = "cannot open @k.bin: No such file or directory"},
    {.name = "privkey_get_folder",
     .args = {"privkey", "get", "--format", "bin", "@folder", "0"},
     .status = 1,
     .message = "@folder: Is a directory"},
    {.name = "registry_add_missing_folder",
     .args = registry_add("@none/r.xml", "t"),
     .status = 1,
     .message = "cannot save @none/r.xml: No such file or directory"},
    {.name = "registry_add_folder",
     .args = registry_add("@folder", "t"),
     .status = 1,
     .message = "cannot read @folder: Is a directory"},
    {.name = "guids_generate_missing_folder",
     .args = {"guids", "generate", "@none/g.bin", "2"},
     .status = 1,
     .message = "cannot create @none/g.bin: No such file or directory"},
    {.name = "guids_generate_folder",
     .args = {"guids", "generate", "@folder", "2"},
     .status = 1,
     .message = "cannot save @folder: Is a directory"},
    {.name = "guids_get_missing",
     .args = {"guids", "get", "@g.bin", "0"},
     .status = 1,
     .message = "cannot open @g.bin: No such file or directory"},
    {.name = "guids_get_folder",
     .args = {"guids", "get", "@folder", "0"},
     .status = 1,
     .message = "@folder: Is a directory"},
    {.name = "config_set_missing_folder",
     .args = {"config", "set", "@none/c.xml", "--com", "1"},
     .status = 1,
     .message = "cannot save @none/c.xml: No such file or directory"},
    {.name = "config_set_folder",
     .args = {"config", "set", "@folder", "--com", "1"},
     .status = 1,
     .message = "cannot read @folder: Is a directory"},
    {.name = "config_show_missing",
     .args = {"config", "show", "@c.xml"},
     .status = 1,
     .message = "cannot read @c.xml: No such file or directory"},
    {.name = "burn_file_missing",
     .args = {"burn", "--port", "1", "--file", "@none"},
     .status = 1,
     .message = "cannot read @none: No such file or directory"},
    // Special files in place of an input file: refused at once, never waited on or read without end.
    {.name = "burn_file_fifo", .args = {"burn", "--port", "1", "--file", "@fifo"}, .status = 1,
     .message = "cannot read @fifo: not a regular file"},
    {.name = "burn_file_zero", .args = {"burn", "--port", "1", "--file", "@zero"}, .status = 1,
     .message = "cannot read @zero: not a regular file"},
    {.name = "privkey_blob_file_fifo",
     .args = {"privkey", "save", "--format", "bin", "@k.bin", kGuid, "--blob-file", "@fifo"},
     .status = 1,
     .message = "cannot read @fifo: not a regular file",
     .file = "k.bin"},
    {.name = "privkey_blob_file_zero",
     .args = {"privkey", "save", "--format", "bin", "@k.bin", kGuid, "--blob-file", "@zero"},
     .status = 1,
     .message = "cannot read @zero: not a regular file",
     .file = "k.bin"},
    {.name = "burn_port_missing",
     .args = {"burn", "--port", "4", "--hex", "00"},
     .files = {{"keyloom/ports/COM4/x", ""}},
     .status = 1,
     .message = "cannot open port 4: "},
};
// burn_file_fifo and burn_file_zero stand in the Other table as well; the FileErrors prefix keeps
// the test names distinct.
INSTANTIATE_TEST_SUITE_P(FileErrors, Hostile, ::testing::ValuesIn(kFileErrorRows), row_name);

// A small file system mounted for the test and filled to the last byte.
class FullDevice {
public:
    // The order matters: the mount hides whatever the folder held before, so the fixtures and the
    // filler must come after it. If the mount fails, the object stays usable but `mounted()` is
    // false, and the caller has to ask.
    explicit FullDevice(fs::path where) : where_(std::move(where))
    {
        // The mount needs an existing folder to sit on.
        fs::create_directory(where_);
        if (!keyloom::test::mount_tiny_tmpfs_here(where_))
            return;
        // From here the destructor has a mount to undo; after a failed mount it must not call
        // `umount`.
        mounted_ = true;
        // Before the filling, while there is still room for new files.
        make_fixtures(where_);
        // Local to the constructor, so it is closed long before the unmount; a file still open
        // there would keep the file system busy.
        std::ofstream fill(where_ / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        // Writes at most 64 * 4096 = 262144 bytes, so the mount must be smaller than that to end
        // up full. Flushing after each block brings a failure out at once: it marks the stream
        // bad, the next `write` then tests false, and the loop ends.
        for (int i = 0; i < 64 && fill.write(block.data(), block.size()); ++i)
            fill.flush();
    }
    // Must run before the surrounding temporary folder is removed, since a mount point cannot be
    // deleted while it is in use.
    ~FullDevice()
    {
        if (mounted_)
            ::umount(where_.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

// These rows stay in a loop, not in a table of their own, because they share one mount that takes
// root and time to set up.
TEST(CliFileErrors, FullDeviceIsReportedByEveryWriter)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir tmp;
    // Declared after `tmp` and so destroyed before it: the file system is unmounted first, then
    // the folder below it is removed.
    const FullDevice full(tmp / "full");
    // Root alone may not be enough, for example inside a container that forbids mounting, so this
    // is a skip as well.
    if (!full.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string kFull = "No space left on device";
    // No row here may use `files`, since `run_row` would have to write them to the full device
    // itself. 1000 GUIDs are 16000 bytes, far more than the one record that `privkey_save`
    // appends.
    const Row rows[] = {
        {.name = "privkey_save",
         .args = {"privkey", "save", "--format", "bin", "@k.bin", kGuid},
         .input = kBlob,
         .status = 1,
         .message = "cannot append to @k.bin: " + kFull},
        {.name = "registry_add", .args = registry_add("@r.xml", "t"), .status = 1, .message = "@r.xml: " + kFull},
        {.name = "guids_generate",
         .args = {"guids", "generate", "@g.bin", "1000"},
         .status = 1,
         .message = "@g.bin: " + kFull},
        {.name = "config_set",
         .args = {"config", "set", "@c.xml", "--com", "1"},
         .status = 1,
         .message = "cannot save @c.xml: " + kFull},
    };
    // The folder is the mount, not `tmp`, so each "@" points at the full device.
    for (const Row& row : rows)
        run_row(row, tmp / "full");
}

// Counts what was made and does not trust the printed number: "010" has to give ten devices, where
// octal would give eight.
TEST(CliHostile, BatchCountWithLeadingZeroMakesThatManyDevices)
{
    TempDir tmp;
    const auto r = run_cli({"batch", "-n", "010", "-o", (tmp / "b").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string keys = read_bytes(tmp / "b" / "publicKeys.csv");
    // One heading line and one line per device, 11 in all; the octal reading would leave 9.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), 1 + 10) << keys;
}

// A save's arguments are what `ps` shows to every user: while a save runs,
// its command line holds no key material.
TEST(CliHostile, KeyBlobNeverInTheProcessArguments)
{
    // Starts the process by hand, because `run_cli` returns only when the tool has ended and its
    // command line is gone by then.
    TempDir tmp;
    // The blob comes through a pipe on standard input, written only once the
    // command line has been looked at, so the save is running meanwhile.
    int pipe_fds[2];
    // Element 0 is the reading end, which becomes the tool's standard input; element 1 stays here
    // for the blob.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::string file = (tmp / "k.bin").string();
    // `argv` below points into these strings, so this vector must outlive the spawn and must not
    // change after the pointers are taken.
    std::vector<std::string> args = {cli_binary().string(), "privkey", "save", "--format", "bin", file, kGuid};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The argument list has no length of its own; the null pointer ends it.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
    // Makes the pipe the child's standard input, so the save blocks there until the blob is
    // written.
    ASSERT_EQ(::posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO), 0);
    // The child would otherwise hold a writing end of its own and never see the end of its input,
    // even after this side has closed.
    ASSERT_EQ(::posix_spawn_file_actions_addclose(&actions, pipe_fds[1]), 0);
    pid_t pid = 0;
    // Returns an error number and does not set errno. The result is checked only after the actions
    // and the reading end are released, so a failed start does not leave them behind.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    // Without a child, `pid` would still be 0 and the loop below would look at no real process.
    ASSERT_EQ(spawned, 0);

    std::string cmdline;
    // Waits for the tool's own arguments to show up, at most 500 * 10 ms = 5 seconds, so a tool
    // that never starts fails the checks below and does not hang the test.
    for (int tries = 0; tries < 500 && cmdline.find("privkey") == std::string::npos; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The kernel gives the arguments separated by NUL bytes, so the searches below look for
        // one argument at a time, not for a joined line.
        cmdline = read_bytes("/proc/" + std::to_string(pid) + "/cmdline");
    }
    const std::string line = kBlob + "\n";
    // 225 bytes are below the size a pipe takes in one piece, so a single `write` delivers the
    // whole line or fails.
    EXPECT_EQ(::write(pipe_fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(pipe_fds[1]);
    int status = 0;
    // Also makes the later size check valid: the file is complete only once the save has ended.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the process ended by itself, so that is asked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Shows that the right command line was read. Without it, an empty `cmdline` would pass the
    // next check.
    EXPECT_NE(cmdline.find(kGuid), std::string::npos) << cmdline;
    // A piece of 32 digits is enough to find a blob that was passed cut or split; `kGuid` holds no
    // such run of 'A', so it cannot match by chance.
    EXPECT_EQ(cmdline.find(kBlob.substr(0, 32)), std::string::npos) << cmdline;
    // 16 + 112 bytes: one whole record, so the blob did arrive by the pipe and the save was a real
    // one.
    EXPECT_EQ(read_bytes(file).size(), 128u);
}

// Keeps the help in step with the `save_blob_argument_refused` row: the refusal is tested there,
// and here that the user is told of it. Rewording the help means changing the phrase below too.
TEST(CliHostile, HelpSaysKeyBlobsStayOffTheCommandLine)
{
    const auto r = run_cli({"privkey", "save", "--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("never taken from the command line"), std::string::npos) << r.out;
}

} // namespace
} // namespace keyloom::cli::test
