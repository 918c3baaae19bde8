/*
 * Keeps one scale's live state. A poller thread opens the link, reads weight and tare each period,
 * and passes each result to Publish. Publish bumps the snapshot version only on a change, answers
 * waiters whose condition now holds, and pushes changes to followers. One-shot readings
 * (AskReading) and predicate waits (WaitFor) share waiters_ under mutex_, and their callbacks run
 * after the lock is released. Commands and settings reads go through commands_, whose jobs get
 * run=false when the queue stops. SignalStop answers every waiter and follower with stopping set;
 * Join then stops the queue and joins the poller.
 */
#include "ScaleMonitor.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "Utf8.h"
#include "raroredoziri/ErrorInfo.h"

namespace rd::service {

const char* StateName(LinkState state) {
  switch (state) {
    case LinkState::kConnecting:
      return "connecting";
    case LinkState::kConnected:
      return "connected";
    case LinkState::kDisconnected:
      return "disconnected";
    case LinkState::kError:
      return "error";
  }
  // A value outside the enum falls back to "disconnected".
  return "disconnected";
}

// Formats a time as UTC with milliseconds. A time 3723.045 s after midnight gives "T01:02:03.045Z"
// after the date.
std::string FormatTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<milliseconds>(time - day)};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()),
                int(clock.subseconds().count()));
  return text;
}

namespace {

// What one waiter's answer raises stays with it.
void Answer(const ScaleMonitor::WaitDone& done, const Snapshot& latest, bool stopping) {
  // The exception is dropped so that one failing callback cannot skip the remaining waiters or
  // unwind the poller.
  try {
    done(latest, stopping);
  } catch (...) {
  }
}

void Answer(std::vector<ScaleMonitor::WaitDone>& ready, const Snapshot& latest, bool stopping) {
  for (auto& done : ready) Answer(done, latest, stopping);
}

}  // namespace

// The connection text is converted to UTF-16 once for link_.Open, and the command queue is bounded
// by max_queued.
ScaleMonitor::ScaleMonitor(ScaleEntry entry, MonitorTiming timing, LogLine log)
    : entry_(std::move(entry)),
      connection_(cli::Utf8ToUtf16(entry_.connection)),
      timing_(timing),
      log_(std::move(log)),
      commands_(timing_.max_queued) {}

ScaleMonitor::~ScaleMonitor() { Stop(); }

void ScaleMonitor::Start() {
  // A second Start while the thread is still joinable does nothing.
  if (poller_.joinable()) return;
  poller_ = std::thread([this] {
    try {
      Poll();
    } catch (...) {
      // Poll keeps every fault of the scale to itself; nothing ends the process.
    }
  });
}

void ScaleMonitor::SignalStop() {
  std::vector<Waiter> waiters;
  Snapshot latest;
  {
    std::lock_guard<Mutex> lock(mutex_);
    stopping_ = true;
    // Waiters are taken out under the lock and answered after it is released, with stopping set to
    // true.
    waiters.swap(waiters_);
    latest = latest_;
  }
  // Wakes Sleep, whose predicate sees stopping_ and returns false, which ends the poll loop.
  fresh_.notify_all();
  std::vector<WaitDone> ready;
  for (Waiter& waiter : waiters) ready.push_back(std::move(waiter.done));
  Answer(ready, latest, true);
  std::lock_guard<Mutex> lock(follow_mutex_);
  // Set before followers are cleared, so a later Subscribe gets one stopping answer and a ticket
  // of 0.
  followers_stopped_ = true;
  for (auto& follower : followers_) Answer(follower.second, latest, true);
  followers_.clear();
}

void ScaleMonitor::Join() {
  // Stopping the queue first lets queued jobs receive run=false before the poller is joined.
  commands_.Stop();
  if (poller_.joinable()) poller_.join();
}

Snapshot ScaleMonitor::Latest() const {
  std::lock_guard<Mutex> lock(mutex_);
  return latest_;
}

std::chrono::milliseconds ScaleMonitor::Busy() const {
  using clock = std::chrono::steady_clock;
  // busy_since_ holds steady_clock ticks of when the current exchange began, and 0 while asleep. A
  // poller 2 s into a cycle reports 2000 ms; a sleeping one reports 0.
  const clock::rep since = busy_since_;
  if (since == 0) return {};
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      clock::now() - clock::time_point(clock::duration(since)));
}

bool ScaleMonitor::Connected() const {
  std::lock_guard<Mutex> lock(mutex_);
  return latest_.state == LinkState::kConnected;
}

std::uint64_t ScaleMonitor::Asked() const {
  std::lock_guard<Mutex> lock(mutex_);
  return asked_;
}

