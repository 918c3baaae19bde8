/*
 * Folds the broker's Sparkplug messages into a map of nodes and their scales, and files command
 * answers by correlation id. Take, called for each incoming message, builds the picture; Expect
 * and TakeAnswer manage pending answers. Every method locks mutex_, and the readers return copies.
 * One condition variable is signalled for both answers and births; WaitAnswers and WaitBirths each
 * wait on it with their own counter. Expect must precede the command's publication: an answer
 * under an id not yet expected is neither kept nor counted as misfiled.
 */
#include "FleetView.h"

#include <algorithm>
#include <sstream>

#include "Text.h"

namespace rd::fleet {

using namespace sparkplug;

namespace {

// Misfiled messages kept to be shown; beyond, only counted.
constexpr std::size_t kMaxMisfiledKept = 20;

std::optional<std::int32_t> IntOf(const Payload& p, const char* name) {
  const Metric* m = FindMetric(p, name);
  if (m == nullptr || m->is_null() || m->value_case() != Metric::kIntValue) return std::nullopt;
  return static_cast<std::int32_t>(m->int_value());
}

std::optional<std::string> TextOf(const Payload& p, const char* name) {
  const Metric* m = FindMetric(p, name);
  if (m == nullptr || m->value_case() != Metric::kStringValue) return std::nullopt;
  return m->string_value();
}

// Only metrics present in the payload change the view; a Weight that is present but null or not an
// integer clears the weight shown.
void Update(ScaleView& s, const Payload& p) {
  if (const auto state = TextOf(p, "State")) s.state = *state;
  if (const auto c = TextOf(p, "Connection")) s.connection = *c;
  if (FindMetric(p, "Weight") != nullptr) s.weight = IntOf(p, "Weight");
  if (const Metric* m = FindMetric(p, "Stable")) s.stable = m->boolean_value();
}

}  // namespace

void FleetView::Expect(const std::string& correlation, const std::string& scale_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  expected_[correlation] = scale_key;
}

bool FleetView::FromScaleAsked(const Topic& t, const Payload& p,
                               const std::string& scale_key) const {
  const auto scale = TextOf(p, kCommandScale);
  // A scale's own DDATA or DBIRTH must have the asked scale as its topic, and any Scale metric
  // must agree. A node's NDATA or NBIRTH has no device in its topic, so it must name the scale in
  // that metric.
  if (t.type == "DDATA" || t.type == "DBIRTH") {
    return scale_key == t.group + "/" + t.node + "/" + t.device && (!scale || *scale == t.device);
  }
  if (t.type == "NDATA" || t.type == "NBIRTH") {
    return scale && scale_key == t.group + "/" + t.node + "/" + *scale;
  }
  return false;
}

bool FleetView::Take(const std::string& topic, const std::string& payload) {
  const auto t = ParseTopic(topic);
  // States, and commands including this tool's own, are not edge node output and are ignored.
  if (!t || t->type == "STATE" || t->type == "NCMD" || t->type == "DCMD") return false;
  Payload p;
  if (!p.ParseFromString(payload)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string node_key = t->group + "/" + t->node;
  // Any message that gets this far creates its node's entry if absent, offline until an NBIRTH.
  NodeView& node = nodes_[node_key];
  const auto correlation = TextOf(p, kCommandCorrelation);
  const auto expected = correlation ? expected_.find(*correlation) : expected_.end();
  if (expected != expected_.end() && FromScaleAsked(*t, p, expected->second)) {
    Answer a{expected->second, IntOf(p, kCommandResult), TextOf(p, kCommandMeaning).value_or(""),
             TextOf(p, kCommandError).value_or("")};
    // A second answer on the same id, such as a DBIRTH repeating it, overwrites the first and
    // counts again.
    answers_[*correlation] = std::move(a);
    ++answer_count_;
    answered_.notify_all();
  } else if (expected != expected_.end()) {
    // Every misfiled message is counted; only the first twenty are kept to be shown.
    ++misfiled_count_;
    if (misfiled_.size() < kMaxMisfiledKept) misfiled_.push_back({topic, expected->second});
  }
  if (t->type == "NBIRTH" || t->type == "DBIRTH") {
    ++births_;
    answered_.notify_all();
  }
  if (t->type == "NBIRTH") {
    node.online = true;
    node.scales.clear();
    if (const Metric* m = FindMetric(p, kBdSeq)) node.bd_seq = m->long_value();
    // Every scale of the node; those without a DBIRTH are lost.
    const std::string names = TextOf(p, kScales).value_or("");
    // Splits the comma-separated names, skipping empty pieces: "a,,b" gives a and b, both lost
    // until their DBIRTH makes them alive.
    for (std::size_t at = 0; at < names.size();) {
      const std::size_t comma = std::min(names.find(',', at), names.size());
      if (comma > at) node.scales[names.substr(at, comma - at)].state = "lost";
      at = comma + 1;
    }
  } else if (t->type == "NDEATH") {
    const Metric* m = FindMetric(p, kBdSeq);
    // Only a death whose bdSeq matches the node's latest NBIRTH takes it offline; its scales stay
    // listed but not alive.
    if (m == nullptr || m->long_value() != node.bd_seq) return false;  // an older session's
    node.online = false;
    for (auto& [name, scale] : node.scales) scale.alive = false;
  } else if (t->type == "DBIRTH") {
    ScaleView& scale = node.scales[t->device];
    // A DBIRTH starts the scale afresh, so values from its previous life do not linger.
    scale = ScaleView{};
    scale.alive = true;
    Update(scale, p);
  } else if (t->type == "DDATA") {
    Update(node.scales[t->device], p);
  } else if (t->type == "DDEATH") {
    node.scales[t->device].alive = false;
  }
  return true;
}

std::map<std::string, NodeView> FleetView::Nodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_;
}

std::vector<std::string> FleetView::Scales(const std::string& group, const std::string& node,
                                           const std::string& scale) const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [node_key, n] : nodes_) {
    const auto slash = node_key.find('/');
    // The node key splits at its first slash into group and node; empty filters match any, and
    // offline nodes are left out.
    if (!n.online || (!group.empty() && node_key.substr(0, slash) != group) ||
        (!node.empty() && node_key.substr(slash + 1) != node)) {
      continue;
    }
    for (const auto& [name, s] : n.scales) {
      if (scale.empty() || name == scale) out.push_back(node_key + "/" + name);
    }
  }
  return out;
}

