// One client's stream of weight events (GET /scales/NAME/events).
#pragma once

#include <functional>
#include <memory>

#include "Http.h"
#include "ScaleMonitor.h"

namespace rd::service {

// A comment line written when nothing else was for this long.
inline constexpr std::chrono::seconds kEventKeepAlive{15};
inline constexpr char kEventComment[] = ": keep-alive\n\n";

// The latest snapshot at once (also to a client that reconnects with
// Last-Event-ID), then every newer one, until the client leaves or the
// monitor stops (which ends the stream); `ended` runs once then.
void FollowScale(ScaleMonitor& monitor, const std::shared_ptr<EventPipe>& pipe,
                 std::function<void()> ended);

}  // namespace rd::service
