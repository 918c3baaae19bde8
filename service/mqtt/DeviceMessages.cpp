/*
 * Converts between scale snapshots, command answers and Sparkplug payloads. AddScaleMetrics and
 * AddNodeAnswerMetrics fill birth and data payloads, and write null answer metrics when there is
 * no last answer, so a birth always declares them. DecodeCommand runs the anonymous Decode inside
 * a catch, so any refusal becomes the command's error text. AddAnswerMetrics writes the answer
 * block that both birth builders and the answers themselves use.
 */
#include "DeviceMessages.h"

#include <stdexcept>

#include "StableReading.h"
#include "Text.h"

namespace rd::service {

using namespace sparkplug;

bool Alive(const Snapshot& s) {
  return s.state == LinkState::kConnecting || s.state == LinkState::kConnected;
}

void AddScaleMetrics(Payload& p, const Snapshot& s, bool birth, const ScaleEntry& scale,
                     const std::optional<LastAnswer>& last) {
  const std::optional<Reading>& r = s.reading;
  AddInt32(p, "Weight", r ? std::optional(r->weight) : std::nullopt);
  AddInt32(p, "Tare", r ? r->tare : std::nullopt);
  AddInt32(p, "Division", r ? std::optional(r->division) : std::nullopt);
  AddBool(p, "Stable", r && r->stable);
  AddString(p, "State", StateName(s.state));
  AddString(p, "WeightState", WeightStateName(StateOf(s, scale)));
  AddInt32(p, "Result", s.result);
  AddString(p, "Error", s.error);
  // Data payloads stop here; births add Connection and the answer block.
  if (!birth) return;
  AddString(p, "Connection", scale.connection);
  if (last) {
    AddAnswerMetrics(p, last->command, last->answer);
    return;
  }
  // Without a last answer, the five answer metrics are still written, as null.
  AddString(p, kCommandName, std::nullopt);
  AddString(p, kCommandCorrelation, std::nullopt);
  AddInt32(p, kCommandResult, std::nullopt);
  AddString(p, kCommandMeaning, std::nullopt);
  AddString(p, kCommandError, std::nullopt);
}

void AddNodeAnswerMetrics(Payload& p, const std::optional<LastAnswer>& last) {
  if (last) return AddAnswerMetrics(p, last->command, last->answer, last->scale);
  // Writes the same null block plus Command/Scale, matching what AddAnswerMetrics writes when
  // given a scale.
  AddString(p, kCommandScale, std::nullopt);
  AddString(p, kCommandName, std::nullopt);
  AddString(p, kCommandCorrelation, std::nullopt);
  AddInt32(p, kCommandResult, std::nullopt);
  AddString(p, kCommandMeaning, std::nullopt);
  AddString(p, kCommandError, std::nullopt);
}

namespace {

// Reads `c` from the payload; throws with the reason it is refused. The
// name and correlation id are read first, so that a refusal carries them.
void Decode(const std::string& payload, DeviceCommand& c) {
  Payload p;
  if (!p.ParseFromString(payload)) {
    throw std::invalid_argument("the DCMD is not a Sparkplug B payload");
  }
  // A metric absent here leaves its field empty; a missing name is refused only after the whole
  // body has been checked.
  for (const std::string_view name : {kCommandCorrelation, kCommandName}) {
    const Metric* m = FindMetric(p, name);
    if (m == nullptr) continue;
    // A null or non-string value is refused.
    if (m->value_case() != Metric::kStringValue || m->is_null()) {
      throw std::invalid_argument(std::string(name) + " takes a string");
    }
    const bool is_name = name == kCommandName;
    std::string& field = is_name ? c.name : c.correlation;
    if (ValidUtf8(m->string_value())) {
      field = m->string_value();
      continue;
    }
    // An id that is not text is not given back; a name is shown escaped.
    if (is_name) field = Printable(m->string_value());
    throw std::invalid_argument(std::string(name) + " is not valid UTF-8");
  }
  nlohmann::json body = nlohmann::json::object();
  for (const Metric& m : p.metrics()) {
    if (!ValidUtf8(m.name())) {
      throw std::invalid_argument("the metric name \"" + Printable(m.name()) +
                                  "\" is not valid UTF-8");
    }
    // Name and correlation are kept out of the body, so the command parser sees only properties.
    if (m.name() == kCommandName || m.name() == kCommandCorrelation) continue;
    const nlohmann::json value = MetricValue(m);
    if (value.is_string() && !ValidUtf8(value.get_ref<const std::string&>())) {
      throw std::invalid_argument(m.name() + " is not valid UTF-8");
    }
    // A repeated metric name overwrites the earlier value.
    body[m.name()] = value;
  }
  if (c.name.empty()) {
    throw std::invalid_argument(std::string("the DCMD has no ") + kCommandName + " metric");
  }
  c.member = FindCommand(c.name);
  if (c.member == nullptr) throw std::invalid_argument("unknown command \"" + c.name + "\"");
  // A parse failure is stored rather than thrown, so member stays set and the refusal still names
  // the known command.
  const Outcome parsed = ParseCommandBody(body.dump(), c.puts);
  if (!parsed.Ok()) c.error = parsed.error;
}

}  // namespace

DeviceCommand DecodeCommand(const std::string& payload) {
  DeviceCommand c;
  try {
    Decode(payload, c);
  } catch (const std::exception& e) {
    // Every thrown refusal clears member; the name and correlation read before the throw are kept.
    c.member = nullptr;
    c.error = e.what();
  }
  return c;
}

void AddAnswerMetrics(Payload& p, const DeviceCommand& c, const CommandAnswer& a,
                      const std::string& scale) {
  if (!scale.empty()) AddString(p, kCommandScale, scale);
  // The known command's own name is preferred over the text as sent.
  AddString(p, kCommandName, c.member ? std::string(c.member->name) : c.name);
  AddString(p, kCommandCorrelation, c.correlation);
  AddInt32(p, kCommandResult, a.result);
  // Without a result, the meaning is the fixed word "error".
  AddString(p, kCommandMeaning, a.result ? ResultMeaning(*a.result) : "error");
  AddString(p, kCommandError, a.error);
}

}  // namespace rd::service
