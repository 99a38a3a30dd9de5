// What a save finds at its file's name: links it follows only where the
// kernel's own rule for shared folders would, special files it refuses and
// leaves alone, and names as long as the file system allows.
#include "shared_station.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace keyloom::test {
namespace {

namespace fs = std::filesystem;

// What lies at the end of the link, and who owns the link and its folder.
enum class Target { regular_file, missing, fifo, directory, char_device, loop };
enum class Owner { caller, other_user, folder_owner };

struct LinkCase {
    const char* title;
    Target target;
    bool sticky_folder; // the link sits in a sticky, world-writable folder
    Owner link_owner;
    bool followed; // the save goes through and writes the target
    bool needs_root;
};

const LinkCase kLinks[] = {
    {"to_a_file", Target::regular_file, false, Owner::caller, true, false},
    {"dangling", Target::missing, false, Owner::caller, true, false},
    {"to_a_fifo", Target::fifo, false, Owner::caller, false, false},
    {"to_a_directory", Target::directory, false, Owner::caller, false, false},
    {"to_a_device_node", Target::char_device, false, Owner::caller, false, true},
    {"in_a_loop", Target::loop, false, Owner::caller, false, false},
    {"callers_own_in_sticky_folder", Target::regular_file, true, Owner::caller, true, true},
    // The folder's owner could rename the folder and put his own in its place: his link is not followed either.
    {"folder_owners_in_sticky_folder", Target::regular_file, true, Owner::folder_owner, false, true},
    {"other_users_to_a_file_in_sticky_folder", Target::regular_file, true, Owner::other_user, false, true},
    {"other_users_dangling_in_sticky_folder", Target::missing, true, Owner::other_user, false, true},
};

struct LinkRow {
    const SavedKind* kind;
    const LinkCase* link;
};

class LinkRule : public testing::TestWithParam<LinkRow> {};

TEST_P(LinkRule, SaveFollowsOnlyLinksTheKernelWouldAndReplacesOnlyFiles)
{
    const auto& [kind, link] = GetParam();
    std::string why;
    const auto ops = link->needs_root ? operators(why) : std::nullopt;
    if (link->needs_root && !ops)
        GTEST_SKIP() << why;

    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path real_dir = dir / "real";
    const fs::path work = dir / "work";
    fs::create_directory(real_dir);
    fs::create_directory(work);
    const fs::path target = real_dir / kind->name;
    switch (link->target) {
    case Target::regular_file: ASSERT_TRUE(kind->save(target)); break;
    case Target::missing: break;
    case Target::fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0); break;
    case Target::directory: fs::create_directory(target); break;
    case Target::char_device: ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); break;
    case Target::loop: break;
    }
    const fs::path at = work / kind->name;
    if (link->target == Target::loop)
        fs::create_symlink(kind->name, at);
    else
        fs::create_symlink(target, at);
    if (link->sticky_folder) {
        ASSERT_EQ(::chmod(work.c_str(), 01777), 0);
        const uid_t folder_owner = link->link_owner == Owner::folder_owner ? ops->a.uid : ::geteuid();
        ASSERT_EQ(::chown(work.c_str(), folder_owner, static_cast<gid_t>(-1)), 0);
        if (link->link_owner != Owner::caller) {
            ASSERT_EQ(::lchown(at.c_str(), ops->a.uid, ops->a.gid), 0);
        }
    }
    const std::string before = describe(target);
    const std::string before_bytes = link->target == Target::regular_file ? read_bytes(target) : "";
    struct stat before_st {};
    ::lstat(target.c_str(), &before_st);

    const bool ok = kind->save(at);

    // A batch also refuses a folder of another user, wherever the link leads.
    const bool followed = link->followed && !(std::string_view(kind->name) == "publicKeys.csv" &&
                                              link->link_owner == Owner::folder_owner);
    EXPECT_EQ(ok, followed);
    EXPECT_EQ(describe(at), "link") << "the link itself is never replaced";
    if (followed) {
        // Written: replaced by a new file, or grown by an append.
        struct stat after_st {};
        ASSERT_EQ(::lstat(target.c_str(), &after_st), 0);
        EXPECT_TRUE(S_ISREG(after_st.st_mode));
        EXPECT_TRUE(after_st.st_ino != before_st.st_ino || after_st.st_size != before_st.st_size);
    } else {
        EXPECT_EQ(describe(target), before) << "a refused save touched the target";
        if (link->target == Target::regular_file) {
            EXPECT_EQ(read_bytes(target), before_bytes);
        }
    }
    // Nothing new in either folder beside the expected file (a batch that
    // went through adds its private keys).
    for (const fs::path& d : {work, real_dir}) {
        for (const auto& e : fs::directory_iterator(d)) {
            const auto name = e.path().filename().string();
            EXPECT_TRUE(name == kind->name || (name == "privateKeys.csv" && (followed || d == real_dir)))
                << d / name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, LinkRule, testing::ValuesIn([] {
                             std::vector<LinkRow> rows;
                             for (const auto& k : kKinds)
                                 for (const auto& l : kLinks)
                                     rows.push_back({&k, &l});
                             return rows;
                         }()),
                         [](const auto& row) {
                             return std::string(row.param.kind->title) + "_" + row.param.link->title;
                         });

// Special files straight at the path, with no link: refused and left as they are.
class SpecialFile : public testing::TestWithParam<const SavedKind*> {};

TEST_P(SpecialFile, IsRefusedAndLeftAlone)
{
    const SavedKind& kind = *GetParam();
    TempDir dir;
    const fs::path at = dir / kind.name;
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    EXPECT_FALSE(kind.save(at));
    EXPECT_EQ(describe(at), "fifo");
    fs::remove(at);
    fs::create_directory(at);
    EXPECT_FALSE(kind.save(at));
    EXPECT_EQ(describe(at), "directory");
    if (::geteuid() == 0) {
        fs::remove(at);
        ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        EXPECT_FALSE(kind.save(at));
        EXPECT_EQ(describe(at), "char device");
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{kind.name});
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SpecialFile, testing::ValuesIn([] {
                             std::vector<const SavedKind*> v;
                             for (const auto& k : kKinds)
                                 v.push_back(&k);
                             return v;
                         }()),
                         [](const auto& row) { return std::string(row.param->title); });

// ---- Long names ---------------------------------------------------------------------

class LongName : public testing::TestWithParam<std::size_t> {};

TEST_P(LongName, EveryKindSaves)
{
    TempDir dir;
    for (const auto& kind : kKinds) {
        if (std::string_view(kind.name) == "publicKeys.csv")
            continue; // a batch's names are fixed
        const fs::path file = dir / (std::string(GetParam() - 4, 'n') + std::string(kind.name).substr(std::string(kind.name).size() - 4));
        ASSERT_EQ(file.filename().string().size(), GetParam());
        EXPECT_TRUE(kind.save(file)) << kind.title;
        EXPECT_TRUE(kind.save(file)) << kind.title << ", replacing";
        EXPECT_TRUE(fs::is_regular_file(file)) << kind.title;
        fs::remove(file);
    }
    EXPECT_TRUE(dir.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Bytes, LongName, testing::Values(242u, 250u, 255u));

} // namespace
} // namespace keyloom::test
