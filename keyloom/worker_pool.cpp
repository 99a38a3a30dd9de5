/*
 * Jobs are handed to waiting threads through one shared slot, and their indexes are dealt out in
 * chunks by an atomic counter. run() builds the job on its own stack, publishes it under lock_
 * with a new generation number, then takes chunks itself beside the woken threads. It returns only
 * once busy_ is back to zero, because the threads hold a bare pointer to that job. With a single
 * slot, only one run() may be in progress on a pool at a time.
 */
#include "worker_pool.h"

#include "secure_memory.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace keyloom {

namespace {
std::atomic<unsigned> g_failing_starts{0};
}

unsigned online_cores() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

struct WorkerPool::Job {
    std::size_t count;
    std::size_t grain;
    const std::function<void(std::size_t)>* body;
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
};

void WorkerPool::fail_thread_starts_for_test(unsigned n) noexcept { g_failing_starts = n; }

WorkerPool::WorkerPool(unsigned threads)
{
    if (threads == 0)
        threads = online_cores();
    threads_.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) {
        try {
            // A failed exchange reloads n, so each simulated failure is used up by exactly one
            // start, even when several pools start threads at once.
            for (unsigned n = g_failing_starts.load(); n > 0;)
                if (g_failing_starts.compare_exchange_weak(n, n - 1))
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            threads_.emplace_back([this] { thread_main(); });
        } catch (const std::system_error&) {
            // The work still gets done, only by fewer threads.
        }
    }
}

WorkerPool::~WorkerPool()
{
    {
        // Setting stop_ under the lock keeps a thread from missing it between testing the wait
        // condition and going to sleep.
        const std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void WorkerPool::work(Job& job) noexcept
{
    try {
        for (;;) {
            // With count 10 and grain 4, chunks start at 0, 4 and 8; the last is cut to end at 10,
            // and the next fetch gives 12, which ends the loop.
            const std::size_t first = job.next.fetch_add(job.grain);
            if (first >= job.count)
                return;
            const std::size_t end = std::min(job.count, first + job.grain);
            for (std::size_t i = first; i < end; ++i)
                (*job.body)(i);
        }
    } catch (...) {
        const std::lock_guard guard(job.failure_lock);
        if (!job.failure)
            job.failure = std::current_exception();
        // Later fetches now start past the end, but chunks already taken by other threads run on.
        job.next = job.count;
    }
}

void WorkerPool::thread_main() noexcept
{
    std::size_t seen = 0;
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return stop_ || generation_ != seen; });
            if (stop_) {
                // The C library keeps an ended thread's stack for the next
                // one; what the jobs left below this frame goes first.
                wipe_dead_stack();
                return;
            }
            seen = generation_;
            job = job_;
            if (job == nullptr)
                continue; // that job finished before this thread woke
            // Counted under the same lock that read job_, so run() cannot see zero and drop the
            // job in between.
            ++busy_;
        }
        work(*job);
        {
            const std::lock_guard guard(lock_);
            --busy_;
        }
        done_.notify_one();
    }
}

void WorkerPool::run(std::size_t count, std::size_t grain, const std::function<void(std::size_t)>& body)
{
    run(count, grain, body, {});
}

void WorkerPool::run(std::size_t count, std::size_t grain, const std::function<void(std::size_t)>& body,
                     const std::function<void()>& on_caller)
{
    const auto caller_first = [&](Job& job) {
        if (!on_caller)
            return;
        try {
            on_caller();
        } catch (...) {
            // The exception must not leave run() yet, as other threads may still be using the job.
            const std::lock_guard guard(job.failure_lock);
            if (!job.failure)
                job.failure = std::current_exception();
            job.next = job.count;
        }
    };
    if (count == 0) {
        if (on_caller)
            on_caller();
        return;
    }
    if (grain == 0)
        grain = std::max<std::size_t>(1, count / (size() * 16));
    Job job;
    job.count = count;
    job.grain = grain;
    job.body = &body;
    if (threads_.empty() || count <= grain) {
        caller_first(job);
        work(job);
    } else {
        {
            const std::lock_guard guard(lock_);
            job_ = &job;
            ++generation_;
        }
        wake_.notify_all();
        caller_first(job);
        work(job);
        std::unique_lock guard(lock_);
        // Every index is taken; wait for the threads still working on theirs.
        // A thread that wakes only now finds nothing left to take.
        done_.wait(guard, [&] { return busy_ == 0; });
        job_ = nullptr;
    }
    if (job.failure)
        std::rethrow_exception(job.failure);
}

} // namespace keyloom
