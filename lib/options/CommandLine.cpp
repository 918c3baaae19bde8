#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>

namespace rd::text {

struct CommandLine::App {
  CLI::App cli;
  std::set<std::string> flags;  // their names, to know "--flag=value"
};

CommandLine::CommandLine() : app_(std::make_unique<App>()) {
  app_->cli.set_help_flag();  // the programs print their own text
  app_->cli.allow_extras(true);
}

CommandLine::~CommandLine() = default;

CommandLine& CommandLine::Value(const std::string& names,
                                std::function<void(const std::string&)> action) {
  app_->cli.add_option_function<std::string>(names, std::move(action))->trigger_on_parse();
  return *this;
}

CommandLine& CommandLine::Flag(const std::string& names, std::function<void()> action) {
  app_->cli.add_flag_callback(names, std::move(action))->trigger_on_parse();
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t comma = std::min(names.find(',', at), names.size());
    app_->flags.insert(names.substr(at, comma - at));
    at = comma + 1;
  }
  return *this;
}

std::vector<std::string> CommandLine::Parse(const std::vector<std::string>& args) {
  // A flag takes no value: "--watch=x" is a word the command line does not
  // know, which CLI11 would read as a truth value. CLI11 takes the
  // arguments last to first.
  std::vector<std::string> unknown;
  std::vector<std::string> reversed;
  for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
    const auto eq = arg->find('=');
    if (eq != std::string::npos && app_->flags.count(arg->substr(0, eq)) != 0) {
      unknown.insert(unknown.begin(), *arg);
    } else {
      reversed.push_back(*arg);
    }
  }
  const std::string last = reversed.empty() ? std::string() : reversed.front();
  try {
    app_->cli.parse(reversed);  // consumes `reversed`
  } catch (const CLI::ArgumentMismatch&) {
    throw MissingValue{last};
  }
  const auto rest = app_->cli.remaining();
  unknown.insert(unknown.end(), rest.begin(), rest.end());
  return unknown;
}

bool LooksLikeOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

}  // namespace rd::text
