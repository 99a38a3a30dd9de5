// Processes racing on one file or folder: every save lands once and whole,
// two batches never leave a mix of their files, and appends on a full disk
// keep whole lines. Processes start together through a gate (a pipe the
// parent closes), not after sleeps.
#include "batch.h"
#include "keyloom.h"
#include "platform/test_seams.h"
#include "shared_station.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <poll.h>
#include <set>
#include <sys/mman.h>
#include <unistd.h>

namespace keyloom::test {
namespace {

namespace fs = std::filesystem;

// The 16 guid bytes, then the blob: one 128-byte record. The line form in csv_line_of is made from
// the same bytes, so both append checks expect the same data.
std::string record_of(int process, int i)
{
    const auto g = guid_of(process, i);
    return std::string(g.begin(), g.end()) + std::string(std::begin(kBlob), std::end(kBlob));
}

// Process p saves number p * 1000 + i in round i, so process 2 in round 7 saves 2007. Above 1000
// rounds the numbers of two processes would overlap and the checks could not tell them apart.
constexpr int kProcesses = 4;
constexpr int kRounds = 100;

// The save runs in the racing processes and the check once in the parent. The title becomes part
// of the test's name, so it must be unique and hold only letters, digits and underscores.
struct RaceCase {
    const char* title;
    std::function<bool(const fs::path& file, int process, int i)> save;
    // Checks the file after every save went through; empty when it is right.
    std::function<std::string(const fs::path& file)> check;
};

std::string every_key_once(const fs::path& file)
{
    const auto keys = registry_keys(file);
    if (!keys)
        return "the registry does not load";
    // A multiset keeps doubles: a lost entry counts 0 and one saved twice counts 2, reported as
    // "2007 x2". The size comparison below finds entries that no process saved.
    std::multiset<std::string> got(keys->begin(), keys->end());
    std::string wrong;
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kRounds; ++i)
            if (const auto n = got.count(std::to_string(p * 1000 + i)); n != 1)
                wrong += std::to_string(p * 1000 + i) + " x" + std::to_string(n) + " ";
    return keys->size() == kProcesses * kRounds && wrong.empty()
               ? ""
               : std::to_string(keys->size()) + " entries; wrong: " + wrong;
}

// Cuts the file at fixed widths, so a torn append also shifts the records after it and they count
// as missing. The loop drops a short tail; the comparison with the full size, 400 records, catches
// it.
template <std::size_t Width>
std::string every_record_once(const std::string& bytes, const std::function<std::string(int, int)>& record)
{
    std::multiset<std::string> got;
    for (std::size_t at = 0; at + Width <= bytes.size(); at += Width)
        got.insert(bytes.substr(at, Width));
    std::size_t missing = 0;
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kRounds; ++i)
            missing += got.count(record(p, i)) != 1;
    if (bytes.size() != Width * kProcesses * kRounds || missing != 0)
        return std::to_string(bytes.size()) + " bytes, " + std::to_string(missing) + " records missing or doubled";
    return "";
}

std::string csv_line_of(int p, int i)
{
    static const char* digits = "0123456789ABCDEF";
    std::string line;
    // The comma goes in after 32 digits, the guid's 16 bytes. The line is then 33 long, so the
    // condition cannot hold again. With 224 digits of blob and the line end it makes 259
    // characters, the width the line check uses.
    for (const unsigned char c : record_of(p, i)) {
        line += digits[c >> 4];
        line += digits[c & 15];
        if (line.size() == 32)
            line += ',';
    }
    return line + "\r\n";
}

