/*
 * Turns the simulator's arguments into SimOptions. A text::CommandLine is loaded with flag and
 * value handlers that write straight into options.config and options.endpoints while Parse runs,
 * and the number helpers check each value's range, throwing a Fault that names the option. After
 * parsing, a leftover argument, a missing value, or a run with neither an endpoint nor --help also
 * ends in a Fault. --help alone skips the endpoint check.
 */
#include "SimOptions.h"

#include <limits>

#include "CommandLine.h"
#include "TextParse.h"
#include "raroredoziri/Fault.h"

namespace rd::sim {
namespace {

// The Fault quotes the option and the text as given: "--split 0" fails with Bad value for --split:
// "0", since --split takes 1..262.
template <typename T>
T Number(const std::string& option, const std::string& text, T low, T high) {
  const auto value = text::ParseIntegerIn<T>(text, low, high);
  if (!value) throw Fault("Bad value for " + option + ": \"" + text + "\"");
  return *value;
}

// The bounds are those of T itself, so the target field's own type sets the range.
template <typename T>
T Whole(const std::string& option, const std::string& text) {
  return Number<T>(option, text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

// Reads a comma-separated list of hex codes, each with an optional 0x or 0X prefix, so "A2,0xa5"
// gives {0xA2, 0xA5}. Duplicates collapse in the set, and one bad item fails the whole list,
// quoting only that item.
std::set<std::uint8_t> Codes(const std::string& option, const std::string& text) {
  std::set<std::uint8_t> codes;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma - start);
    std::string_view digits = item;
    // The prefix is stripped only when at least one character follows it.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits.remove_prefix(2);
    }
    const auto code = text::ParseInteger<std::uint8_t>(digits, {.base = 16});
    if (!code) throw Fault("Bad value for " + option + ": \"" + item + "\"");
    codes.insert(*code);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return codes;
}

}  // namespace

std::string SimUsage() {
  return R"(Usage: raroredoziri-sim [options]
A simulated scale for development and tests. Serves a TCP listener on port
5001 and/or a pseudo-terminal; prints one line per endpoint, then "ready",
then one line per request it receives. Runs until SIGINT or SIGTERM.

Endpoints (at least one):
  --tcp ADDR         listen on ADDR:5001 (an IPv4 address, e.g. 127.0.0.9);
                     again for more scales alike, each its own, in one process
  --pty              serve a pseudo-terminal and print its slave path
  --pty-link PATH    with --pty: create a symbolic link PATH to the slave
                     (removed at exit); implies --pty

Protocol variant:
  --framed           framed protocol, 57600 baud on a pty (default)
  --legacy           legacy protocol ("E" probe, "J" weight), 4800 baud
  --any-baud         answer whatever line speed the pty is set to

Scale state:
  --weight N         weight (signed 32-bit, default 0); --legacy sends at
                     most 8388607 either way
  --division N       division code 0..255 (default 1). --legacy knows only
                     0, 1 and 2: 3..255 come out as 2, and with 0 the scale
                     sends the weight divided by 100, which the driver
                     multiplies by 100 again (1234 reads as 1200)
  --stable 0|1       stability flag (default 1)
  --tare N           tare (signed 32-bit, default 0); SetTare changes it
  --weight-step N    added to the weight after every weight reply (default 0)
  --settle-after N   a settling weight: the first N weight replies are
                     unstable and move by --weight-step, then it holds

Faults:
  --refuse LIST      command codes to refuse, hex, comma-separated (A2,A5)
  --delay MS         start every reply MS milliseconds after the request
  --split N          write every reply in N pieces
  --split-gap MS     pause between pieces (default 20)
  --extra N          append N bytes (EE) to every reply
  --silent           never answer
  --close-after N    close the connection instead of answering its Nth
                     request (a pty drops its pending output instead)
  --pace             pty: write at the line's baud rate (10 bits a byte)
  --cut-at N         cut every reply after its Nth byte, as a converter in
                     front of a serial scale may do
  --cut-gap MS       pause between the two pieces (default 60)
  --segment SEED     cut every reply at random bytes from SEED into 1..4
                     pieces, 0..100 ms apart; extra bytes travel with the
                     last piece
  --chaos SEED       random faults from SEED: delays of 1.5..4.5 s, splits,
                     extra bytes, garbage, silence, refusals, disconnects,
                     replies held back until the next request
  --chaos-percent P  with --chaos: P of 100 requests draw a fault (0..60,
                     default 60)

Run control:
  --max-requests N   exit after N requests once their replies are out
  --quiet            print only the endpoints and "ready"
  --help             this text
)";
}

