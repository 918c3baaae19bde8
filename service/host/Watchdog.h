// The watchdog's pings: every PingPeriod, `check` runs (on a thread of its
// own) and WATCHDOG=1 goes out only when it finds nothing wrong, so that a
// service whose HTTP side or scale is stuck stops pinging and is restarted.
// Logs when it stops pinging and why, and when it pings again.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ScaleMonitor.h"
#include "Supervisor.h"

namespace rd::service {

class Watchdog {
 public:
  // `check`: empty when all is well, else why not. Nothing runs without a
  // ping period.
  Watchdog(Supervisor& supervisor, std::function<std::string()> check, LogLine log);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Run();

  Supervisor& supervisor_;
  const std::function<std::string()> check_;
  const LogLine log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rd::service
