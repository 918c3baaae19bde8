// The Sparkplug payloads of one scale: its birth and data metrics from a
// snapshot, a command taken from a DCMD, and the answer to it.
//
// Scale metrics: Weight, Tare, Division (Int32, null without a reading),
// Stable (Boolean), State (String), Result (Int32, of the last reading),
// Error (String), Connection (String, births only) and the answer to the
// last command: Command/Name, Command/Correlation, Command/Result (Int32,
// null for a command refused before it ran), Command/Meaning and
// Command/Error (String).
//
// A DCMD carries Command/Name ("SetGoods"), Command/Correlation (any UTF-8
// text, given back in the answer) and the command's properties by their
// names (Goods: String; Tare, Lock1 ...: an integer type). Births carry the
// answer to the last command (null metrics before the first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CommandBody.h"
#include "ScaleMonitor.h"
#include "Sparkplug.h"

namespace rd::service {

// A scale the node shows as a device (births it): connecting or connected.
bool Alive(const Snapshot& snapshot);

struct DeviceCommand {
  std::string name;         // valid UTF-8 (an invalid one is shown escaped)
  std::string correlation;  // valid UTF-8 (an invalid one is refused, left empty)
  const MemberInfo* member = nullptr;
  PropertyPuts puts;
  std::string error;  // set: the command is refused with this text
};

struct CommandAnswer {
  std::optional<std::int32_t> result;  // empty when the command did not run
  std::string error;
};

// What a birth repeats of the last answer.
struct LastAnswer {
  DeviceCommand command;  // name, correlation and member only
  CommandAnswer answer;
  std::string scale;  // for the node's birth: the scale it named
};

// The reading metrics (DDATA), WeightState among them; with `birth` every
// metric (DBIRTH), the last answer's among them (null without one).
void AddScaleMetrics(sparkplug::Payload& p, const Snapshot& s, bool birth, const ScaleEntry& scale,
                     const std::optional<LastAnswer>& last = std::nullopt);

// The node's birth metrics for answers: the last one given on the node's
// NDATA (with Command/Scale), null without one.
void AddNodeAnswerMetrics(sparkplug::Payload& p, const std::optional<LastAnswer>& last);

// Takes a DCMD payload apart and checks it as the HTTP API checks a body;
// whatever the payload holds, the command comes back (refused with a
// reason when it cannot run).
DeviceCommand DecodeCommand(const std::string& payload);

// The answer metrics; `scale` set adds Command/Scale (an answer on NDATA).
void AddAnswerMetrics(sparkplug::Payload& p, const DeviceCommand& command,
                      const CommandAnswer& answer, const std::string& scale = {});

}  // namespace rd::service
