// raroredoziri-fleet: head office's view of the chain's scales through the
// MQTT broker (Sparkplug B). It shows itself as a host application coming
// online, which makes every edge node publish its births; then
//   list    prints every node and scale with state and last weight,
//   watch   keeps that table up to date,
//   send    runs a command on one or many scales and prints a line per scale.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "FleetSend.h"
#include "FleetView.h"
#include "MqttClient.h"
#include "Text.h"
#include "TextParse.h"

namespace {

using namespace rd;
using namespace std::chrono_literals;

// Printed after every usage error and on --help; the exit codes it promises are those returned by
// main and Run.
const char* kUsage = R"(usage: raroredoziri-fleet [OPTIONS] list
       raroredoziri-fleet [OPTIONS] watch [--for SECONDS]
       raroredoziri-fleet [OPTIONS] send [--scale S | --all] [--deadline MS] [--retry N]
                          COMMAND Name=Value...
Options:
  --broker URI          tcp://HOST[:1883] or ssl://HOST[:8883] (default tcp://127.0.0.1:1883)
  --ca FILE, --cert FILE, --key FILE   TLS: the broker's CA, a client certificate and key
  --user NAME, --password TEXT         the broker's credentials (--password-file FILE:
                                       the password is the file's first line, unseen by ps)
  --host-id ID          this tool's Sparkplug host id (default raroredoziri-fleet)
  --group G, --node N   only the scales of this group (store) and edge node
  --wait MS             how long births are waited for (default 3000; less once they stop)
send: COMMAND is one of the fourteen Set... commands, Name=Value its properties
  (SetGoods Goods=Milk, SetLock Lock1=1). Each scale gets one line: done, refused,
  no connection, error: TEXT, no answer. Exit status 0 when every scale is done,
  1 when any is not (or none matched), 2 for a usage or broker error.
)";

// Everything the command line gives; the plan's command and values are filled here, its scales,
// deadline and retries only in Run.
struct Args {
  sparkplug::MqttSettings mqtt;
  std::string host_id = "raroredoziri-fleet";
  std::string group, node, scale;
  bool all = false;
  std::string action;
  std::chrono::milliseconds wait{3000};
  std::chrono::milliseconds deadline{5000};
  int retries = 2;
  int watch_for = 0;  // seconds, 0: until SIGINT
  fleet::SendPlan plan;
};

// --help stops the reading at once: what follows it is not looked at.
struct HelpAsked {};
// Thrown from an option's handler to end parsing, with this message as the error.
struct Refused {
  std::string message;
};

// Option handlers run as the line is read, and the remaining words come back in order. They must
// be an action, then for send a command and its Name=Value pairs. Returns true with action "help"
// when --help was met.
bool ParseArgs(const std::vector<std::string>& argv, Args& a, std::string& error) {
  text::CommandLine line;
  auto setting = [&line](const char* name, std::string& out) {
    line.Value(name, [&out](const std::string& v) { out = v; });
  };
  // Registers an option whose value must be an integer in low..high, a leading plus allowed;
  // "--retry 11" is refused with "--retry takes a number from 0 to 10".
  auto number = [&line](const char* name, long long low, long long high, auto store) {
    line.Value(name, [=](const std::string& v) {
      const auto n = text::ParseIntegerIn<long long>(v, low, high, {.plus = true});
      if (!n) {
        throw Refused{std::string(name) + " takes a number from " + std::to_string(low) + " to " +
                      std::to_string(high)};
      }
      store(*n);
    });
  };
  setting("--broker", a.mqtt.uri);
  setting("--ca", a.mqtt.ca_file);
  setting("--cert", a.mqtt.cert_file);
  setting("--key", a.mqtt.key_file);
  setting("--user", a.mqtt.user);
  setting("--password", a.mqtt.password);
  setting("--group", a.group);
  setting("--node", a.node);
  setting("--scale", a.scale);
  line.Value("--password-file",
             [&a](const std::string& file) {
               std::ifstream in(file);
               // Only the first line is read, so the file's line break is not part of the
               // password; an empty file is refused.
               if (!std::getline(in, a.mqtt.password)) {
                 throw Refused{"cannot read a password from " + file};
               }
             })
      .Value("--host-id",
             [&a](const std::string& id) {
               // The id goes into the STATE topic and the default client id, so it must pass
               // ValidId.
               a.host_id = id;
               if (!sparkplug::ValidId(id)) throw Refused{"--host-id: not a valid id"};
             })
      .Flag("--all", [&a] { a.all = true; })
      .Flag("--help,-h", [] { throw HelpAsked{}; });
  number("--wait", 0, 60000, [&a](long long n) { a.wait = std::chrono::milliseconds(n); });
  number("--deadline", 100, 600000,
         [&a](long long n) { a.deadline = std::chrono::milliseconds(n); });
  number("--retry", 0, 10, [&a](long long n) { a.retries = static_cast<int>(n); });
  number("--for", 1, 86400, [&a](long long n) { a.watch_for = static_cast<int>(n); });
  std::vector<std::string> words;
  try {
    words = line.Parse(argv);
  } catch (const HelpAsked&) {
    a.action = "help";
    return true;
  } catch (const text::MissingValue& missing) {
    error = missing.option + " takes a value";
    return false;
  } catch (const Refused& refused) {
    error = refused.message;
    return false;
  }
  // ACTION [COMMAND Name=Value...]
  for (const std::string& word : words) {
    // An option-like word left over was not registered above.
    if (text::LooksLikeOption(word)) {
      error = "unknown option " + word;
      return false;
    } else if (a.action.empty()) {
      a.action = word;
    } else if (a.action == "send" && a.plan.command.empty()) {
      a.plan.command = word;
    } else if (a.action == "send" && word.find('=') != std::string::npos) {
      // The pair splits at the first '=': "Goods=a=b" sets Goods to "a=b"; a word without '='
      // after the command is refused below.
      a.plan.values.emplace_back(word.substr(0, word.find('=')), word.substr(word.find('=') + 1));
    } else {
      error = "unexpected \"" + word + "\"";
      return false;
    }
  }
  if (a.action != "list" && a.action != "watch" && a.action != "send") {
    error = a.action.empty() ? "say list, watch or send" : "unknown action " + a.action;
    return false;
  }
  // all == !scale.empty() catches both given and neither given: exactly one of --all and --scale
  // is required.
  if (a.action == "send" && (a.plan.command.empty() || a.all == !a.scale.empty())) {
    error = "send takes a COMMAND and either --scale S or --all";
    return false;
  }
  return true;
}

