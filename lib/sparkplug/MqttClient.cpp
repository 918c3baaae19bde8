/*
 * Runs one MQTT session over libmosquitto on a thread of its own. The constructor creates the
 * mosquitto handle with the Impl as its user data, so the three static callbacks reach the shared
 * state; the library calls them from inside mosquitto_loop on the network thread. One mutex guards
 * that state, and every handler is called only after the lock is released. Start parses the URI,
 * applies credentials and TLS, and launches Run, which connects, serves the session, records a
 * failure and waits before the next attempt. Stop sets the stopping flag, wakes any wait, asks for
 * a disconnect and joins the thread.
 */
#include "MqttClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "TextParse.h"

namespace rd::sparkplug {
namespace {

// std::call_once makes mosquitto_lib_init run a single time however many clients are built, and
// from whichever thread comes first.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

struct Address {
  std::string host;
  int port = 0;
  bool tls = false;
};

bool ParseUri(const std::string& uri, Address& out, std::string& error) {
  const auto scheme_end = uri.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : uri.substr(0, scheme_end);
  if (scheme == "tcp" || scheme == "mqtt") {
    out.tls = false;
  } else if (scheme == "ssl" || scheme == "mqtts") {
    out.tls = true;
  } else {
    error = "broker \"" + uri + "\": tcp://HOST:PORT or ssl://HOST:PORT";
    return false;
  }
  // When "://" is absent the scheme test has already returned, so scheme_end + 3 always lies
  // inside the string here.
  std::string rest = uri.substr(scheme_end + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // The scheme's default port, replaced only when a port is written.
  out.port = out.tls ? 8883 : 1883;
  // host[:port], an IPv6 address in brackets: [::1]:1883.
  std::string host = rest;
  std::string port;
  bool has_port = false;
  // Host names may hold letters, digits, dot, hyphen and underscore; the bracketed form swaps this
  // set for hex digits, colon and dot.
  const char* allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    const std::string after = close == std::string::npos ? "" : rest.substr(close + 1);
    // After "]" only nothing or ":PORT" may follow, so "[::1]x" and an unclosed "[::1" both fail.
    if (close == std::string::npos || (!after.empty() && after[0] != ':')) {
      error = "broker \"" + uri + "\": an IPv6 address goes in brackets, [::1]:1883";
      return false;
    }
    host = rest.substr(1, close - 1);
    has_port = !after.empty();
    // "[::1]:" leaves an empty port text, which the port parse below rejects.
    port = has_port ? after.substr(1) : "";
    allowed = "0123456789abcdefABCDEF:.";
  } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    has_port = true;
  }
  if (has_port) {
    // A port text that ParseIntegerIn does not accept within 1..65535 fails the whole URI.
    const auto number = text::ParseIntegerIn<int>(port, 1, 65535);
    if (!number) {
      error = "broker \"" + uri + "\": bad port";
      return false;
    }
    out.port = *number;
  }
  if (host.empty()) {
    error = "broker \"" + uri + "\": no host";
    return false;
  }
  if (host.find_first_not_of(allowed) != std::string::npos) {
    error = "broker \"" + uri + "\": not a host name or address";
    return false;
  }
  out.host = host;
  return true;
}

}  // namespace

// Runs the same parse Start uses and throws the address away, so a URI accepted here passes
// Start's parse too.
bool CheckBrokerUri(const std::string& uri, std::string& error) {
  Address address;
  return ParseUri(uri, address, error);
}

struct MqttClient::Impl {
  MqttSettings settings;
  MqttHandlers handlers;
  mosquitto* mosq = nullptr;
  Address address;
  // Atomic because Subscribe reads it on caller threads while the network thread clears it on a
  // fall back.
  std::atomic<bool> v5{false};  // the protocol of the next connection
  std::thread thread;           // the network thread, from Start to Stop

  mutable std::mutex mutex;  // guards what follows
  std::condition_variable wake;
  bool stopping = false;
  MqttStatus status;
  bool session_up = false;  // the broker accepted this connection
  bool was_up = false;      // ... at some time during this attempt
  int failures = 0;         // attempts since the last connection made
  std::string refusal;      // the broker's reason, when it refused
  std::string reported;     // the failure the handler heard of last
  bool fall_back = false;   // the broker does not speak MQTT 5

