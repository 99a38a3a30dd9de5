// The way to a saved file: links and folders of other users on it are
// followed only when their owner could write there anyway, a batch never
// writes into another user's folder, no save trusts a folder of another
// user on the way or one swapped during the save, and the checked walk to
// a folder lists every step another user could change. The cases that
// need a second user are skipped unless the suite runs as root.
#include "batch.h"
#include "guid_pool.h"
#include "platform/file_system.h"
#include "platform/folder_walk.h"
#include "shared_station.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace keyloom::test {
namespace {

namespace fs = std::filesystem;

// ---- Links and folders of other users on the way --------------------------------------

enum class Who { hostile, caller, root };

struct PathLinkCase {
    const char* title;
    unsigned folder_mode;   // of the shared folder S, owned by root
    bool factory_group;     // S belongs to the group both operators are in
    Who link_owner;
    bool link_is_folder;    // S/sub -> victim folder (else S/name -> victim/name)
    bool target_exists;
    const SavedKind* kind;
    bool caller_is_b;       // operator b saves (else root)
    bool followed;
};

const PathLinkCase kPathLinks[] = {
    {"registry_through_others_folder_link_in_sticky_folder", 01777, false, Who::hostile, true, true, &kKinds[0], false, false},
    {"guids_through_others_folder_link_in_sticky_folder", 01777, false, Who::hostile, true, false, &kKinds[2], false, false},
    {"keys_through_others_folder_link_in_sticky_folder", 01777, false, Who::hostile, true, false, &kKinds[3], false, false},
    {"guids_through_others_folder_link_in_world_writable_folder", 0777, false, Who::hostile, true, false, &kKinds[2], false, false},
    {"guids_over_colleagues_link_to_own_file_in_group_folder", 0770, true, Who::hostile, false, true, &kKinds[2], true, false},
    {"config_through_colleagues_dangling_link_in_group_folder", 0770, true, Who::hostile, false, false, &kKinds[1], true, false},
    {"registry_through_colleagues_folder_link_in_group_folder", 0770, true, Who::hostile, true, true, &kKinds[0], true, false},
    {"registry_through_own_folder_link_in_group_folder", 0770, true, Who::caller, true, true, &kKinds[0], true, true},
    {"config_through_roots_link_in_group_folder", 0770, true, Who::root, false, false, &kKinds[1], true, true},
    {"guids_through_roots_folder_link_in_sticky_folder", 01777, false, Who::root, true, false, &kKinds[2], true, true},
};

class PathLinks : public WithOperators, public testing::WithParamInterface<const PathLinkCase*> {};

TEST_P(PathLinks, AreFollowedOnlyWhenTheirOwnerCouldWriteThereAnyway)
{
    const PathLinkCase& c = *GetParam();
    const User caller = c.caller_is_b ? ops->b : User{"root", 0, 0};
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The victim's own folder, which nobody else may write.
    const fs::path victim = dir / "victim";
    fs::create_directory(victim);
    ASSERT_EQ(::chown(victim.c_str(), caller.uid, caller.gid), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
    if (c.target_exists) {
        ASSERT_TRUE(as_user(caller, 022, [&] { return c.kind->save(victim / c.kind->name); }));
    }
    const std::string before = describe(victim / c.kind->name);
    const std::string before_bytes = c.target_exists ? read_bytes(victim / c.kind->name) : "";

    const fs::path shared = dir / "S";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, c.factory_group ? ops->factory : 0), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    const fs::path link = c.link_is_folder ? shared / "sub" : shared / c.kind->name;
    fs::create_symlink(c.link_is_folder ? victim : victim / c.kind->name, link);
    const uid_t link_uid = c.link_owner == Who::hostile ? ops->a.uid : c.link_owner == Who::caller ? caller.uid : 0;
    ASSERT_EQ(::lchown(link.c_str(), link_uid, static_cast<gid_t>(-1)), 0);

    const fs::path at = c.link_is_folder ? link / c.kind->name : link;
    EXPECT_EQ(as_user(caller, 022, [&] { return c.kind->save(at); }), c.followed);
    if (!c.followed) {
        EXPECT_EQ(describe(victim / c.kind->name), before) << "a refused save touched the victim's folder";
        EXPECT_EQ(c.target_exists ? read_bytes(victim / c.kind->name) : "", before_bytes);
    }
    std::vector<std::string> in_victim;
    for (const auto& e : fs::directory_iterator(victim))
        in_victim.push_back(e.path().filename().string());
    EXPECT_EQ(in_victim.size(), c.followed || c.target_exists ? 1u : 0u) << "left behind in the victim's folder";
}

INSTANTIATE_TEST_SUITE_P(Cases, PathLinks, testing::ValuesIn([] {
                             std::vector<const PathLinkCase*> v;
                             for (const auto& c : kPathLinks)
                                 v.push_back(&c);
                             return v;
                         }()),
                         [](const auto& row) { return std::string(row.param->title); });

class BatchOutputFolder : public WithOperators {};
class SaveWay : public WithOperators {};

// A batch never writes into a folder another user made or leads to: he
// could swap the keys after verify passed them.
TEST_F(BatchOutputFolder, OfAnotherUserIsRefusedAndNamed)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path shared = dir / "S";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path his = dir / "his";
    fs::create_directory(his);
    ASSERT_EQ(::chown(his.c_str(), ops->a.uid, ops->a.gid), 0);
    ASSERT_EQ(::chmod(his.c_str(), 0777), 0);

