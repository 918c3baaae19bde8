// MqttClient: one MQTT session over the Mosquitto client library, on a
// network thread of its own, which connects and, after a failed attempt or
// a loss alike, tries again (waiting 1 s, doubling up to 8 s; back to 1 s
// once a connection was made). The will is sent with every (re)connection
// as it stands at that moment: change it in the Disconnected handler for
// the next session. Handlers run on the network thread, one at a time;
// Publish and Subscribe may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace rd::sparkplug {

struct MqttSettings {
  // tcp://host[:1883] or ssl://host[:8883] (mqtt:// and mqtts:// too).
  std::string uri = "tcp://127.0.0.1:1883";
  std::string ca_file;    // with ssl://: the broker's CA (else the system's)
  std::string cert_file;  // client certificate and key, when the broker asks
  std::string key_file;
  std::string user;
  std::string password;
  std::string client_id;
  int keepalive_s = 30;
  // MQTT 5 (else 3.1.1); a broker that refuses it is spoken to in 3.1.1.
  bool mqtt5 = false;
};

struct MqttHandlers {
  std::function<void()> connected;
  // After a session that was connected; asked: by Stop.
  std::function<void(bool asked)> disconnected;
  // The broker refused the connection ("not authorised", ...); it is tried
  // again all the same.
  std::function<void(const std::string& reason)> refused;
  // An attempt to connect failed ("Connection refused", "not authorised",
  // ...): called when the reason differs from the last attempt's, not for
  // each attempt; a connection made starts afresh.
  std::function<void(const std::string& reason)> failed;
  std::function<void(const std::string& topic, const std::string& payload, bool retained)> message;
};

// Whether `uri` names a broker as MqttSettings::uri does; false with the
// reason.
bool CheckBrokerUri(const std::string& uri, std::string& error);

// Where the session stands: "disconnected" (not started, or stopped),
// "connecting" (with the last attempt's failure, if any) or "connected".
struct MqttStatus {
  std::string state = "disconnected";
  std::string error;
};

class MqttClient {
 public:
  MqttClient(MqttSettings settings, MqttHandlers handlers);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Before Start, or in the Disconnected handler.
  void SetWill(const std::string& topic, const std::string& payload, int qos, bool retain);
  // Starts connecting (a broker that is not there yet is tried again);
  // false with the reason for settings that can never work.
  bool Start(std::string& error);
  // False when the message could not be queued (not connected).
  bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
  // `retain_as_published` (MQTT 5): a retained message that arrives while
  // subscribed keeps its retain flag (in 3.1.1 only the ones sent for a
  // new subscription have it).
  bool Subscribe(const std::string& pattern, int qos, bool retain_as_published = false);
  // Disconnects cleanly (no will) and ends the network thread.
  void Stop();
  MqttStatus Status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rd::sparkplug
