/*
 * Wraps CLI11 behind a private implementation. Value and Flag register callbacks that run as each
 * option is met, and Parse hands back the words no option claimed.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>

namespace rd::text {

struct CommandLine::App {
  CLI::App cli;
};

CommandLine::CommandLine() : app_(std::make_unique<App>()) {
  // Clearing the help flag leaves "-h" and "--help" unclaimed.
  app_->cli.set_help_flag();  // the programs print their own text
  app_->cli.allow_extras(true);
}

CommandLine::~CommandLine() = default;

CommandLine& CommandLine::Value(const std::string& names,
                                std::function<void(const std::string&)> action) {
  // Firing on parse runs each action as its option is read, so actions follow the order of the
  // arguments.
  app_->cli.add_option_function<std::string>(names, std::move(action))->trigger_on_parse();
  return *this;
}

CommandLine& CommandLine::Flag(const std::string& names, std::function<void()> action) {
  app_->cli.add_flag_callback(names, std::move(action))->trigger_on_parse();
  return *this;
}

std::vector<std::string> CommandLine::Parse(const std::vector<std::string>& args) {
  // CLI11 takes the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app_->cli.parse(reversed);
  } catch (const CLI::ArgumentMismatch&) {
    // A value-taking option with no value left ends parsing; the last word is reported as the one
    // missing its value.
    throw MissingValue{args.empty() ? std::string() : args.back()};
  }
  return app_->cli.remaining();
}

bool LooksLikeOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

}  // namespace rd::text