    struct Row {
        const char* title;
        std::function<fs::path()> plant; // what a made in advance; the output path
        const char* named;
    };
    const Row rows[] = {
        {"his link to his folder",
         [&] {
             fs::create_symlink(his, shared / "lot");
             EXPECT_EQ(::lchown((shared / "lot").c_str(), ops->a.uid, ops->a.gid), 0);
             return shared / "lot";
         },
         "link of another user"},
        {"his folder made in advance, open to all",
         [&] {
             const fs::path lot = shared / "lot-42";
             fs::create_directory(lot);
             EXPECT_EQ(::chown(lot.c_str(), ops->a.uid, ops->a.gid), 0);
             EXPECT_EQ(::chmod(lot.c_str(), 0777), 0);
             return lot;
         },
         "belongs to kl-operator-a"},
        {"my link to his folder", [&] {
             fs::create_symlink(his, dir / "mine");
             return dir / "mine";
         },
         "belongs to kl-operator-a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        const fs::path out = row.plant();
        const Status s = generate_batch(out, 2);
        EXPECT_FALSE(s.ok());
        EXPECT_NE(s.message().find(row.named), std::string::npos) << s.message();
        EXPECT_TRUE(fs::is_empty(his));
    }
    // A folder the batch makes itself is the caller's, and root's own are fine.
    ASSERT_TRUE(generate_batch(shared / "new", 1).ok());
    EXPECT_EQ(ownership(shared / "new").uid, 0u);
    EXPECT_EQ(ownership(shared / "new").mode & 022u, 0u);
}

// ---- Saves trust no folder of another user on the way --------------------------------

// Another user's folder in a shared folder, holding his links into the
// caller's own folder: every kind of save refuses it, names him, and leaves
// the caller's files as they were.
TEST_F(SaveWay, AFolderOfAnotherUserIsRefusedAndNamed)
{
    const User hostile = ops->a;
    struct Row {
        const char* title;
        unsigned mode; // of the shared folder, root's
        bool made_first; // he made his folder before anyone (else he swapped it in for the caller's)
    };
    const Row rows[] = {{"swapped in, in a group-writable folder", 0770, false},
                        {"made first, in a sticky folder", 01777, true}};
    for (const auto& row : rows) {
        for (const SavedKind& kind : kKinds) {
            SCOPED_TRACE(std::string(row.title) + " " + kind.title);
            TempDir dir;
            ::chmod(dir.path().c_str(), 0755);
            const fs::path mine = dir / "mine"; // the caller's own files, which his links lead to
            fs::create_directory(mine);
            ::chmod(mine.c_str(), 0700);
            std::ofstream(mine / kind.name) << "mine\n";
            const fs::path g = dir / "G";
            fs::create_directory(g);
            ASSERT_EQ(::chown(g.c_str(), 0, ops->factory), 0);
            ASSERT_EQ(::chmod(g.c_str(), row.mode), 0);
            if (!row.made_first)
                fs::create_directory(g / "sub"); // the caller's, which he then renames away
            ASSERT_TRUE(as_user(hostile, 0, [&] {
                std::error_code ec;
                if (!row.made_first)
                    fs::rename(g / "sub", g / "old", ec);
                fs::create_directory(g / "sub", ec);
                ::chmod((g / "sub").c_str(), 0777);
                fs::create_symlink(mine / kind.name, g / "sub" / kind.name, ec);
                fs::create_symlink(mine, g / "sub" / "lot", ec);
                return !ec;
            }));
            const std::string before = read_bytes(mine / kind.name);
            const fs::path at = std::string_view(kind.name) == "publicKeys.csv" ? g / "sub" / "lot" / kind.name
                                                                                 : g / "sub" / kind.name;
            EXPECT_FALSE(kind.save(at));
            EXPECT_EQ(read_bytes(mine / kind.name), before);
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"G", "mine"}));
            std::vector<std::string> in_mine;
            for (const auto& e : fs::directory_iterator(mine))
                in_mine.push_back(e.path().filename().string());
            EXPECT_EQ(in_mine, std::vector<std::string>{kind.name}) << "a save wrote into the caller's folder";
        }
        // The message says whose folder it is.
        TempDir dir;
        const fs::path g = dir / "G";
        fs::create_directory(g);
        ASSERT_EQ(::chmod(g.c_str(), 01777), 0);
        fs::create_directory(g / "sub");
        ASSERT_EQ(::chown((g / "sub").c_str(), hostile.uid, hostile.gid), 0);
        const Status s = generate_batch(g / "sub" / "lot", 1);
        EXPECT_NE(s.message().find("belongs to kl-operator-a"), std::string::npos) << s.message();
        GuidPool pool;
        const Status g_s = generate_guids(pool, g / "sub" / "g.bin", 1);
        EXPECT_NE(g_s.message().find("a folder of another user on the way"), std::string::npos) << g_s.message();
        EXPECT_NE(g_s.message().find("kl-operator-a"), std::string::npos) << g_s.message();
    }
}

