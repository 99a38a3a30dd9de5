// Private key files: the record file and the CSV file byte for byte, reading
// back by index (empty lines, mixed line ends, short and bad fields), the
// CsvReader underneath, and saves that fail without tearing the file.
#include "csv.h"
#include "exports/last_message.h"
#include "keyloom.h"
#include "platform/file_system.h"
#include "platform/test_seams.h"
#include "private_key_files.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <numeric>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

const fs::path kData = KEYLOOM_TEST_DATA;

struct Entry {
    DeviceGuid guid{};
    KeyBlob blob{};
    bool operator==(const Entry&) const = default;
};

// The two entries of the pk_two_entries fixtures.
Entry entry_a()
{
    Entry e;
    e.guid = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    std::iota(e.blob.begin(), e.blob.end(), std::uint8_t{0});
    return e;
}

Entry entry_b()
{
    Entry e;
    std::iota(e.guid.begin(), e.guid.end(), std::uint8_t{0xF0});
    for (std::size_t i = 0; i < e.blob.size(); ++i)
        e.blob[i] = static_cast<std::uint8_t>(0xFF - i);
    return e;
}

// What an output buffer holds before a get that must not touch it.
Entry untouched()
{
    Entry e;
    e.guid.fill(0x5A);
    e.blob.fill(0xA5);
    return e;
}

std::string captured_stdout()
{
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::size_t count_lines(const std::string& text, std::string_view line)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size())
        ++n;
    return n;
}

// ---- CsvReader -------------------------------------------------------------

// Each row as "<readRow result>:<field>|<field>|<field>", rows joined by ";",
// until the reader has met the end of the file.
std::string read_all(const fs::path& path)
{
    CsvReader reader(path);
    std::string out;
    for (int guard = 0; guard < 100; ++guard) {
        const bool row = reader.readRow();
        out += row ? "1:" : "0:";
        for (int field = 0; field < 3; ++field) {
            if (field > 0)
                out += "|";
            out += reader.readField();
        }
        if (!row && reader.at_end())
            return out;
        out += ";";
    }
    return out + "...";
}

struct ReaderCase {
    const char* title;
    const char* content;
    const char* rows;
};

class CsvReaderRows : public testing::TestWithParam<ReaderCase> {};

