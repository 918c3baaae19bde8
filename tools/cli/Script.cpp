/*
 * Runs a command line's items, in order, against one Scale object and turns each outcome into an
 * exit code. RunCommandLine registers the options with text::CommandLine, and Parse runs their
 * handlers as it meets them, so settings such as --allow-zero or --device are in place before any
 * item runs, wherever they stand. The leftover items then go one by one to a Session, which owns
 * the single TScale they all share, so a property put by one item holds for later calls. The first
 * item with a non-zero exit code ends the run, and the optional --watch loop runs last on the same
 * object.
 */
#include "Script.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "CommandLine.h"
#include "TextParse.h"
#include "Utf8.h"
#include "raroredoziri/ErrorInfo.h"
#include "raroredoziri/Members.h"
#include "raroredoziri/Transport.h"
#include "raroredoziri/WeightState.h"

namespace rd::cli {
namespace {

constexpr const char* kUsageHead =
    "usage: raroredoziri [options] item...\n"
    "\n"
    "Runs the items in order on one Scale object:\n"
    "  Name=Value   puts a property (Connection=COM3, Goods=Milk, Screen=1)\n"
    "  Name         calls a method or gets a property and prints Name=value\n"
    "  ReadStableWeight=MS  reads the weight until it is stable and above zero,\n"
    "               at most MS milliseconds (0..30000); prints its state:\n"
    "               ReadStableWeight=stable, or the state it was in at the\n"
    "               deadline (unstable, zero, under_zero, not_ready,\n"
    "               disconnected) and ends with exit code 3\n"
    "\n"
    "Options:\n"
    "  --device N=PATH  serial port N is the device PATH (Linux; default /dev/ttyS<N-1>)\n"
    "  --codepage CP    single-byte code page of the scale's texts (Linux; default 1252)\n"
    "  --allow-zero     ReadStableWeight also takes a steady zero\n"
    "  --watch          after the items, read the weight repeatedly on one live line\n"
    "  --interval MS    pause between two readings of --watch (default 200)\n"
    "  --count N        stop --watch after N readings (default: until Ctrl+C)\n"
    "  --list           list the members of the Scale object\n"
    "  --help           show this text\n"
    "\n";
constexpr const char* kUsageTail =
    "A failure status prints its error description and ends with exit code 1.\n"
    "Weight states: stable, unstable, zero, under_zero, not_ready, disconnected.\n"
    "Ctrl+C or SIGTERM ends the run at once, also in the middle of a call\n"
    "(exit code 130 or 143).\n"
    "\n"
    "Example:\n"
    "  raroredoziri Connection=127.0.0.1 OpenConnection ReadWeight Weight Stable \\\n"
    "               Goods=Milk SetGoods CloseConnection\n";

// The help: its head, the result codes with their meanings (wrapped at 72
// columns), its tail.
const std::string& Usage() {
  // Built once, on the first call, as a function-local static; later calls return the same text.
  static const std::string text = [] {
    std::string codes = "Result codes:";
    std::size_t line = 0;
    for (const ResultInfo& result : kResults) {
      const bool last = &result == std::end(kResults) - 1;
      const std::string item =
          std::to_string(result.code) + ' ' + result.meaning + (last ? "." : ",");
      // `codes.size() - line` is the length of the current line, and a space plus the item must
      // fit in 72 columns. On a line already 68 characters long, a 6-character item needs 68 + 1 +
      // 6 = 75 columns, so it starts a new line without a leading space, and `line` moves to that
      // line's start.
      if (codes.size() - line + 1 + item.size() > 72) {
        codes += '\n';
        line = codes.size();
      } else {
        codes += ' ';
      }
      codes += item;
    }
    return kUsageHead + codes + '\n' + kUsageTail;
  }();
  return text;
}

// Numbers as the command line gives them: a '+' may lead.
template <class T>
std::optional<T> ParseInteger(std::string_view text) {
  // A leading '+' is accepted, so "+500" reads as 500; every other rule is that of
  // text::ParseInteger for T.
  return text::ParseInteger<T>(text, {.plus = true});
}

// An I1 prints as its number, through int, not as a character; a value of any other alternative
// prints as empty text.
std::string Show(const MemberValue& value) {
  if (const auto* i1 = std::get_if<std::int8_t>(&value)) return std::to_string(int{*i1});
  if (const auto* i4 = std::get_if<std::int32_t>(&value)) return std::to_string(*i4);
  if (const auto* text = std::get_if<std::u16string>(&value)) return Utf16ToUtf8(*text);
  return "";
}

const char* TypeName(MemberType type) {
  switch (type) {
    case MemberType::I1:
      return "I1";
    case MemberType::I4:
      return "I4";
    case MemberType::Bstr:
      return "BSTR";
  }
  return "?";
}

// One Session per run, whose TScale lives across every item and the watch loop. `stop_` is only
// read; `calling_` is true only while InvokeMember runs.
class Session {
 public:
  Session(std::ostream& out, std::ostream& err, const std::atomic<bool>* stop,
          std::atomic<bool>* calling)
      : out_(out), err_(err), stop_(stop), calling_(calling) {}

