// What the system that runs the service gives it and hears from it, read
// here and nowhere else: on Linux, systemd's notifications (NOTIFY_SOCKET:
// READY=1 once the service listens, WATCHDOG=1 while it serves, at half of
// WATCHDOG_USEC, STOPPING=1) and its state directory (STATE_DIRECTORY); on
// Windows, where the service control manager hears of readiness through
// the service's status (Host_win32.cpp), nothing to notify and
// %ProgramData%\RaroreDoziri.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace rd::service {

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // "READY=1", "WATCHDOG=1", "STOPPING=1"; nothing when no one listens.
  virtual void Notify(const std::string& state) = 0;
  // How often the watchdog wants to hear WATCHDOG=1; zero: there is none.
  virtual std::chrono::milliseconds PingPeriod() const = 0;
};

// The supervisor the environment names (none: one that hears nothing).
std::unique_ptr<Supervisor> SystemSupervisor();

// Where the service keeps `name` across restarts: $STATE_DIRECTORY when
// set, else beside the configuration file (empty without one); Windows:
// %ProgramData%\RaroreDoziri.
std::string StateFilePath(const std::string& config_path, const std::string& name);

}  // namespace rd::service
