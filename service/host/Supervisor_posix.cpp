/*
 * Reports readiness and watchdog pings to systemd and derives the ping period from its watchdog
 * interval. Also finds where state files live: under systemd's state directory, else beside the
 * configuration file.
 */
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>

#include "Supervisor.h"

namespace rd::service {
namespace {

class Systemd : public Supervisor {
 public:
  explicit Systemd(std::chrono::milliseconds period) : period_(period) {}
  void Notify(const std::string& state) override { sd_notify(0, state.c_str()); }
  std::chrono::milliseconds PingPeriod() const override { return period_; }

 private:
  const std::chrono::milliseconds period_;
};

}  // namespace

std::unique_ptr<Supervisor> SystemSupervisor() {
  // WATCHDOG_USEC (for this process when WATCHDOG_PID says so): the
  // longest systemd waits between two pings.
  std::uint64_t usec = 0;
  // Any result other than a positive one, meaning no watchdog or an error, leaves the period at
  // zero.
  if (sd_watchdog_enabled(0, &usec) <= 0) usec = 0;
  // Pings go at half the interval, so WATCHDOG_USEC=30000000 gives 15000 ms.
  const auto period =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2));
  // A tiny interval such as 1000 µs truncates to 0 ms, so it is raised to 1 ms; zero would mean no
  // watchdog.
  return std::make_unique<Systemd>(usec > 0 ? std::max(period, std::chrono::milliseconds(1))
                                            : std::chrono::milliseconds(0));
}

std::string StateFilePath(const std::string& config_path, const std::string& name) {
  // systemd gives one directory per StateDirectory= entry, separated by ':'.
  const char* state = std::getenv("STATE_DIRECTORY");
  if (state != nullptr && *state != '\0') {
    const std::string all(state);
    // Only the first entry is used: "/var/lib/a:/var/lib/b" with name "x" gives "/var/lib/a/x".
    return all.substr(0, all.find(':')) + "/" + name;
  }
  if (config_path.empty()) return {};
  const auto slash = config_path.rfind('/');
  // "svc.json" gives "./name"; "/etc/d/svc.json" gives "/etc/d/name".
  return (slash == std::string::npos ? std::string(".") : config_path.substr(0, slash)) + "/" +
         name;
}

}  // namespace rd::service
