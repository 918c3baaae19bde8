// The rules that the command line and the configuration file both apply
// to a scale, a device, the poll rate and the port: false with the reason.
#pragma once

#include <string>
#include <string_view>

#include "Options.h"

namespace rd::service {

inline constexpr long long kMaxCodePage = 65535;

bool AddScale(const std::string& name, const std::string& connection, ServiceOptions& options,
              std::string& message);
bool AddDevice(std::string_view port_text, const std::string& path, ServiceOptions& options,
               std::string& message);
bool SetPollRate(long long rate, ServiceOptions& options, std::string& message);
bool SetPort(long long port, ServiceOptions& options, std::string& message);

}  // namespace rd::service