  // Only "ReadStableWeight=..." with an '=' goes to ReadStable, matched in any letter case; a bare
  // "ReadStableWeight" is looked up like any other name. A bare name prefers a method with that
  // dispid over a property get.
  int Item(const std::string& item) {
    const auto eq = item.find('=');
    const std::string name = item.substr(0, eq);
    if (eq != std::string::npos && text::EqualsIgnoringCase(name, "ReadStableWeight")) {
      return ReadStable(std::string_view(item).substr(eq + 1));
    }
    const std::int32_t dispid = DispidOfName(name);
    if (dispid < 0) return Usage("unknown member \"" + name + "\" (see --list)");
    if (eq != std::string::npos) return Put(dispid, name, std::string_view(item).substr(eq + 1));
    const MemberInfo* member = FindMember(dispid, MemberKind::Method);
    if (member == nullptr) member = FindMember(dispid, MemberKind::Get);
    if (member == nullptr) return Usage("\"" + name + "\" cannot be read");
    MemberValue value;
    if (const int code = Invoke(*member, value); code != kExitOk) return code;
    out_ << member->name << '=' << Show(value) << '\n' << std::flush;
    return kExitOk;
  }

  // Reads ReadWeight `count` times, or until stopped when count is 0, rewriting one terminal line
  // with '\r'; a failed reading ends the loop with its code. No pause follows the last counted
  // reading, and the pause is slept in steps of at most 50 ms so that stop is checked between
  // steps: an interval of 120 sleeps 50, 50 and 20 ms.
  int Watch(int interval_ms, long count, const std::atomic<bool>* stop) {
    const MemberInfo& read = *FindMember(DispidOfName("ReadWeight"), MemberKind::Method);
    for (long n = 0; count == 0 || n < count; ++n) {
      if (stop != nullptr && stop->load()) break;
      MemberValue result;
      if (const int code = Invoke(read, result); code != kExitOk) return code;
      char line[128];
      const std::int32_t code = std::get<std::int32_t>(result);
      std::snprintf(line, sizeof line, "\rWeight=%-10d Division=%-3d Stable=%d  result=%d  %-12s ",
                    scale_.Weight, scale_.Division, int{scale_.Stable}, code,
                    WeightStateName(StateOfReading(code, scale_.Weight, scale_.Stable != 0)));
      out_ << line << std::flush;
      if (count != 0 && n + 1 == count) break;
      for (int waited = 0; waited < interval_ms; waited += 50) {
        if (stop != nullptr && stop->load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, interval_ms - waited)));
      }
    }
    out_ << '\n';
    return kExitOk;
  }

  void AllowZero() { allow_zero_ = true; }

  int Usage(const std::string& message) {
    err_ << "raroredoziri: " << message << '\n';
    return kExitUsage;
  }

 private:
  // StableWait calls the sampler repeatedly, and an empty sample ends the wait; `failed` records
  // whether that end came from a stop or from a failed call. A recorded failure wins: nothing is
  // printed and its code is returned. Otherwise the final state is printed, and any end other than
  // kGood gives kExitNotStable.
  int ReadStable(std::string_view text) {
    const auto ms = ParseInteger<int>(text);
    if (!ms || *ms < 0 || *ms > 30000) return Usage("ReadStableWeight takes 0..30000 milliseconds");
    const MemberInfo& read = *FindMember(DispidOfName("ReadWeight"), MemberKind::Method);
    int failed = kExitOk;
    const StableRequest request{std::chrono::milliseconds(*ms), std::chrono::milliseconds(100),
                                allow_zero_, std::nullopt};
    const StableOutcome outcome = StableWait(request).Run([&]() -> StableSample {
      if (stop_ != nullptr && stop_->load()) {
        failed = kExitInterrupted;
        return {};  // ends the wait
      }
      MemberValue result;
      failed = Invoke(read, result);
      if (failed != kExitOk) return {};  // ends the wait as a lost connection
      return {std::get<std::int32_t>(result), scale_.Weight, scale_.Division, scale_.Stable != 0};
    });
    if (failed != kExitOk) return failed;
    out_ << "ReadStableWeight=" << WeightStateName(outcome.state) << '\n' << std::flush;
    return outcome.end == StableEnd::kGood ? kExitOk : kExitNotStable;
  }

  // Only members with a Put entry take a value. The text is converted by the member's type: I1 and
  // I4 as integers of that width with an optional '+', and BSTR from UTF-8 to UTF-16.
  int Put(std::int32_t dispid, const std::string& name, std::string_view text) {
    const MemberInfo* member = FindMember(dispid, MemberKind::Put);
    if (member == nullptr) return Usage("\"" + name + "\" is read-only");
    MemberValue value;
    switch (member->type) {
      case MemberType::I1: {
        const auto v = ParseInteger<std::int8_t>(text);
        if (!v) return Usage(name + " takes an integer from -128 to 127");
        value = *v;
        break;
      }
      case MemberType::I4: {
        const auto v = ParseInteger<std::int32_t>(text);
        if (!v) return Usage(name + " takes a 32-bit integer");
        value = *v;
        break;
      }
      case MemberType::Bstr:
        value = Utf8ToUtf16(text);
        break;
    }
    return Invoke(*member, value);
  }

