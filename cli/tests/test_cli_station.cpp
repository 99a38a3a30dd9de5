// Several operators' tools on one station at once: processes started
// together through a gate (a pipe the parent closes) add to one registry
// and write batches into one folder; nothing may be lost or mismatched.
#include "cli_runner.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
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
    constexpr int kAdds = 100;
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
    const auto dir = (tmp / "devices").string();
    for (int round = 0; round < 5; ++round) {
        const auto statuses = race(2, [&](int) { return run_cli({"batch", "-n", "20", "-o", dir}).status; });
        ASSERT_EQ(statuses, std::vector<int>(2, 0)) << "round " << round;
        const auto r = run_cli({"verify", dir});
        ASSERT_EQ(r.status, 0) << "round " << round << "\n" << r.out << r.err;
    }
}

} // namespace
} // namespace keyloom::cli::test
