// Batch generation: identifiers, the two CSV files byte for byte in layout,
// argument refusals, and a failed run that must leave the earlier batch alone.
#include "batch.h"
#include "batch_format.h"
#include "exports/last_message.h"
#include "hex_codec.h"
#include "keyloom.h"
#include "platform/system.h"
#include "platform/test_seams.h"
#include "test_util.h"
#include "verify.h"
#include "worker_pool.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <regex>
#include <thread>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;

// The CR LF lines of a batch file, which ends on a whole line.
std::vector<std::string> crlf_lines(const std::string& text)
{
    bool whole = false;
    auto lines = test::crlf_lines(text, &whole);
    EXPECT_TRUE(whole) << "text must end with CR LF";
    return lines;
}

int batch(const fs::path& dir, int count)
{
    return RSA_BatchGenerateDevices(test::text(dir).c_str(), count, "other", "V1.0.0", "V1.0.0");
}

struct IdCase {
    const char* title;
    DeviceGuid guid;
    const char* id;
    const char* id_hex;
};

class DeviceId : public testing::TestWithParam<IdCase> {};

TEST_P(DeviceId, DerivedFromLittleEndianWords)
{
    const auto& c = GetParam();
    const auto id = MakeDeviceId(c.guid);
    EXPECT_STREQ(id.data(), c.id);
    char hex[17];
    CD_Bytes2HexString(reinterpret_cast<const std::uint8_t*>(id.data()), 8, hex);
    EXPECT_STREQ(hex, c.id_hex);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, DeviceId,
    testing::Values(IdCase{"zeros", {}, "aaaaaaaa", "6161616161616161"},
                    IdCase{"counting", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "r9Rj1Jbt", "7239526A314A6274"},
                    IdCase{"all_ones",
                           {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                           "bbbbbbbb", "6262626262626262"}),
    [](const auto& p) { return std::string(p.param.title); });

using RandomSourceFn = platform::RandomSource;

TEST(GuidSource, FieldsAreLaidOutLittleEndian)
{
    // 00112233-4455-6677-8899-AABBCCDDEEFF in RFC byte order...
    const DeviceGuid rfc{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // ...lies in memory as a GUID structure like this.
    const DeviceGuid mem{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(platform::swap_guid_fields(rfc), mem);

    DeviceGuid fresh, other;
    ASSERT_FALSE(platform::new_device_guid(fresh));
    ASSERT_FALSE(platform::new_device_guid(other));
    EXPECT_NE(fresh, other);
    EXPECT_EQ(fresh[7] >> 4, 4) << "version 4 sits in the high nibble of the third field";
    EXPECT_EQ(fresh[8] & 0xC0, 0x80) << "RFC 4122 variant";

#if !defined(_WIN32) // Windows takes its GUIDs from the system's GUID generator
    // Every GUID of a many-at-once draw carries the bits, whatever the generator gave.
    platform::set_random_source([](std::span<std::uint8_t> out) noexcept {
        std::fill(out.begin(), out.end(), std::uint8_t{0xFF});
        return std::error_code{};
    });
    std::array<DeviceGuid, 3> many{};
    const auto ec = platform::new_device_guids(many);
    platform::set_random_source(nullptr);
    ASSERT_FALSE(ec);
    for (const DeviceGuid& g : many) {
        EXPECT_EQ(g[7], 0x4F);
        EXPECT_EQ(g[8], 0xBF);
        EXPECT_EQ(g[0], 0xFF);
    }
#endif
}

TEST(Batch, FilesHaveTheExactLayout)
{
    TempDir dir;
    ASSERT_EQ(batch(dir.path(), 5), 5);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"privateKeys.csv", "publicKeys.csv"}));

    const auto priv = crlf_lines(read_bytes(dir / "privateKeys.csv"));
    const auto pub = crlf_lines(read_bytes(dir / "publicKeys.csv"));
    ASSERT_EQ(priv.size(), 6u);
    ASSERT_EQ(pub.size(), 6u);
    EXPECT_EQ(priv[0], "deviceId,privateKey");
    EXPECT_EQ(pub[0], "deviceId,secretKey");
    // The writer writes the fields; verification and lots compare the lines.
    EXPECT_EQ(priv[0], kPrivateHeader);
    EXPECT_EQ(pub[0], kPublicHeader);

    const std::regex priv_line("([0-9A-F]{16})\t,([0-9A-F]{224})");
    const std::regex pub_line("([0-9A-F]{16})\t,([1-9][0-9]{76,77})\t");
    for (std::size_t i = 1; i < priv.size(); ++i) {
        std::smatch pm, qm;
        ASSERT_TRUE(std::regex_match(priv[i], pm, priv_line)) << priv[i];
        ASSERT_TRUE(std::regex_match(pub[i], qm, pub_line)) << pub[i];
        EXPECT_EQ(priv[i].size(), 242u);
        EXPECT_EQ(pm[1], qm[1]) << "same device on the same line";
        // Identifier characters come from the 62-letter alphabet.
        for (std::size_t k = 0; k < 16; k += 2) {
            const char c = static_cast<char>(std::stoi(pm[1].str().substr(k, 2), nullptr, 16));
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
        }
        mpz_t n_hex, n_dec;
        mpz_init_set_str(n_hex, pm[2].str().substr(0, 64).c_str(), 16);
        mpz_init_set_str(n_dec, qm[2].str().c_str(), 10);
        EXPECT_EQ(mpz_cmp(n_hex, n_dec), 0);
        mpz_clears(n_hex, n_dec, nullptr);
    }
}