// Another user exchanging the folder a save goes into with his own, in a
// loop: every save either lands in the caller's folder or fails; none
// writes into his folder or takes his entries in.
TEST_F(SaveWay, AFolderSwappedDuringTheSaveIsNeverWrittenInPlaceOfTheCallers)
{
    constexpr int kAttempts = 150;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path g = dir / "G";
    fs::create_directory(g);
    ASSERT_EQ(::chown(g.c_str(), 0, ops->factory), 0);
    ASSERT_EQ(::chmod(g.c_str(), 0770), 0);
    fs::create_directory(g / "sub");
    ASSERT_TRUE(add_device(g / "sub" / "r.xml", "0"));
    ASSERT_TRUE(as_user(ops->a, 022, [&] { return fs::create_directory(g / "his") && add_device(g / "his" / "r.xml", "his"); }));
    struct stat mine {};
    ASSERT_EQ(::stat((g / "sub").c_str(), &mine), 0);

    int saved = 0, failed = 0, batches = 0;
    std::set<std::string> reported_saved;
    Swapper swapper(ops->a, g / "sub", g / "his");
    for (int i = 1; i <= kAttempts; ++i) {
        if (add_device(g / "sub" / "r.xml", std::to_string(i))) {
            ++saved;
            reported_saved.insert(std::to_string(i));
        } else {
            ++failed;
        }
        batches += generate_batch(g / "sub" / "lot", 1).ok();
    }
    const unsigned long swaps = swapper.stop();
    std::printf("%d registry saves (%d ok, %d failed), %d of %d batches ok, %lu exchanges\n", kAttempts, saved, failed,
                batches, kAttempts, swaps);
    EXPECT_GT(swaps, 0u) << "the race never ran";

    // Which of the two is the caller's now, whatever name it has.
    fs::path caller_folder, his_folder;
    for (const char* name : {"sub", "his"}) {
        struct stat st {};
        ASSERT_EQ(::stat((g / name).c_str(), &st), 0);
        (st.st_ino == mine.st_ino ? caller_folder : his_folder) = g / name;
    }
    ASSERT_FALSE(caller_folder.empty());
    ASSERT_FALSE(his_folder.empty());
    const auto his_keys = registry_keys(his_folder / "r.xml");
    EXPECT_EQ(his_keys, std::vector<std::string>{"his"}) << "the caller's entries went into his registry";
    for (const auto& e : fs::directory_iterator(his_folder)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ops->a.uid) << e.path() << ": a file of the caller's in his folder";
    }
    const auto keys = registry_keys(caller_folder / "r.xml");
    ASSERT_TRUE(keys.has_value());
    const std::set<std::string> in_mine(keys->begin(), keys->end());
    EXPECT_EQ(in_mine.count("his"), 0u) << "his entry went into the caller's registry";
    for (const auto& k : reported_saved)
        EXPECT_EQ(in_mine.count(k), 1u) << "entry " << k << " was reported saved and is not there";
    // One run's matching pair (verify itself refuses this group-writable folder).
    if (batches > 0) {
        EXPECT_EQ(batch_ids(caller_folder / "lot" / "privateKeys.csv"), batch_ids(caller_folder / "lot" / "publicKeys.csv"));
    }
}
// ---- Reaching a folder that nobody else can change ------------------------------------