SimOptions ParseSimOptions(const std::vector<std::string>& args) {
  SimOptions options;
  SimConfig& config = options.config;
  SimEndpoints& endpoints = options.endpoints;
  text::CommandLine line;
  // Number options: the value read into `target`, within low..high or T's range.
  auto number = [&line](const char* name, auto& target, auto low, auto high) {
    using T = std::remove_reference_t<decltype(target)>;
    // The handler holds `target` by reference; it runs only inside line.Parse below, while
    // `options` still exists.
    line.Value(name, [&target, name, low, high](const std::string& v) {
      target = Number<T>(name, v, static_cast<T>(low), static_cast<T>(high));
    });
  };
  auto whole = [&line](const char* name, auto& target) {
    using T = std::remove_reference_t<decltype(target)>;
    line.Value(name, [&target, name](const std::string& v) { target = Whole<T>(name, v); });
  };
  // The optional is set only when the option appears, so an absent seed stays nullopt; any
  // unsigned 64-bit value is accepted.
  auto seed = [&line](const char* name, std::optional<std::uint64_t>& target) {
    line.Value(name,
               [&target, name](const std::string& v) { target = Whole<std::uint64_t>(name, v); });
  };
  // The first --tcp fills endpoints.tcp_address, and each later one adds an entry to
  // options.more_tcp.
  line.Flag("--help,-h", [&] { options.help = true; })
      .Value("--tcp",
             [&](const std::string& v) {
               (endpoints.tcp_address.empty() ? endpoints.tcp_address
                                              : options.more_tcp.emplace_back()) = v;
             })
      .Flag("--pty", [&] { endpoints.pty = true; })
      .Value("--pty-link",
             [&](const std::string& v) {
               // --pty-link alone also turns the pty on; an empty path is refused with a Fault,
               // which ends the parse.
               endpoints.pty = true;
               endpoints.pty_link = v;
               if (v.empty()) throw Fault("Bad value for --pty-link: \"\"");
             })
      .Flag("--framed", [&] { config.variant = SimVariant::kFramed; })
      .Flag("--legacy", [&] { config.variant = SimVariant::kLegacy; })
      .Flag("--any-baud", [&] { config.check_baud = false; })
      .Value("--stable",
             [&](const std::string& v) { config.stable = Number<int>("--stable", v, 0, 1) == 1; })
      .Value("--refuse", [&](const std::string& v) { config.refused = Codes("--refuse", v); })
      .Flag("--silent", [&] { config.silent = true; })
      .Flag("--pace", [&] { config.pace = true; })
      .Flag("--quiet", [&] { options.quiet = true; });
  whole("--weight", config.weight);
  // The int bounds are cast to the field's own type before the check, so 0 and 255 are compared as
  // values of config.division's type.
  number("--division", config.division, 0, 255);
  whole("--tare", config.tare);
  whole("--weight-step", config.weight_step);
  whole("--settle-after", config.settle_after);
  whole("--delay", config.delay_ms);
  number("--split", config.split, 1, 262);
  whole("--split-gap", config.split_gap_ms);
  number("--extra", config.extra, 0, 4096);
  whole("--close-after", config.close_after);
  seed("--chaos", config.chaos_seed);
  number("--cut-at", config.cut_at, 1, 4096);
  whole("--cut-gap", config.cut_gap_ms);
  seed("--segment", config.segment_seed);
  number("--chaos-percent", config.chaos_percent, 0, 60);
  whole("--max-requests", config.max_requests);
  try {
    // A leftover argument is refused by naming only the first one; a MissingValue from Parse
    // becomes a Fault naming the option.
    const auto rest = line.Parse(args);
    if (!rest.empty()) throw Fault("Unknown option: " + rest.front());
  } catch (const text::MissingValue& missing) {
    throw Fault("Missing value for " + missing.option);
  }
  // With --help, no endpoint is needed, so "--help" on its own parses without error.
  if (!options.help && endpoints.tcp_address.empty() && !endpoints.pty) {
    throw Fault("Nothing to serve: give --tcp ADDR and/or --pty");
  }
  return options;
}

}  // namespace rd::sim
