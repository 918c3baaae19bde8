/*
 * Reads the mqtt section key by key into EdgeOptions and refuses on the first problem, with a
 * message that starts with the key name. Every key maps to one string field. Values must be
 * strings without control characters, and the broker URI is checked by Sparkplug's rules as soon
 * as it is read. After the loop, the group, node and any primary host ids are checked, and a
 * missing client id is made up.
 */
#include "EdgeOptions.h"

#include <algorithm>

#include "Sparkplug.h"

namespace rd::service {

bool ApplyEdgeConfig(const nlohmann::json& section, EdgeOptions& options, std::string& message) {
  if (!section.is_object()) {
    message = "configuration key \"mqtt\": an object";
    return false;
  }
  const std::pair<const char*, std::string*> keys[] = {{"broker", &options.mqtt.uri},
                                                       {"ca", &options.mqtt.ca_file},
                                                       {"cert", &options.mqtt.cert_file},
                                                       {"key", &options.mqtt.key_file},
                                                       {"user", &options.mqtt.user},
                                                       {"password", &options.mqtt.password},
                                                       {"client_id", &options.mqtt.client_id},
                                                       {"group", &options.group},
                                                       {"node", &options.node},
                                                       {"primary_host", &options.primary_host}};
  for (const auto& [key, value] : section.items()) {
    std::string* target = nullptr;
    for (const auto& [name, field] : keys) {
      if (key == name) target = field;
    }
    if (target == nullptr || !value.is_string()) {
      message = "configuration key \"mqtt\": " +
                (target == nullptr ? "unknown key \"" + key + "\"" : "\"" + key + "\" is a string");
      return false;
    }
    *target = value.get<std::string>();
    // Bytes below 0x20 and DEL are refused. UTF-8 bytes above 0x7F pass because of the unsigned
    // char cast.
    if (std::any_of(target->begin(), target->end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
      message = "configuration key \"mqtt\": \"" + key + "\" holds a control character";
      return false;
    }
    // CheckBrokerUri writes its own reason into message, which is then given the section's prefix.
    if (key == "broker" && !sparkplug::CheckBrokerUri(*target, message)) {
      message = "configuration key \"mqtt\": " + message;
      return false;
    }
  }
  // The ids are checked after all keys are read, so the order of keys in the section does not
  // matter.
  if (!sparkplug::ValidId(options.group) || !sparkplug::ValidId(options.node) ||
      (!options.primary_host.empty() && !sparkplug::ValidId(options.primary_host))) {
    message =
        "configuration key \"mqtt\": \"group\" and \"node\" are needed, and no id may hold"
        " / + or #";
    return false;
  }
  if (options.mqtt.client_id.empty()) {
    // Not to be guessed from the ids: whoever connects with a node's client
    // id takes its session over (the broker's ACL may pin a fixed one).
    options.mqtt.client_id =
        "raroredoziri-" + options.group + "-" + options.node + "-" + sparkplug::RandomHex(8);
  }
  return true;
}

}  // namespace rd::service
