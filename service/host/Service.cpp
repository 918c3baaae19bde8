/*
 * Builds one ScaleMonitor per configured scale, then runs them behind an HTTP server and, when
 * built with MQTT and configured for it, an edge node. The constructor derives each monitor's
 * timing from the options and indexes the monitors by name in the shared ServiceState. Start
 * brings up the edge node, then the server whose handler serves every request from that state,
 * then the monitors. Check reports the first problem it finds. Stop, also run by the destructor,
 * takes things down in the reverse order.
 */
#include "Service.h"

#include <algorithm>

#ifdef RD_SERVICE_MQTT
#include "EdgeNode.h"
#endif
#include "ConfigFile.h"
#include "Health.h"
#include "HttpServer.h"
#include "Routes.h"

namespace rd::service {

// The server is declared after the state, so it is destroyed first and its handler never outlives
// the state it refers to.
struct Service::Impl {
  ServiceState state;
  std::unique_ptr<HttpServer> server;
#ifdef RD_SERVICE_MQTT
  std::unique_ptr<EdgeNode> edge;  // with an "mqtt" section
#endif
  bool started = false;
};

Service::Service(ServiceOptions options, LogLine log) : impl_(std::make_unique<Impl>()) {
  ServiceState& s = impl_->state;
  s.options = std::move(options);
  s.log = std::move(log);
  MonitorTiming timing;
  // A rate of 4 gives 250 ms; a rate of 0 or below counts as 1 and gives 1000 ms.
  timing.period = std::chrono::milliseconds(1000 / std::max(1, s.options.poll_rate));
  timing.reopen_first = s.options.reopen_first;
  timing.reopen_max = s.options.reopen_max;
  timing.lost_after = s.options.lost_after;
  for (const ScaleEntry& entry : s.options.scales) {
    MonitorTiming own = timing;
    // A scale's own rate replaces the default, so a rate of 20 gives 50 ms.
    if (entry.poll_rate) own.period = std::chrono::milliseconds(1000 / *entry.poll_rate);
    s.monitors.push_back(std::make_unique<ScaleMonitor>(entry, own, s.log));
    // The map holds pointers owned by `monitors`; with duplicate names the last entry wins.
    s.by_name[entry.name] = s.monitors.back().get();
  }
}

Service::~Service() { Stop(); }

bool Service::Start(std::string& error) {
  Impl& impl = *impl_;
  ServiceState& s = impl.state;
  // A second Start does nothing and reports success.
  if (impl.started) return true;
#ifdef RD_SERVICE_MQTT
  if (s.options.mqtt && !impl.edge) {
    std::vector<ScaleMonitor*> monitors;
    for (auto& monitor : s.monitors) monitors.push_back(monitor.get());
    impl.edge = std::make_unique<EdgeNode>(*s.options.mqtt, monitors, s.log);
    if (!impl.edge->Start(error)) return false;
    // Both lambdas hold the raw edge pointer, which stays valid while `impl.edge` lives.
    s.mqtt_status = [edge = impl.edge.get()] {
      const sparkplug::MqttStatus status = edge->Status();
      nlohmann::json out = {{"state", status.state}};
      if (!status.error.empty()) out["error"] = status.error;
      return out;
    };
    s.mqtt_figures = [edge = impl.edge.get()] { return edge->Figures(); };
  }
#endif
  HttpServerOptions http;
  http.listen = s.options.listen;
  http.port = s.options.port;
  http.limits = s.options.limits;
  http.threads = kHttpThreads;
  http.body_max = kMaxBodyBytes;
  http.tls_cert = s.options.tls_cert;
  http.tls_key = s.options.tls_key;
  impl.server =
      std::make_unique<HttpServer>(http, [&s](const HttpRequest& request, HttpResponse& response) {
        HandleRequest(s, request, response);
      });
  // The trust settings are in place before the first request can arrive.
  s.trust.listen = s.options.listen;
  s.trust.tls = !s.options.tls_cert.empty();
  s.trust.allowed_hosts = s.options.allowed_hosts;
  s.trust.token = s.options.token;
  // Origins from run_origins that are not already in cors_origins are added to both lists. With
  // cors {a} and run {a, b}, the origins become {a, b} and s.run_origins gains only b.
  std::vector<std::string> origins = s.options.cors_origins;
  for (const std::string& origin : s.options.run_origins) {
    if (std::find(origins.begin(), origins.end(), origin) != origins.end()) continue;
    origins.push_back(origin);
    s.run_origins.push_back(origin);
  }
  s.SetOrigins(std::move(origins));
  {
    // The port is known once bound: requests wait for it on the lock.
    std::lock_guard<std::mutex> lock(s.trust_mutex);
    // On a bind failure the server is dropped and `started` stays false, so Port returns 0 and the
    // monitors are never started.
    if (!impl.server->Start(error)) {
      impl.server.reset();
      return false;
    }
    s.trust.port = impl.server->Port();
  }
  impl.started = true;
  if (s.log && !s.options.token.empty() && !s.options.config_path.empty()) {
    const std::string exposed = ConfigFileExposure(s.options.config_path);
    if (!exposed.empty()) s.log("warning: " + exposed);
  }
  // The monitors start only after the port is bound.
  for (auto& monitor : s.monitors) monitor->Start();
  if (s.log) {
    const bool v6 = s.options.listen.find(':') != std::string::npos;
    s.log(std::string("listening on ") + (impl.server->Secure() ? "https://" : "http://") +
          (v6 ? "[" + s.options.listen + "]" : s.options.listen) + ":" +
          std::to_string(impl.server->Port()) + "/");
  }
  return true;
}

// The checks run in order and the first failure is returned: not started, then the request
// threads, then stuck scales.
std::string Service::Check(std::chrono::milliseconds within) {
  Impl& impl = *impl_;
  if (!impl.started) return "not started";
  if (!impl.server->Responsive(within)) return "no request thread took a request";
  return StuckScales(impl.state.monitors, impl.state.options.stuck_after);
}

// Returns 0 before Start or after a failed bind. After Stop the server object remains, so its port
// is still returned.
int Service::Port() const { return impl_->server ? impl_->server->Port() : 0; }

void Service::Stop() {
  Impl& impl = *impl_;
  // Clearing the flag first makes a repeated Stop, including the destructor's, do nothing.
  if (!impl.started) return;
  impl.started = false;
#ifdef RD_SERVICE_MQTT
  if (impl.edge) impl.edge->Stop();
#endif
  // Every monitor is told at once: that ends the event streams and the
  // readings waited for, which hold request threads. The server then closes
  // every connection; the pollers end after the exchange each may be in,
  // side by side.
  for (auto& monitor : impl.state.monitors) monitor->SignalStop();
  impl.server->Stop();
  // The join comes after the server stops, so request threads no longer wait on the monitors.
  for (auto& monitor : impl.state.monitors) monitor->Join();
  if (impl.state.log) impl.state.log("stopped");
}

}  // namespace rd::service
