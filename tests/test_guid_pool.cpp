// The GUID pool: generated files and what loading them puts in the pool,
// byte order, partial records, refusals, and a generation whose file
// cannot be written leaving the earlier file alone.
#include "exports/last_message.h"
#include "guid_pool.h"
#include "keyloom.h"
#include "platform/test_seams.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <set>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// Drives the pool twice: through the exported RSA_ functions, which share one library-wide pool,
// and through the core functions on a local GuidPool. The exported tests read the pool back record
// by record and compare it with the 16-byte records cut from the file. Because pool, last message,
// fault plan and random source all outlive a call, the fixture empties the pool before each test
// and clears the fault plan after it, and tests that care about the message store a known one
// first.
const fs::path kData = KEYLOOM_TEST_DATA;

std::string record(const DeviceGuid& g) { return {g.begin(), g.end()}; }

// The library pool's record `index` as bytes, or "null" when RSA_GetGuid refuses.
std::string pool_record(int32_t index)
{
    // The buffer is left unset because it is read only after a successful call, which fills it.
    unsigned char out[KEYLOOM_GUID_SIZE];
    const unsigned char* p = RSA_GetGuid(out, index);
    if (p == nullptr)
        return "null";
    // On success the call returns the caller's own buffer, not a pointer into the pool.
    EXPECT_EQ(p, out);
    return {reinterpret_cast<const char*>(out), sizeof out};
}

// The whole library pool, read through RSA_GetGuid until it refuses.
std::vector<std::string> pool_records()
{
    std::vector<std::string> records;
    // The loop has no upper bound of its own: it ends at the first refused index, so an empty pool
    // yields an empty vector.
    for (int32_t i = 0;; ++i) {
        std::string r = pool_record(i);
        if (r == "null")
            return records;
        records.push_back(std::move(r));
    }
}

std::vector<std::string> file_records(const fs::path& path)
{
    const std::string bytes = read_bytes(path);
    std::vector<std::string> records;
    // Stops before a record that is not whole: 40 bytes give records at 0 and 16, and the last 8
    // bytes are dropped, as the loader does.
    for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16)
        records.push_back(bytes.substr(at, 16));
    return records;
}

class GuidPoolExports : public testing::Test {
protected:
    void SetUp() override
    {
        // The pool is library-global: start each test from an empty one.
        write_bytes(dir / "empty", "");
        // Loading an empty file counts as success with 0 records and replaces whatever the pool
        // held.
        ASSERT_EQ(RSA_LoadGuids(test::text(dir / "empty").c_str()), 0);
    }
    // Runs even when an ASSERT ends the test early, so a planned fault cannot reach the next test.
    void TearDown() override { platform::set_fault_plan({}); }
    TempDir dir;
};

TEST_F(GuidPoolExports, GeneratedFileLoadsBackRecordForRecord)
{
    const fs::path path = dir / "guids.bin";
    ASSERT_EQ(RSA_GenerateGuids(test::text(path).c_str(), 3), 3);
    // Three records of 16 bytes, with no header or separator around them.
    ASSERT_EQ(fs::file_size(path), 48u);
    const auto written = file_records(path);
    // Generating fills the pool as well as the file, so both agree before anything is loaded.
    EXPECT_EQ(pool_records(), written);
    EXPECT_EQ(pool_record(3), "null");
    EXPECT_STREQ(RSA_GetLastError(), "Offset out of range.");

    // Puts two other GUIDs in the pool first; otherwise the load below could do nothing and the
    // comparison would still hold.
    ASSERT_EQ(RSA_GenerateGuids(test::text(dir / "other.bin").c_str(), 2), 2);
    ASSERT_EQ(RSA_LoadGuids(test::text(path).c_str()), 3);
    EXPECT_EQ(pool_records(), written);
}

TEST_F(GuidPoolExports, GeneratedGuidsAreFreshVersion4InStoredLayout)
{
    ASSERT_EQ(RSA_GenerateGuids(test::text(dir / "guids.bin").c_str(), 50), 50);
    const auto records = pool_records();
    ASSERT_EQ(records.size(), 50u);
    // A set drops duplicates, so its size stays 50 only when all the GUIDs differ.
    EXPECT_EQ(std::set(records.begin(), records.end()).size(), 50u);
    for (const auto& r : records) {
        // The version sits in the high byte of the little-endian third field.
        EXPECT_EQ(static_cast<unsigned char>(r[7]) >> 4, 4);
        // The top two bits of byte 8 hold the variant. Binary 10, which is 2 after the shift,
        // marks the standard layout; this byte is not part of a swapped field.
        EXPECT_EQ(static_cast<unsigned char>(r[8]) >> 6, 2);
    }
}