// File modes are POSIX; tests/windows checks the Windows access lists.
#if !defined(_WIN32)
TEST(Batch, PrivateKeysAreOwnerOnlyEvenUnderAnOpenUmask)
{
    TempDir dir;
    const mode_t old = ::umask(0);
    const int r = batch(dir.path(), 1);
    ::umask(old);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(test::file_mode(dir / "privateKeys.csv"), 0600u);
    EXPECT_EQ(test::file_mode(dir / "publicKeys.csv"), 0666u);
}

TEST(Batch, NewFolderIsNeverGroupOrWorldWritable)
{
    // Otherwise another user could swap in a batch of their own.
    TempDir dir;
    for (const mode_t mask : {0u, 02u, 022u, 077u}) {
        const auto out = dir / ("out" + std::to_string(mask));
        const mode_t old = ::umask(mask);
        const int r = batch(out, 1);
        ::umask(old);
        ASSERT_EQ(r, 1);
        EXPECT_EQ(test::file_mode(out) & 022u, 0u) << "umask " << mask;
        EXPECT_EQ(test::file_mode(out) & 0700u, 0700u) << "umask " << mask;
    }
}
#endif

struct RefusalCase {
    const char* title;
    bool null_dir;
    int count;
};

class BatchRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(BatchRefusal, InvalidArgumentsTouchNothing)
{
    TempDir dir;
    const fs::path out = dir / "out";
    SetLastMessage("");
    const auto& c = GetParam();
    EXPECT_EQ(RSA_BatchGenerateDevices(c.null_dir ? nullptr : test::text(out).c_str(), c.count, "other", "V1.0.0", "V1.0.0"), -1);
    EXPECT_STREQ(RSA_GetLastError(), "Invalid input parameters.");
    EXPECT_FALSE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchRefusal,
                         testing::Values(RefusalCase{"zero_count", false, 0}, RefusalCase{"negative_count", false, -1},
                                         RefusalCase{"most_negative", false, INT32_MIN},
                                         RefusalCase{"null_directory", true, 1}),
                         [](const auto& p) { return std::string(p.param.title); });

