/*
 * Holds the checks shared by the command line and the configuration file. Each either changes
 * ServiceOptions or leaves it unchanged and puts the reason in message.
 */
#include "OptionRules.h"

#include "TextParse.h"

namespace rd::service {
namespace {

bool ValidName(const std::string& name) {
  // Allows at most 64 characters, all ASCII letters, digits, '-', '_' or '.'; the bytes of UTF-8
  // letters fail.
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// `value` into `field` when it is within low..high; else `why` is the message.
bool SetWithin(long long value, long long low, long long high, int& field, const char* why,
               std::string& message) {
  if (value < low || value > high) {
    message = why;
    return false;
  }
  // The cast cannot overflow, because every caller's range lies within int.
  field = static_cast<int>(value);
  return true;
}

}  // namespace

bool AddScale(const std::string& name, const std::string& connection, ServiceOptions& options,
              std::string& message) {
  if (!ValidName(name)) {
    message = "scale name \"" + name + "\": use 1 to 64 letters, digits, '-', '_' or '.'";
    return false;
  }
  if (connection.empty()) {
    message = "scale \"" + name + "\" has no connection";
    return false;
  }
  // Duplicate names or connections are not refused here; ParseArguments checks them once all
  // scales are known.
  options.scales.push_back({name, connection});
  return true;
}

bool AddDevice(std::string_view port_text, const std::string& path, ServiceOptions& options,
               std::string& message) {
  const auto port = text::ParseInteger<std::uint16_t>(port_text);
  if (!port || path.empty()) {
    message = "a device takes a port number 0..65535 and a path";
    return false;
  }
  // Any path that is not empty is taken, and a second entry for the same port is appended, not
  // merged.
  options.devices.emplace_back(*port, path);
  return true;
}

bool SetPollRate(long long rate, ServiceOptions& options, std::string& message) {
  return SetWithin(rate, 1, 50, options.poll_rate, "the poll rate is 1 to 50 readings per second",
                   message);
}

bool SetPort(long long port, ServiceOptions& options, std::string& message) {
  return SetWithin(port, 0, 65535, options.port, "the port is 0 to 65535", message);
}

}  // namespace rd::service
