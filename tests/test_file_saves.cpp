// Saves that must behave alike on every system, run on Linux and under
// Wine: what an append refuses, what its rollback may remove, and the
// names a commit uses beside its target, up to the longest file name.
#include "fault_plan_test.h"
#include "platform/atomic_file.h"
#include "platform/file_append.h"
#include "platform/file_system.h"
#include "platform/temp_name.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace keyloom::platform {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

class FileSaves : public test::FaultPlanTest<> {};

TEST_F(FileSaves, AppendRefusesADevice)
{
#if defined(_WIN32)
    const fs::path device = "NUL";
#else
    const fs::path device = "/dev/null";
#endif
    EXPECT_EQ(append_record(device, "x", FileAccess::owner_only), make_error_code(FileError::not_regular));
    EXPECT_EQ(append_record(device, "x", FileAccess::shared), make_error_code(FileError::not_regular));
}

// Another process's file, made between this append's look at the name and its open.
fs::path g_theirs;

void create_theirs_at_open(FileOp op)
{
    if (op != FileOp::open || fs::exists(g_theirs))
        return;
    write_bytes(g_theirs, "theirs\n");
    fs::permissions(g_theirs, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

TEST_F(FileSaves, RollbackKeepsAFileAnotherProcessCreatedMeanwhile)
{
    g_theirs = dir / "keys";
    // Operation 2 is the write: the append fails after the open.
    set_fault_plan({.fail_at = 2, .error = EIO, .sticky = false, .on_point = create_theirs_at_open});
    EXPECT_EQ(append_record(g_theirs, "mine\n", FileAccess::owner_only), std::errc::io_error);
    set_fault_plan({});
    EXPECT_EQ(read_bytes(g_theirs), "theirs\n") << "the rollback removed or cut a file it did not create";
}

// Every name in the folder while a commit runs, other than the target's.
fs::path g_folder;
std::set<std::string> g_seen;

void note_names(FileOp)
{
    for (const auto& e : fs::directory_iterator(g_folder))
        g_seen.insert(e.path().filename().string());
}

class LongestName : public testing::TestWithParam<FileAccess> {
protected:
    void TearDown() override { set_fault_plan({}); }
    TempDir dir;
};

// 255 bytes on Linux, 255 characters on Windows: the longest name either
// file system takes. The temporary names beside it are short whatever the
// target is called, so it saves, is replaced and appended to.
TEST_P(LongestName, SavesAndUsesOnlyShortTemporaryNames)
{
    const std::string name(255, 'n');
    const fs::path target = dir / name;
    g_folder = dir.path();
    g_seen.clear();
    set_fault_plan({.on_point = note_names});
    for (const char* contents : {"first", "second"}) {
        AtomicFileWriter writer;
        ASSERT_FALSE(writer.open(target, GetParam()));
        ASSERT_FALSE(writer.write(contents));
        ASSERT_FALSE(writer.commit());
        EXPECT_EQ(read_bytes(target), contents);
    }
    set_fault_plan({});
    g_seen.erase(name);
    EXPECT_FALSE(g_seen.empty());
    for (const auto& seen : g_seen)
        EXPECT_TRUE(is_temporary_name(seen)) << seen;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{name}) << "nothing stays beside the target";

    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_FALSE(append_record(target, "+", GetParam()));
    EXPECT_EQ(read_bytes(target), "second+");
}

INSTANTIATE_TEST_SUITE_P(Access, LongestName, testing::Values(FileAccess::owner_only, FileAccess::shared),
                         [](const auto& p) {
                             return std::string(p.param == FileAccess::owner_only ? "owner_only" : "shared");
                         });

} // namespace
} // namespace keyloom::platform
