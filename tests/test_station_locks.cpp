// The folder lock around every save: only those who may write the folder
// can take it or make a save wait, the library's wait ends, is announced
// and stops when told, and what another user planted at the lock's name
// is named with its owner. The cases that need a second user are skipped
// unless the suite runs as root.
#include "batch.h"
#include "guid_pool.h"
#include "keyloom.h"
#include "platform/file_system.h"
#include "platform/save_target.h"
#include "shared_station.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace keyloom::test {
namespace {

namespace fs = std::filesystem;

// Restores the library's own wait when a test has changed it.
struct WaitSetting {
    explicit WaitSetting(platform::LockWait wait) { platform::set_lock_wait(std::move(wait)); }
    ~WaitSetting() { platform::set_lock_wait({}); }
};

class FolderLockRights : public WithOperators {};
class PlantedLock : public WithOperators {};

// The lock is taken on a file in the folder that only those who may write
// the folder can open: a reader cannot make a save wait, not even by
// locking the folder itself, as the lock once was.
TEST_F(FolderLockRights, AReaderCannotMakeASaveWait)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path file = dir / "registry.xml";
    ASSERT_TRUE(add_device(file, "1"));

    // Operator a, who may only read the folder, holds what he can until told to stop.
    platform::FolderLock lock;
    HeldByUser reader(ops->a, 022, [&] {
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        const bool held_folder = folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) == 0;
        bool busy = false;
        const bool took_lock = !platform::try_lock_folder(dir.path(), lock, busy) && !busy;
        return std::string{static_cast<char>('0' + held_folder), static_cast<char>('0' + took_lock)};
    });
    const std::string report = reader.report();
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[1], '0') << "a reader of the folder took the save lock";

    {
        platform::LockWait none;
        none.limit = std::chrono::milliseconds(0);
        const WaitSetting no_wait(none);
        EXPECT_TRUE(add_device(file, "2")) << "a save waited for a reader (who " << (report[0] == '1' ? "holds" : "does not hold")
                                           << " a lock on the folder)";
        EXPECT_EQ(RSA_GenerateGuids((dir / "guids.bin").c_str(), 2), 2);
        EXPECT_TRUE(generate_batch(dir / "lot", 1).ok());
    }
    reader.release();
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"guids.bin", "lot", "registry.xml"}));
}

// Whoever may write the folder may open its lock file, whatever the umask
// of the process that made it: another member of a group-writable folder
// waits for the lock instead of failing on the file's rights.
TEST_F(FolderLockRights, EveryWriterOfTheFolderSharesTheLock)
{
    struct Row {
        const char* title;
        unsigned mode;
        bool factory_group;
    };
    for (const Row row : {Row{"group-writable", 0770, true}, Row{"world-writable", 0777, false},
                          Row{"sticky, world-writable", 01777, false}}) {
        SCOPED_TRACE(row.title);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path shared = dir / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), 0, row.factory_group ? ops->factory : 0), 0);
        ASSERT_EQ(::chmod(shared.c_str(), row.mode), 0);

        platform::FolderLock held;
        HeldByUser holder(ops->a, 077, [&] {
            return std::string(platform::lock_folder(shared, held) ? "0" : "1");
        });
        ASSERT_EQ(holder.report(), "1");
        EXPECT_TRUE(as_user(ops->b, 077, [&] {
            platform::FolderLock lock;
            bool busy = false;
            return !platform::try_lock_folder(shared, lock, busy) && busy;
        })) << "b could not open the lock a holds";
        holder.release();
        EXPECT_TRUE(as_user(ops->b, 077, [&] { return add_device(shared / "r.xml", "1"); }));
    }
}

