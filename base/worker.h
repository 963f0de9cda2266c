// A second thread for a job that this thread would otherwise do itself. Starting a thread can
// fail (a process or memory limit); std::thread reports that with an exception, which this
// program does not use, so a Worker reports it as started() == false and the caller does the
// job on its own thread instead. inTwoHalves() splits a loop over a large range that way.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include <pthread.h>

class Worker {
  public:
    // An empty job starts nothing.
    explicit Worker(std::function<void()> job) : job_(std::move(job)) {
        if (job_) started_ = pthread_create(&thread_, nullptr, run, this) == 0;
    }
    ~Worker() { join(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool started() const { return started_; }
    // Waits for the job to end; does nothing when it never started or was already waited for.
    void join() {
        if (started_) pthread_join(thread_, nullptr);
        started_ = false;
    }

  private:
    static void* run(void* self) {
        static_cast<Worker*>(self)->job_();
        return nullptr;
    }

    std::function<void()> job_;
    pthread_t thread_{};
    bool started_ = false;
};

// job(first, last, half) over [0, n): the second half (half 1) on a second thread when n is at
// least `twoFrom`, the first on this one; all of it here when n is smaller or no thread starts.
template <typename Job> void inTwoHalves(size_t n, size_t twoFrom, const Job& job) {
    const size_t middle = n >= twoFrom ? n / 2 : n;
    Worker second(middle < n ? std::function<void()>([&] { job(middle, n, 1); }) : nullptr);
    job(size_t(0), middle, 0);
    if (middle < n && !second.started()) job(middle, n, 1);
}
