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

} // namespace

void set_lock_wait(LockWait wait)
{
    const std::lock_guard guard(g_wait_mutex);
    g_wait = std::move(wait);
}

namespace save_detail {

namespace {
thread_local std::string t_refusal;
}

void note(std::string text) { t_refusal = std::move(text); }

} // namespace save_detail

std::string save_note() { return save_detail::t_refusal; }

std::string save_error_text(const std::error_code& ec)
{
    const bool detailed = ec == FileError::foreign_link || ec == FileError::foreign_folder ||
                          ec == FileError::folder_moved || ec == FileError::foreign_lock ||
                          ec == FileError::lock_timeout;
    if (detailed && !save_detail::t_refusal.empty())
        return ec.message() + ": " + save_detail::t_refusal;
    return ec.message();
}

std::error_code lock_steps::poll(const fs::path& folder,
                                 const std::function<std::error_code(bool& busy)>& attempt) noexcept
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
            if (auto ec = attempt(busy))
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

std::error_code lock_folder(const fs::path& folder, FolderLock& out) noexcept
{
    return lock_steps::poll(folder, [&](bool& busy) { return try_lock_folder(folder, out, busy); });
}

} // namespace keyloom::platform