TEST(CheckedFolder, ListsEveryStepAnotherUserCouldChangeAndFollowsOnlyTrustedLinks)
{
    std::string why;
    const auto ops = operators(why);
    const uid_t other = ops ? ops->a.uid : 0;
    struct Row {
        const char* title;
        bool needs_user;
        // Builds the layout in `d` (the caller's, 0755) and gives the path to walk and the folder it reaches.
        std::function<std::pair<fs::path, fs::path>(const fs::path& d)> plant;
        std::error_code error;
        std::vector<std::pair<const char*, const char*>> untrusted; // name of the step, part of why
    };
    const auto folder = [](const fs::path& p, unsigned mode, uid_t uid) {
        fs::create_directory(p);
        EXPECT_EQ(::chown(p.c_str(), uid, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    };
    const auto link = [](const fs::path& to, const fs::path& p, uid_t uid) {
        fs::create_symlink(to, p);
        EXPECT_EQ(::lchown(p.c_str(), uid, static_cast<gid_t>(-1)), 0);
        return p;
    };
    const uid_t me = ::geteuid();
    const Row rows[] = {
        {"own folders only", false,
         [&](const fs::path& d) {
             const auto lot = folder(folder(d / "a", 0700, me) / "lot", 0700, me);
             return std::pair{lot, lot};
         },
         {}, {}},
        {"a group-writable folder on the way", false,
         [&](const fs::path& d) {
             const auto lot = folder(folder(d / "G", 0770, me) / "lot", 0700, me);
             return std::pair{lot, lot};
         },
         {}, {{"G", "sticky"}}},
        {"the folder itself writable by others", false,
         [&](const fs::path& d) {
             const auto lot = folder(d / "lot", 0777, me);
             return std::pair{lot, lot};
         },
         {}, {{"lot", "sticky"}}},
        {"a sticky folder of the caller", false,
         [&](const fs::path& d) {
             const auto lot = folder(folder(d / "S", 01777, me) / "lot", 0700, me);
             return std::pair{lot, lot};
         },
         {}, {}},
        {"own link with a relative target", false,
         [&](const fs::path& d) {
             const auto lot = folder(d / "lot", 0700, me);
             const auto s = folder(d / "S", 0700, me);
             return std::pair{link("../lot", s / "l", me) / "." , lot};
         },
         {}, {}},
        {"a file where a folder belongs", false,
         [&](const fs::path& d) {
             std::ofstream(d / "f") << "x";
             return std::pair{d / "f" / "lot", fs::path()};
         },
         std::make_error_code(std::errc::not_a_directory), {}},
        {"nothing there", false, [&](const fs::path& d) { return std::pair{d / "none", fs::path()}; },
         std::make_error_code(std::errc::no_such_file_or_directory), {}},
        {"a sticky folder of another user", true,
         [&](const fs::path& d) {
             const auto lot = folder(folder(d / "S", 01777, other) / "lot", 0700, me);
             return std::pair{lot, lot};
         },
         {}, {{"S", "another user"}}},
        {"a folder of another user as the folder", true,
         [&](const fs::path& d) {
             const auto lot = folder(d / "lot", 0755, other);
             return std::pair{lot, lot};
         },
         {}, {{"lot", "another user"}}},
        {"another user's folder above the caller's", true,
         [&](const fs::path& d) {
             const auto lot = folder(folder(d / "his", 0755, other) / "lot", 0700, me);
             return std::pair{lot, lot};
         },
         {}, {{"his", "another user"}}},
        {"another user's link in a root sticky folder", true,
         [&](const fs::path& d) {
             const auto lot = folder(d / "lot", 0700, me);
             const auto s = folder(d / "S", 01777, 0);
             return std::pair{link(lot, s / "l", other), fs::path()};
         },
         platform::FileError::foreign_link, {}},
        {"root's link to the caller's folder", true,
         [&](const fs::path& d) {
             const auto lot = folder(d / "lot", 0700, me);
             const auto s = folder(d / "S", 01777, 0);
             return std::pair{link(lot, s / "l", 0), lot};
         },
         {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        if (row.needs_user && !ops)
            continue;
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const auto [walk, reached] = row.plant(dir.path());
        platform::FileHandle out;
        std::vector<platform::UntrustedStep> untrusted;
        const std::error_code ec = platform::open_checked_folder(walk, out, untrusted);
        EXPECT_EQ(ec, row.error) << ec.message();
        if (ec)
            continue;
        struct stat got {}, want {};
        ASSERT_EQ(::fstat(static_cast<int>(out.native()), &got), 0);
        ASSERT_EQ(::stat(reached.c_str(), &want), 0);
        EXPECT_TRUE(got.st_dev == want.st_dev && got.st_ino == want.st_ino) << "reached another folder";
        // Steps above the test's folder (/tmp, say) are the machine's and not the case's.
        std::vector<std::pair<std::string, std::string>> seen;
        for (const auto& step : untrusted) {
            const fs::path rel = step.path.lexically_relative(dir.path());
            if (!rel.empty() && *rel.begin() != "..")
                seen.emplace_back(rel.string(), step.why);
        }
        ASSERT_EQ(seen.size(), row.untrusted.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].first, row.untrusted[i].first);
            EXPECT_NE(seen[i].second.find(row.untrusted[i].second), std::string::npos) << seen[i].second;
        }
    }
}

} // namespace
} // namespace keyloom::test
