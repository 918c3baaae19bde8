/*
 * Runs queued jobs in push order on one worker thread, which the first accepted Push starts. Push,
 * Withdraw, Waiting, Stop and the worker share the deque, the ticket counter and the stop flag
 * under one mutex. The worker sleeps on the condition until a job arrives or the stop flag is set.
 * Stop takes the waiting jobs out under the lock and joins the worker after its running job. Only
 * then does it call each leftover job with false.
 */
#include "CommandQueue.h"

#include <algorithm>
#include <mutex>

namespace rd::service {

std::uint64_t CommandQueue::Push(Job job) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard<Mutex> lock(mutex_);
    if (stopping_ || jobs_.size() >= limit_) return 0;
    // Tickets start at 1, so 0 stays free to mean refused.
    ticket = ++last_;
    jobs_.emplace_back(ticket, std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  ready_.notify_one();
  return ticket;
}

bool CommandQueue::Withdraw(std::uint64_t ticket) {
  Job dropped;  // destroyed outside the lock
  std::lock_guard<Mutex> lock(mutex_);
  const auto at = std::find_if(jobs_.begin(), jobs_.end(),
                               [ticket](const auto& job) { return job.first == ticket; });
  if (at == jobs_.end()) return false;
  dropped = std::move(at->second);
  jobs_.erase(at);
  return true;
}

std::size_t CommandQueue::Waiting() const {
  std::lock_guard<Mutex> lock(mutex_);
  return jobs_.size();
}

void CommandQueue::Stop() {
  std::deque<std::pair<std::uint64_t, Job>> left;
  {
    std::lock_guard<Mutex> lock(mutex_);
    stopping_ = true;
    left.swap(jobs_);
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (auto& job : left) {
    try {
      job.second(false);
    } catch (...) {
    }
  }
}

void CommandQueue::Run() {
  while (true) {
    Job job;
    {
      std::unique_lock<Mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front().second);
      jobs_.pop_front();
    }
    try {
      job(true);
    } catch (...) {
      // A job keeps its faults to itself; the next one runs.
    }
  }
}

}  // namespace rd::service