TEST(Batch, MissingDirectoryIsCreatedOneLevelOnly)
{
    TempDir dir;
    ASSERT_EQ(batch(dir / "new", 1), 1);
    EXPECT_TRUE(fs::exists(dir / "new" / "publicKeys.csv"));

    SetLastMessage("earlier");
    EXPECT_EQ(batch(dir / "missing" / "child", 1), -1);
    EXPECT_STREQ(RSA_GetLastError(), "earlier");
    EXPECT_FALSE(fs::exists(dir / "missing"));

    test::write_bytes(dir / "plain-file", "x");
    EXPECT_EQ(batch(dir / "plain-file", 1), -1);
    EXPECT_EQ(read_bytes(dir / "plain-file"), "x");
}

// Windows drops trailing blanks from every name, so there the name is no folder.
#if !defined(_WIN32)
TEST(Batch, DirectoryOfBlanksIsUsedAsGiven)
{
    TempDir dir;
    ASSERT_EQ(batch(dir / "   ", 1), 1);
    EXPECT_TRUE(fs::exists(dir / "   " / "privateKeys.csv"));
}
#endif

TEST(Batch, SecondRunReplacesTheFirst)
{
    TempDir dir;
    ASSERT_EQ(batch(dir.path(), 3), 3);
    const std::string first = read_bytes(dir / "publicKeys.csv");
    ASSERT_EQ(batch(dir.path(), 2), 2);
    const auto lines = crlf_lines(read_bytes(dir / "publicKeys.csv"));
    EXPECT_EQ(lines.size(), 3u);
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(first.find(lines[i]), std::string::npos);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"privateKeys.csv", "publicKeys.csv"}));
}

// A run that fails must leave the earlier batch byte for byte and no temporary file.
class FailedRun : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(batch(dir.path(), 2), 2);
        priv = read_bytes(dir / "privateKeys.csv");
        pub = read_bytes(dir / "publicKeys.csv");
    }
    void TearDown() override
    {
        platform::set_fault_plan({});
        platform::set_random_source(nullptr);
    }
    void expect_untouched()
    {
        EXPECT_EQ(read_bytes(dir / "privateKeys.csv"), priv);
        EXPECT_EQ(read_bytes(dir / "publicKeys.csv"), pub);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"privateKeys.csv", "publicKeys.csv"}));
    }
    TempDir dir;
    std::string priv, pub;
};

TEST_F(FailedRun, DiskFullWhileWriting)
{
    // Enough devices to overflow the file buffer, so the failing write happens mid-run.
    platform::set_fault_plan({.fail_at = 3, .error = ENOSPC, .sticky = true});
    EXPECT_EQ(batch(dir.path(), 400), -1);
    platform::set_fault_plan({});
    EXPECT_STREQ(RSA_GetLastError(), "Write device files failed!");
    expect_untouched();
}

TEST_F(FailedRun, SecondRenameFails)
{
    // Count the operations of a clean run, then fail the last rename.
    platform::set_fault_plan({});
    ASSERT_EQ(batch(dir.path() / "probe", 1), 1);
    const auto total = platform::fault_points_seen();
    fs::remove_all(dir / "probe");
    // open, open, (flush, write, sync, close) x 2, rename, rename, sync: the rename before the final sync.
    platform::set_fault_plan({.fail_at = total - 1, .error = EIO, .sticky = false});
    EXPECT_EQ(batch(dir.path(), 1), -1);
    platform::set_fault_plan({});
    expect_untouched();
}

