// The programs' command lines, read with CLI11. Each option's action runs
// when its option is met, in the order given, so the first fault is the
// one reported; the programs keep their own --help texts and messages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rd::text {

// The last argument is an option that takes a value, and none follows.
struct MissingValue {
  std::string option;
};

class CommandLine {
 public:
  CommandLine();
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // `names`: "--port" or "--help,-h". An option may be given again: its
  // action runs at every occurrence.
  CommandLine& Value(const std::string& names, std::function<void(const std::string&)> action);
  CommandLine& Flag(const std::string& names, std::function<void()> action);

  // Runs the actions; returns the other words in their order: operands and
  // unknown options alike. Throws MissingValue, and what an action throws.
  std::vector<std::string> Parse(const std::vector<std::string>& args);

 private:
  struct App;
  std::unique_ptr<App> app_;
};

// Whether a word the command line did not know looks like an option.
bool LooksLikeOption(const std::string& word);

}  // namespace rd::text
