// Every save path under injected I/O failures: the file layer fails the Nth
// open, write, flush, sync, rename or close, for N = 1, 2, ... until the
// operation gets through untouched. Each failing run must report failure,
// leave the directory exactly as it was (same files, same bytes, same
// modes) and so leave no temporary file behind. The paths that replace a
// file run once more as on a file system without an atomic exchange of two
// names, where the commit keeps the old file under a second name instead.
// Adding a save path is one row in the table below.
#include "batch.h"
#include "keyloom.h"
#include "platform/test_seams.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

[[maybe_unused]] const bool kOnRamDisk = test::use_ram_disk_for_temp();

// Path relative to the directory -> its mode and bytes ("<dir>" for folders).
using Snapshot = std::map<std::string, std::pair<unsigned, std::string>>;

Snapshot snapshot(const fs::path& root)
{
    Snapshot s;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto rel = fs::relative(e.path(), root).string();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        s[rel] = {st.st_mode & 07777u, e.is_directory() ? "<dir>" : test::read_bytes(e.path())};
    }
    return s;
}

std::string describe(const Snapshot& s)
{
    std::string out;
    for (const auto& [name, entry] : s)
        out += name + " (" + std::to_string(entry.second.size()) + " bytes, mode " + std::to_string(entry.first) +
               ")\n";
    return out;
}

const unsigned char kGuid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
unsigned char kBlob[112];

// Fills the blob with a recognisable pattern once.
[[maybe_unused]] const bool kBlobReady = [] {
    for (int i = 0; i < 112; ++i)
        kBlob[i] = static_cast<unsigned char>(i * 7 + 1);
    return true;
}();

struct SavePath {
    const char* title;
    // Lays down the earlier state in the (empty) directory.
    std::function<void(const fs::path&)> prepare;
    // Runs the save once; true when it reports success.
    std::function<bool(const fs::path&)> save;
    // A file a failed run may leave behind where there was none, with its
    // exact bytes (a registry is created empty before the first entry goes in).
    const char* may_create = nullptr;
    const char* created_bytes = nullptr;
};

void no_earlier_state(const fs::path&) {}

void earlier_batch(const fs::path& dir) { ASSERT_TRUE(generate_batch(dir, 2).ok()); }

bool save_bin(const fs::path& dir) { return RSA_SavePrivateKeyBin((dir / "keys.bin").c_str(), kGuid, kBlob) == 1; }
bool save_csv(const fs::path& dir) { return RSA_SavePrivateKeyCsv((dir / "keys.csv").c_str(), kGuid, kBlob) == 1; }
void earlier_bin(const fs::path& dir) { ASSERT_TRUE(save_bin(dir) && save_bin(dir)); }
void earlier_csv(const fs::path& dir) { ASSERT_TRUE(save_csv(dir) && save_csv(dir)); }

bool save_registry(const fs::path& dir)
{
    return RSA_SavePublicKeyXml((dir / "registry.xml").c_str(), kGuid, "12345678901234567890", "other", "V1.0.0",
                                "V1.0.0", 1) == 1;
}
void earlier_registry(const fs::path& dir) { ASSERT_TRUE(save_registry(dir)); }

bool save_config(const fs::path& dir)
{
    return RSA_SetGuidConfiguration(1, 100, "guids.bin") && RSA_SetDeviceConfiguration(0, 5, 3, "fmt") &&
           RSA_SaveConfiguration((dir / "config.xml").c_str()) == 1;
}
void earlier_config(const fs::path& dir)
{
    ASSERT_TRUE(RSA_SetGuidConfiguration(0, 1, "old.bin") && RSA_SetDeviceConfiguration(1, 2, 4, "old"));
    ASSERT_TRUE(RSA_SaveConfiguration((dir / "config.xml").c_str()));
}

bool save_guids(const fs::path& dir) { return RSA_GenerateGuids((dir / "guids.bin").c_str(), 5) == 5; }
void earlier_guids(const fs::path& dir) { ASSERT_EQ(RSA_GenerateGuids((dir / "guids.bin").c_str(), 3), 3); }

const SavePath kSavePaths[] = {
    {"batch_core_over_earlier", earlier_batch, [](const fs::path& d) { return generate_batch(d, 3).ok(); }},
    {"batch_core_into_empty_dir", no_earlier_state, [](const fs::path& d) { return generate_batch(d, 1).ok(); }},
    // Over 64 KiB of private keys, so rows are flushed while the run goes on.
    {"batch_core_past_the_buffer", earlier_batch, [](const fs::path& d) { return generate_batch(d, 300).ok(); }},
    {"batch_export", earlier_batch,
     [](const fs::path& d) { return RSA_BatchGenerateDevices(d.c_str(), 2, "other", "V1.0.0", "V1.0.0") == 2; }},
    {"private_key_bin_append", earlier_bin, save_bin},
    {"private_key_bin_new_file", no_earlier_state, save_bin},
    {"private_key_csv_append", earlier_csv, save_csv},
    {"private_key_csv_new_file", no_earlier_state, save_csv},
    {"registry_append", earlier_registry, save_registry},
    {"registry_new_file", no_earlier_state, save_registry, "registry.xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Devices />\n"},
    {"configuration_replace", earlier_config, save_config},
    {"configuration_new_file", no_earlier_state, save_config},
    {"guid_file_replace", earlier_guids, save_guids},
    {"guid_file_new", no_earlier_state, save_guids},
};

