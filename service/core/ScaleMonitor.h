// ScaleMonitor: one scale of the service. It owns the scale's ScaleLink and
// one poller thread, the only thread that reads the scale: it opens the link,
// reads weight and tare at the poll rate (and at once when a reader asks),
// publishes each change as a snapshot, and after a loss or an unexpected
// fault reopens the link with exponential back-off. Readers (HTTP requests,
// event streams) take the latest snapshot, wait for a newer one, or ask for a
// fresh reading that every reader waiting at that moment shares; commands
// take the link for their own exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommandBody.h"
#include "CommandQueue.h"
#include "Metrics.h"
#include "Options.h"
#include "Sync.h"
#include "raroredoziri/ScaleLink.h"

namespace rd::service {

// kError: something unexpected happened on the scale's thread (a fault such
// as "Range check error" or a socket error); the message says what.
enum class LinkState { kConnecting, kConnected, kDisconnected, kError };
const char* StateName(LinkState state);

// What one complete weight reading gave.
struct Reading {
  std::int32_t weight = 0;
  std::optional<std::int32_t> tare;  // empty when the tare could not be read
  std::int32_t division = 0;
  bool stable = false;
  std::chrono::system_clock::time_point time{};
};

struct Snapshot {
  LinkState state = LinkState::kConnecting;
  std::int32_t result = kResultNoConnection;     // of the last weight reading (or open)
  std::optional<Reading> reading;                // empty unless result is 0
  std::optional<Reading> last_good;              // the last reading with result 0
  std::string error;                             // with kError: what happened
  std::chrono::system_clock::time_point time{};  // of the reading or failure
  std::uint64_t version = 0;                     // grows with every published change
};

struct CommandOutcome {
  Outcome outcome;  // 400 for a refused put or body
  std::int32_t result = kResultNoConnection;
  // Every value the command sent (its properties as the scale's object held
  // them); null when nothing was sent.
  nlohmann::ordered_json sent;
};

using LogLine = std::function<void(const std::string& line)>;

// The upper bounds of the exchange durations counted, 1 ms to 4 s (a TCP
// reply is waited for 4 s at most).
inline const std::vector<double> kExchangeBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1,    2,     4};

// A scale's exchanges as /metrics and the page show them. Exchange kinds:
// "open", "weight", "tare" and each command's name; results: the result
// code, or "refused" for a command the object refused before sending.
struct ScaleCounters {
  metrics::Family<metrics::Counter> exchanges;  // kind, result
  metrics::Family<metrics::Histogram> durations{
      [] { return std::make_unique<metrics::Histogram>(kExchangeBuckets); }};  // kind
  metrics::Counter reconnects;  // opens after the link had been open
  metrics::Counter faults;      // unexpected failures (the state "error")
};

// The last exchange that did not give result 0 (or the last fault).
struct ExchangeError {
  std::string what;  // "weight: no complete reply (2)"
  std::chrono::system_clock::time_point time{};
};

struct MonitorTiming {
  std::chrono::milliseconds period{200};
  std::chrono::milliseconds reopen_first{500};
  std::chrono::milliseconds reopen_max{10000};
  int lost_after = 2;
  // The longest a fresh reading is waited for: one exchange budget and a
  // margin (a TCP reply is waited for 4 s at most).
  std::chrono::milliseconds reading_wait{5000};
  // Bounds per scale: clients waiting for a reading, queued commands.
  std::size_t max_waits = 64;
  std::size_t max_queued = 16;
};

class ScaleMonitor {
 public:
  ScaleMonitor(ScaleEntry entry, MonitorTiming timing, LogLine log);
  ~ScaleMonitor();
  ScaleMonitor(const ScaleMonitor&) = delete;
  ScaleMonitor& operator=(const ScaleMonitor&) = delete;

  void Start();
  // Answers every waiter and follower (they see `stopping`) and tells the
  // poller to end once its current exchange is over; Join waits for that.
  // Stopping several monitors: signal them all, then join them all.
  void SignalStop();
  void Join();
  void Stop() {
    SignalStop();
    Join();
  }

  const std::string& Name() const { return entry_.name; }
  const ScaleEntry& Entry() const { return entry_; }
  const std::string& Connection() const { return entry_.connection; }

  Snapshot Latest() const;
  // How long the poller has been in its current pass (an open, a reading, a
  // turn behind a command); zero while it waits between passes. Every pass
  // is bounded, so one that lasts far longer is stuck.
  std::chrono::milliseconds Busy() const;

