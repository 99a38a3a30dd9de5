// What killed batches leave behind, and verify as the gate before burning:
// it names foreign owners, open modes and leftovers, refuses what another
// user could change after the check, and never passes a folder swapped
// during it. The cases that need a second user are skipped unless the
// suite runs as root.
#include "batch.h"
#include "shared_station.h"
#include "test_util.h"
#include "verify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace keyloom::test {
namespace {

namespace fs = std::filesystem;

// ---- What killed batches leave behind, and what verify sees ---------------------------

fs::path plant_leftover(const fs::path& folder, const std::string& name)
{
    const fs::path p = folder / name;
    std::ofstream(p) << "ID,PrivateKey\r\n";
    ::chmod(p.c_str(), 0600);
    return p;
}

TEST(Leftovers, ABatchRemovesItsOwnUsersAndOnlyThose)
{
    TempDir dir;
    ASSERT_TRUE(generate_batch(dir.path(), 1).ok());
    plant_leftover(dir.path(), ".kl-aaaaaaaaaaaa");
    plant_leftover(dir.path(), ".kl-bbbbbbbbbbbb");
    plant_leftover(dir.path(), ".kl-note"); // not a name saves use
    // A second name of one of the user's files: no save made it, whatever its name.
    TempDir elsewhere;
    const fs::path kept = plant_leftover(elsewhere.path(), "kept.csv");
    fs::create_hard_link(kept, dir / ".kl-dddddddddddd");
    std::string why;
    const auto ops = operators(why);
    if (ops) {
        const fs::path his = plant_leftover(dir.path(), ".kl-cccccccccccc");
        ASSERT_EQ(::chown(his.c_str(), ops->a.uid, ops->a.gid), 0);
    }
    std::size_t removed = 99;
    ASSERT_TRUE(generate_batch(dir.path(), 1, {}, 0, &removed).ok());
    EXPECT_EQ(removed, 2u);
    std::vector<std::string> expected = {".kl-dddddddddddd", ".kl-note", "privateKeys.csv", "publicKeys.csv"};
    if (ops)
        expected.insert(expected.begin(), ".kl-cccccccccccc");
    EXPECT_EQ(dir.entries(), expected);
    EXPECT_TRUE(fs::exists(kept));
}

// ---- Verify as the gate before burning ------------------------------------------------

// A finding verify must report, in the order it reports them.
struct Expected {
    Check check;
    const char* file; // within the case's folder ("lot" for the folder lot itself)
    const char* text;
};

// A layout verify must judge: `plant` makes it in `d` (the caller's, 0755)
// and gives the folder to verify.
struct GateCase {
    const char* title;
    bool needs_user; // skipped without the operators
    std::function<fs::path(const fs::path& d)> plant;
    std::vector<Expected> expected;
};

// Lays out every case in a folder of its own and checks verify's findings.
void expect_findings(const std::vector<GateCase>& cases, bool have_user)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        if (c.needs_user && !have_user)
            continue;
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path folder = c.plant(dir.path());
        const VerifyReport report = verify_batches(std::vector<fs::path>{folder});
        std::string all;
        for (const auto& f : report.findings)
            all += std::string(check_name(f.check)) + " " + f.file + ": " + f.message + "\n";
        ASSERT_EQ(report.problems, c.expected.size()) << all;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const Finding& f = report.findings[i];
            EXPECT_EQ(f.check, c.expected[i].check) << all;
            EXPECT_EQ(f.file, (dir / c.expected[i].file).string());
            EXPECT_NE(f.message.find(c.expected[i].text), std::string::npos) << f.message;
        }
    }
}

// A batch in `d`/lot that verify passes, for a case to spoil.
fs::path passed_batch(const fs::path& d)
{
    const fs::path lot = d / "lot";
    EXPECT_TRUE(generate_batch(lot, 2).ok());
    EXPECT_TRUE(verify_batches(std::vector<fs::path>{lot}).ok());
    return lot;
}