TEST_F(GuidPoolExports, LoadTakesWholeRecordsInStoredByteOrder)
{
    // 40 bytes: the GUID 00112233-4455-6677-8899-AABBCCDDEEFF as stored,
    // the bytes 00 to 0F, and 8 bytes of a record that never ended.
    ASSERT_EQ(RSA_LoadGuids(test::text(kData / "guid_two_and_partial.bin").c_str()), 2);
    // The s suffix keeps the zero bytes, where a plain literal would end at the first one. The
    // first three fields are stored little-endian, so 00112233 becomes 33 22 11 00, while the last
    // eight bytes keep their written order.
    EXPECT_EQ(pool_records(), (std::vector<std::string>{"\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF"s,
                                                        "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"s}));
}

TEST_F(GuidPoolExports, LoadReplacesWhatThePoolHeld)
{
    ASSERT_EQ(RSA_GenerateGuids(test::text(dir / "five.bin").c_str(), 5), 5);
    ASSERT_EQ(RSA_GenerateGuids(test::text(dir / "two.bin").c_str(), 2), 2);
    // The larger file goes first: if loading appended or overwrote in place, three of its records
    // would remain behind the two.
    ASSERT_EQ(RSA_LoadGuids(test::text(dir / "five.bin").c_str()), 5);
    ASSERT_EQ(RSA_LoadGuids(test::text(dir / "two.bin").c_str()), 2);
    EXPECT_EQ(pool_records(), file_records(dir / "two.bin"));
}

TEST_F(GuidPoolExports, NothingToLoadEmptiesThePool)
{
    const fs::path path = dir / "guids.bin";
    // A missing file and a directory both give -1. The pool is refilled in each round, so that an
    // empty pool afterwards is the work of the failed load.
    for (const fs::path& bad : {dir / "missing", dir.path()}) {
        SCOPED_TRACE(bad.string());
        ASSERT_EQ(RSA_GenerateGuids(test::text(path).c_str(), 2), 2);
        SetLastMessage("earlier");
        EXPECT_EQ(RSA_LoadGuids(test::text(bad).c_str()), -1);
        EXPECT_STREQ(RSA_GetLastError(), "earlier");
        // A failed load does not keep the earlier records, so a caller cannot go on using them
        // after -1.
        EXPECT_EQ(pool_records().size(), 0u);
    }
    ASSERT_EQ(RSA_GenerateGuids(test::text(path).c_str(), 2), 2);
    // An empty file is a success with 0 records, not the -1 of a file that cannot be read.
    EXPECT_EQ(RSA_LoadGuids(test::text(dir / "empty").c_str()), 0);
    EXPECT_EQ(pool_record(0), "null");
}

struct CountCase {
    const char* title;
    int32_t count;
};

// Joins the pool fixture with a parameter, so these cases also start from an empty pool and get a
// directory of their own.
class GenerateNothing : public GuidPoolExports, public testing::WithParamInterface<CountCase> {};

