// GET /health and the watchdog's view of the scales: one line per scale,
// and whether the service can serve at all (a scale's poller that is stuck
// in one pass will not come back without a restart).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ScaleMonitor.h"

namespace rd::service {

// "front: connected, read 120 ms ago", "back: disconnected (no connection)",
// "side: stuck in one pass for 31 s".
std::string ScaleHealth(const ScaleMonitor& monitor, std::chrono::milliseconds stuck_after);

// Empty when no poller has been in one pass longer than `stuck_after`,
// else which is stuck.
std::string StuckScales(const std::vector<std::unique_ptr<ScaleMonitor>>& monitors,
                        std::chrono::milliseconds stuck_after);

// GET /health's status and text: 200 with "serving", 503 with "not serving:
// stuck scale: ..."; then one line per scale.
int HealthReport(const std::vector<std::unique_ptr<ScaleMonitor>>& monitors,
                 std::chrono::milliseconds stuck_after, std::string& text);

}  // namespace rd::service