// GUIDs (one draw per block, 16 bytes for a one-device batch) and keys come
// from one generator; a failure of either fails the run, with no weaker
// source standing in.
TEST_F(FailedRun, RandomSourceFails)
{
    struct Case {
        const char* title;
        RandomSourceFn source;
        const char* message;
    };
    const Case cases[] = {
        {"key draws fail",
         [](std::span<std::uint8_t> out) noexcept {
             return out.size() == 16 ? platform::system_random(out) : std::make_error_code(std::errc::io_error);
         },
         "Generate key pair failed!"},
        {"GUID draws fail",
         [](std::span<std::uint8_t> out) noexcept {
             return out.size() != 16 ? platform::system_random(out) : std::make_error_code(std::errc::io_error);
         },
         "Generate GUID failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
#if defined(_WIN32)
        // There GUIDs come from the system's GUID generator, not this source.
        if (std::string_view(c.title) == "GUID draws fail")
            continue;
#endif
        platform::set_random_source(c.source);
        testing::internal::CaptureStdout();
        EXPECT_EQ(batch(dir.path(), 1), -1);
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(RSA_GetLastError(), c.message);
        expect_untouched();
    }
}

// Key generation failing on one thread while the others are busy stops
// them all: the run fails soon, as a one-thread run would. Only the draws
// after the failure count, and each takes a millisecond, so neither a late
// start of the pool's thread nor a busy machine can make the caller's work
// look like going on; a run that did go on ends after 1000 of them.
std::atomic<int> g_draws{0};
std::atomic<bool> g_failed{false};
std::atomic<int> g_draws_after_failure{0};
std::thread::id g_caller;

TEST_F(FailedRun, KeyGenerationFailsOnOneOfSeveralThreads)
{
    g_draws = 0;
    g_failed = false;
    g_draws_after_failure = 0;
    g_caller = std::this_thread::get_id();
    platform::set_random_source([](std::span<std::uint8_t> out) noexcept {
        // The pool's thread fails; the calling thread draws the GUIDs and keys too.
        if (++g_draws > 150 && std::this_thread::get_id() != g_caller) {
            g_failed = true;
            return std::make_error_code(std::errc::io_error);
        }
        if (g_failed) {
            if (++g_draws_after_failure >= 1000)
                return std::make_error_code(std::errc::io_error);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return platform::system_random(out);
    });
    testing::internal::CaptureStdout();
    const Status s = generate_batch(dir.path(), 100000, {}, 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.code(), Errc::key_generation_failed);
    EXPECT_LT(g_draws_after_failure.load(), 1000) << "the other thread went on";
    expect_untouched();
}

TEST_F(FailedRun, OutputNameOccupiedByADirectory)
{
    fs::remove(dir / "publicKeys.csv");
    fs::create_directory(dir / "publicKeys.csv");
    EXPECT_EQ(batch(dir.path(), 1), -1);
    EXPECT_EQ(read_bytes(dir / "privateKeys.csv"), priv);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"privateKeys.csv", "publicKeys.csv"}));
}

// However many threads make the keys (and however many could be started),
// the files have the layout of a one-thread run and pass verification.
TEST(Batch, EveryThreadCountWritesTheSameSoundFiles)
{
    TempDir dir;
    struct Run {
        unsigned jobs;
        unsigned failing_starts;
    };
    constexpr std::int32_t kCount = 300; // more than one block of devices
    std::uintmax_t private_size = 0;
    for (const Run run : {Run{1, 0}, Run{2, 0}, Run{3, 0}, Run{4, 2}}) {
        SCOPED_TRACE(run.jobs);
        const fs::path out = dir / ("j" + std::to_string(run.jobs));
        WorkerPool::fail_thread_starts_for_test(run.failing_starts);
        std::uint64_t last = 0;
        const Status s = generate_batch(out, kCount, [&](std::uint64_t d, std::uint64_t) { EXPECT_EQ(d, ++last); }, run.jobs);
        WorkerPool::fail_thread_starts_for_test(0);
        ASSERT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(last, static_cast<std::uint64_t>(kCount));
        const fs::path folders[] = {out};
        const auto report = verify_batches(folders);
        EXPECT_TRUE(report.ok()) << report.findings.front().message;
        EXPECT_EQ(report.devices, static_cast<std::uint64_t>(kCount));
        if (private_size == 0)
            private_size = fs::file_size(out / "privateKeys.csv");
        EXPECT_EQ(fs::file_size(out / "privateKeys.csv"), private_size);
    }
}

TEST(Batch, ProgressCountsEveryDevice)
{
    TempDir dir;
    std::vector<std::uint64_t> done;
    ASSERT_TRUE(generate_batch(dir.path(), 4, [&](std::uint64_t d, std::uint64_t total) {
                    EXPECT_EQ(total, 4u);
                    done.push_back(d);
                }).ok());
    EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

} // namespace
} // namespace keyloom