TEST_P(GenerateNothing, EmptyFileAndEmptyPool)
{
    const fs::path path = dir / "guids.bin";
    // Old content in the file and four records in the pool make sure that both are really emptied,
    // not just empty from the start.
    write_bytes(path, std::string(32, 'x'));
    ASSERT_EQ(RSA_GenerateGuids(test::text(dir / "old.bin").c_str(), 4), 4);
    // The call returns the count as given, so -5 comes back as -5 although nothing is generated.
    EXPECT_EQ(RSA_GenerateGuids(test::text(path).c_str(), GetParam().count), GetParam().count);
    EXPECT_EQ(read_bytes(path), "");
    EXPECT_EQ(pool_records().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, GenerateNothing,
                         testing::Values(CountCase{"zero", 0}, CountCase{"negative", -5}, CountCase{"lowest", INT32_MIN}),
                         [](const auto& p) { return std::string(p.param.title); });

TEST_F(GuidPoolExports, GetRefusesNullBufferAndNegativeIndex)
{
    ASSERT_EQ(RSA_GenerateGuids(test::text(dir / "guids.bin").c_str(), 1), 1);
    unsigned char out[16] = {};
    EXPECT_EQ(RSA_GetGuid(nullptr, 0), nullptr);
    EXPECT_STREQ(RSA_GetLastError(), "Invalid input parameters.");
    // The next refusal stores the same text, so the slot is cleared to show that it was stored
    // again.
    SetLastMessage("");
    EXPECT_EQ(RSA_GetGuid(out, -1), nullptr);
    EXPECT_STREQ(RSA_GetLastError(), "Invalid input parameters.");
    SetLastMessage("");
    // A large index passes the sign check and fails against the pool's single record, so its
    // message differs from that of -1.
    EXPECT_EQ(RSA_GetGuid(out, INT32_MAX), nullptr);
    EXPECT_STREQ(RSA_GetLastError(), "Offset out of range.");
    // The buffer began as zeros and must still be zeros, since a refused call writes nothing into
    // it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), std::string(16, '\0'));
}

TEST_F(GuidPoolExports, NullPathFailsWithoutAMessage)
{
    SetLastMessage("earlier");
    EXPECT_EQ(RSA_GenerateGuids(nullptr, 3), -1);
    EXPECT_EQ(RSA_LoadGuids(nullptr), -1);
    EXPECT_STREQ(RSA_GetLastError(), "earlier");
}

TEST_F(GuidPoolExports, SuccessfulCallsKeepTheLastMessage)
{
    // Stores a text the library itself uses for refusals; generating, loading and getting must all
    // leave it in place when they succeed.
    SetLastMessage("Invalid input parameters.");
    ASSERT_EQ(RSA_GenerateGuids(test::text(dir / "guids.bin").c_str(), 2), 2);
    ASSERT_EQ(RSA_LoadGuids(test::text(dir / "guids.bin").c_str()), 2);
    ASSERT_NE(pool_record(1), "null");
    EXPECT_STREQ(RSA_GetLastError(), "Invalid input parameters.");
}

// File modes are POSIX; tests/windows checks the Windows access lists.
#if !defined(_WIN32)
TEST_F(GuidPoolExports, FileModes)
{
    const fs::path fresh = dir / "fresh.bin";
    // Fixing the mask makes the expected mode of a new file independent of the environment. The
    // mask belongs to the whole process, so the old one is put back.
    const mode_t mask = ::umask(022);
    ASSERT_EQ(RSA_GenerateGuids(test::text(fresh).c_str(), 1), 1);
    ::umask(mask);
    EXPECT_EQ(test::file_mode(fresh), 0644u);

    // An existing file keeps its own mode: 0600 stays 0600 after the save and does not widen to
    // the 0644 of a new file.
    const fs::path kept = dir / "kept.bin";
    write_bytes(kept, "old");
    ::chmod(test::text(kept).c_str(), 0600);
    ASSERT_EQ(RSA_GenerateGuids(test::text(kept).c_str(), 1), 1);
    EXPECT_EQ(test::file_mode(kept), 0600u);
}
#endif

TEST_F(GuidPoolExports, UnwritableFileFailsWithAMessage)
{
    SetLastMessage("earlier");
    // The parent directory "no" does not exist, so the file cannot be created.
    EXPECT_EQ(RSA_GenerateGuids(test::text(dir / "no" / "guids.bin").c_str(), 2), -1);
    EXPECT_STREQ(RSA_GetLastError(), "Write GUID file failed!");
    // The GUIDs were made before the file was tried, and stay in the pool.
    EXPECT_EQ(pool_records().size(), 2u);
}

// The GUIDs come from the generator of the keys; when it fails, so does the
// call, and the earlier file stays.
TEST_F(GuidPoolExports, GeneratorFailureLeavesTheEarlierFile)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows takes its GUIDs from the system's GUID generator, which this test cannot make fail";
#endif
    const fs::path path = dir / "guids.bin";
    ASSERT_EQ(RSA_GenerateGuids(test::text(path).c_str(), 3), 3);
    const std::string before = read_bytes(path);
    SetLastMessage("earlier");
    platform::set_random_source([](std::span<std::uint8_t>) noexcept { return std::make_error_code(std::errc::io_error); });
    // Asking for 300 instead of 3 means that a file written by mistake would differ in size too,
    // 4800 bytes against 48.
    const int32_t made = RSA_GenerateGuids(test::text(path).c_str(), 300);
    // Taken out before the checks, so that the failing source covers this one call only.
    platform::set_random_source(nullptr);
    EXPECT_EQ(made, -1);
    EXPECT_STREQ(RSA_GetLastError(), "earlier"); // the call stores no message of its own here
    EXPECT_EQ(read_bytes(path), before);
}

