// Owner, group and mode: a replaced shared file keeps them where the
// caller may, an existing private key file is appended to only when it is
// the caller's alone, an unreadable file is never taken for a missing one,
// and no save changes the process umask. The cases that need a second user
// are skipped unless the suite runs as root.
#include "keyloom.h"
#include "private_key_files.h"
#include "shared_station.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace keyloom::test {
namespace {

namespace fs = std::filesystem;

// The files that are replaced whole and may be shared by a group.
class SharedFile : public WithOperators, public testing::WithParamInterface<const SavedKind*> {};

TEST_P(SharedFile, ReplaceKeepsGroupModeAndOwnerWherePermitted)
{
    const SavedKind& kind = *GetParam();
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const fs::path file = dir / kind.name;

    // Operator a starts the file; it is handed to the group, 0664.
    ASSERT_TRUE(as_user(ops->a, 022, [&] { return kind.save(file); }));
    ASSERT_EQ(::chown(file.c_str(), ops->a.uid, ops->factory), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);

    // Operator b cannot give the file to a, but keeps group and mode.
    ASSERT_TRUE(as_user(ops->b, 077, [&] { return kind.save(file); }));
    EXPECT_EQ(ownership(file), (Ownership{ops->b.uid, ops->factory, 0664}));
    // So operator a can go on saving.
    ASSERT_TRUE(as_user(ops->a, 077, [&] { return kind.save(file); }));
    EXPECT_EQ(ownership(file), (Ownership{ops->a.uid, ops->factory, 0664}));
    // Root keeps the owner too.
    ASSERT_TRUE(kind.save(file));
    EXPECT_EQ(ownership(file), (Ownership{ops->a.uid, ops->factory, 0664}));

    // A group operator b is not in cannot be kept: the save fails and changes nothing.
    ASSERT_EQ(::chown(file.c_str(), ops->a.uid, ops->a.gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    const std::string bytes = read_bytes(file);
    EXPECT_FALSE(as_user(ops->b, 022, [&] { return kind.save(file); }));
    EXPECT_EQ(ownership(file), (Ownership{ops->a.uid, ops->a.gid, 0666}));
    EXPECT_EQ(read_bytes(file), bytes);
    for (const auto& name : dir.entries())
        EXPECT_TRUE(name == kind.name || name == "privateKeys.csv") << name;
}

INSTANTIATE_TEST_SUITE_P(ReplacedFiles, SharedFile, testing::Values(&kKinds[0], &kKinds[1], &kKinds[2], &kKinds[5]),
                         [](const auto& row) { return std::string(row.param->title); });

// A file that exists but cannot be read is never taken for a missing one.
TEST(RegistryLoad, OnlyAMissingFileStartsANewDocument)
{
    TempDir dir;
    const fs::path file = dir / "registry.xml";
    ASSERT_TRUE(add_device(file, "1"));
    ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
    const std::string bytes = read_bytes(file);
    ::chmod(dir.path().c_str(), 0777);
    std::string why;
    const auto ops = operators(why);
    if (ops) {
        ASSERT_EQ(::chown(file.c_str(), ops->a.uid, ops->a.gid), 0);
    }
    const auto unreadable_add = [&] { return add_device(file, "2"); };
    EXPECT_FALSE(ops ? as_user(ops->a, 022, unreadable_add) : unreadable_add());
    EXPECT_EQ(read_bytes(file), bytes);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"registry.xml"});
}

// ---- The process umask ---------------------------------------------------------

// The umask as the kernel reports it, read without changing it.
std::string reported_umask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Umask:"))
            return line;
    return "";
}

TEST(Umask, SavesNeverChangeIt)
{
    TempDir dir;
    const mode_t old = ::umask(077);
    const std::string expected = reported_umask();
    ASSERT_FALSE(expected.empty());
    std::atomic<bool> done = false;
    std::atomic<int> changed = 0;
    std::thread watcher([&] {
        while (!done)
            changed += reported_umask() != expected;
    });
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(save_config(dir / ("c" + std::to_string(i)), i)); // new files: their mode comes from the umask
        EXPECT_TRUE(add_device(dir / "r.xml", std::to_string(i)));
        EXPECT_EQ(RSA_GenerateGuids((dir / "g.bin").c_str(), 1), 1);
    }
    done = true;
    watcher.join();
    ::umask(old);
    EXPECT_EQ(changed, 0) << "another thread saw the umask change";
    // New files under umask 077: the shared kinds are owner-only too.
    EXPECT_EQ(file_mode(dir / "c0"), 0600u);
    EXPECT_EQ(file_mode(dir / "r.xml"), 0600u);
}

// ---- Private key files that are not the caller's alone ----------------------------

// Who made an existing key file and with which mode, and what a save by
// operator a does with it: appends, or fails naming the reason and
// writing nothing. The folder is sticky and world-writable, as /tmp is.
struct KeyFileCase {
    const char* title;
    bool made_by_other;
    mode_t mode;
    const char* refusal; // nullptr: the append goes through
};

void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.title; }

class ExistingKeyFile : public WithOperators, public testing::WithParamInterface<KeyFileCase> {};

TEST_P(ExistingKeyFile, IsAppendedToOnlyWhenItIsTheCallersAlone)
{
    const auto& c = GetParam();
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const User& maker = c.made_by_other ? ops->b : ops->a;
    // "user " is completed with the other operator's number.
    const std::string expected = c.refusal == nullptr ? ""
                                 : std::string_view(c.refusal).ends_with("user ") ? c.refusal + std::to_string(ops->b.uid)
                                                                                  : c.refusal;
    for (const char* name : {"keys.csv", "keys.bin"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        // A whole entry's worth of bytes, so that only the owner and the mode decide.
        const std::string before = name == std::string_view("keys.bin") ? std::string(128, 'k') : "k,k\r\n";
        ASSERT_TRUE(as_user(maker, 0, [&] {
            write_bytes(file, before);
            return ::chmod(file.c_str(), c.mode) == 0;
        }));
        EXPECT_TRUE(as_user(ops->a, 077, [&] {
            const auto g = guid_of(1, 1);
            const std::array<std::uint8_t, 112> blob{7};
            const PrivateKeyIn in{std::span<const std::uint8_t, 16>(g), blob};
            const Status s = name == std::string_view("keys.bin") ? save_private_key_bin(file, in)
                                                                  : save_private_key_csv(file, in);
            if (c.refusal == nullptr)
                return s.ok();
            return !s.ok() && s.message().find(expected) != std::string::npos &&
                   s.message().find(file.string()) != std::string::npos;
        })) << expected;
        if (c.refusal != nullptr)
            EXPECT_EQ(read_bytes(file), before);
        else
            EXPECT_GT(read_bytes(file).size(), before.size());
        EXPECT_EQ(file_mode(file), static_cast<unsigned>(c.mode));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingKeyFile,
    testing::Values(KeyFileCase{"own_owner_only", false, 0600, nullptr},
                    KeyFileCase{"own_open_to_all", false, 0666, "readable or writable by group or others (mode 0666)"},
                    KeyFileCase{"own_group_readable", false, 0640, "(mode 0640)"},
                    KeyFileCase{"others_open_to_all", true, 0666, "belongs to user "},
                    KeyFileCase{"others_owner_only", true, 0600, "Permission denied"}),
    [](const auto& p) { return std::string(p.param.title); });

} // namespace
} // namespace keyloom::test
