/*
 * Answers every HTTP request of the scale service. HandleRequest first turns the request into a
 * TrustRequest and asks DecideTrust; on a 401 it may redeem an event-stream ticket and decide
 * again. Refusals are counted by reason, and accepted requests go to Route, which serves fixed
 * paths first and then splits "/scales/NAME/..." into segments. Answers that wait on a scale set
 * res.later; when it runs, it registers a ticket with the ScaleMonitor, withdraws it through
 * OnGone if the client leaves, and, for readings, sets a deadline through At. A throwing route
 * becomes a 500 with no deferred work left behind.
 */
#include "Routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ConfigFile.h"
#include "EventStream.h"
#include "Health.h"
#include "OpenApi.h"
#include "PageData.h"
#include "ScaleSettings.h"
#include "ScriptData.h"
#include "StableReading.h"
#include "TextParse.h"
#include "WeightJson.h"

namespace rd::service {
namespace {

using json = nlohmann::ordered_json;

const char* JsonType = "application/json";

void SendJson(HttpResponse& res, int status, const json& body) {
  res.Set(status, body.dump(), JsonType);
}

// The body is {"error": text}; "property" is added only when the caller names one, such as the
// property a command body refused.
void SendError(HttpResponse& res, int status, const std::string& text,
               const std::string& property = {}) {
  json body = {{"error", text}};
  if (!property.empty()) body["property"] = property;
  SendJson(res, status, body);
}

// HEAD is judged as GET, so both pass the same trust rules. access_token is set only when the
// query carries it. The private-network flag needs the header to be exactly "true".
TrustRequest ToTrustRequest(const HttpRequest& req) {
  TrustRequest t;
  t.method = req.method == "HEAD" ? "GET" : req.method;
  t.path = req.path;
  t.host = req.CombinedHeader("Host");
  t.origin = req.Header("Origin");
  t.sec_fetch_site = req.Header("Sec-Fetch-Site");
  t.content_type = req.Header("Content-Type");
  t.authorization = req.Header("Authorization");
  if (req.HasParam("access_token")) t.access_token = req.Param("access_token");
  t.private_network_preflight = req.Header("Access-Control-Request-Private-Network") == "true";
  return t;
}

// Adds or removes one origin of the allowed sites, saved to the
// configuration file when there is one; a failed save changes nothing. The
// file gets the sites of the file and of the panel, never those given for
// this run only; a site added here is the panel's from then on.
void ChangeSites(ServiceState& s, const HttpRequest& req, HttpResponse& res, bool add) {
  // Parsing with exceptions off turns a malformed body into a discarded value, which fails
  // is_object and gets the 400 below instead of throwing.
  const json body = json::parse(req.body, nullptr, false);
  // NormaliseOrigin yields nothing for text it cannot read as scheme, host and port, which also
  // leads to the 400.
  const auto origin = body.is_object() && body.contains("origin") && body["origin"].is_string()
                          ? NormaliseOrigin(body["origin"].get<std::string>())
                          : std::nullopt;
  if (!origin) {
    return SendError(res, 400,
                     "the body is {\"origin\": \"https://pos.example\"}: scheme, host, port");
  }
  // The lock covers the whole change, including the file save, so two concurrent changes cannot
  // each start from the same list and lose the other's edit.
  std::lock_guard<std::mutex> lock(s.sites_mutex);
  // The file's and the panel's sites first, then the run's.
  std::vector<std::string> run_only = s.run_origins;
  // saved is the current list without the run-only sites. Example: trust {a, r} with run {r} gives
  // saved {a}.
  std::vector<std::string> saved;
  for (const std::string& o : s.Trust().cors_origins) {
    if (std::find(run_only.begin(), run_only.end(), o) == run_only.end()) saved.push_back(o);
  }
  // Removing the origin from the run-only list means an add turns a run-only site into a saved
  // one, and a remove drops it from both lists.
  std::erase(run_only, *origin);
  const bool listed = std::find(saved.begin(), saved.end(), *origin) != saved.end();
  if (!add) std::erase(saved, *origin);
  // An origin that is already saved is not added twice. Continuing the example, adding r gives
  // run_only {} and saved {a, r}, so the file gets [a, r].
  if (add && !listed) saved.push_back(*origin);
  // Saved sites come first, then run-only ones, which matches how the list was split above.
  std::vector<std::string> origins = saved;
  origins.insert(origins.end(), run_only.begin(), run_only.end());
  json answer = {{"origins", origins}};
  if (s.options.config_path.empty()) {
    answer["saved"] = false;
    answer["note"] = "the service runs without a configuration file: this lasts until it stops";
  } else {
    std::string error;
    // On a failed save the function returns before SetOrigins and before run_origins changes, so
    // both the trust settings and the file stay as they were.
    if (!SaveConfigValue(s.options.config_path, "cors_origins", json(saved), error)) {
      if (s.log) s.log("allowed sites: " + error);
      return SendError(res, 500, error + " (nothing changed)");
    }
    answer["saved"] = true;
  }
  if (s.log) s.log(std::string(add ? "allowed site added: " : "allowed site removed: ") + *origin);
  // The new list replaces the trust settings only after the save succeeded. run_origins is written
  // while sites_mutex is still held.
  s.SetOrigins(std::move(origins));
  s.run_origins = std::move(run_only);
  SendJson(res, 200, answer);
}

// Builds a complete response on its own for Reply::Send, which deferred callbacks use in place of
// the original res.
HttpResponse ErrorAnswer(int status, const std::string& text) {
  HttpResponse res;
  SendError(res, status, text);
  return res;
}

HttpResponse WeightAnswer(int status, const ScaleMonitor& monitor, const Snapshot& snapshot) {
  HttpResponse res;
  SendJson(res, status, WeightJson(monitor.Entry(), snapshot));
  return res;
}

const char* kTooManyWaiting = "too many clients waiting for this scale";

// GET /scales/NAME/weight: a reading taken now (shared with the readers
// asking at the same time); result 2 when none comes within the wait.
void ReadNow(ScaleMonitor& monitor, HttpResponse& res) {
  // AskReading returns 0 when the scale's waiter list is full. Otherwise the reading and the
  // deadline race, and Cancel decides which one answers.
  res.later = [&monitor](std::shared_ptr<Reply> reply) {
    const std::uint64_t ticket = monitor.AskReading(
        [&monitor, reply](const Snapshot& s, bool) { reply->Send(WeightAnswer(200, monitor, s)); });
    if (ticket == 0) return reply->Send(ErrorAnswer(503, kTooManyWaiting));
    // A client that leaves frees its waiter slot at once instead of at the deadline.
    reply->OnGone([&monitor, ticket] { monitor.Cancel(ticket); });
    // Cancel returns false when the reading already answered, so only one of the two sends
    // happens. The late answer is the latest snapshot marked "no reply", with no reading and the
    // current time, still sent as 200.
    reply->At(std::chrono::steady_clock::now() + monitor.ReadingWait(), [&monitor, ticket, reply] {
      if (!monitor.Cancel(ticket)) return;
      Snapshot late = monitor.Latest();
      late.result = kResultNoReply;
      late.reading.reset();
      late.time = std::chrono::system_clock::now();
      reply->Send(WeightAnswer(200, monitor, late));
    });
  };
}

// GET /scales/NAME/weight?stable=true[&timeout=MS][&allow_zero=true]: the
// first reading good for a sale (200); at the deadline the last reading and
// its state (408); a scale that is or goes disconnected ends the wait (503).
void ReadStable(ScaleMonitor& monitor, const HttpRequest& req, HttpResponse& res) {
  // An absent timeout means the default. A present one must be an integer from 0 to
  // kStableTimeoutMax; "timeout=0" makes the deadline immediate.
  long long timeout_ms = kStableTimeoutDefault.count();
  if (req.HasParam("timeout")) {
    const auto given =
        text::ParseIntegerIn<long long>(req.Param("timeout"), 0, kStableTimeoutMax.count());
    if (!given) return SendError(res, 400, "timeout is 0 to 30000 milliseconds");
    timeout_ms = *given;
  }
  // Only the exact text "true" allows a zero weight; any other value or none keeps zero excluded.
  const bool allow_zero = req.Param("allow_zero") == "true";
  // The deadline counts from when the request was parsed, not from when the deferred wait is
  // registered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  res.later = [&monitor, allow_zero, deadline](std::shared_ptr<Reply> reply) {
    const ScaleEntry& entry = monitor.Entry();
    // The predicate ends the wait on any outcome StableOutcome settles, good or not. The callback
    // then answers 200 only for kGood and 503 for any other settled outcome.
    const std::uint64_t ticket = monitor.WaitFor(
        [&entry, allow_zero](const Snapshot& s) {
          return StableOutcome(s, entry, allow_zero).has_value();
        },
        [&monitor, reply, allow_zero](const Snapshot& s, bool) {
          const bool good = StableOutcome(s, monitor.Entry(), allow_zero) == StableEnd::kGood;
          reply->Send(WeightAnswer(good ? 200 : 503, monitor, s));
        });
    if (ticket == 0) return reply->Send(ErrorAnswer(503, kTooManyWaiting));
    reply->OnGone([&monitor, ticket] { monitor.Cancel(ticket); });
    // A successful Cancel means the predicate never settled, so the answer is 408 with the latest
    // snapshot.
    reply->At(deadline, [&monitor, ticket, reply] {
      if (monitor.Cancel(ticket)) reply->Send(WeightAnswer(408, monitor, monitor.Latest()));
    });
  };
}

// The path split at '/': "/scales/a/weight" -> {"scales", "a", "weight"}.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> parts;
  // Starting at 1 skips the leading '/'. A trailing slash yields an empty last segment
  // ("/scales/a/" -> {"scales", "a", ""}), "/" yields {""}, and an empty path yields {}.
  std::size_t at = 1;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return parts;
}

