/*
 * Turns a scale's snapshot into a WeightState and decides whether a wait for a stable reading has
 * ended. Any link state other than connected decides the state on its own; only a connected
 * snapshot has its result and reading looked at.
 */
#include "StableReading.h"

namespace rd::service {

WeightState StateOf(const Snapshot& s, const ScaleEntry& scale) {
  switch (s.state) {
    case LinkState::kError:
      return WeightState::kError;
    case LinkState::kDisconnected:
      return WeightState::kDisconnected;
    case LinkState::kConnecting:
      return WeightState::kNotReady;
    case LinkState::kConnected:
      break;
  }
  if (!s.reading) {
    // A connected snapshot with result kResultDone but no reading is taken as kResultNoReply, so
    // it never gives a weighed state.
    return StateOfReading(s.result == kResultDone ? kResultNoReply : s.result, 0, false);
  }
  return StateOfReading(s.result, s.reading->weight, s.reading->stable, scale.capacity);
}

std::optional<StableEnd> StableOutcome(const Snapshot& snapshot, const ScaleEntry& scale,
                                       bool allow_zero) {
  const WeightState state = StateOf(snapshot, scale);
  // A state fit for sale ends the wait as good, and a lost or faulted link ends it as
  // disconnected. Any other state returns empty, so the wait goes on.
  if (GoodForSale(state, allow_zero)) return StableEnd::kGood;
  if (state == WeightState::kDisconnected || state == WeightState::kError) {
    return StableEnd::kDisconnected;
  }
  return std::nullopt;
}

}  // namespace rd::service
