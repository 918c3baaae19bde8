// One scale's exchanges that clients asked for (commands, reads of the
// settings), run one at a time and in order on a thread of its own, so that
// no client's thread waits for the scale. The queue is bounded, and a job
// whose client has left is withdrawn before it begins: it is never sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>

#include "Sync.h"

namespace rd::service {

class CommandQueue {
 public:
  // A job runs once: with true on the queue's thread, or with false when
  // the queue stops before its turn.
  using Job = std::function<void(bool run)>;

  explicit CommandQueue(std::size_t limit) : limit_(limit) {}
  ~CommandQueue() { Stop(); }
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // The job's ticket; 0 when `limit` jobs wait already or the queue stops
  // (the job is dropped uncalled).
  std::uint64_t Push(Job job);
  // True when the job had not begun: it is dropped uncalled.
  bool Withdraw(std::uint64_t ticket);
  // Jobs waiting now (not the one running).
  std::size_t Waiting() const;
  // Ends the thread after the job running; the waiting ones get false.
  void Stop();

 private:
  void Run();

  const std::size_t limit_;
  mutable Mutex mutex_;
  Condition ready_;
  std::deque<std::pair<std::uint64_t, Job>> jobs_;
  std::uint64_t last_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rd::service