// Appends must all survive, so their checks look for every record. Configuration and guid saves
// replace the content, so their checks look only at what the last save left: for guids 3 records
// of 16 bytes, 48 in all.
const RaceCase kRaces[] = {
    {"registry_appends", [](const fs::path& f, int p, int i) { return add_device(f, std::to_string(p * 1000 + i)); },
     every_key_once},
    {"private_key_line_appends",
     [](const fs::path& f, int p, int i) {
         const auto g = guid_of(p, i);
         return RSA_SavePrivateKeyCsv(f.c_str(), g.data(), kBlob) == 1;
     },
     [](const fs::path& f) { return every_record_once<32 + 1 + 224 + 2>(read_bytes(f), csv_line_of); }},
    {"private_key_record_appends",
     [](const fs::path& f, int p, int i) {
         const auto g = guid_of(p, i);
         return RSA_SavePrivateKeyBin(f.c_str(), g.data(), kBlob) == 1;
     },
     [](const fs::path& f) { return every_record_once<128>(read_bytes(f), record_of); }},
    {"configuration_saves", [](const fs::path& f, int p, int i) { return save_config(f, p * 1000 + i); },
     [](const fs::path& f) -> std::string {
         int32_t generate = 0, number = -1;
         char file[64] = {};
         if (!RSA_LoadConfiguration(f.c_str()) || !RSA_GetGuidConfiguration(&generate, &number, file))
             return "the configuration does not load";
         // Whichever process finishes last, the final save is that process's round 99. So 2099 is
         // right, while 2050 means an older save overwrote a newer one. The starting value -1
         // fails too.
         return number % 1000 == kRounds - 1 ? "" : "last save " + std::to_string(number) + " is no process's last";
     }},
    {"guid_file_replacements", [](const fs::path& f, int, int) { return RSA_GenerateGuids(f.c_str(), 3) == 3; },
     [](const fs::path& f) { return fs::file_size(f) == 48 ? std::string() : "not 3 records"; }},
};

class ProcessesRace : public testing::TestWithParam<const RaceCase*> {};

TEST_P(ProcessesRace, EverySaveLandsOnceAndNothingElseStays)
{
    const RaceCase& c = *GetParam();
    TempDir dir;
    const fs::path file = dir / "shared";
    // A failed save is counted and the loop goes on, so the other processes keep their rival for
    // all rounds.
    const auto statuses = race(kProcesses, [&](int p) {
        int failed = 0;
        for (int i = 0; i < kRounds; ++i)
            failed += !c.save(file, p, i);
        return failed == 0 ? 0 : 1;
    });
    EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0)) << "a save reported failure or a process died";
    EXPECT_EQ(c.check(file), "");
    // The locks leave nothing behind, and neither do temporary files.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"shared"});
}

// The parameters are pointers into kRaces, which lives as long as the program, so they stay valid
// when the tests run later.
INSTANTIATE_TEST_SUITE_P(Saves, ProcessesRace, testing::ValuesIn([] {
                             std::vector<const RaceCase*> v;
                             for (const auto& c : kRaces)
                                 v.push_back(&c);
                             return v;
                         }()),
                         [](const auto& row) { return std::string(row.param->title); });


TEST(BatchesRace, FolderAlwaysHoldsOneRunsMatchingPair)
{
    TempDir dir;
    // The folder is kept between rounds, so from the second round on both batches replace an
    // existing pair.
    for (int round = 0; round < 15; ++round) {
        const auto statuses = race(2, [&](int) { return generate_batch(dir.path(), 5).ok() ? 0 : 1; });
        ASSERT_EQ(statuses, std::vector<int>(2, 0)) << "round " << round;
        const auto private_ids = batch_ids(dir / "privateKeys.csv");
        // Without this count two empty files would pass as a matching pair.
        ASSERT_EQ(private_ids.size(), 5u);
        ASSERT_EQ(private_ids, batch_ids(dir / "publicKeys.csv")) << "round " << round << ": files of two runs";
        ASSERT_EQ(dir.entries(), (std::vector<std::string>{"privateKeys.csv", "publicKeys.csv"}));
    }
}

// The same, made certain: the second batch starts while the first one is
// between its two renames, and the first waits there until the second is
// done, or for half a second when the second cannot go on.
int g_between_renames[2];
// The hook receives only the operation, so it reaches the pipes through globals. Index 0 is the
// read end, 1 the write end.
int g_second_done[2];

void hold_after_first_rename(platform::FileOp op)
{
    static int renames = 0;
    // Other operations return before the counter moves. The hook acts once, when the second rename
    // is announced and the first is done.
    if (op != platform::FileOp::rename || ++renames != 2)
        return;
    // The byte must go out before the wait, as the second batch starts only on it. If that batch
    // is blocked by this one, no answer can come, and the timeout lets both go on.
    [[maybe_unused]] auto n = ::write(g_between_renames[1], "x", 1);
    pollfd done{g_second_done[0], POLLIN, 0};
    ::poll(&done, 1, 500);
}