  // Nothing a handler raises may cross the library's C frames: it ends
  // there (the message is dropped; a connection goes on).
  template <typename F>
  static void Guard(F&& f) noexcept {
    try {
      f();
    } catch (...) {
    }
  }
  // With rc 0 the session is up. Otherwise the reason text comes from the MQTT 5 reason-code table
  // or the 3.1.1 CONNACK table, matching this attempt's protocol. Handlers run after the lock is
  // released, so they may call Status without deadlock.
  static void OnConnect(mosquitto*, void* self, int rc) {
    auto* impl = static_cast<Impl*>(self);
    Guard([&] {
      const std::string reason = rc == 0    ? ""
                                 : impl->v5 ? mosquitto_reason_string(rc)
                                            : mosquitto_connack_string(rc);
      {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->session_up = rc == 0;
        impl->refusal = reason;
        // Only an MQTT 5 attempt refused for its protocol version makes Run retry at once in
        // 3.1.1.
        impl->fall_back = impl->v5 && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
        if (rc == 0) {
          impl->status = MqttStatus{"connected", ""};
          impl->was_up = true;
          impl->failures = 0;
          // Clearing reported lets the first failure after a good connection reach the failed
          // handler again, even with the same reason as before.
          impl->reported.clear();
        }
      }
      if (rc == 0 && impl->handlers.connected) impl->handlers.connected();
      if (rc != 0 && impl->handlers.refused) impl->handlers.refused(reason);
    });
  }
  static void OnDisconnect(mosquitto*, void* self, int rc) {
    auto* impl = static_cast<Impl*>(self);
    Guard([&] {
      {
        std::lock_guard<std::mutex> lock(impl->mutex);
        // A failed attempt ends here too: it had no session to end.
        if (!impl->session_up) return;
        impl->session_up = false;
      }
      // rc 0 means the disconnect was asked for through mosquitto_disconnect, which only Stop
      // calls here.
      if (impl->handlers.disconnected) impl->handlers.disconnected(rc == 0);
    });
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* impl = static_cast<Impl*>(self);
    Guard([&] {
      if (!impl->handlers.message) return;
      // The message's own length is used, so payloads holding NUL bytes arrive whole.
      const std::string payload(static_cast<const char*>(m->payload),
                                static_cast<std::size_t>(m->payloadlen));
      impl->handlers.message(m->topic, payload, m->retain);
    });
  }

  bool Stopping() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  // A failed attempt or a lost connection: the state shows the reason;
  // the handler hears of a failed attempt when its reason is new.
  void Failed(std::string reason) {
    bool tell = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A broker's refusal text, set by OnConnect, takes the place of the generic error the loop
      // returned, and it is used once.
      if (!refusal.empty()) reason = refusal;
      refusal.clear();
      status = MqttStatus{"connecting", reason};
      // Only failures of an attempt that never connected are told. Three attempts each failing
      // with "Connection refused" call the handler once; a lost session only changes the status.
      tell = !was_up && reason != reported;
      if (tell) reported = reason;
    }
    if (tell && handlers.failed) Guard([&] { handlers.failed(reason); });
  }

  // The network thread: connect, serve the connection until it ends, wait,
  // again; until Stop.
  void Run() {
    while (!Stopping()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // was_up covers this attempt alone, so Failed can tell a lost session from a failed
        // attempt.
        was_up = false;
      }
      int rc =
          mosquitto_connect_async(mosq, address.host.c_str(), address.port, settings.keepalive_s);
      // errno is read straight after the call, before another call can overwrite it; it is used
      // only when rc is MOSQ_ERR_ERRNO.
      int error_number = errno;
      while (rc == MOSQ_ERR_SUCCESS) {
        {
          // Stopping ends the loop once the session has sent what was
          // queued, DISCONNECT last.
          std::lock_guard<std::mutex> lock(mutex);
          // Reached when Stop ran before any session came up, or once OnDisconnect cleared
          // session_up after the queued DISCONNECT went out.
          if (stopping && !session_up) break;
        }
        // Serves at most one packet per call with a one-second timeout, so the stop check comes
        // round within about a second. Any error, a lost connection included, ends the inner loop.
        rc = mosquitto_loop(mosq, 1000, 1);
        error_number = errno;
      }
      if (Stopping()) break;
      Failed(rc == MOSQ_ERR_ERRNO ? std::strerror(error_number) : mosquitto_strerror(rc));
      std::unique_lock<std::mutex> lock(mutex);
      // A fall back skips the delay and leaves failures untouched; the protocol option changes
      // while the lock is held.
      if (fall_back) {
        fall_back = false;
        v5 = false;
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        continue;  // at once
      }
      // A failures count of 0, 1 or 2 waits 1, 2 or 4 s, and 3 or more waits 8 s; OnConnect resets
      // it to 0.
      const auto delay = std::chrono::seconds(1 << std::min(failures++, 3));
      // The predicate ends the wait as soon as Stop sets stopping and notifies.
      wake.wait_for(lock, delay, [&] { return stopping; });
    }
  }
};

