// A fixed set of threads that run the indexes of one job at a time: the
// checks of many devices in verification, the keys of a block of devices in
// batch generation. The calling thread works too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace keyloom {

// Online cores, at least 1.
unsigned online_cores() noexcept;

class WorkerPool {
public:
    // `threads` counts the caller; 0 means online_cores(). A thread that
    // cannot be started is left out: the pool works with fewer.
    explicit WorkerPool(unsigned threads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Threads that take part in a job, the caller included.
    unsigned size() const noexcept { return static_cast<unsigned>(threads_.size()) + 1; }

    // Runs body(i) for every i in [0, count), `grain` indexes at a time (0:
    // spread evenly), and returns when all are done. The first exception
    // stops the indexes not yet begun and is rethrown here.
    void run(std::size_t count, std::size_t grain, const std::function<void(std::size_t)>& body);
    // As above, and the calling thread first runs `on_caller` while the
    // other threads start on the indexes: work that must stay on the caller's
    // thread (its allocations stay in the caller's heap) overlaps the job.
    // An exception from it stops the job like one from `body`.
    void run(std::size_t count, std::size_t grain, const std::function<void(std::size_t)>& body,
             const std::function<void()>& on_caller);

    // Tests only: the next `n` thread starts fail as if the system refused them.
    static void fail_thread_starts_for_test(unsigned n) noexcept;

private:
    struct Job;
    void work(Job& job) noexcept;
    void thread_main() noexcept;

    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job* job_ = nullptr;
    std::size_t generation_ = 0;
    unsigned busy_ = 0;
    bool stop_ = false;
};

} // namespace keyloom
