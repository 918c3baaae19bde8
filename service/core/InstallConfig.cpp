/*
 * Turns the installer's three property strings into the service's JSON configuration. It spells
 * them as command-line arguments, runs them through ParseArguments and dumps the resulting
 * options, so the text written holds only settings the service itself accepts.
 */
#include "InstallConfig.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "Options.h"

namespace rd::service {
namespace {

// Splits on ';' and trims spaces (only spaces, not tabs) at both ends of each item, dropping items
// that are empty after trimming: " a ; ;b " gives "a" and "b".
std::vector<std::string> Items(const std::string& list) {
  std::vector<std::string> items;
  std::size_t begin = 0;
  while (begin <= list.size()) {
    const std::size_t end = std::min(list.find(';', begin), list.size());
    const std::size_t first = list.find_first_not_of(' ', begin);
    if (first < end)
      items.push_back(list.substr(first, list.find_last_not_of(' ', end - 1) + 1 - first));
    begin = end + 1;
  }
  return items;
}

}  // namespace

bool InstallConfigText(const std::string& scales, const std::string& sites, const std::string& port,
                       std::string& text, std::string& message) {
  // "--option=value": a value that begins with '-' stays a value.
  std::vector<std::string> args;
  // A SCALES value of only spaces or ';' is not empty, so it gives no items and no --scale, and
  // ParseArguments then refuses it with its no-scale message.
  for (const std::string& scale : Items(scales.empty() ? "front=COM3" : scales)) {
    args.push_back("--scale=" + scale);
  }
  for (const std::string& site : Items(sites)) args.push_back("--allow-origin=" + site);
  if (!port.empty()) args.push_back("--port=" + port);
  ServiceOptions options;
  if (ParseArguments(args, options, message) != ParseResult::kRun) {
    message = "SCALES, ALLOWED_SITES or PORT: " + message;
    return false;
  }
  nlohmann::ordered_json config = {{"listen", options.listen},
                                   {"port", options.port},
                                   {"cors_origins", options.run_origins},
                                   {"scales", nlohmann::ordered_json::array()}};
  for (const ScaleEntry& scale : options.scales) {
    config["scales"].push_back({{"name", scale.name}, {"connection", scale.connection}});
  }
  text = config.dump(2) + "\n";
  return true;
}

}  // namespace rd::service
