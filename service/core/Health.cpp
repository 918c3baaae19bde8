/*
 * Builds the plain-text health report: one line per scale monitor, under a first line that says
 * whether the service is serving. A monitor whose current pass has been busy longer than
 * stuck_after counts as stuck. Any stuck monitor makes HealthReport return 503; otherwise it
 * returns 200.
 */
#include "Health.h"

#include <algorithm>

namespace rd::service {
namespace {

std::string Span(std::chrono::milliseconds span) {
  // Negative spans, as from a system clock set back, show as 0. Spans below 10 s show in ms,
  // longer ones in whole seconds; e.g. 9999 gives "9999 ms" and 12500 gives "12 s".
  const long long ms = std::max<long long>(span.count(), 0);
  return ms < 10000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

std::string Since(std::chrono::system_clock::time_point then) {
  return Span(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - then));
}

}  // namespace

std::string ScaleHealth(const ScaleMonitor& monitor, std::chrono::milliseconds stuck_after) {
  const std::string name = monitor.Name() + ": ";
  const auto busy = monitor.Busy();
  if (busy > stuck_after) {
    return name + "stuck in one pass for " + Span(busy);
  }
  const Snapshot s = monitor.Latest();
  switch (s.state) {
    case LinkState::kConnected:
      // With kResultDone the line gives the age of the snapshot's time; with any other result it
      // gives that result's meaning.
      return name + "connected, " +
             (s.result == kResultDone ? "read " + Since(s.time) + " ago"
                                      : std::string("last reading: ") + ResultMeaning(s.result));
    case LinkState::kDisconnected:
      return name + "disconnected (" + ResultMeaning(s.result) + ")";
    case LinkState::kError:
      return name + "error (" + s.error + ")";
    case LinkState::kConnecting:
      // Connecting, and any state value not listed, falls through to the line after the switch.
      break;
  }
  return name + "connecting";
}

std::string StuckScales(const std::vector<std::unique_ptr<ScaleMonitor>>& monitors,
                        std::chrono::milliseconds stuck_after) {
  std::string stuck;
  for (const auto& monitor : monitors) {
    if (monitor->Busy() > stuck_after) stuck += (stuck.empty() ? "" : ", ") + monitor->Name();
  }
  return stuck.empty() ? stuck : "stuck scale: " + stuck;
}

int HealthReport(const std::vector<std::unique_ptr<ScaleMonitor>>& monitors,
                 std::chrono::milliseconds stuck_after, std::string& text) {
  const std::string stuck = StuckScales(monitors, stuck_after);
  text = stuck.empty() ? "serving\n" : "not serving: " + stuck + "\n";
  for (const auto& monitor : monitors) text += ScaleHealth(*monitor, stuck_after) + "\n";
  return stuck.empty() ? 200 : 503;
}

}  // namespace rd::service