// The library's own wait ends, says once what it waits for, and stops when told.
TEST(FolderLockWait, IsBoundedAnnouncedAndStoppable)
{
    TempDir dir;
    const fs::path file = dir / "registry.xml";
    platform::FolderLock held;
    ASSERT_FALSE(platform::lock_folder(dir.path(), held));

    std::vector<fs::path> announced;
    bool stop = false;
    const WaitSetting wait({.limit = std::chrono::milliseconds(300),
                            .announce_after = std::chrono::milliseconds(50),
                            .announce = [&](const fs::path& folder) { announced.push_back(folder); },
                            .stop = [&] { return stop; }});
    EXPECT_EQ(RSA_SavePublicKeyXml(file.c_str(), guid_of(0, 0).data(), "1", "t", "V1", "V1", 0), 0);
    EXPECT_STREQ(RSA_GetLastError(), "Save public keys file failed!");
    EXPECT_EQ(announced, std::vector<fs::path>{dir.path()});
    EXPECT_FALSE(save_config(dir / "config.xml", 1));
    EXPECT_EQ(RSA_GenerateGuids((dir / "guids.bin").c_str(), 1), -1);
    const Status batch = generate_batch(dir.path(), 1);
    EXPECT_FALSE(batch.ok());
    EXPECT_NE(batch.message().find("still holds the folder's lock"), std::string::npos) << batch.message();

    stop = true;
    const fs::path sub = dir / "sub";
    fs::create_directory(sub);
    platform::FolderLock held_sub;
    ASSERT_FALSE(platform::lock_folder(sub, held_sub));
    platform::FolderLock second;
    EXPECT_EQ(platform::lock_folder(sub, second), std::make_error_code(std::errc::interrupted));

    held.release();
    EXPECT_TRUE(add_device(file, "1"));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"registry.xml", "sub"}));
}

// A waiting thread held up past the whole limit (a loaded machine) still
// says what it waited for before it gives up; a wait meant to end before
// the announcement never makes one.
TEST(FolderLockWait, IsAnnouncedEvenWhenHeldUpPastItsLimit)
{
    TempDir dir;
    platform::FolderLock held;
    ASSERT_FALSE(platform::lock_folder(dir.path(), held));
    for (const auto limit : {std::chrono::milliseconds(100), std::chrono::milliseconds(20)}) {
        SCOPED_TRACE(limit.count());
        int announced = 0;
        bool held_up = false;
        const WaitSetting wait({.limit = limit,
                                .announce_after = std::chrono::milliseconds(50),
                                .announce = [&](const fs::path&) { ++announced; },
                                .stop = [&] {
                                    if (!std::exchange(held_up, true))
                                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                    return false;
                                }});
        platform::FolderLock second;
        EXPECT_EQ(platform::lock_folder(dir.path(), second), platform::make_error_code(platform::FileError::lock_timeout));
        EXPECT_EQ(announced, limit.count() > 50 ? 1 : 0);
    }
}
// ---- A lock file another user planted -------------------------------------------------

// What another user leaves at the lock's name in a shared folder stops saves
// there until it goes; the message names it, its owner and what to do.
TEST_F(PlantedLock, IsNamedWithItsOwnerAndWhatToDo)
{
    struct Row {
        const char* title;
        std::function<void(const fs::path& lock)> plant; // run as the other user
        const char* kind;
    };
    const Row rows[] = {
        {"a file only he may open", [](const fs::path& l) { std::ofstream(l) << ""; ::chmod(l.c_str(), 0600); }, "a file of"},
        {"a folder", [](const fs::path& l) { fs::create_directory(l); }, "a folder of"},
        {"a link", [](const fs::path& l) { fs::create_symlink("/etc/passwd", l); }, "a link of"},
    };
    platform::LockWait wait;
    wait.limit = std::chrono::milliseconds(200);
    WaitSetting quick(wait);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path s_dir = dir / "S";
        fs::create_directory(s_dir);
        ::chmod(s_dir.c_str(), 01777);
        const fs::path lock = s_dir / std::string(platform::kFolderLockName);
        ASSERT_TRUE(as_user(ops->a, 022, [&] { row.plant(lock); return true; }));
        // Saved by the other operator: root may open any file.
        EXPECT_TRUE(as_user(ops->b, 022, [&] {
            GuidPool pool;
            const Status st = generate_guids(pool, s_dir / "g.bin", 1);
            bool named = !st.ok();
            for (const std::string& part : {std::string(lock.string()), std::string(row.kind) + " kl-operator-a",
                                            std::string("ask kl-operator-a or the folder's owner to remove it")})
                named = named && st.message().find(part) != std::string::npos;
            if (!named)
                std::fprintf(stderr, "%s\n", st.message().c_str());
            return named;
        }));
    }
}

} // namespace
} // namespace keyloom::test