  // The waits of the HTTP routes; none holds a thread. Each calls `done`
  // once, on the poller's thread (or the caller's when the answer is there
  // at once; `stopping` when the monitor stops first), and returns a ticket
  // for Cancel; 0 when the scale has MonitorTiming::max_waits already.
  using WaitDone = std::function<void(const Snapshot& latest, bool stopping)>;
  // A reading taken after the call began, shared with every reader waiting
  // at the same time. A scale that is not connected answers at once with
  // its latest failure; a reading in progress that fails answers every
  // waiter with that failure. The caller ends the wait after reading_wait
  // (Cancel, then result 2).
  std::uint64_t AskReading(WaitDone done);
  // The latest snapshot when `ready` takes it, else the first newer one it
  // takes. `ready` runs under the monitor's lock: cheap, and no call back.
  std::uint64_t WaitFor(std::function<bool(const Snapshot&)> ready, WaitDone done);
  // Ends a wait without its `done`; false when it had ended already.
  bool Cancel(std::uint64_t ticket);
  // `follow` sees the latest snapshot at once and every newer one after it,
  // one call at a time (on the poller's thread); with `stopping` once when
  // the monitor stops. It must not call back. Until Unsubscribe.
  std::uint64_t Subscribe(WaitDone follow);
  void Unsubscribe(std::uint64_t ticket);
  std::chrono::milliseconds ReadingWait() const { return timing_.reading_wait; }

  // Checks the puts, then (when connected) makes them and runs the command.
  CommandOutcome Run(const MemberInfo& command, const PropertyPuts& puts);
  // Queues Run (or Settings) behind the jobs queued before; `done` runs on
  // the queue's thread, or with 503 when the service stops first. The
  // ticket, or 0 when MonitorTiming::max_queued jobs wait already.
  std::uint64_t Submit(const MemberInfo& command, PropertyPuts puts,
                       std::function<void(const CommandOutcome&)> done);
  std::uint64_t SubmitSettings(std::function<void(const nlohmann::ordered_json* settings)> done);
  // A queued job whose client left: true when it had not begun (it is
  // never sent).
  bool Withdraw(std::uint64_t ticket) { return commands_.Withdraw(ticket); }
  // What the next command of each kind would send: the properties not named
  // in a body keep what this service last sent to the scale, for every
  // client. An object of command names and CommandValues.
  nlohmann::ordered_json Settings();
  // `on_change` runs on the poller thread after every change a reader would
  // see (as the followers); set before Start.
  void Watch(std::function<void()> on_change) { on_change_ = std::move(on_change); }

  const ScaleCounters& Counters() const { return counters_; }
  std::optional<ExchangeError> LastError() const;

 private:
  // Counts one exchange that began at `began` (and keeps it as the last
  // error unless its result is 0).
  void Count(std::string_view kind, std::int32_t result,
             std::chrono::steady_clock::time_point began);
  void Failed(std::string what);
  void Poll();
  // One pass of the poller: opens, or reads; false to end.
  bool Cycle(Snapshot& next, std::chrono::milliseconds& reopen_wait, int& failures);
  // Records a completed reading (or failure) and publishes it when it
  // differs from the latest in what a reader sees.
  void Publish(Snapshot next, std::uint64_t served = 0);
  // Waits until `until` or Stop (or, with `on_demand`, a reader's request);
  // false on Stop.
  bool Sleep(std::chrono::steady_clock::time_point until, bool on_demand = false);
  // Sleeps the back-off and doubles it; false on Stop.
  bool Back(std::chrono::milliseconds& reopen_wait);
  void SetState(Snapshot& next, LinkState state, const std::string& why);
  std::uint64_t Asked() const;
  struct Waiter {
    std::uint64_t ticket = 0;
    std::uint64_t mine = 0;    // a fresh reading: asked_ when asked (0: WaitFor)
    std::uint64_t before = 0;  // finished_ when asked
    std::function<bool(const Snapshot&)> ready;
    WaitDone done;
  };
  // With mutex_ held: takes out the waiters whose answer is there.
  void TakeReady(std::vector<WaitDone>& out, bool changed);
  std::uint64_t AddWaiter(Waiter waiter);
  bool Connected() const;

  const ScaleEntry entry_;
  const std::u16string connection_;
  const MonitorTiming timing_;
  LogLine log_;
  ScaleLink link_;

  mutable Mutex mutex_;
  Condition fresh_;  // a reading asked for or completed
  bool stopping_ = false;
  Snapshot latest_;
  std::uint64_t asked_ = 0;     // readings asked for by readers
  std::uint64_t served_ = 0;    // asked_ when the last completed reading began
  std::uint64_t finished_ = 0;  // completed readings and failures
  std::vector<Waiter> waiters_;
  // The followers (event streams); their calls are made under their own lock.
  Mutex follow_mutex_;
  std::vector<std::pair<std::uint64_t, WaitDone>> followers_;
  std::uint64_t last_follower_ = 0;
  bool followers_stopped_ = false;
  std::uint64_t last_ticket_ = 0;
  std::thread poller_;
  std::atomic<std::chrono::steady_clock::rep> busy_since_{0};  // 0: waiting
  std::function<void()> on_change_;
  CommandQueue commands_;
  ScaleCounters counters_;
  bool was_open_ = false;  // the poller's: the link has been open before
  mutable std::mutex error_mutex_;
  std::optional<ExchangeError> last_error_;
};

// "2026-12-09T17:20:00.123Z"
std::string FormatTime(std::chrono::system_clock::time_point time);

}  // namespace rd::service
