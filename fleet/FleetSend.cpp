/*
 * Turns a send plan into one DCMD payload and delivers it to every scale in the plan, gathering
 * answers through FleetView. BuildCommand checks every name against the member tables and types
 * each value. SendToAll registers a correlation id per scale in the view before publishing. It
 * then loops: take the arrived answers, report progress, resend to the silent scales in evenly
 * spaced rounds, and wait on the view's answer counter.
 */
#include "FleetSend.h"

#include <map>

#include "raroredoziri/Commands.h"
#include "raroredoziri/Members.h"

namespace rd::fleet {

using namespace sparkplug;
using namespace std::chrono_literals;

bool BuildCommand(const SendPlan& plan, Payload& out, std::string& error) {
  // The command must be a known command with a Method member; otherwise the payload is never
  // touched.
  const std::int32_t command = DispidOfName(plan.command);
  const MemberInfo* method =
      CommandOfDispid(command) == nullptr ? nullptr : FindMember(command, MemberKind::Method);
  if (method == nullptr) {
    error = "unknown command \"" + plan.command + "\"";
    return false;
  }
  out.Clear();
  out.set_timestamp(NowMs());
  AddString(out, kCommandName, std::string(method->name));
  for (const auto& [name, text] : plan.values) {
    const std::int32_t dispid = DispidOfName(name);
    const MemberInfo* put = dispid < 0 ? nullptr : FindMember(dispid, MemberKind::Put);
    if (put == nullptr) {
      error = "unknown property \"" + name + "\"";
      return false;
    }
    if (put->type == MemberType::Bstr) {
      AddString(out, std::string(put->name), text);
      continue;
    }
    // A non-string property takes only a whole number within int32 range: "12abc" parses 2 of 5
    // characters and "3000000000" exceeds INT32_MAX, and both, like stoll's own exceptions, end in
    // the catch below.
    try {
      std::size_t used = 0;
      const long long number = std::stoll(text, &used);
      if (used != text.size() || number < INT32_MIN || number > INT32_MAX) throw 0;
      AddInt32(out, std::string(put->name), static_cast<std::int32_t>(number));
    } catch (...) {
      error = std::string(put->name) + " takes an integer";
      return false;
    }
  }
  return true;
}

namespace {

// A known result in brief; another as the edge node gave its meaning.
std::string Describe(const Answer& a) {
  if (!a.error.empty()) return "error: " + a.error;
  if (!a.result) return "error";
  const ResultInfo* known = FindResult(*a.result);
  return known != nullptr ? known->brief : a.meaning;
}

}  // namespace

std::vector<SendLine> SendToAll(MqttClient& client, FleetView& view, const SendPlan& plan,
                                const Payload& command,
                                const std::function<void(std::size_t, std::size_t)>& progress) {
  using Clock = std::chrono::steady_clock;
  std::vector<SendLine> lines(plan.scales.size());
  std::vector<std::string> correlations(plan.scales.size());
  std::map<std::string, std::size_t> waiting;  // correlation -> line
  // Splits the key GROUP/NODE/SCALE at its first two slashes: "s1/e2/a" gives group s1, node e2,
  // device a. Each send copies the command with the scale's own correlation id, so a retry repeats
  // the same id.
  auto send = [&](std::size_t i) {
    const std::string& key = plan.scales[i];
    const auto first = key.find('/');
    const auto second = key.find('/', first + 1);
    Payload p = command;
    AddString(p, kCommandCorrelation, correlations[i]);
    client.Publish(FormatTopic({key.substr(0, first), "DCMD",
                                key.substr(first + 1, second - first - 1), key.substr(second + 1)}),
                   p.SerializeAsString(), 1, false);
  };
  for (std::size_t i = 0; i < plan.scales.size(); ++i) {
    lines[i] = SendLine{plan.scales[i], "no answer", false};
    correlations[i] = RandomHex(16);
    waiting[correlations[i]] = i;
    view.Expect(correlations[i], plan.scales[i]);
    send(i);
  }
  const auto start = Clock::now();
  int round = 0;
  while (!waiting.empty()) {
    // Read before scanning, so an answer landing after the scan raises the count above seen and
    // the wait below returns at once.
    const std::uint64_t seen = view.AnswerCount();
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (const auto a = view.TakeAnswer(it->first)) {
        lines[it->second].outcome = Describe(*a);
        lines[it->second].done = lines[it->second].outcome == "done";
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
    if (progress) progress(plan.scales.size() - waiting.size(), plan.scales.size());
    const auto elapsed = Clock::now() - start;
    if (waiting.empty() || elapsed >= plan.deadline) break;
    // Retry round k at k/(retries+1) of the deadline.
    const auto next_round = plan.deadline * (round + 1) / (plan.retries + 1);
    // With deadline 5000 ms and 2 retries, the silent scales are sent again at 1666 ms and 3333
    // ms; round counts the resends made.
    if (round < plan.retries && elapsed >= next_round) {
      ++round;
      for (const auto& [correlation, i] : waiting) send(i);
    }
    // Woken by an answer; at the latest for the progress line, the next
    // round or the deadline.
    const auto until = std::min<Clock::duration>(
        round < plan.retries ? next_round : Clock::duration(plan.deadline), elapsed + 200ms);
    // The +1ms makes up for the truncating cast, so the wait does not end just short of its
    // target.
    view.WaitAnswers(seen,
                     std::chrono::duration_cast<std::chrono::milliseconds>(until - elapsed) + 1ms);
  }
  return lines;
}

}  // namespace rd::fleet
