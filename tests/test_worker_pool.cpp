// The worker pool: every index runs once, a failure stops the job and
// reaches the caller, the caller's own task stays on its thread, and a pool
// that could not start its threads still works.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace keyloom {
namespace {

TEST(WorkerPool, RunsEveryIndexOnceForManyJobs)
{
    WorkerPool pool(4);
    for (const std::size_t count : {0u, 1u, 7u, 1000u}) {
        for (const std::size_t grain : {0u, 1u, 64u}) {
            std::vector<std::atomic<int>> hits(count);
            pool.run(count, grain, [&](std::size_t i) { ++hits[i]; });
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(hits[i].load(), 1) << "count " << count << " grain " << grain << " index " << i;
        }
    }
}

// Index 10 fails once another thread has begun a later index, so the job
// is still going on elsewhere when it fails. The later indexes wait for the
// failure and then take a millisecond each: the job would take most of a
// minute unless the failure stops it, and however the threads are
// scheduled, they cannot all be done before the failure is seen.
TEST(WorkerPool, FirstFailureStopsTheJobAndIsRethrown)
{
    WorkerPool pool(3);
    ASSERT_GT(pool.size(), 1u) << "index 10 would wait for a thread that is not there";
    constexpr std::size_t kCount = 100000;
    constexpr std::size_t kFailing = 10;
    std::atomic<std::size_t> ran{0};
    std::atomic<bool> later_begun{false};
    std::atomic<bool> failed{false};
    EXPECT_THROW(pool.run(kCount, 1,
                          [&](std::size_t i) {
                              ++ran;
                              if (i == kFailing) {
                                  later_begun.wait(false);
                                  failed = true;
                                  failed.notify_all();
                                  throw std::runtime_error("stop");
                              }
                              if (i > kFailing) {
                                  later_begun = true;
                                  later_begun.notify_all();
                                  failed.wait(false);
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              }
                          }),
                 std::runtime_error);
    EXPECT_LT(ran.load(), kCount);
    // The pool is still usable afterwards.
    std::atomic<std::size_t> after{0};
    pool.run(50, 1, [&](std::size_t) { ++after; });
    EXPECT_EQ(after.load(), 50u);
}

// The caller's own task runs on the calling thread, beside the indexes; when
// it fails, the job stops and its exception reaches the caller.
TEST(WorkerPool, CallerTaskRunsOnTheCallerBesideTheJob)
{
    WorkerPool pool(3);
    std::vector<std::atomic<int>> hits(1000);
    std::thread::id ran_on;
    pool.run(hits.size(), 1, [&](std::size_t i) { ++hits[i]; }, [&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    for (std::size_t i = 0; i < hits.size(); ++i)
        ASSERT_EQ(hits[i].load(), 1) << i;

    // Each index takes a millisecond, so the job would take seconds unless
    // the caller's failure stops it; quick indexes could all be done first.
    std::atomic<std::size_t> ran{0};
    const auto slow = [&](std::size_t) {
        ++ran;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    EXPECT_THROW(pool.run(20000, 1, slow, [] { throw std::runtime_error("stop"); }), std::runtime_error);
    EXPECT_LT(ran.load(), 20000u);
}

TEST(WorkerPool, GoesOnWithFewerThreadsWhenTheyCannotStart)
{
    WorkerPool::fail_thread_starts_for_test(2);
    WorkerPool pool(4);
    WorkerPool::fail_thread_starts_for_test(0);
    EXPECT_EQ(pool.size(), 2u);
    std::atomic<std::size_t> sum{0};
    pool.run(100, 3, [&](std::size_t i) { sum += i; });
    EXPECT_EQ(sum.load(), 4950u);
}

} // namespace
} // namespace keyloom
