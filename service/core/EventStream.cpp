#include "EventStream.h"

#include <string>

#include "WeightJson.h"

namespace rd::service {
namespace {

// The id is the snapshot's version: a client that reconnects with
// Last-Event-ID gets the current reading at once all the same.
std::string Event(const ScaleEntry& scale, const Snapshot& s) {
  return "event: weight\nid: " + std::to_string(s.version) +
         "\ndata: " + WeightJson(scale, s).dump() + "\n\n";
}

}  // namespace

void FollowScale(ScaleMonitor& monitor, const std::shared_ptr<EventPipe>& pipe,
                 std::function<void()> ended) {
  // The monitor makes one call at a time: `sent` needs no lock.
  auto sent = std::make_shared<std::uint64_t>(0);
  const ScaleEntry& entry = monitor.Entry();
  const std::uint64_t ticket =
      monitor.Subscribe([pipe, sent, &entry](const Snapshot& snapshot, bool stopping) {
        if (stopping) return pipe->End();
        if (*sent != 0 && snapshot.version <= *sent) return;     // seen already
        std::string text = *sent == 0 ? "retry: 2000\n\n" : "";  // a browser's wait to reconnect
        *sent = snapshot.version;
        pipe->Write(text + Event(entry, snapshot));
      });
  pipe->OnGone([&monitor, ticket, ended = std::move(ended)] {
    if (ticket != 0) monitor.Unsubscribe(ticket);
    ended();
  });
}

}  // namespace rd::service