std::uint64_t ScaleMonitor::AddWaiter(Waiter waiter) {
  std::vector<WaitDone> ready;
  Snapshot latest;
  std::uint64_t ticket = 0;
  bool stopping = false;
  {
    std::lock_guard<Mutex> lock(mutex_);
    // Tickets start at 1, so 0 always means the list was full.
    if (waiters_.size() >= timing_.max_waits) return 0;
    ticket = waiter.ticket = ++last_ticket_;
    latest = latest_;
    stopping = stopping_;
    // During a stop the waiter is answered at once with stopping set, yet still gets a ticket;
    // Cancel on it then returns false.
    if (stopping) {
      ready.push_back(std::move(waiter.done));
    } else {
      if (waiter.mine != 0) {
        // A reading waiter takes the next ask number and remembers how many cycles had finished.
        // TakeReady then ends it only on a cycle that started after this ask, or on a failure.
        waiter.mine = ++asked_;
        waiter.before = finished_;
      }
      waiters_.push_back(std::move(waiter));
      // Predicate waits may already hold for the current snapshot, and reading waits end at once
      // when the link is not connected.
      TakeReady(ready, true);
    }
  }
  // The poller's on-demand Sleep wakes when asked_ exceeds served_.
  fresh_.notify_all();  // a reading asked for wakes the poller
  Answer(ready, latest, stopping);
  return ticket;
}

std::uint64_t ScaleMonitor::AskReading(WaitDone done) {
  Waiter waiter;
  // Any nonzero value marks a reading wait; AddWaiter replaces it with the real ask number.
  waiter.mine = 1;  // set under the lock
  waiter.done = std::move(done);
  return AddWaiter(std::move(waiter));
}

std::uint64_t ScaleMonitor::WaitFor(std::function<bool(const Snapshot&)> ready, WaitDone done) {
  Waiter waiter;
  waiter.ready = std::move(ready);
  waiter.done = std::move(done);
  return AddWaiter(std::move(waiter));
}

bool ScaleMonitor::Cancel(std::uint64_t ticket) {
  // Declared before the lock, the callback is destroyed after the lock is released. Cancel
  // returning false tells a deadline that the answer already went.
  WaitDone dropped;  // destroyed outside the lock
  std::lock_guard<Mutex> lock(mutex_);
  const auto at = std::find_if(waiters_.begin(), waiters_.end(),
                               [ticket](const Waiter& w) { return w.ticket == ticket; });
  if (at == waiters_.end()) return false;
  dropped = std::move(at->done);
  waiters_.erase(at);
  return true;
}

std::uint64_t ScaleMonitor::Subscribe(WaitDone follow) {
  std::lock_guard<Mutex> lock(follow_mutex_);
  // A new follower gets the current snapshot immediately. The lock order here is follow_mutex_
  // then mutex_ (inside Latest); Publish releases mutex_ before taking follow_mutex_, so the two
  // never wait on each other.
  Answer(follow, Latest(), followers_stopped_);
  if (followers_stopped_) return 0;
  followers_.emplace_back(++last_follower_, std::move(follow));
  return last_follower_;
}

void ScaleMonitor::Unsubscribe(std::uint64_t ticket) {
  WaitDone dropped;  // destroyed outside the lock
  std::lock_guard<Mutex> lock(follow_mutex_);
  const auto at = std::find_if(followers_.begin(), followers_.end(),
                               [ticket](const auto& f) { return f.first == ticket; });
  if (at == followers_.end()) return;
  dropped = std::move(at->second);
  followers_.erase(at);
}

void ScaleMonitor::TakeReady(std::vector<WaitDone>& out, bool changed) {
  const bool connected = latest_.state == LinkState::kConnected;
  for (auto at = waiters_.begin(); at != waiters_.end();) {
    // Example: a waiter gets mine 5; the poller reads Asked() = 5 before its exchange and
    // publishes served 5, which ends the wait. A disconnected link, or any finished cycle with a
    // failed result, also ends it. Predicate waits are checked only when the snapshot changed.
    const bool ready = at->mine != 0
                           ? served_ >= at->mine || !connected ||
                                 (finished_ != at->before && latest_.result != kResultDone)
                           : changed && at->ready(latest_);
    if (!ready) {
      ++at;
      continue;
    }
    out.push_back(std::move(at->done));
    at = waiters_.erase(at);
  }
}

std::uint64_t ScaleMonitor::Submit(const MemberInfo& command, PropertyPuts puts,
                                   std::function<void(const CommandOutcome&)> done) {
  // The command is captured by reference and the puts by value. A job told not to run answers 503
  // so the client is never left waiting.
  return commands_.Push([this, &command, puts = std::move(puts), done](bool run) {
    if (!run) {
      CommandOutcome stopped;
      stopped.outcome = Outcome{503, "the service is stopping", {}};
      return done(stopped);
    }
    done(Run(command, puts));
  });
}