// Every file operation of the save fails in turn: -1 with its message, the
// earlier file byte-identical, no temporary file left beside it.
TEST_F(GuidPoolExports, FailedSaveLeavesTheEarlierFile)
{
    const fs::path path = dir / "guids.bin";
    ASSERT_EQ(RSA_GenerateGuids(test::text(path).c_str(), 3), 3);
    const std::string before = read_bytes(path);
    const auto entries = dir.entries();

    // A save without faults comes first, to learn how many operations can be made to fail; the
    // loop below then visits each by its number.
    platform::set_fault_plan({});
    ASSERT_EQ(RSA_GenerateGuids(test::text(dir / "probe.bin").c_str(), 3), 3);
    const std::uint64_t points = platform::fault_points_seen();
    // Guards the loop: with too few points seen, it would pass while testing next to nothing.
    ASSERT_GE(points, 4u);
    // The directory listing was taken before the probe, so the probe must go or every later
    // comparison would differ.
    fs::remove(dir / "probe.bin");

    for (std::uint64_t k = 1; k <= points; ++k) {
        SCOPED_TRACE("failing operation " + std::to_string(k));
        SetLastMessage("earlier");
        // Operations are numbered from 1; the k-th one fails with EIO.
        platform::set_fault_plan({k, EIO});
        EXPECT_EQ(RSA_GenerateGuids(test::text(path).c_str(), 3), -1);
        platform::set_fault_plan({});
        EXPECT_STREQ(RSA_GetLastError(), "Write GUID file failed!");
        EXPECT_EQ(read_bytes(path), before);
        // The same entries as before mean that the failed save left no temporary file behind.
        EXPECT_EQ(dir.entries(), entries);
    }
}

// ---- The core pool ---------------------------------------------------------------

TEST(GuidPool, FreshPoolHasNothingToGive)
{
    const GuidPool pool;
    DeviceGuid out{};
    // Index 0 of an empty pool is past its end, while -1 is a bad argument whatever the size. The
    // exported call turns these into its two messages.
    EXPECT_EQ(get_guid(pool, 0, out).code(), Errc::out_of_range);
    EXPECT_EQ(get_guid(pool, -1, out).code(), Errc::invalid_argument);
}

TEST(GuidPool, LoadReportsMissingFileAndDirectory)
{
    TempDir dir;
    GuidPool pool;
    // The core tells the two failures apart, where RSA_LoadGuids answers -1 to both.
    EXPECT_EQ(load_guids(pool, dir / "missing").code(), Errc::not_found);
    EXPECT_EQ(load_guids(pool, dir.path()).code(), Errc::io_error);
}

TEST(GuidPool, LoadReadsFilesLargerThanOneChunk)
{
    // 1000 records and a 5-byte tail: records straddle the reader's chunks.
    TempDir dir;
    std::string bytes;
    // Byte b of record i is i * 7 + b modulo 256, so record 40 starts with 280 - 256 = 24.
    // Neighbouring records differ in every byte, which makes a shifted, lost or repeated one
    // visible.
    for (int i = 0; i < 1000; ++i) {
        DeviceGuid g{};
        for (std::size_t b = 0; b < g.size(); ++b)
            g[b] = static_cast<std::uint8_t>(i * 7 + b);
        bytes += record(g);
    }
    // The file has 16,000 bytes of records and 5 more; the tail must not turn into record 1001.
    write_bytes(dir / "big.bin", bytes + "tail!");
    GuidPool pool;
    ASSERT_TRUE(load_guids(pool, dir / "big.bin").ok());
    ASSERT_EQ(pool.size(), 1000u);
    std::string loaded;
    for (const auto& g : pool.records())
        loaded += record(g);
    EXPECT_EQ(loaded, bytes);
}

} // namespace
} // namespace keyloom