// {"online": ..., "timestamp": ...}
std::string StatePayload(bool online) {
  return std::string("{\"online\":") + (online ? "true" : "false") +
         ",\"timestamp\":" + std::to_string(sparkplug::NowMs()) + "}";
}

// Waits for births: until they stop arriving for a moment, or `most`.
void WaitForBirths(const fleet::FleetView& view, std::chrono::milliseconds most) {
  using Clock = std::chrono::steady_clock;
  // With births arriving for 900 ms and none after, this returns at about 1200 ms; with no births
  // at all it waits the whole of most.
  const auto until = Clock::now() + most;
  std::uint64_t births = view.Births();
  auto quiet_since = Clock::now();
  while (Clock::now() < until) {
    // Before the first birth it sleeps toward the end; afterwards toward the end of the current
    // 300 ms quiet spell, whichever is sooner.
    const auto wake = births > 0 ? std::min(until, quiet_since + 300ms) : until;
    view.WaitBirths(
        births, std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()) + 1ms);
    const std::uint64_t now = view.Births();
    if (now != births) {
      births = now;
      quiet_since = Clock::now();
    } else if (births > 0 && Clock::now() - quiet_since >= 300ms) {
      return;
    }
  }
}

int Run(Args& a) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocks SIGINT and SIGTERM in this thread before the client exists; threads started afterwards
  // inherit the mask, and watch collects the signals with sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (a.mqtt.client_id.empty()) {
    // The process id keeps two runs on one machine from sharing a client id.
    a.mqtt.client_id = a.host_id + "-" + std::to_string(getpid());
  }
  fleet::FleetView view;
  const std::string state_topic = std::string(sparkplug::kNamespace) + "/STATE/" + a.host_id;
  // Only --group narrows the subscription; --node and --scale filter only the scales a send goes
  // to.
  const std::string filter =
      std::string(sparkplug::kNamespace) + "/" + (a.group.empty() ? "+" : a.group) + "/#";
  // What the handlers touch outlives the client (declared after it).
  std::mutex connected_mutex;
  std::condition_variable connected_cv;
  bool connected = false;
  std::string refused, failure;
  // The handlers capture this pointer by reference; it is set before Start, so a connection that
  // comes up at once finds it.
  std::unique_ptr<sparkplug::MqttClient> client;
  sparkplug::MqttHandlers handlers;
  handlers.connected = [&] {
    client->Subscribe(filter, 1);
    // After the subscription: the births this brings are seen.
    client->Publish(state_topic, StatePayload(true), 1, false);
    std::lock_guard<std::mutex> lock(connected_mutex);
    connected = true;
    connected_cv.notify_all();
  };
  handlers.refused = [&](const std::string& reason) {
    std::lock_guard<std::mutex> lock(connected_mutex);
    refused = reason;
    connected_cv.notify_all();
  };
  // A failure is only recorded without waking the wait below, which reports it after its 10 s
  // timeout when nothing was refused.
  handlers.failed = [&](const std::string& reason) {
    std::lock_guard<std::mutex> lock(connected_mutex);
    failure = reason;
  };
  handlers.message = [&view](const std::string& topic, const std::string& payload, bool) {
    view.Take(topic, payload);
  };
  client = std::make_unique<sparkplug::MqttClient>(a.mqtt, std::move(handlers));
  std::string error;
  if (!client->Start(error)) {
    std::cerr << "raroredoziri-fleet: " << error << "\n";
    return 2;
  }
  {
    std::unique_lock<std::mutex> lock(connected_mutex);
    // Waits up to 10 s for the connection or a refusal; a timeout or refusal ends the run with
    // status 2, naming the refusal, else the last failure if any.
    if (!connected_cv.wait_for(lock, 10s, [&] { return connected || !refused.empty(); }) ||
        !connected) {
      const std::string& reason = refused.empty() ? failure : refused;
      std::cerr << "raroredoziri-fleet: no connection to " << a.mqtt.uri
                << (reason.empty() ? "" : ": " + reason) << "\n";
      return 2;
    }
  }
  int status = 0;
  if (a.action == "list") {
    WaitForBirths(view, a.wait);
    std::cout << view.Table();
    if (view.Nodes().empty()) {
      std::cerr << "raroredoziri-fleet: no edge node was seen\n";
      status = 1;
    }
  } else if (a.action == "watch") {
    // On a terminal each new table replaces the screen (cursor home, clear); otherwise tables are
    // appended, separated by a blank line.
    const bool tty = isatty(1) != 0;
    std::string shown;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(a.watch_for);
    const timespec period{0, 250'000'000};
    while (a.watch_for == 0 || std::chrono::steady_clock::now() < until) {
      const std::string table = view.Table();
      // The table is rebuilt every 250 ms but printed only when its text changed.
      if (table != shown) {
        std::cout << (tty ? "\x1b[H\x1b[2J" : "") << table << (tty ? "" : "\n") << std::flush;
        shown = table;
      }
      // Returns the signal number for a pending SIGINT or SIGTERM, ending watch; without --for the
      // loop has no other end.
      if (sigtimedwait(&stop, nullptr, &period) > 0) break;
    }
  } else {
    a.plan.deadline = a.deadline;
    a.plan.retries = a.retries;
    sparkplug::Payload command;
    // Checked before waiting for births, so a bad command name or value fails without that wait.
    if (!fleet::BuildCommand(a.plan, command, error)) {
      std::cerr << "raroredoziri-fleet: " << error << "\n";
      return 2;
    }
    WaitForBirths(view, a.wait);
    // The scales come from the births seen in that wait; a scale born later is not sent to.
    a.plan.scales = view.Scales(a.group, a.node, a.scale);
    if (a.plan.scales.empty()) {
      std::cerr << "raroredoziri-fleet: no scale matched\n";
      status = 1;
    } else {
      // Progress goes to stderr only on a terminal and for more than one scale, rewriting one line
      // with a carriage return.
      const bool progress = isatty(2) != 0 && a.plan.scales.size() > 1;
      const auto start = std::chrono::steady_clock::now();
      const auto lines = fleet::SendToAll(
          *client, view, a.plan, command, [progress](std::size_t done, std::size_t total) {
            if (progress) std::fprintf(stderr, "\ranswered %zu of %zu", done, total);
          });
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (progress) std::fputs("\n", stderr);
      std::size_t done = 0;
      for (const auto& line : lines) {
        std::cout << sparkplug::Printable(line.scale) << ": " << sparkplug::Printable(line.outcome)
                  << "\n";
        done += line.done ? 1 : 0;
      }
      std::cerr << done << " of " << lines.size() << " done in " << took.count() << " ms\n";
      // Answers under this run's ids that came from another scale are listed after the results, up
      // to the first twenty, by topic.
      if (const std::uint64_t misfiled = view.MisfiledCount()) {
        std::cerr << misfiled << " answer" << (misfiled == 1 ? "" : "s")
                  << " not taken: not from the scale asked\n";
        for (const auto& m : view.MisfiledSeen()) {
          std::cerr << "  " << sparkplug::Printable(m.topic) << " answered for "
                    << sparkplug::Printable(m.scale_key) << "\n";
        }
      }
      // Status 0 only when every line is done; lines keep the plan's order, not the order of
      // answering.
      status = done == lines.size() ? 0 : 1;
    }
  }
  client->Publish(state_topic, StatePayload(false), 1, false);
  client->Stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::string error;
  // Takes the arguments after the program name; any parse error prints the usage too and exits 2.
  if (!ParseArgs(std::vector<std::string>(argv + 1, argv + argc), args, error)) {
    std::cerr << "raroredoziri-fleet: " << error << "\n" << kUsage;
    return 2;
  }
  if (args.action == "help") {
    std::cout << kUsage;
    return 0;
  }
  return Run(args);
}
