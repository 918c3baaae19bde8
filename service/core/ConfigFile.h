// Saving one key of the service's JSON configuration file, atomically: the
// whole file is written anew beside the old one, in a file of a new name
// created for it alone (FILE.new.XXXXXX), flushed to disk, given the old
// file's mode and owner, and renamed over it; the directory is flushed too.
// Anything but a regular file is refused, and nothing waits (a FIFO). Any
// failure leaves the old file as it was and says why.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace rd::service {

// Sets `key` to `value` in the file's object, keeping its other keys and
// their order. False with the reason (the file unchanged).
bool SaveConfigValue(const std::string& path, const std::string& key,
                     const nlohmann::ordered_json& value, std::string& error);

// A warning when the file, which holds the token, may be read by others
// than its owner: the other read bit, or the group read bit for a group
// other than the owner's own; empty when not. Windows: its access list is
// the administrator's matter (empty).
std::string ConfigFileExposure(const std::string& path);

}  // namespace rd::service