struct FaultCase {
    const SavePath* path;
    int error;
    bool sticky;
    bool no_exchange; // the file system cannot exchange two names atomically
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.path->title << (c.error == ENOSPC ? " ENOSPC" : " EIO") << (c.sticky ? " sticky" : " once")
        << (c.no_exchange ? " without exchange" : "");
}

std::string case_name(const testing::TestParamInfo<FaultCase>& info)
{
    const auto& c = info.param;
    return std::string(c.path->title) + (c.error == ENOSPC ? "_ENOSPC" : "_EIO") + (c.sticky ? "_sticky" : "_once") +
           (c.no_exchange ? "_no_exchange" : "");
}

// The save paths that replace an existing file, the only ones that use the
// exchange (a batch of 300 adds nothing to the commit over a batch of 3).
bool replaces_a_file(const SavePath& p)
{
    const std::string_view title = p.title;
    return title == "batch_core_over_earlier" || title == "batch_export" || title == "registry_append" ||
           title == "configuration_replace" || title == "guid_file_replace";
}

std::vector<FaultCase> all_cases()
{
    std::vector<FaultCase> cases;
    for (const auto& p : kSavePaths)
        for (int error : {ENOSPC, EIO})
            for (bool sticky : {false, true}) {
                cases.push_back({&p, error, sticky, false});
                if (replaces_a_file(p))
                    cases.push_back({&p, error, sticky, true});
            }
    return cases;
}

std::uint64_t g_points_tried = 0;

class FaultSweep : public testing::TestWithParam<FaultCase> {
protected:
    void TearDown() override { platform::set_fault_plan({}); }
    static void TearDownTestSuite()
    {
        std::printf("[ fault    ] %llu fault points tried over all save paths\n",
                    static_cast<unsigned long long>(g_points_tried));
    }
};

TEST_P(FaultSweep, FailsCleanlyAtEveryPoint)
{
    const auto& c = GetParam();
    constexpr std::uint64_t kLimit = 10000;
    // Every failing run must leave this state, so one preparation serves the sweep.
    TempDir dir;
    c.path->prepare(dir.path());
    const Snapshot before = snapshot(dir.path());
    std::uint64_t n = 1;
    for (; n < kLimit; ++n) {
        platform::set_fault_plan({.fail_at = n, .error = c.error, .sticky = c.sticky, .no_exchange = c.no_exchange});
        const bool ok = c.path->save(dir.path());
        const auto seen = platform::fault_points_seen();
        platform::set_fault_plan({});

        if (seen < n) {
            // The plan never fired: the run got through and changed the files.
            EXPECT_TRUE(ok) << "clean run failed";
            EXPECT_NE(snapshot(dir.path()), before) << "clean run changed nothing";
            break;
        }
        ++g_points_tried;
        EXPECT_FALSE(ok) << "reported success with operation " << n << " failed";
        Snapshot after = snapshot(dir.path());
        if (const char* name = c.path->may_create; name && !before.contains(name) && after.contains(name) &&
                                                   after[name].second == c.path->created_bytes)
            after.erase(name);
        EXPECT_EQ(after, before) << "operation " << n << " failed; before:\n"
                                 << describe(before) << "after:\n"
                                 << describe(after);
        if (HasFailure())
            break;
    }
    EXPECT_LT(n, kLimit) << "the operation never got through";
    EXPECT_GT(n, 1u) << "the save path never reached the file layer";
}

INSTANTIATE_TEST_SUITE_P(SavePaths, FaultSweep, testing::ValuesIn(all_cases()), case_name);

// ---- A real full disk ------------------------------------------------------

constexpr int kSkip = 77;

// Runs in the child: exit 0 when the batch failed cleanly, 1 otherwise.
int full_disk_batch(const fs::path& dir)
{
    if (!test::mount_tiny_tmpfs(dir))
        return kSkip;
    if (!generate_batch(dir, 10).ok()) {
        std::fprintf(stderr, "the earlier batch did not fit\n");
        return 1;
    }
    const Snapshot before = snapshot(dir);
    const int r = RSA_BatchGenerateDevices(dir.c_str(), 10000, "other", "V1.0.0", "V1.0.0");
    const Snapshot after = snapshot(dir);
    if (r != -1) {
        std::fprintf(stderr, "a batch of 10000 devices into 64 KiB returned %d\n", r);
        return 1;
    }
    if (after != before) {
        std::fprintf(stderr, "the full disk changed the directory; before:\n%safter:\n%s", describe(before).c_str(),
                     describe(after).c_str());
        return 1;
    }
    std::fprintf(stderr, "LastMessage: %s\n", RSA_GetLastError());
    return 0;
}

TEST(FullDisk, BatchFailsAndKeepsTheEarlierBatch)
{
    TempDir dir;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        ::_exit(full_disk_batch(dir.path()));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died: " << status;
    if (WEXITSTATUS(status) == kSkip)
        GTEST_SKIP() << "this system does not let the test mount a 64 KiB tmpfs (needs root or user namespaces)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace keyloom
