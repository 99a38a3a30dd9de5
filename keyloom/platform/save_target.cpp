#include "save_target.h"

#include "file_system.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {

std::mutex g_wait_mutex;
LockWait g_wait;

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

} // namespace

void set_lock_wait(LockWait wait)
{
    const std::lock_guard guard(g_wait_mutex);
    g_wait = std::move(wait);
}

std::error_code lock_folder(const fs::path& folder, FolderLock& out) noexcept
{
    using Clock = std::chrono::steady_clock;
    try {
        LockWait wait;
        {
            const std::lock_guard guard(g_wait_mutex);
            wait = g_wait;
        }
        // Attempts that never block, so that the wait has an end and a
        // signal is seen within a few milliseconds: the system's blocking
        // lock calls are either endless or retried after a signal.
        const auto start = Clock::now();
        auto pause = std::chrono::milliseconds(1);
        bool announced = false;
        for (;;) {
            bool busy = false;
            if (auto ec = try_lock_folder(folder, out, busy))
                return ec;
            if (!busy)
                return {};
            if (wait.stop && wait.stop())
                return std::make_error_code(std::errc::interrupted);
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            // Announced before the limit is checked: a thread held up past
            // both still says what it waited for.
            if (!announced && waited >= wait.announce_after && wait.announce_after < wait.limit && wait.announce) {
                announced = true;
                wait.announce(folder.empty() ? fs::path(".") : folder);
            }
            if (waited >= wait.limit)
                return make_error_code(FileError::lock_timeout);
            std::this_thread::sleep_for(std::min(pause, wait.limit - waited));
            pause = std::min(pause * 2, std::chrono::milliseconds(25));
        }
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    } catch (...) {
        // What an announce or stop callback threw.
        return std::make_error_code(std::errc::interrupted);
    }
}

std::error_code lock_for_update(const fs::path& given, FolderLock& lock, SaveTarget& out) noexcept
{
    try {
        // The links may change while this waits for the lock: resolve again
        // once it is held, and start over if they now lead elsewhere.
        for (int attempt = 0; attempt < 8; ++attempt) {
            SaveTarget before;
            if (auto ec = resolve_save_target(given, before))
                return ec;
            const fs::path folder = folder_of(before.path);
            if (auto ec = lock_folder(folder, lock))
                return ec;
            if (auto ec = resolve_save_target(given, out)) {
                lock.release();
                return ec;
            }
            if (folder_of(out.path) == folder)
                return {};
            lock.release();
        }
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

} // namespace keyloom::platform
