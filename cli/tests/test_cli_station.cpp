// Several operators' tools on one station at once: processes started
// together through a gate (a pipe the parent closes) add to one registry
// and write batches into one folder; nothing may be lost or mismatched.
#include "cli_runner.h"

#include "test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace keyloom::cli::test {
namespace {

using keyloom::test::read_bytes;
using keyloom::test::race;
using keyloom::test::TempDir;

TEST(CliStation, RegistryAddsFromFourProcessesAllLandOnce)
{
    constexpr int kProcesses = 4;
    // A sanitized tool starts ten times slower; a quarter of the adds still
    // keeps the four writers overlapping throughout.
#if defined(KEYLOOM_SANITIZED)
    constexpr int kAdds = 25;
#else
    constexpr int kAdds = 100;
#endif
    TempDir tmp;
    const auto file = (tmp / "registry.xml").string();
    const auto statuses = race(kProcesses, [&](int p) {
        for (int i = 0; i < kAdds; ++i) {
            const auto r = run_cli({"registry", "add", file, "--id", std::string(32, '0'), "--public-key",
                                    std::to_string(p * 1000 + i), "--module-type", "other", "--module-version",
                                    "V1.0.0", "--ota-version", "V1.0.0"});
            if (r.status != 0) {
                std::fprintf(stderr, "%s", r.err.c_str());
                return 1;
            }
        }
        return 0;
    });
    EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));

    // Each key once, in a file that still reads as XML (one root, closed).
    const std::string xml = read_bytes(file);
    std::multiset<std::string> keys;
    for (auto at = xml.find("<PublicKey>"); at != std::string::npos; at = xml.find("<PublicKey>", at + 1)) {
        const auto begin = at + 11;
        keys.insert(xml.substr(begin, xml.find('<', begin) - begin));
    }
    EXPECT_EQ(keys.size(), std::size_t{kProcesses * kAdds});
    std::string wrong;
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kAdds; ++i)
            if (const auto n = keys.count(std::to_string(p * 1000 + i)); n != 1)
                wrong += std::to_string(p * 1000 + i) + " x" + std::to_string(n) + " ";
    EXPECT_EQ(wrong, "");
    EXPECT_TRUE(xml.ends_with("</Devices>\n")) << xml.substr(xml.size() > 80 ? xml.size() - 80 : 0);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"registry.xml"});
}

// Seven processes each change one setting of one file at once: every
// change is kept, none overwritten by a process that read the file earlier.
TEST(CliStation, ConfigSetsFromSevenProcessesAllKept)
{
    const std::vector<std::vector<std::string>> changes = {
        {"--generate-guid", "true"}, {"--guid-number", "11"}, {"--guid-file", "g"},   {"--burn-device", "true"},
        {"--device-number", "22"},   {"--com", "33"},         {"--command-format", "f"}};
    const std::string all = "GenerateGuid=true\nGuidNumber=11\nGuidFile=g\nBurnDevice=true\nDeviceNumber=22\n"
                            "COM=33\nCommandFormat=f\n";
    TempDir tmp;
    for (int round = 0; round < 5; ++round) {
        const auto file = (tmp / ("c" + std::to_string(round) + ".xml")).string();
        const auto statuses = race(static_cast<int>(changes.size()), [&](int i) {
            std::vector<std::string> args = {"config", "set", file};
            args.insert(args.end(), changes[i].begin(), changes[i].end());
            return run_cli(args).status;
        });
        ASSERT_EQ(statuses, std::vector<int>(changes.size(), 0)) << "round " << round;
        const auto shown = run_cli({"config", "show", file});
        ASSERT_EQ(shown.out, all) << "round " << round;
    }
}

TEST(CliStation, ConcurrentBatchesLeaveOneRunsPairThatVerifies)
{
    TempDir tmp;
    // Even rounds race into a folder that neither finds, odd ones into the one they made.
    for (int round = 0; round < 6; ++round) {
        const auto dir = (tmp / ("devices-" + std::to_string(round / 2))).string();
        const auto said = [&](int i) { return tmp / ("run-" + std::to_string(i) + ".err"); };
        const auto statuses = race(2, [&](int i) {
            const auto r = run_cli({"batch", "-n", "20", "-o", dir});
            std::ofstream(said(i)) << r.err;
            return r.status;
        });
        ASSERT_EQ(statuses, std::vector<int>(2, 0))
            << "round " << round << "; the runs said:\n" << ::keyloom::test::read_bytes(said(0)) << ::keyloom::test::read_bytes(said(1));
        const auto r = run_cli({"verify", dir});
        ASSERT_EQ(r.status, 0) << "round " << round << "\n" << r.out << r.err;
    }
}

