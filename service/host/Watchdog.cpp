#include "Watchdog.h"

#include <algorithm>

namespace rd::service {

Watchdog::Watchdog(Supervisor& supervisor, std::function<std::string()> check, LogLine log)
    : supervisor_(supervisor), check_(std::move(check)), log_(std::move(log)) {
  if (supervisor_.PingPeriod().count() > 0) {
    thread_ = std::thread([this] {
      try {
        Run();
      } catch (...) {
        // No more pings: the supervisor restarts the service.
      }
    });
  }
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::Run() {
  const auto period = supervisor_.PingPeriod();
  std::string withheld;  // why the last check failed
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    next += period;
    std::string why;
    try {
      why = check_();
      if (why.empty()) supervisor_.Notify("WATCHDOG=1");
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown failure";
    }
    if (why != withheld && log_) {
      log_(why.empty() ? "watchdog: pinging again" : "watchdog: not pinging: " + why);
    }
    withheld = why;
    // A check that took longer than a period: the next one at once, not a
    // burst to catch up.
    next = std::max(next, std::chrono::steady_clock::now());
  }
}

}  // namespace rd::service
