/*
 * Wraps one libmosquitto client handle behind MqttClient and keeps settings, handlers and the
 * handle in Impl. ParseUri checks a broker URI and splits it into scheme (plain or TLS), host and
 * port; both CheckBrokerUri and Start use it. The constructor registers Impl's static callbacks
 * with the Impl pointer as user data, and the callbacks route library events to the handlers.
 * Start sets credentials and TLS, begins an asynchronous connect and starts the library's network
 * thread. Stop, which the destructor also calls before freeing the handle, disconnects and waits
 * for that thread to end.
 */
#include "MqttClient.h"

#include <mosquitto.h>

#include <mutex>
#include <stdexcept>

namespace rd::sparkplug {
namespace {

// call_once means the library is initialised once even when several clients are built at the same
// time on different threads.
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
  // A URI without "://" gives an empty scheme and is rejected here, before the substring after the
  // scheme is taken.
  if (scheme == "tcp" || scheme == "mqtt") {
    out.tls = false;
  } else if (scheme == "ssl" || scheme == "mqtts") {
    out.tls = true;
  } else {
    error = "broker \"" + uri + "\": tcp://HOST:PORT or ssl://HOST:PORT";
    return false;
  }
  std::string rest = uri.substr(scheme_end + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Default port for the scheme, replaced below only when the URI gives one.
  out.port = out.tls ? 8883 : 1883;
  // host[:port], an IPv6 address in brackets: [::1]:1883.
  std::string host = rest;
  std::string port;
  bool has_port = false;
  const char* allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    const std::string after = close == std::string::npos ? "" : rest.substr(close + 1);
    // After the closing bracket there may be nothing or ":port". Anything else, or a missing
    // bracket, is an error.
    if (close == std::string::npos || (!after.empty() && after[0] != ':')) {
      error = "broker \"" + uri + "\": an IPv6 address goes in brackets, [::1]:1883";
      return false;
    }
    host = rest.substr(1, close - 1);
    has_port = !after.empty();
    port = has_port ? after.substr(1) : "";
    // Inside brackets only hex digits, colons and dots are accepted, so "[::1]" passes and a
    // bracketed name fails the character check below.
    allowed = "0123456789abcdefABCDEF:.";
  } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    has_port = true;
  }
  if (has_port) {
    try {
      std::size_t used = 0;
      out.port = std::stoi(port, &used);
      // Trailing characters and ports outside 1 to 65535 are thrown into the same catch as stoi's
      // own errors, so every failure gives one "bad port" message.
      if (used != port.size() || out.port < 1 || out.port > 65535) throw std::out_of_range(port);
    } catch (const std::exception&) {
      error = "broker \"" + uri + "\": bad port";
      return false;
    }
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

bool CheckBrokerUri(const std::string& uri, std::string& error) {
  Address address;
  return ParseUri(uri, address, error);
}

struct MqttClient::Impl {
  MqttSettings settings;
  MqttHandlers handlers;
  mosquitto* mosq = nullptr;
  bool running = false;

  // Nothing a handler raises may cross the library's C frames: it ends
  // there (the message is dropped; a connection goes on).
  template <typename F>
  static void Guard(F&& f) noexcept {
    try {
      f();
    } catch (...) {
    }
  }
  static void OnConnect(mosquitto*, void* self, int rc) {
    auto* impl = static_cast<Impl*>(self);
    Guard([&] {
      if (rc == 0 && impl->handlers.connected) impl->handlers.connected();
      if (rc != 0 && impl->handlers.refused) impl->handlers.refused(mosquitto_connack_string(rc));
    });
  }
  static void OnDisconnect(mosquitto*, void* self, int rc) {
    auto* impl = static_cast<Impl*>(self);
    Guard([&] {
      // libmosquitto passes rc 0 only for a disconnect the client asked for, which is how Stop's
      // disconnect is told apart from a lost connection.
      if (impl->handlers.disconnected) impl->handlers.disconnected(rc == 0);
    });
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* impl = static_cast<Impl*>(self);
    Guard([&] {
      if (!impl->handlers.message) return;
      // The length comes from payloadlen, so binary payloads with zero bytes are kept whole.
      const std::string payload(static_cast<const char*>(m->payload),
                                static_cast<std::size_t>(m->payloadlen));
      impl->handlers.message(m->topic, payload, m->retain);
    });
  }
};

MqttClient::MqttClient(MqttSettings settings, MqttHandlers handlers)
    : impl_(std::make_unique<Impl>()) {
  InitLibrary();
  impl_->settings = std::move(settings);
  impl_->handlers = std::move(handlers);
  // With no id, nullptr makes the library choose one. That is accepted because the session is
  // started clean (true).
  const char* id = impl_->settings.client_id.empty() ? nullptr : impl_->settings.client_id.c_str();
  // The Impl pointer becomes the callbacks' user data. It stays valid because Impl lives on the
  // heap for the client's whole lifetime.
  impl_->mosq = mosquitto_new(id, true, impl_.get());
  if (impl_->mosq == nullptr) throw std::runtime_error("cannot create an MQTT client");
  mosquitto_int_option(impl_->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(impl_->mosq, &Impl::OnConnect);
  mosquitto_disconnect_callback_set(impl_->mosq, &Impl::OnDisconnect);
  mosquitto_message_callback_set(impl_->mosq, &Impl::OnMessage);
  // Reconnect waits 1 s at first and doubles each time up to 8 s.
  mosquitto_reconnect_delay_set(impl_->mosq, 1, 8, true);
}

MqttClient::~MqttClient() {
  // Stop first, so the network thread has ended before the handle it uses is destroyed.
  Stop();
  mosquitto_destroy(impl_->mosq);
}

void MqttClient::SetWill(const std::string& topic, const std::string& payload, int qos,
                         bool retain) {
  // The will is stored on the handle and sent with the next connect.
  mosquitto_will_set(impl_->mosq, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                     qos, retain);
}

bool MqttClient::Start(std::string& error) {
  Impl& impl = *impl_;
  // Calling Start again while running does nothing.
  if (impl.running) return true;
  Address address;
  if (!ParseUri(impl.settings.uri, address, error)) return false;
  const MqttSettings& s = impl.settings;
  if (!s.user.empty() &&
      mosquitto_username_pw_set(impl.mosq, s.user.c_str(),
                                s.password.empty() ? nullptr : s.password.c_str()) !=
          MOSQ_ERR_SUCCESS) {
    error = "the MQTT user name is not valid";
    return false;
  }
  if (address.tls) {
    // With no CA file, the system certificate directory is used as the CA path.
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
  // A broker that is not reachable yet is tried again by the network thread.
  mosquitto_connect_async(impl.mosq, address.host.c_str(), address.port, s.keepalive_s);
  const int rc = mosquitto_loop_start(impl.mosq);
  // If the thread cannot start, running stays false, so Start may be called again.
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("MQTT network thread: ") + mosquitto_strerror(rc);
    return false;
  }
  impl.running = true;
  return true;
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, int qos,
                         bool retain) {
  // The message id is not requested (nullptr), so a true result only means the library accepted
  // the message.
  return mosquitto_publish(impl_->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Subscribe(const std::string& pattern, int qos) {
  return mosquitto_subscribe(impl_->mosq, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

void MqttClient::Stop() {
  Impl& impl = *impl_;
  if (!impl.running) return;
  // Cleared first, so a second Stop, including the one in the destructor, returns at once.
  impl.running = false;
  // A clean DISCONNECT tells the broker not to publish the will. loop_stop without force then
  // waits for the network thread to finish.
  mosquitto_disconnect(impl.mosq);
  mosquitto_loop_stop(impl.mosq, false);
}

}  // namespace rd::sparkplug
