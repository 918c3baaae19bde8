// GET /metrics: the service in the Prometheus text format (0.0.4), and the
// counters of the HTTP side that it shows. The names and what they mean are
// listed in the user guide's "Monitoring" section.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "Http.h"
#include "Metrics.h"
#include "Trust.h"

namespace rd::service {

struct ServiceState;

struct HttpCounters {
  metrics::Family<metrics::Counter> requests;  // route, code
  metrics::Counter refused[std::size(kRefusalReasons)];
  std::atomic<std::int64_t> waiting{0};  // answers made later, not yet sent
};

// The edge node's figures (with an "mqtt" section).
struct EdgeFigures {
  bool connected = false;
  std::uint64_t node_births = 0;
  std::uint64_t device_births = 0;
  std::uint64_t node_deaths = 0;
  std::uint64_t device_deaths = 0;
  std::map<std::string, std::uint64_t> commands;  // by result
  std::string last_error;                         // the last failure while connecting
};

// The route of a request as the metrics name it: one of a fixed set
// ("/scales/{scale}/weight", ...; "other"), whatever the path holds.
std::string_view RouteLabel(const HttpRequest& request);

// Counts one answer, and for an answer made later counts it as waiting
// until it is sent (or its client leaves and the wait ends).
void CountAnswer(HttpCounters& counters, std::string_view route, HttpResponse& response);

void WriteMetrics(const ServiceState& state, HttpResponse& response);

}  // namespace rd::service