// Another save holding a folder's lock, as the tool's saves take it.
class HeldLock {
public:
    explicit HeldLock(const std::filesystem::path& folder)
        : fd_(::open((folder / ".kl-lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600))
    {
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// Every subcommand that saves into a folder, as a command line for `dir`.
const std::vector<std::pair<const char*, std::function<std::vector<std::string>(const std::string& dir)>>> kSavers = {
    {"registry add",
     [](const std::string& d) {
         return std::vector<std::string>{"registry", "add", d + "/r.xml", "--id", std::string(32, '0'), "--public-key",
                                         "1", "--module-type", "t", "--module-version", "V1", "--ota-version", "V1"};
     }},
    {"config set", [](const std::string& d) { return std::vector<std::string>{"config", "set", d + "/c.xml", "--com", "3"}; }},
    {"guids generate", [](const std::string& d) { return std::vector<std::string>{"guids", "generate", d + "/g.bin", "2"}; }},
    {"batch", [](const std::string& d) { return std::vector<std::string>{"batch", "-n", "2", "-o", d}; }},
};

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more)
{
    args.insert(args.end(), more);
    return args;
}

// A held lock never makes a save wait in silence or for ever.
TEST(CliLockWait, FailsAtOnceWithWaitZeroAndAnnouncesALongerWait)
{
    TempDir tmp;
    const HeldLock lock(tmp.path());
    ASSERT_TRUE(lock.held());
    for (const auto& [title, args] : kSavers) {
        SCOPED_TRACE(title);
        const auto r = run_cli(with(args(tmp.path().string()), {"--wait", "0"}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("waiting"), std::string::npos) << r.err;
        EXPECT_TRUE(is_error_line(r.err)) << r.err;
    }
    const auto r = run_cli(with(kSavers[0].second(tmp.path().string()), {"--wait", "1.3"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("keyloom: waiting for " + tmp.path().string() + ": another save holds the folder's lock"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("still holds the folder's lock"), std::string::npos) << r.err;
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{".kl-lock"});
}

// --wait takes plain decimal seconds up to a day; anything else is refused
// before the save, never read as another wait (an endless one, say).
TEST(CliLockWait, TakesDecimalSecondsUpToADayOnly)
{
    TempDir tmp;
    const std::pair<const char*, bool> rows[] = {
        {"0", true},   {"2.5", true},  {"86400", true}, {"-1", false},  {"nan", false}, {"inf", false},
        {"0x10", false}, {"1e19", false}, {"1e308", false}, {"86400.5", false}, {"5.", false}, {".5", false},
        {" 5", false}, {"", false},
    };
    for (const auto& [text, taken] : rows) {
        SCOPED_TRACE(text);
        const auto r = run_cli(with(kSavers[2].second(tmp.path().string()), {"--wait", text}));
        EXPECT_EQ(r.status, taken ? 0 : 2) << r.err;
        if (!taken) {
            EXPECT_NE(r.err.find("--wait: expected decimal seconds from 0 to 86400"), std::string::npos) << r.err;
        }
    }
}

// Ctrl-C, a hang-up or a kill request ends a waiting save at once, and a
// batch dies by it, so that a shell loop stops.
TEST(CliLockWait, ASignalEndsTheWait)
{
    const std::pair<int, std::size_t> rows[] = {{SIGINT, 0}, {SIGTERM, 1}, {SIGHUP, 2}, {SIGINT, 3}, {SIGTERM, 3}};
    for (const auto& [signal, saver] : rows) {
        SCOPED_TRACE(std::string(kSavers[saver].first) + " " + sigabbrev_np(signal));
        TempDir tmp;
        const HeldLock lock(tmp.path());
        CliRun run;
        run.args = with(kSavers[saver].second(tmp.path().string()), {"--wait", "60"});
        run.signal = signal;
        run.signal_after = "waiting for";
        run.timeout_seconds = 20;
        const auto r = run_cli(run);
        EXPECT_EQ(r.status, 128 + signal) << r.err;
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{".kl-lock"});
    }
}

TEST(CliBatchLeftovers, RemovesAndCountsItsUsersEarlierTemporaryFiles)
{
    TempDir tmp;
    for (const char* name : {".kl-aaaaaaaaaaaa", ".kl-bbbbbbbbbbbb"}) {
        std::ofstream(tmp / name) << "ID,PrivateKey\r\n";
        ::chmod((tmp / name).c_str(), 0600);
    }
    const auto verify = run_cli({"verify", "--json", tmp.path().string()});
    EXPECT_EQ(verify.status, 1);
    int leftovers = 0;
    const auto report = nlohmann::json::parse(verify.out);
    for (const auto& f : report["findings"])
        leftovers += f["check"] == "leftover_temporary";
    EXPECT_EQ(leftovers, 2) << verify.out;

    const auto r = run_cli({"batch", "-n", "2", "-o", tmp.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "keyloom: removed 2 temporary files of earlier interrupted batches from " + tmp.path().string() + "\n");
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"privateKeys.csv", "publicKeys.csv"}));
    EXPECT_EQ(run_cli({"verify", tmp.path().string()}).status, 0);
}

} // namespace
} // namespace keyloom::cli::test
