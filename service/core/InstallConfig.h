// The configuration an installer writes for a new till from its public
// properties (the Windows package's SCALES, ALLOWED_SITES and PORT):
//   scales  "front=COM3;back=10.0.0.7"   NAME=CONNECTION items
//   sites   "https://pos.example.com"    origins
//   port    "8080"                       empty: the default
// Items are separated by ';', spaces around them are dropped, empty ones
// skipped. Without scales the configuration names one scale "front" on COM3,
// as the example configuration does. The values are checked as the service
// checks its command line, so the text written is one the service runs with.
#pragma once

#include <string>

namespace rd::service {

// The JSON text of the configuration; false with the reason (the property
// named) when a value would not work.
bool InstallConfigText(const std::string& scales, const std::string& sites, const std::string& port,
                       std::string& text, std::string& message);

}  // namespace rd::service
