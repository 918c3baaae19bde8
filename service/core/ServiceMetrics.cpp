/*
 * Builds the Prometheus text of GET /metrics from each monitor's snapshot and counters, the HTTP
 * counters and, when present, the MQTT edge figures. It also counts HTTP answers under a route
 * label. CountAnswer counts an immediate answer at once. For an answer made later, it wraps the
 * Reply in a CountingReply, which holds the waiting gauge up until its first Send or until it is
 * destroyed. RouteLabel folds every path into a small fixed set, so scale and command names never
 * become label values.
 */
#include "ServiceMetrics.h"

#include <chrono>
#include <memory>
#include <vector>

#include "ProductVersion.h"
#include "Routes.h"
#include "StableReading.h"

namespace rd::service {
namespace {

// An answer made later, counted when it goes out (the first Send) or, when
// none does (its client left), as no longer waiting when the last holder
// lets it go.
class CountingReply : public Reply {
 public:
  // Each CountingReply counts as one waiting request from the moment it is made.
  CountingReply(std::shared_ptr<Reply> inner, HttpCounters& counters, std::string_view route)
      : inner_(std::move(inner)), counters_(counters), route_(route) {
    counters_.waiting.fetch_add(1);
  }
  // When no Send happened (the client left or the answer was dropped), only the waiting gauge goes
  // down; no request is counted.
  ~CountingReply() override { Finish(0); }
  void Send(HttpResponse answer) override {
    // Only the first Send counts, but every Send is still forwarded to the inner reply.
    Finish(answer.status);
    inner_->Send(std::move(answer));
  }
  void At(std::chrono::steady_clock::time_point deadline, std::function<void()> late) override {
    inner_->At(deadline, std::move(late));
  }
  void OnGone(std::function<void()> gone) override { inner_->OnGone(std::move(gone)); }
  bool Gone() const override { return inner_->Gone(); }

 private:
  void Finish(int status) {
    // The exchange lets Finish act once only, even when a Send and the destructor both reach it or
    // Send is called twice.
    if (done_.exchange(true)) return;
    counters_.waiting.fetch_sub(1);
    // A status of 0 comes from the destructor, and a gone client got no answer; neither adds to
    // the requests counter.
    if (status != 0 && !inner_->Gone()) {
      counters_.requests.At({std::string(route_), std::to_string(status)}).Add();
    }
  }

