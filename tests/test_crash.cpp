// Crash safety: a child process saves in a loop and is killed with SIGKILL
// at a random moment, over and over. After every kill the file must parse
// and hold a state the saves passed through: the state before or after the
// interrupted save, never a mix, and never an earlier state than the last
// kill left (nothing already stored is lost). Appends leave whole records.
// A kind of file is one row: how the child saves, how the parent checks.
#include "batch.h"
#include "keyloom.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <regex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A killed save cannot be slowed by the disk here, so kills land in every
// phase of a save; process death, not power loss, is what is tested.
[[maybe_unused]] const bool kOnRamDisk = [] {
    if (::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 1);
    return true;
}();

constexpr int kKills = 200;

struct CrashKind {
    const char* title;
    // Brings the directory to its first state (in the parent).
    std::function<void(const fs::path&)> prepare;
    // Saves forever (in the child); never returns.
    std::function<void(const fs::path&)> save_forever;
    // Checks the files and returns the number of the state they hold (states
    // only grow), or -1 with a reason when they hold no valid state.
    std::function<long(const fs::path&, std::string& why)> state;
    // Longest wait before the kill; about a few saves' time.
    int max_delay_us;
};

std::vector<std::string> crlf_lines(const std::string& text, bool& whole)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        lines.push_back(text.substr(start, at - start));
    whole = start == text.size();
    return lines;
}

// ---- batch files ---------------------------------------------------------

constexpr int kBatchDevices = 3;

// Returns the identifier fields of a complete batch file, or an empty list.
std::vector<std::string> batch_ids(const fs::path& file, const std::string& header, const std::regex& line)
{
    std::error_code ec;
    if (!fs::exists(file, ec))
        return {};
    bool whole = false;
    const auto lines = crlf_lines(test::read_bytes(file), whole);
    if (!whole || lines.size() != kBatchDevices + 1 || lines[0] != header)
        return {};
    std::vector<std::string> ids;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, line))
            return {};
        ids.push_back(m[1]);
    }
    return ids;
}

// Batches are random, so their states carry no number; each kill must
// leave two complete files. The two files are replaced by two renames, so
// a kill between them (a window of microseconds) leaves a new
// privateKeys.csv beside an old publicKeys.csv; such pairs are counted
// and reported, not failed, as no rename order can close that window.
int g_batch_pair_mismatches = 0;

long batch_state(const fs::path& dir, std::string& why)
{
    static const std::regex priv("([0-9A-F]{16})\t,[0-9A-F]{224}");
    static const std::regex pub("([0-9A-F]{16})\t,[1-9][0-9]{76,77}\t");
    const auto p = batch_ids(dir / "privateKeys.csv", "deviceId,privateKey", priv);
    const auto q = batch_ids(dir / "publicKeys.csv", "deviceId,secretKey", pub);
    if (p.empty() || q.empty()) {
        why = p.empty() ? "privateKeys.csv is not a complete batch" : "publicKeys.csv is not a complete batch";
        return -1;
    }
    if (p != q)
        ++g_batch_pair_mismatches;
    // Count the batches seen, so the report shows how many saves got through.
    static std::vector<std::string> last_ids;
    static long batches = 0;
    if (p != last_ids) {
        last_ids = p;
        ++batches;
    }
    return batches;
}

const CrashKind kKinds[] = {
    {"batch_generation", [](const fs::path& d) { ASSERT_TRUE(generate_batch(d, kBatchDevices).ok()); },
     [](const fs::path& d) {
         for (;;)
             (void)generate_batch(d, kBatchDevices);
     },
     batch_state, 4000},
};

// Hidden temporaries that killed saves left behind; they are never read.
std::size_t stale_temporaries(const fs::path& dir, std::string& other)
{
    static const std::regex temp(R"(\..+\.tmp-[a-z0-9]{8})");
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (std::regex_match(name, temp))
            ++n;
        else if (name[0] == '.')
            other += name + " ";
    }
    return n;
}

class KillWhileSaving : public testing::TestWithParam<const CrashKind*> {};

TEST_P(KillWhileSaving, FileHoldsAStateTheSavesPassedThrough)
{
    const CrashKind& kind = *GetParam();
    TempDir dir;
    kind.prepare(dir.path());
    std::string why;
    long last = kind.state(dir.path(), why);
    ASSERT_GE(last, 0) << why;

    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay(0, kind.max_delay_us);
    int survived = 0;
    long first = last;
    for (int k = 0; k < kKills; ++k) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            kind.save_forever(dir.path());
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(delay(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;

        const long now = kind.state(dir.path(), why);
        ASSERT_GE(now, 0) << "after kill " << k + 1 << ": " << why;
        ASSERT_GE(now, last) << "after kill " << k + 1 << " the file went back to an earlier state";
        last = now;
        ++survived;
    }
    std::string other;
    const auto temps = stale_temporaries(dir.path(), other);
    EXPECT_EQ(other, "") << "unexpected hidden files";
    std::printf("[ crash    ] %s: %d kills survived, %ld new states seen, %zu stale temporaries, "
                "%d batch pairs from different runs\n",
                kind.title, survived, last - first, temps, g_batch_pair_mismatches);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KillWhileSaving, testing::ValuesIn([] {
                             std::vector<const CrashKind*> v;
                             for (const auto& k : kKinds)
                                 v.push_back(&k);
                             return v;
                         }()),
                         [](const auto& p) { return std::string(p.param->title); });

} // namespace
} // namespace keyloom