// Gives one entry per monitor. "error" appears only in the error state, and "health" holds the
// reconnect count plus the last failed exchange when there is one. "mqtt" appears only when a
// status function is set.
void ListScales(ServiceState& s, HttpResponse& res) {
  json list = json::array();
  for (const auto& monitor : s.monitors) {
    const Snapshot latest = monitor->Latest();
    list.push_back({{"name", monitor->Name()},
                    {"connection", monitor->Connection()},
                    {"state", StateName(latest.state)},
                    {"weight_state", WeightStateName(StateOf(latest, monitor->Entry()))},
                    {"settings", ScaleSettingsJson(monitor->Entry(), s.options.poll_rate)}});
    if (latest.state == LinkState::kError) list.back()["error"] = latest.error;
    json health = {{"reconnects", monitor->Counters().reconnects.Value()}};
    if (const auto failed = monitor->LastError()) {
      health["last_error"] = failed->what;
      health["last_error_time"] = FormatTime(failed->time);
    }
    list.back()["health"] = health;
  }
  json body = {{"scales", list}};
  if (s.mqtt_status) body["mqtt"] = s.mqtt_status();
  SendJson(res, 200, body);
}

void OpenEvents(ServiceState& s, ScaleMonitor& monitor, HttpResponse& res) {
  // fetch_add returns the count before this stream. When that count is already at the limit, the
  // increment is undone: with max_streams 4, a fifth stream sees 4 and is refused. The matching
  // decrement is the callback handed to FollowScale.
  if (s.streams.fetch_add(1) >= s.options.max_streams) {
    s.streams.fetch_sub(1);
    return SendError(res, 503, "too many event streams");
  }
  // No caching, and a header asking a buffering proxy to pass events straight through.
  // kEventComment is sent after each idle kEventKeepAlive period.
  res.headers.emplace_back("Cache-Control", "no-cache");
  res.headers.emplace_back("X-Accel-Buffering", "no");
  res.content_type = "text/event-stream";
  res.idle_piece = kEventComment;
  res.idle_period = kEventKeepAlive;
  res.events = [&s, &monitor](std::shared_ptr<EventPipe> pipe) {
    FollowScale(monitor, pipe, [&s] { s.streams.fetch_sub(1); });
  };
}