std::uint64_t ScaleMonitor::SubmitSettings(
    std::function<void(const nlohmann::ordered_json*)> done) {
  return commands_.Push([this, done](bool run) {
    if (!run) return done(nullptr);
    // settings lives only during this job; the pointer passed to done is valid only for that call.
    const nlohmann::ordered_json settings = Settings();
    done(&settings);
  });
}

CommandOutcome ScaleMonitor::Run(const MemberInfo& command, const PropertyPuts& puts) {
  CommandOutcome done;
  // Checked on a scratch object first, so that a refused put leaves the
  // link's object as it was.
  TScale scratch;
  done.outcome = ApplyPuts(scratch, puts);
  // Puts refused on the scratch object are returned without touching the link. When not connected,
  // the outcome from the scratch check is returned and the scale is never called.
  if (!done.outcome.Ok() || !Connected()) return done;
  link_.Use([&](TScale& scale) {
    done.outcome = ApplyPuts(scale, puts);
    if (!done.outcome.Ok()) return;
    MemberValue value;
    const auto began = std::chrono::steady_clock::now();
    // A refused invocation becomes a 400 carrying the library's error description, counted under
    // "refused" instead of a result code.
    if (InvokeMember(scale, command, value) != kStatusOk) {
      const auto error = TakeErrorInfo();
      done.outcome = Outcome{400, error ? cli::Utf16ToUtf8(error->description) : "failed", {}};
      counters_.exchanges.At({std::string(command.name), "refused"}).Add();
      return;
    }
    done.result = std::get<std::int32_t>(value);
    Count(command.name, done.result, began);
    // sent records what the command used, read after it ran.
    done.sent = CommandValues(scale, command);
  });
  return done;
}

nlohmann::ordered_json ScaleMonitor::Settings() {
  return link_.Use([](TScale& scale) {
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (const MemberInfo& member : MemberTable()) {
      // Only the member entry that FindCommand resolves for its own name is listed, so each
      // command name appears once.
      if (member.kind == MemberKind::Method && FindCommand(member.name) == &member) {
        all[std::string(member.name)] = CommandValues(scale, member);
      }
    }
    return all;
  });
}

namespace {

bool SameReading(const std::optional<Reading>& a, const std::optional<Reading>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Two empty readings match, and times are not compared, so a repeated identical reading does not
  // change the version.
  return !a || (a->weight == b->weight && a->tare == b->tare && a->division == b->division &&
                a->stable == b->stable);
}

}  // namespace

void ScaleMonitor::Publish(Snapshot next, std::uint64_t served) {
  bool changed = false;
  std::vector<WaitDone> ready;
  Snapshot latest;
  {
    std::lock_guard<Mutex> lock(mutex_);
    const Snapshot& last = latest_;
    // The first publish (version 0) always counts as a change, giving version 1.
    changed = last.version == 0 || next.state != last.state || next.result != last.result ||
              next.error != last.error || !SameReading(next.reading, last.reading);
    next.version = last.version + (changed ? 1 : 0);
    latest_ = std::move(next);
    // finished_ counts every publish. served_ only grows, so a cycle publishing an older ask
    // number cannot undo a newer one.
    ++finished_;
    served_ = std::max(served_, served);
    TakeReady(ready, changed);
    if (!ready.empty() || changed) latest = latest_;
  }
  Answer(ready, latest, false);
  // Followers hear only about changes, while reading waiters were answered on any finished cycle.
  if (changed) {
    std::lock_guard<Mutex> lock(follow_mutex_);
    for (auto& follower : followers_) Answer(follower.second, latest, false);
  }
  fresh_.notify_all();
  if (changed && on_change_) on_change_();
}

bool ScaleMonitor::Sleep(std::chrono::steady_clock::time_point until, bool on_demand) {
  // Zero marks the poller as idle for Busy while it waits.
  busy_since_ = 0;
  std::unique_lock<Mutex> lock(mutex_);
  // The wait ends at until, at a stop, or (when on_demand) as soon as a reading was asked that no
  // cycle has served yet.
  fresh_.wait_until(lock, until, [&] { return stopping_ || (on_demand && asked_ > served_); });
  busy_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
  return !stopping_;
}

bool ScaleMonitor::Back(std::chrono::milliseconds& reopen_wait) {
  const bool go = Sleep(std::chrono::steady_clock::now() + reopen_wait);
  // The back-off doubles after each wait and is capped: a 1 s wait becomes 2 s, then 4 s, up to
  // reopen_max. A successful open resets it to reopen_first.
  reopen_wait = std::min(reopen_wait * 2, timing_.reopen_max);
  return go;
}

