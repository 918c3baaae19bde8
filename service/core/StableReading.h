// Weight states of the service's snapshots, and the wait for a stable
// reading (GET /scales/NAME/weight?stable=true). The wait rides on the
// scale's poller: it only looks at the snapshots the poller publishes, so
// waiting clients cost the scale no extra exchange.
#pragma once

#include <optional>

#include "Options.h"
#include "ScaleMonitor.h"
#include "raroredoziri/WeightState.h"

namespace rd::service {

// The state of a snapshot: error and disconnected from the link, not_ready
// while it is first opened, else that of the reading (capacity from the
// scale's settings).
WeightState StateOf(const Snapshot& snapshot, const ScaleEntry& scale);

// What a snapshot means to a client waiting for a reading good for a sale:
// kGood, kDisconnected when the scale is disconnected or in error (the wait
// ends), nothing while the wait goes on.
std::optional<StableEnd> StableOutcome(const Snapshot& snapshot, const ScaleEntry& scale,
                                       bool allow_zero);

}  // namespace rd::service