// An empty client id passes nullptr, and libmosquitto then picks a random id, which it allows
// because clean session is true. The Impl pointer given as user data comes back as `self` in each
// callback.
MqttClient::MqttClient(MqttSettings settings, MqttHandlers handlers)
    : impl_(std::make_unique<Impl>()) {
  InitLibrary();
  impl_->settings = std::move(settings);
  impl_->handlers = std::move(handlers);
  const char* id = impl_->settings.client_id.empty() ? nullptr : impl_->settings.client_id.c_str();
  impl_->mosq = mosquitto_new(id, true, impl_.get());
  if (impl_->mosq == nullptr) throw std::runtime_error("cannot create an MQTT client");
  impl_->v5 = impl_->settings.mqtt5;
  mosquitto_int_option(impl_->mosq, MOSQ_OPT_PROTOCOL_VERSION,
                       impl_->v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  // Publish and Subscribe come from other threads than the network thread.
  mosquitto_threaded_set(impl_->mosq, true);
  mosquitto_connect_callback_set(impl_->mosq, &Impl::OnConnect);
  mosquitto_disconnect_callback_set(impl_->mosq, &Impl::OnDisconnect);
  mosquitto_message_callback_set(impl_->mosq, &Impl::OnMessage);
}

// Stop runs first, so the network thread has ended before the handle it uses is freed.
MqttClient::~MqttClient() {
  Stop();
  mosquitto_destroy(impl_->mosq);
}

void MqttClient::SetWill(const std::string& topic, const std::string& payload, int qos,
                         bool retain) {
  mosquitto_will_set(impl_->mosq, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                     qos, retain);
}

bool MqttClient::Start(std::string& error) {
  Impl& impl = *impl_;
  // Already running: returns true without reading the settings again.
  if (impl.thread.joinable()) return true;
  if (!ParseUri(impl.settings.uri, impl.address, error)) return false;
  const MqttSettings& s = impl.settings;
  // An empty password is sent as none rather than as an empty one.
  if (!s.user.empty() &&
      mosquitto_username_pw_set(impl.mosq, s.user.c_str(),
                                s.password.empty() ? nullptr : s.password.c_str()) !=
          MOSQ_ERR_SUCCESS) {
    error = "the MQTT user name is not valid";
    return false;
  }
  if (impl.address.tls) {
    // Without ca_file the CA directory /etc/ssl/certs is passed instead; libmosquitto takes a file
    // or a directory here.
    const int rc = mosquitto_tls_set(impl.mosq, s.ca_file.empty() ? nullptr : s.ca_file.c_str(),
                                     s.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                                     s.cert_file.empty() ? nullptr : s.cert_file.c_str(),
                                     s.key_file.empty() ? nullptr : s.key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("TLS settings: ") + mosquitto_strerror(rc);
      return false;
    }
  } else if (!s.cert_file.empty() || !s.ca_file.empty()) {
    error = "certificates need an ssl:// broker";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    // Reset so that a client stopped earlier can be started again.
    impl.stopping = false;
    impl.status = MqttStatus{"connecting", ""};
  }
  // A broker that is not reachable yet is tried again by the network thread.
  impl.thread = std::thread([&impl] {
    try {
      impl.Run();
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(impl.mutex);
      impl.status = MqttStatus{"disconnected", e.what()};
    } catch (...) {
      std::lock_guard<std::mutex> lock(impl.mutex);
      impl.status = MqttStatus{"disconnected", "the network thread failed"};
    }
  });
  return true;
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, int qos,
                         bool retain) {
  // nullptr for the message id, since none is tracked.
  return mosquitto_publish(impl_->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Subscribe(const std::string& pattern, int qos, bool retain_as_published) {
  // The protocol is the one in use now, so after a fall back to 3.1.1 the retain-as-published
  // option is dropped.
  if (!impl_->v5) {
    return mosquitto_subscribe(impl_->mosq, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
  }
  const int options = retain_as_published ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
  return mosquitto_subscribe_v5(impl_->mosq, nullptr, pattern.c_str(), qos, options, nullptr) ==
         MOSQ_ERR_SUCCESS;
}

void MqttClient::Stop() {
  Impl& impl = *impl_;
  if (!impl.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    // Set under the lock before notify_all, so the wait in Run cannot miss it.
    impl.stopping = true;
  }
  impl.wake.notify_all();
  // Connected: the network thread sends what is queued, DISCONNECT last,
  // and ends; else it ends within its wait (a second at most).
  mosquitto_disconnect(impl.mosq);
  impl.thread.join();
  std::lock_guard<std::mutex> lock(impl.mutex);
  // Written after the join, so no callback can overwrite it.
  impl.status = MqttStatus{"disconnected", ""};
}

MqttStatus MqttClient::Status() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Returns a copy taken under the lock.
  return impl_->status;
}

}  // namespace rd::sparkplug