// Verify is the gate before burning: it fails on everything above.
TEST(VerifyGate, NamesForeignOwnersOpenModesAndLeftovers)
{
    std::string why;
    const auto ops = operators(why);
    expect_findings(
        {
            {"private keys readable by the group", false,
             [](const fs::path& d) {
                 const fs::path lot = passed_batch(d);
                 ::chmod((lot / "privateKeys.csv").c_str(), 0640);
                 return lot;
             },
             {{Check::open_mode, "lot/privateKeys.csv", "mode 0640"}}},
            {"private keys writable by others", false,
             [](const fs::path& d) {
                 const fs::path lot = passed_batch(d);
                 ::chmod((lot / "privateKeys.csv").c_str(), 0602);
                 return lot;
             },
             {{Check::open_mode, "lot/privateKeys.csv", "mode 0602"}}},
            {"leftover of a killed batch", false,
             [](const fs::path& d) {
                 const fs::path lot = passed_batch(d);
                 plant_leftover(lot, ".kl-0123456789ab");
                 return lot;
             },
             {{Check::leftover_temporary, "lot/.kl-0123456789ab", "private keys"}}},
            {"private keys of another user", true,
             [&](const fs::path& d) {
                 const fs::path lot = passed_batch(d);
                 EXPECT_EQ(::chown((lot / "privateKeys.csv").c_str(), ops->a.uid, ops->a.gid), 0);
                 return lot;
             },
             {{Check::foreign_owner, "lot/privateKeys.csv", "kl-operator-a"}}},
            {"folder of another user", true,
             [&](const fs::path& d) {
                 const fs::path lot = passed_batch(d);
                 EXPECT_EQ(::chown(lot.c_str(), ops->a.uid, ops->a.gid), 0);
                 return lot;
             },
             {{Check::foreign_owner, "lot", "kl-operator-a"}}},
        },
        ops.has_value());
}

// ---- Verify passes only what nobody else can change -----------------------------------

// A batch made by the caller and given to `uid`; `devices` tells whose keys a verify read.
fs::path batch_of(const fs::path& folder, std::size_t devices, uid_t uid, gid_t gid)
{
    EXPECT_TRUE(generate_batch(folder, devices).ok());
    for (const char* f : {"", "privateKeys.csv", "publicKeys.csv"})
        EXPECT_EQ(::chown((folder / f).c_str(), uid, gid), 0);
    return folder;
}

