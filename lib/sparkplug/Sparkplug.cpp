/*
 * Builds and reads Sparkplug B topics and payloads: it formats and splits topic strings, checks
 * ids, and adds and reads typed metrics on a protobuf Payload. Each Add function goes through Add,
 * which copies the payload's current timestamp into the metric, so the timestamp must be set
 * before metrics are added. MetricValue reads back the values these functions store.
 */
#include "Sparkplug.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <vector>

namespace rd::sparkplug {

std::string FormatTopic(const Topic& t) {
  std::string topic(kNamespace);
  // Group "G", type "DDATA", node "N" and device "D" give "spBv1.0/G/DDATA/N/D"; an empty device
  // leaves four parts.
  topic += "/" + t.group + "/" + t.type + "/" + t.node;
  if (!t.device.empty()) topic += "/" + t.device;
  return topic;
}

std::optional<Topic> ParseTopic(std::string_view topic) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    // On the last part slash is npos, so substr takes the rest of the topic; a trailing slash
    // yields an empty last part.
    const std::size_t slash = topic.find('/', start);
    parts.emplace_back(topic.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.empty() || parts[0] != kNamespace) return std::nullopt;
  // STATE topics have three parts, and the host goes into node.
  if (parts.size() == 3 && parts[1] == "STATE") return Topic{"", "STATE", parts[2], ""};
  if (parts.size() != 4 && parts.size() != 5) return std::nullopt;
  Topic t{parts[1], parts[2], parts[3], parts.size() == 5 ? parts[4] : ""};
  // A type beginning with 'D' is a device message and needs five parts, while every other type
  // needs four; "spBv1.0/G/NDATA/N/D" is refused.
  const bool device = t.type.size() > 0 && t.type[0] == 'D';
  if (device != (parts.size() == 5)) return std::nullopt;
  return t;
}

bool ValidId(std::string_view id) {
  return !id.empty() && id.find_first_of("/+#") == std::string_view::npos;
}

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string RandomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  // Asking for 3 bytes needs 6 digits, all taken from one 32-bit word, lowest nibble first; each
  // word yields at most 8 digits.
  while (out.size() < 2 * bytes) {
    std::uint32_t word = device();
    for (int i = 0; i < 8 && out.size() < 2 * bytes; ++i, word >>= 4) out += kDigits[word & 0xF];
  }
  return out;
}

namespace {

Metric* Add(Payload& p, const std::string& name, DataType type) {
  Metric* m = p.add_metrics();
  m->set_name(name);
  m->set_datatype(static_cast<std::uint32_t>(type));
  m->set_timestamp(p.timestamp());
  return m;
}

}  // namespace

Metric* AddInt32(Payload& p, const std::string& name, std::optional<std::int32_t> value) {
  Metric* m = Add(p, name, DataType::kInt32);
  if (value) {
    // A negative value is kept as its 32-bit two's complement: -1 is stored as 0xFFFFFFFF, and
    // MetricValue turns it back into -1.
    m->set_int_value(static_cast<std::uint32_t>(*value));
  } else {
    m->set_is_null(true);
  }
  return m;
}

Metric* AddUInt64(Payload& p, const std::string& name, std::uint64_t value) {
  Metric* m = Add(p, name, DataType::kUInt64);
  m->set_long_value(value);
  return m;
}

Metric* AddBool(Payload& p, const std::string& name, bool value) {
  Metric* m = Add(p, name, DataType::kBoolean);
  m->set_boolean_value(value);
  return m;
}

Metric* AddString(Payload& p, const std::string& name, std::optional<std::string> value) {
  Metric* m = Add(p, name, DataType::kString);
  if (value) {
    m->set_string_value(std::move(*value));
  } else {
    m->set_is_null(true);
  }
  return m;
}

nlohmann::json MetricValue(const Metric& m) {
  // The null flag wins over any value that is also set.
  if (m.is_null() || m.value_case() == Metric::VALUE_NOT_SET) return nullptr;
  const auto type = static_cast<DataType>(m.datatype());
  switch (m.value_case()) {
    case Metric::kIntValue: {
      const std::uint32_t v = m.int_value();
      // Signed types are carried as their two's complement in 32 bits.
      if (type == DataType::kInt8) return static_cast<std::int8_t>(v);
      if (type == DataType::kInt16) return static_cast<std::int16_t>(v);
      if (type == DataType::kInt32) return static_cast<std::int32_t>(v);
      // Unsigned and any other types come back as the unsigned 32-bit value.
      return v;
    }
    case Metric::kLongValue:
      if (type == DataType::kInt64) return static_cast<std::int64_t>(m.long_value());
      return m.long_value();
    case Metric::kBooleanValue:
      return m.boolean_value();
    case Metric::kStringValue:
      return m.string_value();
    case Metric::kFloatValue:
      return m.float_value();
    case Metric::kDoubleValue:
      return m.double_value();
    default:
      throw std::invalid_argument("metric \"" + m.name() +
                                  "\" has a value of a type not used here");
  }
}

// Returns the first metric with the name, in payload order, and nullptr when there is none.
const Metric* FindMetric(const Payload& p, std::string_view name) {
  for (const Metric& m : p.metrics()) {
    if (m.name() == name) return &m;
  }
  return nullptr;
}

// The death payload carries only bdSeq, timestamped now.
std::string DeathPayload(std::uint64_t bd_seq) {
  Payload p;
  p.set_timestamp(NowMs());
  AddUInt64(p, kBdSeq, bd_seq);
  return p.SerializeAsString();
}

}  // namespace rd::sparkplug