std::uint64_t FleetView::Births() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return births_;
}

void FleetView::WaitBirths(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  answered_.wait_for(lock, timeout, [&] { return births_ > seen; });
}

std::optional<Answer> FleetView::TakeAnswer(const std::string& correlation) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = answers_.find(correlation);
  if (it == answers_.end()) return std::nullopt;
  Answer a = std::move(it->second);
  answers_.erase(it);
  return a;
}

std::uint64_t FleetView::AnswerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_count_;
}

void FleetView::WaitAnswers(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  answered_.wait_for(lock, timeout, [&] { return answer_count_ > seen; });
}

std::uint64_t FleetView::MisfiledCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return misfiled_count_;
}

std::vector<Misfiled> FleetView::MisfiledSeen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return misfiled_;
}

std::string FleetView::Table() const {
  std::ostringstream out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [node_key, n] : nodes_) {
    out << Printable(node_key) << "  " << (n.online ? "online" : "offline") << ", "
        << n.scales.size() << (n.scales.size() == 1 ? " scale\n" : " scales\n");
    for (const auto& [name, s] : n.scales) {
      out << "  " << Printable(node_key + "/" + name) << "  "
          << (!n.online ? "offline"
              : s.alive ? Printable(s.state)
                        : "lost")
          << "  ";
      if (s.weight) {
        out << *s.weight << (s.stable ? " stable" : " moving");
      } else {
        out << "-";
      }
      if (!s.connection.empty()) out << "  (" << Printable(s.connection) << ")";
      out << "\n";
    }
  }
  return out.str();
}

}  // namespace rd::fleet