  const std::shared_ptr<Reply> inner_;
  HttpCounters& counters_;
  // This is only a view, so the route passed in must outlive the reply, as RouteLabel's fixed
  // strings do.
  const std::string_view route_;  // one of RouteLabel's constants
  std::atomic<bool> done_{false};
};

using metrics::Exposition;
using metrics::Labels;

// Every monitor's Latest is taken once, up front, so all the families of a scale describe the same
// snapshot even while its poller publishes. Each family gets one Header followed by the samples of
// all scales.
void WriteScales(const ServiceState& s, Exposition& out) {
  struct Row {
    const ScaleMonitor* monitor;
    Snapshot latest;
  };
  std::vector<Row> rows;
  for (const auto& monitor : s.monitors) rows.push_back({monitor.get(), monitor->Latest()});
  const auto now = std::chrono::system_clock::now();

  out.Header("raroredoziri_scale_up", "gauge", "Whether the scale's link is open (1) or not (0).");
  for (const Row& r : rows) {
    out.Sample("raroredoziri_scale_up", {{"scale", r.monitor->Name()}},
               r.latest.state == LinkState::kConnected ? 1 : 0);
  }
  out.Header("raroredoziri_scale_connection_state", "gauge",
             "The scale's connection state: 1 for the current one.");
  for (const Row& r : rows) {
    // One-hot: one sample per link state, with 1 only for the current one.
    for (const LinkState state : {LinkState::kConnecting, LinkState::kConnected,
                                  LinkState::kDisconnected, LinkState::kError}) {
      out.Sample("raroredoziri_scale_connection_state",
                 {{"scale", r.monitor->Name()}, {"state", StateName(state)}},
                 r.latest.state == state ? 1 : 0);
    }
  }
  out.Header("raroredoziri_scale_weight_state", "gauge",
             "The state of the scale's latest reading: 1 for the current one.");
  for (const Row& r : rows) {
    const WeightState current = StateOf(r.latest, r.monitor->Entry());
    // Walks the WeightState values as the integers 0..kError, so only states in that range get a
    // sample.
    for (int i = 0; i <= static_cast<int>(WeightState::kError); ++i) {
      const auto state = static_cast<WeightState>(i);
      out.Sample("raroredoziri_scale_weight_state",
                 {{"scale", r.monitor->Name()}, {"state", WeightStateName(state)}},
                 current == state ? 1 : 0);
    }
  }
  // Only while connected: a lost scale's series end rather than go stale.
  const auto live = [](const Row& r) {
    // A connected link with a reading; a scale that is down or whose last reading failed emits no
    // weight, tare or division sample.
    return r.latest.state == LinkState::kConnected && r.latest.reading.has_value();
  };
  out.Header("raroredoziri_scale_weight", "gauge",
             "The latest weight in the scale's own raw units (see raroredoziri_scale_division); "
             "only while connected.");
  for (const Row& r : rows) {
    if (live(r))
      out.Sample("raroredoziri_scale_weight", {{"scale", r.monitor->Name()}},
                 r.latest.reading->weight);
  }
  out.Header("raroredoziri_scale_tare", "gauge",
             "The latest tare in the scale's own raw units; only while connected.");
  for (const Row& r : rows) {
    // The tare sample is left out when the tare could not be read.
    if (live(r) && r.latest.reading->tare) {
      out.Sample("raroredoziri_scale_tare", {{"scale", r.monitor->Name()}},
                 *r.latest.reading->tare);
    }
  }
  out.Header("raroredoziri_scale_division", "gauge",
             "The division code of the latest reading; only while connected.");
  for (const Row& r : rows) {
    if (live(r))
      out.Sample("raroredoziri_scale_division", {{"scale", r.monitor->Name()}},
                 r.latest.reading->division);
  }
  out.Header("raroredoziri_scale_last_reading_age_seconds", "gauge",
             "Seconds since the scale's last good reading (none before the first).");
  for (const Row& r : rows) {
    // No sample before the scale's first good reading. The age uses the `now` taken once above; a
    // reading at 12.0 s with now at 12.5 s gives 0.5.
    if (!r.latest.last_good) continue;
    const std::chrono::duration<double> age = now - r.latest.last_good->time;
    out.Sample("raroredoziri_scale_last_reading_age_seconds", {{"scale", r.monitor->Name()}},
               age.count());
  }
  out.Header("raroredoziri_scale_exchanges_total", "counter",
             "Exchanges with the scale by kind (open, weight, tare, a command) and result code.");
  for (const Row& r : rows) {
    // The label values come in the family's order: kind, then result.
    r.monitor->Counters().exchanges.ForEach([&](const auto& values, const metrics::Counter& c) {
      out.Sample("raroredoziri_scale_exchanges_total",
                 {{"scale", r.monitor->Name()}, {"kind", values[0]}, {"result", values[1]}},
                 static_cast<double>(c.Value()));
    });
  }
  out.Header("raroredoziri_scale_exchange_duration_seconds", "histogram",
             "How long the scale's exchanges took, by kind.");
  for (const Row& r : rows) {
    r.monitor->Counters().durations.ForEach([&](const auto& values, const metrics::Histogram& h) {
      out.Histogram("raroredoziri_scale_exchange_duration_seconds",
                    {{"scale", r.monitor->Name()}, {"kind", values[0]}}, h.Take());
    });
  }
  out.Header("raroredoziri_scale_reconnects_total", "counter",
             "Times the scale's link was opened again after it had been open.");
  for (const Row& r : rows) {
    out.Sample("raroredoziri_scale_reconnects_total", {{"scale", r.monitor->Name()}},
               static_cast<double>(r.monitor->Counters().reconnects.Value()));
  }
  out.Header("raroredoziri_scale_faults_total", "counter",
             "Unexpected failures on the scale's line (the state error).");
  for (const Row& r : rows) {
    out.Sample("raroredoziri_scale_faults_total", {{"scale", r.monitor->Name()}},
               static_cast<double>(r.monitor->Counters().faults.Value()));
  }
}

// Request counts by route and code, refusals by reason, and the two gauges of open streams and
// waiting answers.
void WriteHttp(const ServiceState& s, Exposition& out) {
  const HttpCounters& h = s.http_counters;
  out.Header("raroredoziri_http_requests_total", "counter",
             "HTTP requests answered, by route and status code.");
  h.requests.ForEach([&out](const auto& values, const metrics::Counter& c) {
    out.Sample("raroredoziri_http_requests_total", {{"route", values[0]}, {"code", values[1]}},
               static_cast<double>(c.Value()));
  });
  out.Header("raroredoziri_http_refused_total", "counter",
             "HTTP requests refused by the trust decision, by reason.");
  // refused is indexed in parallel with kRefusalReasons, and the array is sized from it, so every
  // reason gets a sample, zero included.
  for (std::size_t i = 0; i < std::size(kRefusalReasons); ++i) {
    out.Sample("raroredoziri_http_refused_total", {{"reason", kRefusalReasons[i]}},
               static_cast<double>(h.refused[i].Value()));
  }
  out.Header("raroredoziri_http_event_streams", "gauge", "Event streams open.");
  out.Sample("raroredoziri_http_event_streams", {}, static_cast<double>(s.streams.load()));
  out.Header("raroredoziri_http_waiting_requests", "gauge",
             "Requests waiting for a scale (readings, commands, settings).");
  out.Sample("raroredoziri_http_waiting_requests", {}, static_cast<double>(h.waiting.load()));
}

void WriteEdge(const EdgeFigures& e, Exposition& out) {
  out.Header("raroredoziri_mqtt_connected", "gauge", "Whether the broker connection is up.");
  out.Sample("raroredoziri_mqtt_connected", {}, e.connected ? 1 : 0);
  out.Header("raroredoziri_mqtt_births_total", "counter",
             "Sparkplug births published (NBIRTH: node, DBIRTH: device).");
  out.Sample("raroredoziri_mqtt_births_total", {{"type", "node"}},
             static_cast<double>(e.node_births));
  out.Sample("raroredoziri_mqtt_births_total", {{"type", "device"}},
             static_cast<double>(e.device_births));
  out.Header("raroredoziri_mqtt_deaths_total", "counter",
             "Sparkplug deaths published by the node itself (NDEATH, DDEATH; not the will).");
  out.Sample("raroredoziri_mqtt_deaths_total", {{"type", "node"}},
             static_cast<double>(e.node_deaths));
  out.Sample("raroredoziri_mqtt_deaths_total", {{"type", "device"}},
             static_cast<double>(e.device_deaths));
  out.Header("raroredoziri_mqtt_commands_total", "counter",
             "DCMDs answered, by result code (or refused).");
  // One sample per result key, in the map's order; with no DCMDs only the header is written.
  for (const auto& [result, count] : e.commands) {
    out.Sample("raroredoziri_mqtt_commands_total", {{"result", result}},
               static_cast<double>(count));
  }
  out.Header("raroredoziri_mqtt_last_connect_error", "gauge",
             "The last failure while connecting to the broker, as a label (1 while there is one).");
  // With no connect error the gauge has no sample at all, rather than a 0.
  if (!e.last_error.empty()) {
    out.Sample("raroredoziri_mqtt_last_connect_error", {{"error", e.last_error}}, 1);
  }
}

}  // namespace

// Maps a path to a fixed label; index 8 is the length of "/scales/". Example:
// "/scales/front/weight" finds the next slash after "front", leaving "/weight". "/scales//weight"
// (empty name) and "/scales/front" (no second slash) give "other". A command needs a non-empty
// name after "/commands/" and no further slash.
std::string_view RouteLabel(const HttpRequest& req) {
  const std::string& p = req.path;
  for (const std::string_view fixed : {std::string_view("/"), kClientScriptPath, kAllowedSitesPath,
                                       kMetricsPath, std::string_view("/scales")}) {
    if (p == fixed) return fixed;
  }
  if (p == "/allowed-sites/add") return "/allowed-sites/add";
  if (p == "/allowed-sites/remove") return "/allowed-sites/remove";
  if (!p.starts_with("/scales/")) return "other";
  const auto slash = p.find('/', 8);
  if (slash == std::string::npos || slash == 8) return "other";
  const std::string_view rest = std::string_view(p).substr(slash);
  if (rest == "/weight") return "/scales/{scale}/weight";
  if (rest == "/events") return "/scales/{scale}/events";
  if (rest == "/settings") return "/scales/{scale}/settings";
  if (rest.starts_with("/commands/") && rest.size() > 10 &&
      rest.find('/', 10) == std::string_view::npos) {
    return "/scales/{scale}/commands/{command}";
  }
  return "other";
}

// An immediate answer is counted once, now. A later one is counted when its CountingReply sends.
// `counters` is captured by reference, so it must outlive the wrapped callback.
void CountAnswer(HttpCounters& counters, std::string_view route, HttpResponse& res) {
  if (!res.later) {
    counters.requests.At({std::string(route), std::to_string(res.status)}).Add();
    return;
  }
  res.later = [later = std::move(res.later), &counters, route](std::shared_ptr<Reply> reply) {
    later(std::make_shared<CountingReply>(std::move(reply), counters, route));
  };
}

// Writes build info, then scales, HTTP, the MQTT figures (only when a source is set), then the
// process figures. no-cache makes each scrape fetch fresh values.
void WriteMetrics(const ServiceState& s, HttpResponse& res) {
  Exposition out;
  out.Header("raroredoziri_build_info", "gauge", "The service's version and platform (always 1).");
  out.Sample("raroredoziri_build_info",
             {{"version", RD_PRODUCT_VERSION}, {"platform", metrics::Platform()}}, 1);
  WriteScales(s, out);
  WriteHttp(s, out);
  if (s.mqtt_figures) WriteEdge(s.mqtt_figures(), out);
  metrics::WriteProcess(out, metrics::ReadProcess());
  res.Set(200, out.Text(), metrics::kContentType);
  res.headers.emplace_back("Cache-Control", "no-cache");
}

}  // namespace rd::service