  // On failure, prints the member's name, then the description from TakeErrorInfo (or "failed"
  // when there is none), then the status as eight hex digits, so -1 prints as 0xFFFFFFFF. Every
  // status other than kStatusOk gives kExitFailureStatus.
  int Invoke(const MemberInfo& member, MemberValue& value) {
    if (calling_ != nullptr) calling_->store(true);
    const std::int32_t status = InvokeMember(scale_, member, value);
    if (calling_ != nullptr) calling_->store(false);
    if (status == kStatusOk) return kExitOk;
    const auto error = TakeErrorInfo();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
    err_ << member.name << ": " << (error ? Utf16ToUtf8(error->description) : std::string("failed"))
         << " (status " << code << ")\n";
    return kExitFailureStatus;
  }

  std::ostream& out_;
  std::ostream& err_;
  const std::atomic<bool>* stop_;
  std::atomic<bool>* calling_;
  TScale scale_;
  bool allow_zero_ = false;
};

}  // namespace

namespace {

// What an option's value must be: for a bad value and a missing one.
std::string Takes(const std::string& option) {
  if (option == "--device") return "--device takes N=PATH";
  if (option == "--codepage") return "--codepage takes a code page number";
  if (option == "--interval") return "--interval takes milliseconds";
  return "--count takes a number";
}

// --help and --list end the reading: they are all the run does.
struct Finished {};
// Thrown from an option handler to end Parse; `code` is what session.Usage returned after printing
// the message.
struct Refused {
  int code;
};

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const std::atomic<bool>* stop, std::atomic<bool>* calling) {
  Session session(out, err, stop, calling);
  bool watch = false;
  int interval_ms = 200;
  long count = 0;
  // Never returns: it prints through session.Usage and throws Refused, which the try around Parse
  // turns into the exit code.
  auto usage = [&session](const std::string& message) { throw Refused{session.Usage(message)}; };
  text::CommandLine line;
  line.Flag("--help,-h",
            [&] {
              out << Usage();
              throw Finished{};
            })
      .Flag("--list",
            [&] {
              for (const MemberInfo& m : MemberTable()) {
                const char* kind = m.kind == MemberKind::Get   ? "get"
                                   : m.kind == MemberKind::Put ? "put"
                                                               : "method";
                out << m.dispid << ' ' << m.name << ' ' << kind << ' ' << TypeName(m.type) << '\n';
              }
              throw Finished{};
            })
      .Value("--device",
             [&](const std::string& mapping) {
               const auto eq = mapping.find('=');
               // Without an '=', the port stays empty and `usage` throws, so `eq + 1` is reached
               // only after an '=' was found. The port must fit in 16 bits.
               const auto port = eq != std::string::npos
                                     ? ParseInteger<std::uint16_t>(mapping.substr(0, eq))
                                     : std::nullopt;
               if (!port) usage(Takes("--device"));
               SetSerialDevice(*port, mapping.substr(eq + 1));
             })
      .Value("--codepage",
             [&](const std::string& cp) {
               const auto number = ParseInteger<unsigned>(cp);
               if (!number) usage(Takes("--codepage"));
               if (!SetCodePage(*number)) usage("code page " + cp + " is not available");
             })
      .Flag("--allow-zero", [&] { session.AllowZero(); })
      .Flag("--watch", [&] { watch = true; })
      .Value("--interval",
             [&](const std::string& v) {
               const auto ms = ParseInteger<int>(v);
               if (!ms || *ms < 0) usage(Takes("--interval"));
               interval_ms = *ms;
             })
      .Value("--count", [&](const std::string& v) {
        const auto n = ParseInteger<long>(v);
        if (!n || *n < 0) usage(Takes("--count"));
        count = *n;
      });
  std::vector<std::string> items;
  try {
    items = line.Parse(args);
  } catch (const Finished&) {
    return kExitOk;
  } catch (const Refused& refused) {
    return refused.code;
  } catch (const text::MissingValue& missing) {
    return session.Usage(Takes(missing.option));
  }
  // All leftovers are checked before the first item runs, so an unknown option anywhere refuses
  // the whole run without touching the scale.
  for (const std::string& item : items) {
    if (item.rfind("--", 0) == 0) return session.Usage("unknown option " + item);
  }
  if (items.empty() && !watch) {
    err << Usage();
    return kExitUsage;
  }
  for (const std::string& item : items) {
    // The stop flag is read between items; an item that is already running is not cut short here.
    if (stop != nullptr && stop->load()) return kExitInterrupted;
    if (const int code = session.Item(item); code != kExitOk) return code;
  }
  // Watch runs only after every item has succeeded, so earlier items such as Connection=... and
  // OpenConnection set up the object it reads.
  return watch ? session.Watch(interval_ms, count, stop) : kExitOk;
}

}  // namespace rd::cli
