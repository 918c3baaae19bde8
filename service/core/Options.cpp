/*
 * Turns the service's command line, and through --config its JSON file, into ServiceOptions, then
 * checks the result as a whole. ParseArguments registers every option with text::CommandLine.
 * --config is read as soon as it is met, while the table's options are only collected and are
 * applied after Parse returns, in the order given, so they override the file. HelpAsked and
 * Refused are thrown from Parse's callbacks and caught in ParseArguments. The final checks cover
 * scale names and connections, the TLS pair, and the token and TLS that any non-loopback address
 * needs.
 */
#include "Options.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "CommandLine.h"
#include "OptionRules.h"
#include "TextParse.h"
#include "Trust.h"
#include "object/ConnectionString.h"

namespace rd::service {
namespace {

constexpr const char* kUsage =
    "usage: raroredoziri-service [options]\n"
    "\n"
    "Serves the weight of one or more scales over HTTP (JSON and Server-Sent\n"
    "Events) and takes their configuration commands.\n"
    "\n"
    "Options:\n"
    "  --config FILE       JSON configuration file (keys: listen, port, token,\n"
    "                      cors_origins, allowed_hosts, tls_cert, tls_key,\n"
    "                      poll_rate, devices, codepage, scales, max_streams,\n"
    "                      request_timeout_ms, mqtt; a scale takes name,\n"
    "                      connection, capacity, poll_rate, units)\n"
    "  --scale NAME=CONN   a scale and its connection (127.0.0.9, COM3); repeatable\n"
    "  --listen ADDR       address to listen on (default 127.0.0.1); any other than\n"
    "                      a loopback address needs a token, tls_cert and tls_key\n"
    "                      in the configuration\n"
    "  --port N            HTTP port (default 8080; 0: any free port)\n"
    "  --allow-origin URL  an allowed site besides cors_origins (https://pos.example),\n"
    "                      for this run only (never saved); repeatable\n"
    "  --poll-rate N       weight readings per second and scale (1..50, default 5)\n"
    "  --device N=PATH     serial port N is the device PATH (default /dev/ttyS<N-1>)\n"
    "  --codepage CP       single-byte code page of the scale's texts (default 1252)\n"
    "  --help              show this text\n"
    "\n"
    "API:\n"
    "  GET  /                               the scale page\n"
    "  GET  /scales                         the scales and their states\n"
    "  GET  /scales/NAME/weight             reads weight and tare now\n"
    "  GET  /scales/NAME/weight?stable=true&timeout=MS\n"
    "                                       the first stable weight above zero (408\n"
    "                                       at the deadline; allow_zero=true)\n"
    "  GET  /scales/NAME/events             weight events (text/event-stream)\n"
    "  POST /scales/NAME/commands/SetGoods  body {\"Goods\":\"Milk\"}: puts, then sends\n"
    "\n"
    "Example:\n"
    "  raroredoziri-service --scale front=127.0.0.9 --scale back=COM3 --device 3=/dev/ttyUSB0\n";

// An IPv4 address in one of the forms the resolver takes: a.b.c.d, a.b.c
// (c 16 bits), a.b (b 24 bits) or a (32 bits).
bool NumericAddress(const std::string& text) {
  // Splits at each '.': a part longer than 10 characters is refused before parsing, and a fifth
  // part is refused before it is stored.
  std::vector<std::uint64_t> parts;
  std::size_t at = 0;
  for (;;) {
    const auto dot = text.find('.', at);
    const std::string part = text.substr(at, dot == std::string::npos ? dot : dot - at);
    const auto value = part.size() > 10 ? std::nullopt : text::ParseInteger<std::uint64_t>(part);
    if (!value || parts.size() == 4) return false;
    parts.push_back(*value);
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return false;
  }
  // The last part fills the bytes left over. For "10.0.7", three parts give a limit of 1 << 16, so
  // 7 passes and 70000 would not; a single part may reach 1 << 32, and a fourth part must stay
  // below 256.
  return parts.back() < (std::uint64_t{1} << (8 * (5 - parts.size())));
}

}  // namespace

bool CheckConnection(const std::string& connection, std::string& why) {
  // Bytes below 0x20 and DEL are refused first, whatever the channel; bytes of 0x80 and above pass
  // this test.
  if (std::any_of(connection.begin(), connection.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    why = "holds a control character";
    return false;
  }
  // The channel is named by the first character alone.
  const char16_t first = connection.empty() ? u'\0' : static_cast<unsigned char>(connection[0]);
  switch (ChannelOf(std::u16string_view(&first, 1))) {
    case Channel::Tcp: {
      if (connection.find(':') != std::string::npos) {
        why = "give the address alone: the port is always 5001";
        return false;
      }
      // An IPv4 address, or a host name (which may begin with a digit).
      const bool numeric = connection.find_first_not_of("0123456789.") == std::string::npos;
      // A text of digits and dots only must be a valid numeric address. Anything else may hold
      // only ASCII letters, digits, '.' and '-', with no check on label lengths or where hyphens
      // stand.
      if (numeric
              ? !NumericAddress(connection)
              : connection.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789.-") != std::string::npos) {
        why = "neither an IPv4 address (192.168.0.7) nor a host name";
        return false;
      }
      return true;
    }
    case Channel::Serial: {
      // Fewer than 4 characters gives -1, so "COM" alone fails; otherwise ReadPortNumber reads
      // from the fourth character on, and its result must lie in 0..65535.
      const std::int32_t port =
          connection.size() < 4 ? -1 : ReadPortNumber(std::string_view(connection).substr(3));
      if (port < 0 || port > 65535) {
        why = "not a serial port: COM and a port number 0..65535 (COM3)";
        return false;
      }
      return true;
    }
    case Channel::None:
      break;
  }
  why = "neither a serial port (COM3, upper case) nor an address beginning with a digit";
  return false;
}

bool IsLoopback(const std::string& address) {
  // Only the exact lower-case "localhost" counts; other names, even ones that resolve to a
  // loopback address, are not loopback here.
  if (address == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    // s_addr is in network order, so ntohl puts the first octet in the top byte, and 127.x.y.z
    // gives 127 after the shift.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

namespace {

// What names a scale's connection, whatever its spelling: "COM3", "com03"
// and "COM$3" are all "COM3"; an address in upper case.
std::string ConnectionKey(const std::string& connection) {
  const std::string folded = text::ToUpperAscii(connection);
  const char16_t first = folded.empty() ? u'\0' : static_cast<unsigned char>(folded[0]);
  std::string why;
  // A valid serial connection is keyed by its number, so different spellings collide; anything
  // else, an invalid COM text included, is compared by its upper-case text alone.
  if (ChannelOf(std::u16string_view(&first, 1)) == Channel::Serial &&
      CheckConnection(folded, why)) {
    return "COM" + std::to_string(ReadPortNumber(std::string_view(folded).substr(3)));
  }
  return folded;
}

// An option of the command line: apply() false with `message` empty says
// "OPTION takes WHAT", as a missing value does.
struct ArgumentOption {
  const char* name;
  const char* takes;
  bool (*apply)(const std::string& value, ServiceOptions& options, std::string& message);
};

constexpr ArgumentOption kArgumentOptions[] = {
    {"--scale", "NAME=CONNECTION",
     [](const std::string& v, ServiceOptions& o, std::string& message) {
       const auto eq = v.find('=');
       // Splits at the first '=', so a connection may itself hold '='; a value with no '=' gives
       // the generic "takes NAME=CONNECTION" message.
       return eq != std::string::npos && AddScale(v.substr(0, eq), v.substr(eq + 1), o, message);
     }},
    {"--allow-origin", "an origin (https://pos.example)",
     [](const std::string& v, ServiceOptions& o, std::string&) {
       // Origins are compared after NormaliseOrigin, so two spellings of one origin are stored
       // once, and a repeat is still accepted.
       const auto origin = NormaliseOrigin(v);
       if (origin &&
           std::find(o.run_origins.begin(), o.run_origins.end(), *origin) == o.run_origins.end()) {
         o.run_origins.push_back(*origin);
       }
       return origin.has_value();
     }},
    {"--listen", "an address",
     [](const std::string& v, ServiceOptions& o, std::string&) {
       // Only emptiness is checked here; whether the address is loopback is checked after all
       // options are applied.
       if (!v.empty()) o.listen = v;
       return !v.empty();
     }},
    {"--port", "a port number",
     [](const std::string& v, ServiceOptions& o, std::string& message) {
       const auto port = text::ParseInteger<long long>(v);
       // A value that is not an integer gives the generic message; an integer out of range gives
       // SetPort's.
       return port && SetPort(*port, o, message);
     }},
    {"--poll-rate", "a number of readings per second",
     [](const std::string& v, ServiceOptions& o, std::string& message) {
       const auto rate = text::ParseInteger<long long>(v);
       return rate && SetPollRate(*rate, o, message);
     }},
    {"--device", "N=PATH",
     [](const std::string& v, ServiceOptions& o, std::string& message) {
       const auto eq = v.find('=');
       return eq != std::string::npos &&
              AddDevice(std::string_view(v).substr(0, eq), v.substr(eq + 1), o, message);
     }},
    {"--codepage", "a code page number, 1 to 65535",
     [](const std::string& v, ServiceOptions& o, std::string&) {
       // Any value in 1..65535 is kept; nothing checks that the code page is single-byte.
       const auto cp = text::ParseIntegerIn<unsigned>(v, 1, kMaxCodePage);
       if (cp) o.codepage = *cp;
       return cp.has_value();
     }},
};

struct HelpAsked {};
struct Refused {};  // the reason is in the message

bool ReadConfigFile(const std::string& path, ServiceOptions& options, std::string& message) {
  // Binary mode hands the bytes to ApplyConfigText as they are, line endings included.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    message = "cannot read the configuration " + path;
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (!ApplyConfigText(text.str(), options, message)) {
    message = path + ": " + message;
    return false;
  }
  // config_path is set only once the text applies, and each later --config that succeeds replaces
  // it.
  options.config_path = path;
  return true;
}

}  // namespace

ParseResult ParseArguments(const std::vector<std::string>& args, ServiceOptions& options,
                           std::string& message) {
  // The file is read when met, the other options after the whole command
  // line: they override the file's settings.
  std::vector<std::pair<const ArgumentOption*, std::string>> given;
  text::CommandLine line;
  // Both callbacks throw, and ParseArguments catches them below, ending with kHelp or with kError
  // (Refused leaves ReadConfigFile's message).
  line.Flag("--help,-h", [] { throw HelpAsked{}; }).Value("--config", [&](const std::string& path) {
    if (!ReadConfigFile(path, options, message)) throw Refused{};
  });
  for (const ArgumentOption& option : kArgumentOptions) {
    line.Value(option.name,
               [&given, &option](const std::string& v) { given.emplace_back(&option, v); });
  }
  std::vector<std::string> unknown;
  try {
    unknown = line.Parse(args);
  } catch (const HelpAsked&) {
    message = kUsage;
    return ParseResult::kHelp;
  } catch (const Refused&) {
    return ParseResult::kError;
  } catch (const text::MissingValue& missing) {
    // Of the options that take a value, the only one outside the table is --config, hence "a
    // file".
    const auto* option =
        std::find_if(std::begin(kArgumentOptions), std::end(kArgumentOptions),
                     [&](const ArgumentOption& o) { return missing.option == o.name; });
    message = missing.option + " takes " +
              (option == std::end(kArgumentOptions) ? "a file" : option->takes);
    return ParseResult::kError;
  }
  for (const auto& [option, value] : given) {
    // Cleared so that text already in message, from the caller or from an earlier option, is not
    // taken for this option's reason.
    message.clear();
    if (!option->apply(value, options, message)) {
      if (message.empty()) message = std::string(option->name) + " takes " + option->takes;
      return ParseResult::kError;
    }
  }
  // Unknown arguments are reported only after every known option has applied, and only the first
  // one is named.
  if (!unknown.empty()) {
    message = "unknown argument " + unknown.front() + " (see --help)";
    return ParseResult::kError;
  }
  if (options.scales.empty()) {
    message = "no scale: give --scale NAME=CONNECTION or a configuration with \"scales\"";
    return ParseResult::kError;
  }
  // A scale serves one connection at a time and a serial port opens once:
  // two entries for one connection would keep one of them lost.
  std::set<std::string> names;
  std::set<std::string> connections;
  for (const ScaleEntry& scale : options.scales) {
    // Names are compared exactly, case included, while connections are compared through
    // ConnectionKey.
    if (!names.insert(scale.name).second) {
      message = "scale \"" + scale.name + "\" is named twice";
      return ParseResult::kError;
    }
    // The duplicate check runs before CheckConnection, so an invalid connection given to two
    // scales is reported as a duplicate.
    if (!connections.insert(ConnectionKey(scale.connection)).second) {
      message = "connection " + scale.connection + " is given to two scales";
      return ParseResult::kError;
    }
    std::string why;
    if (!CheckConnection(scale.connection, why)) {
      message = "scale \"" + scale.name + "\": connection " + scale.connection + ": " + why;
      return ParseResult::kError;
    }
  }
  // One of the pair without the other is refused; with the pair known to match, the check below
  // needs to test only tls_cert.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    message = "\"tls_cert\" and \"tls_key\" go together";
    return ParseResult::kError;
  }
  if (!IsLoopback(options.listen) && (options.token.empty() || options.tls_cert.empty())) {
    message = "listening on " + options.listen +
              " (not a loopback address) needs a \"token\", \"tls_cert\" and \"tls_key\"" +
              " in the configuration: plain HTTP is for loopback only";
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

}  // namespace rd::service