// A command waits in its scale's queue, holding no thread; a client that
// leaves before its turn withdraws it (it is never sent), one that leaves
// while it is on the wire is logged.
void RunCommand(ServiceState& s, ScaleMonitor& monitor, const std::string& name,
                const HttpRequest& req, HttpResponse& res) {
  // An unknown command gives 404, and a body ParseCommandBody rejects is answered at once with its
  // status and property. Neither one enters the queue.
  const MemberInfo* command = FindCommand(name);
  if (command == nullptr) return SendError(res, 404, "unknown command");
  PropertyPuts puts;
  const Outcome parsed = ParseCommandBody(req.body, puts);
  if (!parsed.Ok()) return SendError(res, parsed.status, parsed.error, parsed.property);
  // puts is captured by value because the job runs later, when the scale's queue reaches it.
  res.later = [&s, &monitor, command, puts](std::shared_ptr<Reply> reply) {
    const std::string what = "scale " + monitor.Name() + ": " + std::string(command->name);
    const std::uint64_t ticket = monitor.Submit(
        *command, puts, [&s, &monitor, command, reply, what](const CommandOutcome& done) {
          // The outcome is logged only when the client has already gone, since nobody else will
          // see it.
          if (reply->Gone() && s.log) {
            s.log(what + " ended after its client left: " +
                  (done.outcome.Ok() ? ResultMeaning(done.result) : done.outcome.error));
          }
          HttpResponse res;
          if (!done.outcome.Ok()) {
            SendError(res, done.outcome.status, done.outcome.error, done.outcome.property);
            return reply->Send(std::move(res));
          }
          json answer = {{"scale", monitor.Name()},
                         {"command", std::string(command->name)},
                         {"result", done.result},
                         {"meaning", ResultMeaning(done.result)}};
          if (!done.sent.is_null()) answer["sent"] = done.sent;
          SendJson(res, 200, answer);
          reply->Send(std::move(res));
        });
    // A ticket of 0 means the scale's command queue is full.
    if (ticket == 0)
      return reply->Send(ErrorAnswer(503, "too many commands queued for this scale"));
    // Withdraw succeeds only while the command still waits, so only an unsent command is withdrawn
    // and logged.
    reply->OnGone([&s, &monitor, ticket, what] {
      if (monitor.Withdraw(ticket) && s.log) s.log(what + " withdrawn: its client left");
    });
  };
}