TEST(BatchesRace, SecondBatchWaitsForTheFirstToFinishItsRenames)
{
    TempDir dir;
    // Both pipes must exist before the processes start, so that each inherits the same ends.
    ASSERT_EQ(::pipe(g_between_renames), 0);
    ASSERT_EQ(::pipe(g_second_done), 0);
    const auto statuses = race(2, [&](int i) {
        if (i == 0) {
            // Set in the first process only; the second batch must run through its renames unheld.
            platform::set_fault_plan({.on_point = hold_after_first_rename});
            return generate_batch(dir.path(), 5).ok() ? 0 : 1;
        }
        char c;
        if (::read(g_between_renames[0], &c, 1) != 1)
            return 2;
        const bool ok = generate_batch(dir.path(), 5).ok();
        // Sent even when the batch failed, so the first one does not sit out its full wait.
        [[maybe_unused]] auto n = ::write(g_second_done[1], "x", 1);
        return ok ? 0 : 1;
    });
    for (int fd : {g_between_renames[0], g_between_renames[1], g_second_done[0], g_second_done[1]})
        ::close(fd);
    ASSERT_EQ(statuses, std::vector<int>(2, 0));
    // If the second batch did not wait, it would replace both files during the pause, and the
    // first would then put its remaining file over one of them, leaving a mixed pair.
    EXPECT_EQ(batch_ids(dir / "privateKeys.csv"), batch_ids(dir / "publicKeys.csv")) << "files of two runs";
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"privateKeys.csv", "publicKeys.csv"}));
}

// Two writers appending private key lines on a 64 KiB file system until it
// is full: every line that was reported saved is in the file once, whole,
// and nothing else is. Runs in a child that owns the mount.
int appends_on_a_full_disk(const fs::path& dir)
{
    if (!mount_tiny_tmpfs(dir))
        return 77;
    // At 259 bytes a line, 65536 bytes hold at most 253 lines, so even one writer alone would fill
    // the disk before its 400.
    constexpr int kWriters = 2;
    constexpr int kMaxLines = 400; // more than 64 KiB holds
    // The writers are processes, so marks in ordinary memory would stay in their own copies.
    // Writer w has slots w * 400 to w * 400 + 399, and no two share one.
    auto* saved = static_cast<std::atomic<bool>*>(::mmap(nullptr, sizeof(std::atomic<bool>) * kWriters * kMaxLines,
                                                         PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (saved == MAP_FAILED)
        return 1;
    const fs::path file = dir / "keys.csv";
    for (int round = 0; round < 20; ++round) {
        fs::remove(file);
        for (int k = 0; k < kWriters * kMaxLines; ++k)
            saved[k] = false;
        race(kWriters, [&](int w) {
            int refused = 0;
            // A refusal is expected here, so a writer goes on until its fifth and keeps trying
            // against a full disk while the other may still be appending.
            for (int i = 0; i < kMaxLines && refused < 5; ++i) {
                const auto g = guid_of(w, i);
                if (RSA_SavePrivateKeyCsv(file.c_str(), g.data(), kBlob) == 1)
                    saved[w * kMaxLines + i] = true;
                else
                    ++refused;
            }
            return 0;
        });
        std::multiset<std::string> lines;
        const std::string bytes = read_bytes(file);
        for (std::size_t at = 0; at < bytes.size();) {
            // Each line keeps its newline, so it compares equal to csv_line_of only when whole. A
            // tail without a newline becomes an entry of its own.
            const auto end = bytes.find('\n', at);
            lines.insert(bytes.substr(at, end == std::string::npos ? end : end + 1 - at));
            at = end == std::string::npos ? bytes.size() : end + 1;
        }
        std::size_t expected = 0;
        for (int w = 0; w < kWriters; ++w)
            for (int i = 0; i < kMaxLines; ++i)
                if (saved[w * kMaxLines + i]) {
                    ++expected;
                    if (lines.count(csv_line_of(w, i)) != 1) {
                        std::fprintf(stderr, "round %d: saved line %d of writer %d is not in the file once\n", round,
                                     i, w);
                        return 1;
                    }
                }
        // Every saved line was found once above, so a surplus here is a fragment or a line that
        // was reported refused and still written.
        if (lines.size() != expected) {
            std::fprintf(stderr, "round %d: %zu lines in the file, %zu saved\n", round, lines.size(), expected);
            return 1;
        }
    }
    return 0;
}

TEST(FullDiskRace, ConcurrentAppendsKeepWholeLines)
{
    TempDir dir;
    const auto status = race(1, [&](int) { return appends_on_a_full_disk(dir.path()); });
    // The child can hand back only a status, so the skip is made here; 77 sets a refused mount
    // apart from a failed check, which gives 1.
    if (status[0] == 77)
        GTEST_SKIP() << "this system does not let the test mount a 64 KiB tmpfs (needs root or user namespaces)";
    EXPECT_EQ(status[0], 0);
}

} // namespace
} // namespace keyloom::test
