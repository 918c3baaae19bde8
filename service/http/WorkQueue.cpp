/*
 * Runs pushed jobs first in, first out on a fixed set of threads. Push queues a job under the lock
 * and wakes one thread, and each Run loop takes the front job and runs it unlocked. Stop sets
 * stopping, takes away the queued jobs, wakes every thread and joins them.
 */
#include "WorkQueue.h"

namespace rd::service {

WorkQueue::WorkQueue(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

bool WorkQueue::Push(std::function<void()> job) {
  {
    std::lock_guard<Mutex> lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void WorkQueue::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<Mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void WorkQueue::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<Mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // An empty queue here means stopping, so the thread exits once it has finished its job.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job's failure ends that job only (the session closes).
    }
  }
}

}  // namespace rd::service