// What the next command of each kind sends, read in the scale's queue.
void ReadSettings(ScaleMonitor& monitor, HttpResponse& res) {
  // A null settings pointer is what the queued job passes when it is told not to run, which is
  // answered as the service stopping.
  res.later = [&monitor](std::shared_ptr<Reply> reply) {
    const std::uint64_t ticket =
        monitor.SubmitSettings([&monitor, reply](const nlohmann::ordered_json* settings) {
          if (settings == nullptr) return reply->Send(ErrorAnswer(503, "the service is stopping"));
          HttpResponse res;
          SendJson(res, 200, {{"scale", monitor.Name()}, {"settings", *settings}});
          reply->Send(std::move(res));
        });
    if (ticket == 0)
      return reply->Send(ErrorAnswer(503, "too many commands queued for this scale"));
    reply->OnGone([&monitor, ticket] { monitor.Withdraw(ticket); });
  };
}

// POST /scales/NAME/event-ticket: a ticket that opens one event stream of
// this scale instead of the token (Tickets.h).
void IssueTicket(ServiceState& s, ScaleMonitor& monitor, HttpResponse& res) {
  // Issue yields nothing when too many tickets are unspent. no-store keeps the ticket out of
  // caches, and expires_in_ms reports kTicketLife in milliseconds.
  const auto ticket = s.tickets.Issue(monitor.Name(), std::chrono::steady_clock::now());
  if (!ticket) return SendError(res, 503, "too many event-stream tickets unspent");
  res.headers.emplace_back("Cache-Control", "no-store");
  SendJson(res, 200,
           {{"ticket", *ticket},
            {"scale", monitor.Name()},
            {"expires_in_ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(kTicketLife).count()}});
}

// The scale of an event-stream path ("/scales/NAME/events"), or empty.
std::string EventStreamScale(const HttpRequest& req) {
  // Only GET or HEAD on exactly three segments of the form scales/NAME/events names a scale.
  // Everything else yields "", which HandleRequest treats as no ticket to redeem.
  if (req.method != "GET" && req.method != "HEAD") return {};
  const std::vector<std::string> parts = Segments(req.path);
  return parts.size() == 3 && parts[0] == "scales" && parts[2] == "events" ? parts[1] : "";
}

// The routes after the trust decision; false when none takes the request.
bool Route(ServiceState& s, const HttpRequest& req, HttpResponse& res) {
  // Fixed paths are checked first, in order; anything else must be a scale path in one of the
  // shapes checked below.
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  const std::string& path = req.path;
  if (get && path == "/") {
    res.Set(200, std::string(reinterpret_cast<const char*>(kPageData), kPageSize),
            "text/html; charset=utf-8");
    res.headers.emplace_back("Cache-Control", "no-cache");
    // The page and its allowed-sites panel are never shown in another
    // site's frame (clickjacking).
    res.headers.emplace_back("X-Frame-Options", "DENY");
    res.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
    return true;
  }
  if (get && path == kClientScriptPath) {
    res.Set(200, std::string(reinterpret_cast<const char*>(kScriptData), kScriptSize),
            "text/javascript; charset=utf-8");
    res.headers.emplace_back("Cache-Control", "no-cache");
    return true;
  }
  if (get && path == "/openapi.json") {
    res.Set(200, OpenApiText(), JsonType);
    return true;
  }
  if (get && path == kAllowedSitesPath) {
    json answer = {{"origins", s.Trust().cors_origins}};
    // "file" is null when the service runs without a configuration file.
    answer["file"] = s.options.config_path.empty() ? json(nullptr) : json(s.options.config_path);
    SendJson(res, 200, answer);
    return true;
  }
  if (post && (path == std::string(kAllowedSitesPath) + "/add" ||
               path == std::string(kAllowedSitesPath) + "/remove")) {
    // "/add" ends in 'd' and "/remove" ends in 'e', so the last character picks the action.
    ChangeSites(s, req, res, path.back() == 'd');
    return true;
  }
  if (get && path == "/scales") {
    ListScales(s, res);
    return true;
  }
  if (get && path == "/health") {
    std::string text;
    // HealthReport returns the status (200 or 503 per the route table) and fills text.
    res.Set(HealthReport(s.monitors, s.options.stuck_after, text), text,
            "text/plain; charset=utf-8");
    res.headers.emplace_back("Cache-Control", "no-cache");
    return true;
  }
  if (get && path == kMetricsPath) {
    WriteMetrics(s, res);
    return true;
  }
  const std::vector<std::string> parts = Segments(path);
  // Scale paths need at least three segments and a non-empty scale name; anything shorter is not
  // routed here.
  if (parts.size() < 3 || parts[0] != "scales" || parts[1].empty()) return false;
  const bool one = parts.size() == 3;
  // The request shape is checked before looking up the scale. An unknown shape gives the generic
  // 404, and "unknown scale" is reported only for a shape that exists.
  const bool command = post && parts.size() == 4 && parts[2] == "commands" && !parts[3].empty();
  const bool ticket = post && one && parts[2] == "event-ticket";
  if (!(get && one && (parts[2] == "settings" || parts[2] == "weight" || parts[2] == "events")) &&
      !command && !ticket) {
    return false;
  }
  ScaleMonitor* monitor = s.Find(parts[1]);
  if (monitor == nullptr) {
    SendError(res, 404, "unknown scale");
  } else if (ticket) {
    IssueTicket(s, *monitor, res);
  } else if (command) {
    RunCommand(s, *monitor, parts[3], req, res);
  } else if (parts[2] == "settings") {
    ReadSettings(*monitor, res);
  } else if (parts[2] == "events") {
    OpenEvents(s, *monitor, res);
  } else if (req.Param("stable") == "true") {
    ReadStable(*monitor, req, res);
  } else {
    ReadNow(*monitor, res);
  }
  return true;
}

}  // namespace

void HandleRequest(ServiceState& s, const HttpRequest& req, HttpResponse& res) {
  // The trust settings are copied once, so a concurrent change of the allowed sites cannot alter
  // this request's decision halfway.
  const TrustSettings settings = s.Trust();
  TrustRequest trust = ToTrustRequest(req);
  TrustDecision decision = DecideTrust(trust, settings);
  // A ticket stands for the token on an event stream: spent only when the
  // token alone was missing.
  if (decision.status == 401 && req.HasParam("ticket")) {
    const std::string scale = EventStreamScale(req);
    if (!scale.empty() &&
        s.tickets.Redeem(req.Param("ticket"), scale, std::chrono::steady_clock::now())) {
      trust.ticket = true;
      decision = DecideTrust(trust, settings);
    }
  }
  // The decision's headers come first; routes append their own after them.
  res.headers = decision.headers;
  const std::string_view route = RouteLabel(req);
  if (!decision.Proceed()) {
    res.status = decision.status;
    if (!decision.body.empty()) res.Set(decision.status, decision.body, JsonType);
    // A refusal is counted under the slot whose reason text matches; a reason not in
    // kRefusalReasons is counted only as an answer.
    for (std::size_t i = 0; i < std::size(kRefusalReasons); ++i) {
      if (decision.reason == kRefusalReasons[i]) s.http_counters.refused[i].Add();
    }
    CountAnswer(s.http_counters, route, res);
    return;
  }
  try {
    if (!Route(s, req, res)) SendError(res, 404, "not found");
  } catch (const std::exception&) {
    // A half-built streaming or deferred answer is dropped, so the 500 is sent as a plain
    // response.
    res.events = nullptr;
    res.later = nullptr;
    SendError(res, 500, "internal error");
  }
  CountAnswer(s.http_counters, route, res);
}

}  // namespace rd::service
