// The file layer: whole-file replacement, paired commits, appends with
// rollback, modes of new files, and the fault seam the other suites use.
#include "fault_plan_test.h"
#include "platform/atomic_file.h"
#include "platform/file_append.h"
#include "platform/file_system.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// Exercises the file layer against real files in a temporary directory, then judges each operation
// by the bytes, modes and directory entries it leaves. Writers go through open, write and commit,
// singly or in pairs, while appends, reads and path checks are single calls. These calls return an
// error code that converts to true on failure, so ASSERT_FALSE around one means it succeeded.
// Fault tests arm a plan just before the call under test and clear it before looking at the
// results. Setting a plan restarts the operation count, so a fail_at number counts from that
// point.
class FileIo : public test::FaultPlanTest<> {};

// Runs `body` with the process umask set to `mask`, restoring it afterwards.
template <class F>
void with_umask(mode_t mask, F body)
{
    // The umask belongs to the whole process, so it is put back before other tests create files. A
    // failed ASSERT inside the body returns from the lambda alone, and the restore below still
    // runs.
    const mode_t old = ::umask(mask);
    body();
    ::umask(old);
}

TEST_F(FileIo, CommitReplacesTheTargetAndLeavesNoTemporary)
{
    write_bytes(dir / "data", "old");
    AtomicFileWriter w;
    ASSERT_FALSE(w.open(dir / "data", FileAccess::shared));
    // The temporary sits beside the target under a hidden, recognisable name.
    const auto temp = w.temp_path().filename().string();
    // A rename cannot cross file systems, so the temporary has to live in the target's own
    // directory.
    EXPECT_EQ(w.temp_path().parent_path(), dir.path());
    // Short and of one length, so the longest names still save.
    EXPECT_EQ(temp.rfind(".kl-", 0), 0u) << temp;
    // Four characters of prefix and twelve more, whatever the target is called.
    EXPECT_EQ(temp.size(), 16u);
    EXPECT_EQ(read_bytes(dir / "data"), "old") << "the target is untouched until commit";

    ASSERT_FALSE(w.write("new "));
    ASSERT_FALSE(w.write("contents"));
    ASSERT_FALSE(w.commit());
    EXPECT_EQ(read_bytes(dir / "data"), "new contents");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data"});
}

