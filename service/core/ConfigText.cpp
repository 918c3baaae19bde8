// The configuration file's keys, each with its typed reader.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "OptionRules.h"
#include "ScaleSettings.h"
#include "Trust.h"

namespace rd::service {
namespace {

using nlohmann::json;

// The configuration's values, typed: nullopt when the JSON value is of
// another type (an integer is not a string, 80.0 and "80" are not integers)
// or outside low..high.
std::optional<std::string> Text(const json& value) {
  // Only a JSON string is taken; numbers, booleans and null give nullopt rather than being turned
  // into text.
  return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

std::optional<long long> IntegerIn(const json& value, long long low, long long high) {
  if (!value.is_number_integer()) return std::nullopt;
  // nlohmann keeps large non-negative numbers as unsigned. One above high is refused here, before
  // get<long long>, which could turn it into a negative number; for example 18446744073709551615
  // would come out as -1.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) {
    return std::nullopt;
  }
  const auto number = value.get<long long>();
  return number < low || number > high ? std::nullopt : std::optional(number);
}

// A key's reader: nullptr when the value is taken; else what the key takes
// (the message names the key), or kSaid when `message` already says why.
using Reader = const char* (*)(const json& value, ServiceOptions& options, std::string& message);
// ApplyConfigText compares kSaid by address, not by content. A reader that has filled `message`
// itself must return this very pointer.
constexpr const char* kSaid = "";

constexpr char kAString[] = "a string";
constexpr char kAFile[] = "a file";

// This is the reader for a plain string option. The member pointer picks the ServiceOptions field
// to set, and What is returned when the value is not a string. The text's content is not checked.
template <std::string ServiceOptions::*Field, const char* What>
const char* ReadText(const json& value, ServiceOptions& options, std::string&) {
  const auto text = Text(value);
  if (!text) return What;
  options.*Field = *text;
  return nullptr;
}

// A list of strings, each kept by `keep`: false refuses the list.
template <class Keep>
bool ReadList(const json& value, std::vector<std::string>& out, Keep keep) {
  // The list is cleared first, so it replaces any earlier value rather than adding to it. On a
  // refusal, `out` keeps what was added so far.
  out.clear();
  for (const json& item : value) {
    const auto text = Text(item);
    if (!text || !keep(*text, out)) return false;
  }
  return true;
}

// Each key is matched exactly and with case, by a linear search. A key missing from this table is
// refused as unknown.
constexpr std::pair<const char*, Reader> kConfigKeys[] = {
    {"listen", ReadText<&ServiceOptions::listen, kAString>},
    {"port",
     [](const json& v, ServiceOptions& o, std::string& message) -> const char* {
       // Only the JSON type is checked here. The range and the message for a bad port come from
       // SetPort, hence kSaid when it fails.
       if (!v.is_number_integer()) return "an integer";
       return SetPort(v.get<long long>(), o, message) ? nullptr : kSaid;
     }},
    {"token", ReadText<&ServiceOptions::token, kAString>},
    {"cors_origins",
     [](const json& v, ServiceOptions& o, std::string&) -> const char* {
       if (!v.is_array()) return "an array of strings";
       const bool ok = ReadList(v, o.cors_origins, [](const std::string& origin, auto& out) {
         // The stored entry is the normalised form, not the text as written.
         const auto normal = NormaliseOrigin(origin);
         if (normal) out.push_back(*normal);
         return normal.has_value();
       });
       return ok ? nullptr : "an array of origins (https://pos.example)";
     }},
    {"mqtt",
     [](const json& v, ServiceOptions& o, std::string& message) -> const char* {
#ifdef RD_SERVICE_MQTT
       // The section is parsed into a fresh EdgeOptions and moved in only on success, so a bad
       // section leaves o.mqtt as it was.
       EdgeOptions edge;
       if (!ApplyEdgeConfig(v, edge, message)) return kSaid;
       o.mqtt = std::move(edge);
       return nullptr;
#else
       (void)v;
       (void)o;
       // Without RD_SERVICE_MQTT the key is still recognised, so the file is refused with this
       // reason instead of as an unknown key.
       message = "the mqtt section needs the Sparkplug edge node, which this build does not have";
       return kSaid;
#endif
     }},
    {"allowed_hosts",
     [](const json& v, ServiceOptions& o, std::string&) -> const char* {
       if (!v.is_array()) return "an array of host names";
       const bool ok = ReadList(v, o.allowed_hosts, [](const std::string& host, auto& out) {
         out.push_back(host);
         return ValidHostEntry(host);
       });
       return ok ? nullptr : "an array of host names, each with an optional port";
     }},
    {"tls_cert", ReadText<&ServiceOptions::tls_cert, kAFile>},
    {"tls_key", ReadText<&ServiceOptions::tls_key, kAFile>},
    {"poll_rate",
     [](const json& v, ServiceOptions& o, std::string& message) -> const char* {
       if (!v.is_number_integer()) return "an integer";
       return SetPollRate(v.get<long long>(), o, message) ? nullptr : kSaid;
     }},
    {"devices",
     [](const json& v, ServiceOptions& o, std::string& message) -> const char* {
       if (!v.is_object()) return "an object of port number -> path";
       // Each key of the object is handed to AddDevice as text, with its path as given. The first
       // refusal stops the loop with AddDevice's message.
       for (const auto& [port, path] : v.items()) {
         const auto text = Text(path);
         if (!text) return "an object of port number -> path";
         if (!AddDevice(port, *text, o, message)) return kSaid;
       }
       return nullptr;
     }},
    {"max_streams",
     [](const json& v, ServiceOptions& o, std::string&) -> const char* {
       const auto streams = IntegerIn(v, 1, 400);
       if (!streams) return "event streams open at once, 1 to 400";
       o.max_streams = static_cast<std::size_t>(*streams);
       return nullptr;
     }},
    {"request_timeout_ms",
     [](const json& v, ServiceOptions& o, std::string&) -> const char* {
       const auto ms = IntegerIn(v, 100, 600000);
       if (!ms) return "milliseconds for a request to arrive, 100 to 600000";
       o.limits.request = std::chrono::milliseconds(*ms);
       return nullptr;
     }},
    {"codepage",
     [](const json& v, ServiceOptions& o, std::string&) -> const char* {
       const auto cp = IntegerIn(v, 1, kMaxCodePage);
       if (!cp) return "a code page number, 1 to 65535";
       o.codepage = static_cast<unsigned>(*cp);
       return nullptr;
     }},
    {"scales",
     [](const json& v, ServiceOptions& o, std::string& message) -> const char* {
       if (!v.is_array()) return "an array of {name, connection}";
       for (const json& scale : v) {
         // A missing field and a non-string field both become nullopt here, via the null default,
         // so both get the same message.
         const auto name = scale.is_object() ? Text(scale.value("name", json())) : std::nullopt;
         const auto connection =
             scale.is_object() ? Text(scale.value("connection", json())) : std::nullopt;
         if (!name || !connection) return "an array of {\"name\": ..., \"connection\": ...}";
         // ReadScaleSettings fills o.scales.back(), which relies on AddScale having just added
         // this scale. The || skips it when AddScale fails.
         if (!AddScale(*name, *connection, o, message) ||
             !ReadScaleSettings(scale, o.scales.back(), message)) {
           return kSaid;
         }
       }
       return nullptr;
     }},
};

}  // namespace

// Each top-level key is applied in file order, stopping at the first unknown key or refused value.
// Keys applied before the failure stay set in `options`.
bool ApplyConfigText(const std::string& text, ServiceOptions& options, std::string& message) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    message = "the configuration is not a JSON object";
    return false;
  }
  for (const auto& [key, value] : doc.items()) {
    const auto* entry = std::find_if(std::begin(kConfigKeys), std::end(kConfigKeys),
                                     [&key = key](const auto& k) { return key == k.first; });
    if (entry == std::end(kConfigKeys)) {
      message = "unknown configuration key \"" + key + "\"";
      return false;
    }
    if (const char* what = entry->second(value, options, message)) {
      // After kSaid, the reader's own message is kept. Otherwise the description gets the key in
      // front, e.g. configuration key "max_streams": event streams open at once, 1 to 400.
      if (what != kSaid) message = "configuration key \"" + key + "\": " + what;
      return false;
    }
  }
  return true;
}

}  // namespace rd::service