TEST_P(CsvReaderRows, RowsAndFields)
{
    TempDir dir;
    write_bytes(dir / "f.csv", GetParam().content);
    EXPECT_EQ(read_all(dir / "f.csv"), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvReaderRows,
    testing::Values(ReaderCase{"crlf", "a,b\r\nc,d\r\n", "1:a|b|;1:c|d|;0:||"},
                    ReaderCase{"bare_lf", "a,b\nc,d\n", "1:a|b|;1:c|d|;0:||"},
                    ReaderCase{"empty_line_lf", "a\n\nb\n", "1:a||;0:||;1:b||;0:||"},
                    ReaderCase{"empty_line_crlf", "a\r\n\r\nb\r\n", "1:a||;0:||;1:b||;0:||"},
                    ReaderCase{"third_field", "a,b,c,d\r\n", "1:a|b|c;0:||"},
                    ReaderCase{"no_final_line_end", "a,b\r\nc,d", "1:a|b|;1:c|d|;0:||"},
                    ReaderCase{"empty_file", "", "0:||"},
                    ReaderCase{"empty_fields", ",\r\n", "1:||;0:||"},
                    // A CR inside a line ends a field like the separator.
                    ReaderCase{"lone_cr", "a\rb,c\n", "1:a|b|c;0:||"},
                    ReaderCase{"only_line_ends", "\n\r\n", "0:||;0:||;0:||"}),
    [](const auto& p) { return std::string(p.param.title); });

TEST(CsvReader, MissingOrUnreadableFileReadsNoRow)
{
    TempDir dir;
    EXPECT_EQ(read_all(dir / "missing.csv"), "0:||");
    EXPECT_EQ(read_all(dir.path()), "0:||");
}

TEST(CsvReader, LongLineKeepsEveryCharacter)
{
    TempDir dir;
    // Far past the reader's first line buffer, so it has to grow.
    std::string field(20000, 'x');
    for (std::size_t i = 0; i < field.size(); ++i)
        field[i] = static_cast<char>('a' + i % 26);
    write_bytes(dir / "long.csv", field + ",tail\r\n");
    CsvReader reader(dir / "long.csv");
    ASSERT_TRUE(reader.readRow());
    EXPECT_EQ(reader.readField(), field);
    EXPECT_EQ(reader.readField(), "tail");
    EXPECT_FALSE(reader.readRow());
}

// A line past the reader's bound ends the read there, with the reason;
// one just within it reads whole.
TEST(CsvReader, LineBound)
{
    TempDir dir;
    struct Case {
        const char* title;
        std::string content;
        const char* rows;
        bool too_long;
    };
    const Case cases[] = {
        {"just_right_crlf", std::string(8, 'x') + "\r\nc\r\n", "1:xxxxxxxx||;1:c||;0:||", false},
        {"just_right_at_the_end", std::string(8, 'x'), "1:xxxxxxxx||;0:||", false},
        {"one_too_long", "a\r\n" + std::string(9, 'x') + "\r\nc\r\n", "1:a||;0:||", true},
        {"one_too_long_at_the_end", std::string(9, 'x'), "0:||", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        write_bytes(dir / "f.csv", c.content);
        CsvReader reader(dir / "f.csv", 8);
        std::string rows;
        for (bool row = true; row || !reader.at_end();) {
            row = reader.readRow();
            rows += rows.empty() ? (row ? "1:" : "0:") : (row ? ";1:" : ";0:");
            for (int field = 0; field < 3; ++field)
                rows += (field > 0 ? "|" : "") + reader.readField();
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(reader.error() == platform::FileError::too_large, c.too_long) << reader.error().message();
    }

    write_bytes(dir / "long.csv", std::string(CsvReader::kDefaultMaxLine + 1, 'x') + "\r\n");
    Entry e = untouched();
    const Status s = get_private_key_csv(dir / "long.csv", 0, {e.guid, e.blob});
    EXPECT_EQ(s.code(), Errc::io_error);
    EXPECT_NE(s.message().find("longer than"), std::string::npos) << s.message();
    EXPECT_EQ(e, untouched());
}

#if !defined(_WIN32)
// A FIFO nobody writes to would block an ordinary open: refused at once.
TEST(CsvReader, FifoIsRefusedAtOnce)
{
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    CsvReader reader(dir / "fifo");
    EXPECT_FALSE(reader.readRow());
    EXPECT_TRUE(reader.at_end());
    EXPECT_EQ(reader.error(), platform::FileError::not_regular);

    Entry e = untouched();
    const Status s = get_private_key_csv(dir / "fifo", 0, {e.guid, e.blob});
    EXPECT_EQ(s.code(), Errc::io_error);
    EXPECT_NE(s.message().find("not a regular file"), std::string::npos) << s.message();
}
#endif

// ---- Both file forms -----------------------------------------------------------

struct Form {
    const char* name;
    keyloom_bool (*save)(const char*, const unsigned char*, const unsigned char*);
    keyloom_bool (*get)(unsigned char*, unsigned char*, const char*, int32_t);
    const char* two_entries_fixture;
};

const Form kBin{"bin", RSA_SavePrivateKeyBin, RSA_GetPrivateKeyBin, "pk_two_entries.bin"};
const Form kCsv{"csv", RSA_SavePrivateKeyCsv, RSA_GetPrivateKeyCsv, "pk_two_entries.csv"};

bool save(const Form& form, const fs::path& path, const Entry& e)
{
    return form.save(test::text(path).c_str(), e.guid.data(), e.blob.data()) == 1;
}

// The entry at `index`, or `untouched()` when the get failed (and must have left it so).
std::pair<bool, Entry> get(const Form& form, const fs::path& path, int32_t index)
{
    Entry e = untouched();
    const bool ok = form.get(e.guid.data(), e.blob.data(), test::text(path).c_str(), index) == 1;
    return {ok, e};
}

class PrivateKeyForm : public testing::TestWithParam<Form> {
protected:
    void TearDown() override { platform::set_fault_plan({}); }
    const Form& form() const { return GetParam(); }
    TempDir dir;
};

TEST_P(PrivateKeyForm, TwoSavesMakeTheFixtureFileAndReadBack)
{
    const fs::path path = dir / "keys";
    SetLastMessage("earlier");
    ASSERT_TRUE(save(form(), path, entry_a()));
    ASSERT_TRUE(save(form(), path, entry_b()));
    EXPECT_EQ(read_bytes(path), read_bytes(kData / form().two_entries_fixture));
#if !defined(_WIN32) // the Windows access list is checked in tests/windows
    EXPECT_EQ(test::file_mode(path), 0600u);
#endif

    EXPECT_EQ(get(form(), path, 0), std::pair(true, entry_a()));
    EXPECT_EQ(get(form(), path, 1), std::pair(true, entry_b()));
    EXPECT_EQ(get(form(), path, 2), std::pair(false, untouched()));
    EXPECT_EQ(get(form(), path, INT32_MAX), std::pair(false, untouched()));
    EXPECT_STREQ(RSA_GetLastError(), "earlier");
}

TEST_P(PrivateKeyForm, SaveAppendsToAnExistingFileOfTheCaller)
{
    // A file another program wrote, whole entries, owner-only.
    const fs::path path = dir / "keys";
    const std::string both = read_bytes(kData / form().two_entries_fixture);
    write_bytes(path, both.substr(0, both.size() / 2));
#if !defined(_WIN32)
    ::chmod(test::text(path).c_str(), 0600);
#endif
    ASSERT_TRUE(save(form(), path, entry_b()));
    EXPECT_EQ(read_bytes(path), both);
#if !defined(_WIN32)
    EXPECT_EQ(test::file_mode(path), 0600u);
#endif
}

// A file that ends inside an entry (a crash cut it) takes no new entry:
// glued onto the cut one, it would be lost, or read back under another GUID.
struct CutCase {
    const char* title;
    bool csv;
    const char* kept_entries; // "" or "a": whole entries before the cut
    std::string cut;          // the bytes of the cut entry
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.title; }

class CutLastEntry : public testing::TestWithParam<CutCase> {
protected:
    TempDir dir;
};

TEST_P(CutLastEntry, SaveRefusesAndNamesWhereTheCutEntryStarts)
{
    const auto& c = GetParam();
    const fs::path path = dir / (c.csv ? "keys.csv" : "keys.bin");
    const std::string both = read_bytes(kData / (c.csv ? "pk_two_entries.csv" : "pk_two_entries.bin"));
    const std::string whole = c.kept_entries[0] != '\0' ? both.substr(0, both.size() / 2) : std::string();
    const std::string before = whole + c.cut;
    write_bytes(path, before);
#if !defined(_WIN32)
    ::chmod(test::text(path).c_str(), 0600);
#endif
    const Entry e = entry_b();
    const PrivateKeyIn in{e.guid, e.blob};
    const Status s = c.csv ? save_private_key_csv(path, in) : save_private_key_bin(path, in);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find(test::text(path)), std::string::npos) << s.message();
    EXPECT_NE(s.message().find("byte " + std::to_string(whole.size())), std::string::npos) << s.message();
    EXPECT_EQ(read_bytes(path), before) << "the earlier bytes stay as they were";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutLastEntry,
    testing::Values(CutCase{"record_one_byte_short", false, "", std::string(127, '\1')},
                    CutCase{"record_after_a_whole_one", false, "a", "\x33\x22\x11"},
                    CutCase{"csv_first_line_cut", true, "", "332211005544776688"},
                    CutCase{"csv_cut_after_a_whole_line", true, "a", "F0F1F2"},
                    CutCase{"csv_cut_between_cr_and_lf", true, "a",
                            "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF,FFFEFD\r"}),
    [](const auto& p) { return std::string(p.param.title); });

TEST_P(PrivateKeyForm, MissingOrUnreadableFileGivesFalseAndKeepsEverything)
{
    SetLastMessage("earlier");
    EXPECT_EQ(get(form(), dir / "missing", 0), std::pair(false, untouched()));
    EXPECT_EQ(get(form(), dir.path(), 0), std::pair(false, untouched()));
    EXPECT_STREQ(RSA_GetLastError(), "earlier");
}

TEST_P(PrivateKeyForm, SaveIntoMissingDirectoryFails)
{
    SetLastMessage("earlier");
    EXPECT_FALSE(save(form(), dir / "no" / "keys", entry_a()));
    EXPECT_STREQ(RSA_GetLastError(), "Write private key file failed!");
    EXPECT_FALSE(fs::exists(dir / "no"));
}

// Every open, write, sync and close of the append fails in turn: the save
// reports it and the file keeps exactly its earlier bytes.
TEST_P(PrivateKeyForm, FailedSaveLeavesTheFileAsItWas)
{
    const fs::path path = dir / "keys";
    ASSERT_TRUE(save(form(), path, entry_a()));
    const std::string before = read_bytes(path);

    platform::set_fault_plan({});
    ASSERT_TRUE(save(form(), dir / "probe", entry_b()));
    const std::uint64_t points = platform::fault_points_seen();
    ASSERT_GE(points, 3u);

    for (std::uint64_t k = 1; k <= points; ++k) {
        SCOPED_TRACE("failing operation " + std::to_string(k));
        SetLastMessage("earlier");
        platform::set_fault_plan({k, ENOSPC});
        EXPECT_FALSE(save(form(), path, entry_b()));
        platform::set_fault_plan({});
        EXPECT_STREQ(RSA_GetLastError(), "Write private key file failed!");
        EXPECT_EQ(read_bytes(path), before);
    }
    EXPECT_EQ(get(form(), path, 0), std::pair(true, entry_a()));
    EXPECT_EQ(get(form(), path, 1), std::pair(false, untouched()));
}

TEST_P(PrivateKeyForm, RefusedArgumentsTouchNothing)
{
    const fs::path path = dir / "keys";
    const std::string p = path.string();
    Entry e = entry_a();
    auto refused = [&](keyloom_bool result) {
        EXPECT_EQ(result, 0);
        EXPECT_STREQ(RSA_GetLastError(), "Invalid input parameters.");
        SetLastMessage("");
    };
    refused(form().save(nullptr, e.guid.data(), e.blob.data()));
    refused(form().save(test::text(p).c_str(), nullptr, e.blob.data()));
    refused(form().save(test::text(p).c_str(), e.guid.data(), nullptr));
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(save(form(), path, entry_a()));
    e = untouched();
    refused(form().get(nullptr, e.blob.data(), test::text(p).c_str(), 0));
    refused(form().get(e.guid.data(), nullptr, test::text(p).c_str(), 0));
    refused(form().get(e.guid.data(), e.blob.data(), nullptr, 0));
    refused(form().get(e.guid.data(), e.blob.data(), test::text(p).c_str(), -1));
    refused(form().get(e.guid.data(), e.blob.data(), test::text(p).c_str(), INT32_MIN));
    EXPECT_EQ(e, untouched());
}

INSTANTIATE_TEST_SUITE_P(Forms, PrivateKeyForm, testing::Values(kBin, kCsv),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Record file ---------------------------------------------------------------

TEST(PrivateKeyBin, RecordIAtOffsetITimes128)
{
    TempDir dir;
    const fs::path path = dir / "keys.bin";
    const std::string fixture = read_bytes(kData / "pk_two_entries.bin");
    // 100 stray bytes in front: record 0 is whatever the first 128 bytes are.
    write_bytes(path, std::string(100, '\x11') + fixture);
    auto [ok, e] = get(kBin, path, 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(e.guid.begin(), e.guid.end()), std::string(16, '\x11'));
    // Record 1 starts at 128, in the middle of entry A.
    std::tie(ok, e) = get(kBin, path, 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(e.guid.begin(), e.guid.end()), fixture.substr(28, 16));
    // 356 bytes hold two whole records; the third would end at 384.
    EXPECT_EQ(get(kBin, path, 2), std::pair(false, untouched()));
}

// ---- CSV file ------------------------------------------------------------------

TEST(PrivateKeyCsv, LineLayout)
{
    TempDir dir;
    const fs::path path = dir / "keys.csv";
    ASSERT_TRUE(save(kCsv, path, entry_a()));
    const std::string text = read_bytes(path);
    ASSERT_EQ(text.size(), 257u + 2u);
    // The GUID in its stored byte order, not the usual text form.
    EXPECT_EQ(text.substr(0, 33), "33221100554477668899AABBCCDDEEFF,");
    EXPECT_EQ(text.substr(33, 6), "000102");
    EXPECT_EQ(text.substr(257), "\r\n");
}

struct CsvLineCase {
    const char* title;
    int32_t index;
    bool ok;
    Entry expected;
    std::size_t diagnostics; // lines of "--CD_HexString2Int:Error\n"
};

Entry short_entry()
{
    Entry e;
    e.guid[0] = 0x33;
    e.guid[1] = 0x22;
    e.blob = {0x00, 0x01, 0x02, 0x03};
    return e;
}

Entry bad_guid_entry()
{
    Entry e = entry_a();
    e.guid[0] = 0;
    return e;
}

class PrivateKeyCsvLines : public testing::TestWithParam<CsvLineCase> {};

// pk_mixed_lines.csv: A in upper case, an empty line, B in lower case with
// a third field and a bare LF, a short line, A with "ZZ" for its first
// digits, B without a final line end.
TEST_P(PrivateKeyCsvLines, ReadsLineByIndex)
{
    const auto& c = GetParam();
    SetLastMessage("earlier");
    testing::internal::CaptureStdout();
    const auto result = get(kCsv, kData / "pk_mixed_lines.csv", c.index);
    const std::string diag = captured_stdout();
    EXPECT_EQ(result.first, c.ok);
    EXPECT_EQ(result.second, c.ok ? c.expected : untouched());
    EXPECT_EQ(count_lines(diag, "--CD_HexString2Int:Error\n"), c.diagnostics);
    EXPECT_EQ(diag.size(), c.diagnostics * std::string_view("--CD_HexString2Int:Error\n").size());
    EXPECT_STREQ(RSA_GetLastError(), "earlier");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateKeyCsvLines,
    testing::Values(CsvLineCase{"upper_crlf", 0, true, entry_a(), 0}, CsvLineCase{"empty_line", 1, false, {}, 0},
                    CsvLineCase{"lower_lf_third_field", 2, true, entry_b(), 0},
                    // Missing digits count as bad ones: (32 - 4) + (224 - 8).
                    CsvLineCase{"short_fields", 3, true, short_entry(), 244},
                    CsvLineCase{"not_digits", 4, true, bad_guid_entry(), 2},
                    CsvLineCase{"no_final_line_end", 5, true, entry_b(), 0},
                    CsvLineCase{"past_the_end", 6, false, {}, 0}),
    [](const auto& p) { return std::string(p.param.title); });

TEST(PrivateKeyCsv, CoreWritesTheGuidBeforeTheSecondField)
{
    // A line with one field: the GUID is decoded, the KeyBlob is all missing digits.
    TempDir dir;
    write_bytes(dir / "one.csv", "33221100554477668899AABBCCDDEEFF\r\n");
    Entry e = untouched();
    testing::internal::CaptureStdout();
    const Status s = get_private_key_csv(dir / "one.csv", 0, {e.guid, e.blob});
    const std::string diag = captured_stdout();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(e.guid, entry_a().guid);
    EXPECT_EQ(e.blob, KeyBlob{});
    EXPECT_EQ(count_lines(diag, "--CD_HexString2Int:Error\n"), 224u);
}

TEST(PrivateKeyFiles, SuccessfulCallsKeepTheLastMessage)
{
    TempDir dir;
    SetLastMessage("Invalid input parameters.");
    const Entry a = entry_a();
    ASSERT_TRUE(save(kBin, dir / "k.bin", a));
    ASSERT_TRUE(save(kCsv, dir / "k.csv", a));
    ASSERT_TRUE(get(kBin, dir / "k.bin", 0).first);
    ASSERT_TRUE(get(kCsv, dir / "k.csv", 0).first);
    EXPECT_STREQ(RSA_GetLastError(), "Invalid input parameters.");
}

} // namespace
} // namespace keyloom