TEST_F(FileIo, WritesLargerThanTheBufferArriveWhole)
{
    std::string big(200 * 1024 + 17, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256
    // is 1. Bytes 64 KiB apart differ by 5 or 6, so a lost, doubled or swapped buffer shows up in
    // the comparison.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + i / 251);
    AtomicFileWriter w;
    // The 204817 bytes go in as 25 pieces of 7919 and a last one of 6842, which substr cuts short
    // by itself.
    ASSERT_FALSE(w.open(dir / "big", FileAccess::owner_only));
    // Uneven pieces, so pieces straddle the buffer boundary.
    for (std::size_t at = 0; at < big.size(); at += 7919)
        ASSERT_FALSE(w.write(std::string_view(big).substr(at, 7919)));
    ASSERT_FALSE(w.commit());
    EXPECT_EQ(read_bytes(dir / "big"), big);
}

TEST_F(FileIo, AbandonedWriterLeavesTheTargetAlone)
{
    write_bytes(dir / "data", "old");
    {
        // The block ends the writer's life without a commit, so its destructor has to remove the
        // temporary before the directory is listed below.
        AtomicFileWriter w;
        ASSERT_FALSE(w.open(dir / "data", FileAccess::shared));
        ASSERT_FALSE(w.write(std::string(100000, 'x'))); // part of it already on disk
    }
    EXPECT_EQ(read_bytes(dir / "data"), "old");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data"});
}

struct ModeCase {
    const char* title;
    FileAccess access;
    int existing; // mode of an existing target, or -1 for none
    mode_t mask;
    unsigned expected;
};

// gtest finds this by argument-dependent lookup and prints the title instead of the struct's raw
// bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.title; }

class WriterMode : public testing::TestWithParam<ModeCase> {
protected:
    // gtest builds a new fixture for each case, so "f" never carries a mode over from an earlier
    // one.
    TempDir dir;
};

TEST_P(WriterMode, NewFileGetsTheRightMode)
{
    const auto& c = GetParam();
    const auto target = dir / "f";
    if (c.existing >= 0) {
        write_bytes(target, "old");
        // chmod ignores the umask, so the starting mode is exact whatever mode write_bytes created
        // the file with.
        ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    // The writer is opened inside the body because the umask acts when a file is created, and the
    // temporary is created at open.
    with_umask(c.mask, [&] {
        AtomicFileWriter w;
        ASSERT_FALSE(w.open(target, c.access));
        // The mode holds from the first byte on, not only after commit.
        EXPECT_EQ(test::file_mode(w.temp_path()), c.expected);
        ASSERT_FALSE(w.write("x"));
        ASSERT_FALSE(w.commit());
    });
    EXPECT_EQ(test::file_mode(target), c.expected);
}

using A = FileAccess;
// In these cases owner_only gives 0600 whatever the umask or the old mode. A new shared file gets
// 0666 less the umask, so 022 leaves 0644. An existing 0640 stays, where a new file under the same
// umask would get 0644. Titles become test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterMode,
    testing::Values(ModeCase{"secret_under_open_umask", A::owner_only, -1, 0, 0600},
                    ModeCase{"secret_replaces_a_readable_file", A::owner_only, 0644, 0, 0600},
                    ModeCase{"new_file_honours_umask", A::shared, -1, 022, 0644},
                    ModeCase{"new_file_under_open_umask", A::shared, -1, 0, 0666},
                    ModeCase{"existing_mode_kept", A::shared, 0640, 022, 0640}),
    [](const auto& p) { return std::string(p.param.title); });

TEST_F(FileIo, TargetThatIsADirectoryIsRefused)
{
    fs::create_directory(dir / "d");
    AtomicFileWriter w;
    EXPECT_EQ(w.open(dir / "d", FileAccess::shared), std::errc::is_a_directory);
    // After a refused open, write and commit must each return an error rather than pretend to have
    // saved something.
    EXPECT_TRUE(w.write("x"));
    EXPECT_TRUE(w.commit());
    EXPECT_TRUE(fs::is_directory(dir / "d"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"d"});
}

TEST_F(FileIo, MissingDirectoryFailsAtOpen)
{
    AtomicFileWriter w;
    // The parent "no" does not exist, and open reports that instead of creating it.
    EXPECT_EQ(w.open(dir / "no" / "f", FileAccess::shared), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(w.write("x")) << "a writer that failed to open refuses writes";
    EXPECT_TRUE(w.commit());
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(FileIo, CommitTogetherReplacesBothOrNeither)
{
    write_bytes(dir / "a", "old a");
    write_bytes(dir / "b", "old b");
    {
        AtomicFileWriter a, b;
        ASSERT_FALSE(a.open(dir / "a", FileAccess::shared));
        ASSERT_FALSE(b.open(dir / "b", FileAccess::shared));
        ASSERT_FALSE(a.write("new a"));
        ASSERT_FALSE(b.write("new b"));
        // Both writers are open and fully written by now, so the commit has only to put the two
        // files in place.
        ASSERT_FALSE(commit_together(a, b));
    }
    EXPECT_EQ(read_bytes(dir / "a"), "new a");
    EXPECT_EQ(read_bytes(dir / "b"), "new b");

    // The second target turns into a directory before the commit: the first
    // one has already been swapped in and must be put back.
    {
        AtomicFileWriter a, b;
        ASSERT_FALSE(a.open(dir / "a", FileAccess::shared));
        ASSERT_FALSE(b.open(dir / "b", FileAccess::shared));
        ASSERT_FALSE(a.write("newer a"));
        ASSERT_FALSE(b.write("newer b"));
        // The swap comes after open because open itself refuses a directory; this way only the
        // commit can run into it.
        fs::remove(dir / "b");
        fs::create_directory(dir / "b");
        EXPECT_TRUE(commit_together(a, b));
    }
    // "new a" comes from the first block. Finding "newer a" here would mean the first file was not
    // put back when the second failed.
    EXPECT_EQ(read_bytes(dir / "a"), "new a");
    EXPECT_TRUE(fs::is_directory(dir / "b"));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FileIo, CommitTogetherCreatesBothOrNeither)
{
    AtomicFileWriter a, b;
    ASSERT_FALSE(a.open(dir / "a", FileAccess::shared));
    ASSERT_FALSE(b.open(dir / "b", FileAccess::shared));
    ASSERT_FALSE(a.write("a"));
    ASSERT_FALSE(b.write("b"));
    // Fail the directory sync after both renames (flush, write, sync, close
    // for each file, two renames, then the sync): both new files must go again.
    set_fault_plan({.fail_at = 11, .error = EIO, .sticky = false});
    // Four operations for each file make 8, the renames are 9 and 10, and the directory sync is
    // 11. The plan is armed after the opens and writes, so those are not counted. A step added to
    // the commit would move the fault elsewhere, and the number has to follow.
    EXPECT_TRUE(commit_together(a, b));
    set_fault_plan({});
    // Neither target existed before, so undoing means removing both names, not restoring old
    // contents.
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(FileIo, AppendAddsWholeRecords)
{
    // With nothing masked, the 0600 checked below can only come from the append's own choice of
    // mode.
    with_umask(0, [&] {
        ASSERT_FALSE(append_record(dir / "log", "one\n", FileAccess::owner_only));
        ASSERT_FALSE(append_record(dir / "log", "two\n", FileAccess::owner_only));
    });
    EXPECT_EQ(read_bytes(dir / "log"), "one\ntwo\n");
    EXPECT_EQ(test::file_mode(dir / "log"), 0600u) << "created owner-only even under umask 000";
}

struct AppendFault {
    const char* title;
    // Counted from 1 within a single append.
    std::uint64_t fail_at;
    bool earlier_file;
};

void PrintTo(const AppendFault& c, std::ostream* os) { *os << c.title; }

// FaultPlanTest takes the gtest base as its argument, which gives this suite the same directory as
// FileIo together with GetParam().
class AppendRollback : public test::FaultPlanTest<testing::TestWithParam<AppendFault>> {};

TEST_P(AppendRollback, FailedAppendLeavesTheFileAsItWas)
{
    const auto& c = GetParam();
    if (c.earlier_file) {
        write_bytes(dir / "log", "kept\n");
        fs::permissions(dir / "log", fs::perms::owner_read | fs::perms::owner_write); // as a key file is kept
    }
    // Armed after the earlier file is laid down, so operation 1 is the append's open. The plan is
    // not sticky: only the chosen operation fails, and the clean-up after it can go through.
    set_fault_plan({.fail_at = c.fail_at, .error = ENOSPC, .sticky = false});
    EXPECT_EQ(append_record(dir / "log", std::string(5000, 'r'), FileAccess::owner_only), std::errc::no_space_on_device);
    set_fault_plan({});
    if (c.earlier_file) {
        // With the fault at close, the 5000 bytes were already written and synced, yet the file
        // must still come back to its five bytes.
        EXPECT_EQ(read_bytes(dir / "log"), "kept\n");
    } else {
        EXPECT_TRUE(dir.entries().empty()) << "a failed first append leaves no empty file behind";
    }
}

// An append is open, write, sync, close.
INSTANTIATE_TEST_SUITE_P(Points, AppendRollback,
                         testing::Values(AppendFault{"open", 1, true}, AppendFault{"write", 2, true},
                                         AppendFault{"sync", 3, true}, AppendFault{"close", 4, true},
                                         AppendFault{"open_new_file", 1, false}, AppendFault{"write_new_file", 2, false},
                                         AppendFault{"sync_new_file", 3, false}, AppendFault{"close_new_file", 4, false}),
                         [](const auto& p) { return std::string(p.param.title); });

TEST_F(FileIo, AppendToADirectoryFails)
{
    fs::create_directory(dir / "d");
    // Only some error is required here; the test does not fix which one.
    EXPECT_TRUE(append_record(dir / "d", "x", FileAccess::owner_only));
}

TEST_F(FileIo, FaultSeamCountsAndFails)
{
    // Unarmed: operations are counted, none fails.
    set_fault_plan({});
    ASSERT_FALSE(append_record(dir / "log", "a", FileAccess::owner_only));
    const auto per_append = fault_points_seen();
    // Open, write, sync and close; the fail_at values 1 to 4 in the rollback table rest on this
    // count.
    EXPECT_EQ(per_append, 4u);

    // Armed once: only the chosen operation fails, with the chosen error.
    set_fault_plan({.fail_at = 2, .error = EIO, .sticky = false});
    EXPECT_EQ(append_record(dir / "log", "b", FileAccess::owner_only), std::errc::io_error);
    // The plan is still the one set above. The count has passed 2, so this append goes through.
    EXPECT_FALSE(append_record(dir / "log", "c", FileAccess::owner_only));

    // Sticky: everything from the chosen operation on fails.
    set_fault_plan({.fail_at = 1, .error = ENOSPC, .sticky = true});
    EXPECT_TRUE(append_record(dir / "log", "d", FileAccess::owner_only));
    EXPECT_TRUE(append_record(dir / "log", "e", FileAccess::owner_only));
    set_fault_plan({});
    // "a" and "c" succeeded; the failed "b", "d" and "e" must leave no bytes behind.
    EXPECT_EQ(read_bytes(dir / "log"), "ac");
}

TEST_F(FileIo, ReadFileRefusesDirectoriesAndMissingFiles)
{
    // A marker value: a failed read must leave the caller's string untouched.
    std::string out = "unchanged";
    EXPECT_EQ(read_file(dir.path(), out), std::errc::is_a_directory);
    EXPECT_EQ(read_file(dir / "missing", out), std::errc::no_such_file_or_directory);
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(read_file(dir / "dangling", out), std::errc::no_such_file_or_directory);
    EXPECT_EQ(out, "unchanged");
    // The length is given because the constructor would otherwise stop at the zero byte and store
    // just "a".
    write_bytes(dir / "f", std::string("a\0b", 3));
    ASSERT_FALSE(read_file(dir / "f", out));
    EXPECT_EQ(out, std::string("a\0b", 3));
}

// Readers never block on a FIFO and never grow without bound on a device.
TEST_F(FileIo, ReadFileRefusesWhatIsNotARegularFile)
{
    // A plain open of a FIFO for reading waits for a writer. None ever comes here, so a reader
    // that did so would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Reached through a link, so the check has to look at what the link leads to, not at the link
    // itself.
    fs::create_symlink("/dev/zero", dir / "zero");
    std::string out = "unchanged";
    EXPECT_EQ(read_file(dir / "fifo", out), FileError::not_regular);
    EXPECT_EQ(read_file(dir / "zero", out), FileError::not_regular);
    EXPECT_EQ(make_error_code(FileError::not_regular).message(), "not a regular file");
    write_bytes(dir / "f", "12345");
    // The limit is inclusive: five bytes are too many for 4 and fit exactly into 5 below.
    EXPECT_EQ(read_file(dir / "f", out, 4), FileError::too_large);
    EXPECT_EQ(out, "unchanged");
    ASSERT_FALSE(read_file(dir / "f", out, 5));
    EXPECT_EQ(out, "12345");
}

TEST_F(FileIo, PathKindNamesWhatIsThere)
{
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    write_bytes(dir / "f", "x");
    fs::create_directory(dir / "d");
    fs::create_symlink(dir / "f", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // Links are followed, so "link" counts as the regular file behind it and "dangling" as
    // missing.
    const std::pair<const char*, PathKind> cases[] = {
        {"f", PathKind::regular},   {"d", PathKind::directory},     {"fifo", PathKind::other},
        {"link", PathKind::regular}, {"dangling", PathKind::missing}, {"none", PathKind::missing},
    };
    for (const auto& [name, expected] : cases) {
        PathKind kind{};
        // A missing name is an answer, not an error: the call succeeds and the kind says so.
        EXPECT_FALSE(path_kind(dir / name, kind)) << name;
        EXPECT_EQ(kind, expected) << name;
    }
    PathKind kind{};
    // A path that runs through a regular file is reported as an error, unlike a name that is
    // simply absent.
    EXPECT_EQ(path_kind(dir / "f" / "below", kind), std::errc::not_a_directory);
}

} // namespace
} // namespace keyloom::platform
