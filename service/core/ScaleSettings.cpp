/*
 * Checks a scale's own settings from the configuration JSON and writes them into its ScaleEntry,
 * shows them again as JSON, and finds the unit of a division code. ReadScaleSettings changes the
 * entry as it goes. A key that fails after others were read returns false, but the keys read
 * before it stay set on the entry, and the reason is in `message`.
 */
#include "ScaleSettings.h"

#include <string>

#include "TextParse.h"

namespace rd::service {
namespace {

constexpr int kMaxDecimals = 6;
constexpr std::size_t kMaxUnitName = 16;

// Each key must be a division code 0..255, and each unit must be an object with exactly "name" and
// "decimals". One bad unit refuses the whole map, but the units read before it stay in
// entry.units. A code already in the map is overwritten. Example: {"2": {"name": "kg", "decimals":
// 3}} sets units[2] to kg with 3 places.
bool ReadUnits(const nlohmann::json& units, ScaleEntry& entry) {
  if (!units.is_object()) return false;
  for (const auto& [code, unit] : units.items()) {
    const auto division = text::ParseIntegerIn<int>(code, 0, 255);
    if (!division || !unit.is_object()) return false;
    const auto name = unit.find("name");
    const auto decimals = unit.find("decimals");
    // The size check refuses any key other than the two required ones.
    if (name == unit.end() || !name->is_string() || decimals == unit.end() ||
        !decimals->is_number_integer() || unit.size() != 2) {
      return false;
    }
    const std::string text = name->get<std::string>();
    const long long places = decimals->get<long long>();
    // A name of 1 to kMaxUnitName characters and 0 to kMaxDecimals places. Values outside these
    // bounds refuse the map.
    if (text.empty() || text.size() > kMaxUnitName || places < 0 || places > kMaxDecimals) {
      return false;
    }
    entry.units[*division] = ScaleUnit{text, static_cast<int>(places)};
  }
  return true;
}

}  // namespace

// Only the keys that are present are applied; a missing key leaves the entry's field as it was.
// Name and connection belong to the caller, and any other unknown key is an error that names it.
bool ReadScaleSettings(const nlohmann::json& scale, ScaleEntry& entry, std::string& message) {
  auto wrong = [&](const char* key, const char* what) {
    message = "scale \"" + entry.name + "\": \"" + key + "\" " + what;
    return false;
  };
  for (const auto& [key, value] : scale.items()) {
    if (key == "name" || key == "connection") continue;
    if (key == "capacity") {
      // Capacity must fit a positive int32, so 1 to 2147483647. Zero and negative values are
      // refused.
      if (!value.is_number_integer() || value.get<long long>() <= 0 ||
          value.get<long long>() > 2147483647LL) {
        return wrong("capacity", "is a whole number of weight units above 0");
      }
      entry.capacity = value.get<long long>();
    } else if (key == "poll_rate") {
      if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 50) {
        return wrong("poll_rate", "is 1 to 50 readings per second");
      }
      entry.poll_rate = static_cast<int>(value.get<long long>());
    } else if (key == "units") {
      if (!ReadUnits(value, entry)) {
        return wrong("units",
                     "maps division codes 0..255 to {\"name\": \"kg\", \"decimals\": 0..6}");
      }
    } else {
      message = "scale \"" + entry.name + "\": unknown key \"" + key + "\"";
      return false;
    }
  }
  return true;
}

nlohmann::ordered_json ScaleSettingsJson(const ScaleEntry& entry, int service_poll_rate) {
  using json = nlohmann::ordered_json;
  json units = json::object();
  for (const auto& [division, unit] : entry.units) {
    units[std::to_string(division)] = {{"name", unit.name}, {"decimals", unit.decimals}};
  }
  // An unset capacity shows as null. An unset poll_rate shows the service's rate, so the field is
  // always a number.
  return {{"capacity", entry.capacity ? json(*entry.capacity) : json(nullptr)},
          {"poll_rate", entry.poll_rate.value_or(service_poll_rate)},
          {"units", std::move(units)}};
}

// Returns a pointer into the entry's units, or null when no unit is configured for the code.
const ScaleUnit* UnitOf(const ScaleEntry& entry, std::int32_t division) {
  const auto it = entry.units.find(division);
  return it == entry.units.end() ? nullptr : &it->second;
}

}  // namespace rd::service