TEST(VerifyGate, RefusesWhatAnotherUserCouldChangeAfterTheCheck)
{
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    const User hostile = ops->a;
    const auto shared = [&](const fs::path& p, unsigned mode, uid_t uid, gid_t gid) {
        fs::create_directory(p);
        EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    };
    // Each spoils the caller's batch in `d`/lot, or makes its own.
    const std::vector<GateCase> cases = {
        {"batch straight into a group-writable folder", true,
         [&](const fs::path& d) {
             const fs::path g = shared(d / "G", 0770, 0, ops->factory);
             EXPECT_TRUE(generate_batch(g, 2).ok());
             return g;
         },
         {{Check::untrusted_folder, "G", "sticky"}}},
        {"public keys of another user", true,
         [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "lot", 2).ok());
             EXPECT_EQ(::chown((d / "lot/publicKeys.csv").c_str(), hostile.uid, hostile.gid), 0);
             return d / "lot";
         },
         {{Check::foreign_owner, "lot/publicKeys.csv", "kl-operator-a"}}},
        {"own folder inside a group-writable folder", true,
         [&](const fs::path& d) {
             const fs::path g = shared(d / "G", 0770, 0, ops->factory);
             EXPECT_TRUE(generate_batch(g / "lot", 2).ok());
             return g / "lot";
         },
         {{Check::untrusted_folder, "G", "owner root, mode 0770"}}},
        {"own folder inside a sticky folder of another user", true,
         [&](const fs::path& d) {
             // Made before the folder became his: a batch refuses such a folder.
             const fs::path s = shared(d / "S", 01777, 0, 0);
             EXPECT_TRUE(generate_batch(s / "lot", 2).ok());
             EXPECT_EQ(::chown(s.c_str(), hostile.uid, hostile.gid), 0);
             return s / "lot";
         },
         {{Check::untrusted_folder, "S", "owner kl-operator-a, mode 1777: belongs to another user"}}},
        {"his link to the folder in a sticky folder", true,
         [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "lot", 2).ok());
             const fs::path s = shared(d / "S", 01777, 0, 0);
             fs::create_symlink(d / "lot", s / "lot");
             EXPECT_EQ(::lchown((s / "lot").c_str(), hostile.uid, hostile.gid), 0);
             return s / "lot";
         },
         {{Check::foreign_link, "S/lot", "a link of kl-operator-a"}}},
        {"his links as the two files", true,
         [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "real", 2).ok());
             const fs::path s = shared(d / "S", 01777, 0, 0);
             for (const char* f : {"privateKeys.csv", "publicKeys.csv"}) {
                 fs::create_symlink(d / "real" / f, s / f);
                 EXPECT_EQ(::lchown((s / f).c_str(), hostile.uid, hostile.gid), 0);
             }
             return s;
         },
         {{Check::foreign_link, "S/privateKeys.csv", "kl-operator-a"},
          {Check::foreign_link, "S/publicKeys.csv", "kl-operator-a"}}},
        {"private keys with a second name", true,
         [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "lot", 2).ok());
             fs::create_hard_link(d / "lot/privateKeys.csv", d / "copy.csv");
             return d / "lot";
         },
         {{Check::extra_name, "lot/privateKeys.csv", "2 names"}}},
        {"own links as the files, to own files", true,
         [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "real", 2).ok());
             fs::create_directory(d / "lot");
             for (const char* f : {"privateKeys.csv", "publicKeys.csv"})
                 fs::create_symlink(fs::path("../real") / f, d / "lot" / f);
             return d / "lot";
         },
         {}},
        {"root's link to the folder in a sticky folder", true,
         [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "lot", 2).ok());
             const fs::path s = shared(d / "S", 01777, 0, 0);
             fs::create_symlink(d / "lot", s / "lot");
             return s / "lot";
         },
         {}},
    };
    expect_findings(cases, true);
}

// Another user exchanging his folder with the caller's while verify runs: no
// verify may pass, and none may read his keys (his batch has three devices).
TEST(VerifyGate, AFolderSwappedDuringTheCheckNeverPasses)
{
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    struct Row {
        const char* title;
        unsigned mode;
        bool his; // the shared folder is his, else root's with the factory group
    };
    const Row rows[] = {{"group-writable folder", 0770, false}, {"sticky folder he owns", 01777, true}};
    constexpr int kAttempts = 400;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path g = dir / "G";
        fs::create_directory(g);
        ASSERT_EQ(::chmod(g.c_str(), row.mode), 0);
        ASSERT_TRUE(generate_batch(g / "lot", 2).ok());
        batch_of(g / "his", 3, ops->a.uid, ops->a.gid);
        ASSERT_EQ(::chown(g.c_str(), row.his ? ops->a.uid : 0, ops->factory), 0);
        int passed = 0, his_read = 0;
        Swapper swapper(ops->a, g / "lot", g / "his");
        for (int i = 0; i < kAttempts; ++i) {
            const VerifyReport report = verify_batches(std::vector<fs::path>{g / "lot"});
            passed += report.ok();
            his_read += report.ok() && report.devices == 3;
        }
        const unsigned long swaps = swapper.stop();
        std::printf("%s: %d verify runs, %lu exchanges, %d passed, %d on his keys\n", row.title, kAttempts, swaps,
                    passed, his_read);
        EXPECT_GT(swaps, 0u) << "the race never ran";
        EXPECT_EQ(passed, 0);
        EXPECT_EQ(his_read, 0);
    }
}

} // namespace
} // namespace keyloom::test
