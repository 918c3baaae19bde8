/*
 * Histogram keeps one atomic count per bucket, and Take turns those counts into running totals.
 * Exposition builds the scrape text by appending to one string: each family gets a Header (HELP
 * and TYPE lines) followed by its Sample or Histogram lines. Label values and HELP text are
 * escaped before they are appended. WriteProcess writes one gauge or counter family for each
 * process figure that is present.
 */
#include "Metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace rd::metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double value) {
  // lower_bound finds the first bound that is >= value, so a value equal to a bound falls in that
  // bound's bucket. With bounds {1, 5}: 5 goes to index 1, and 7 goes to index 2 (+Inf).
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  counts_[static_cast<std::size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Figures Histogram::Take() const {
  Figures f;
  f.bounds = bounds_;
  std::uint64_t total = 0;
  // The running total makes each entry cumulative, so the last entry is the total count. The slots
  // are loaded one at a time, so an Observe running at the same moment can show in some entries or
  // in the sum but not in the others.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    f.cumulative.push_back(total);
  }
  f.sum = sum_.load(std::memory_order_relaxed);
  return f;
}

std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  // Whole values below 1e15 are printed through long long, with no exponent, and stay inside its
  // range. For example, 3.0 gives "3", while 2.5 goes through the double path and gives "2.5".
  const bool whole = value == std::floor(value) && std::fabs(value) < 1e15;
  const auto end = whole ? std::to_chars(text, text + sizeof text, static_cast<long long>(value))
                         : std::to_chars(text, text + sizeof text, value);
  return std::string(text, end.ptr);
}

namespace {

// HELP text escapes \ and line feeds only.
std::string EscapeHelp(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void AppendLabels(std::string& out, const Labels& labels, std::string_view le = {}) {
  // With no labels and no le, no braces are written at all.
  if (labels.empty() && le.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    // Only the value is escaped; the label name is appended as it is.
    out.append(name).append("=\"").append(EscapeLabel(value)) += '"';
  }
  if (!le.empty()) {
    if (!first) out += ',';
    out.append("le=\"").append(le) += '"';
  }
  out += '}';
}

}  // namespace

void Exposition::Header(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ").append(EscapeHelp(help)) += '\n';
  text_.append("# TYPE ").append(name).append(" ").append(type) += '\n';
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  text_.append(name);
  AppendLabels(text_, labels);
  text_.append(" ").append(FormatValue(value)) += '\n';
}

void Exposition::Histogram(std::string_view name, const Labels& labels,
                           const Histogram::Figures& f) {
  const std::string base(name);
  for (std::size_t i = 0; i < f.cumulative.size(); ++i) {
    // There is one cumulative entry more than there are bounds, and that last entry gets
    // le="+Inf". Bounds {0.5, 1} give the buckets le="0.5", le="1" and le="+Inf".
    const std::string le = i < f.bounds.size() ? FormatValue(f.bounds[i]) : "+Inf";
    text_.append(base).append("_bucket");
    AppendLabels(text_, labels, le);
    text_.append(" ").append(FormatValue(static_cast<double>(f.cumulative[i]))) += '\n';
  }
  Sample(base + "_sum", labels, f.sum);
  // The count is the last cumulative entry, the same number as the +Inf bucket.
  Sample(base + "_count", labels,
         f.cumulative.empty() ? 0.0 : static_cast<double>(f.cumulative.back()));
}

void WriteProcess(Exposition& out, const ProcessFigures& p) {
  const auto one = [&out](const char* name, const char* type, const char* help,
                          const std::optional<double>& value) {
    // A figure this platform lacks writes neither its header nor its sample.
    if (!value) return;
    out.Header(name, type, help);
    out.Sample(name, {}, *value);
  };
  one("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
      p.cpu_seconds);
  one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.resident_bytes);
  one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtual_bytes);
  one("process_open_fds", "gauge", "Number of open file descriptors (on Windows: handles).",
      p.open_fds);
  one("process_max_fds", "gauge", "Maximum number of open file descriptors.", p.max_fds);
  one("process_start_time_seconds", "gauge",
      "Start time of the process since unix epoch in seconds.", p.start_time_seconds);
}

}  // namespace rd::metrics