void ScaleMonitor::SetState(Snapshot& next, LinkState state, const std::string& why) {
  // Only a change of state is logged.
  if (next.state == state) return;
  next.state = state;
  if (log_)
    log_("scale " + entry_.name + " (" + entry_.connection + "): " + StateName(state) + why);
}

bool ScaleMonitor::Cycle(Snapshot& next, std::chrono::milliseconds& reopen_wait, int& failures) {
  using clock = std::chrono::steady_clock;
  if (next.state != LinkState::kConnected) {
    if (next.state != LinkState::kConnecting && log_) {
      log_("scale " + entry_.name + " (" + entry_.connection + "): reopening");
    }
    const auto began = clock::now();
    const std::int32_t opened = link_.Open(connection_);
    Count("open", opened, began);
    next.time = std::chrono::system_clock::now();
    next.reading.reset();
    if (opened == kResultDone) {
      // Reconnects are counted only for opens after the first success, so the initial connection
      // is not one.
      if (was_open_) counters_.reconnects.Add();
      was_open_ = true;
      SetState(next, LinkState::kConnected, "");
      next.error.clear();
      failures = 0;
      reopen_wait = timing_.reopen_first;
      // Returning true without sleeping lets the next cycle read at once.
      return true;  // the first reading at once
    }
    link_.Close();
    next.result = opened;
    SetState(next, LinkState::kDisconnected, std::string(" (open: ") + ResultMeaning(opened) + ")");
    next.error.clear();
    Publish(next);
    return Back(reopen_wait);
  }

  // Read before the exchange, so this reading serves only requests asked before it began.
  const std::uint64_t serving = Asked();
  const auto cycle = clock::now();
  const ScaleLink::Weighing weighing = link_.ReadWeight();
  Count("weight", weighing.result, cycle);
  next.time = std::chrono::system_clock::now();
  next.result = weighing.result;
  next.reading.reset();
  if (weighing.result == kResultDone) {
    failures = 0;
    Reading reading{weighing.weight, std::nullopt, weighing.division, weighing.stable, next.time};
    const auto tare_began = clock::now();
    const ScaleLink::TareReading tare = link_.ReadTare();
    Count("tare", tare.result, tare_began);
    // A failed tare read leaves tare empty but still publishes the weight.
    if (tare.result == kResultDone) reading.tare = tare.tare;
    next.reading = reading;
    next.last_good = reading;
  } else if (weighing.result == kResultNoConnection || weighing.result == kResultNoReply) {
    // No connection at all is lost at once; missing replies after a few.
    ++failures;
    // No connection drops the link at once; missing replies drop it after lost_after consecutive
    // failures. Other failing results stay connected and publish without a reading.
    if (weighing.result == kResultNoConnection || failures >= timing_.lost_after) {
      link_.Close();
      SetState(next, LinkState::kDisconnected,
               std::string(" (") + ResultMeaning(weighing.result) + ")");
      Publish(next, serving);
      return Back(reopen_wait);
    }
  }
  Publish(next, serving);
  // The next cycle starts one period after this one began, or earlier when a reading is asked.
  return Sleep(cycle + timing_.period, /*on_demand=*/true);
}

void ScaleMonitor::Poll() {
  busy_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
  Snapshot next;
  next.time = std::chrono::system_clock::now();
  Publish(next);
  if (log_) log_("scale " + entry_.name + " (" + entry_.connection + "): connecting");
  auto reopen_wait = timing_.reopen_first;
  int failures = 0;
  // Whatever one exchange raises stays on this scale: it is shown as the
  // scale's error and the link is reopened after the back-off.
  for (bool go = true; go;) {
    std::string fault;
    try {
      go = Cycle(next, reopen_wait, failures);
      continue;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown failure";
    }
    try {
      counters_.faults.Add();
      Failed(fault);
      link_.Close();
      next.time = std::chrono::system_clock::now();
      next.result = kResultNoConnection;
      next.reading.reset();
      // Forcing the state away from kError makes SetState log again whenever the fault text
      // changes; the same fault repeated is logged once.
      if (next.state != LinkState::kError || next.error != fault) {
        next.state = LinkState::kConnecting;  // logs the error again when it changes
        SetState(next, LinkState::kError, " (" + fault + ")");
      }
      next.error = fault;
      Publish(next);
      go = Back(reopen_wait);
    } catch (...) {
      // If recording the fault itself throws, the loop waits the longest back-off and tries again.
      go = Sleep(std::chrono::steady_clock::now() + timing_.reopen_max);
    }
  }
  // The link is closed on exit with any exception ignored, and busy is reset so Busy reports 0.
  try {
    link_.Close();
  } catch (...) {
  }
  busy_since_ = 0;
}

}  // namespace rd::service
