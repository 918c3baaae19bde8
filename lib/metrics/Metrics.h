// Counters, gauges and histograms of a program, and the Prometheus text
// exposition format (version 0.0.4) they are written in. Recording is
// lock-free (atomics); a family of labelled series takes a shared lock to
// find its series and an exclusive one only to add a new series. Small on
// purpose: the same code serves the Linux and the Windows (MinGW) builds,
// which no packaged client library does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rd::metrics {

inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);

  struct Figures {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf
    double sum = 0;
  };
  Figures Take() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bound, then +Inf
  std::atomic<double> sum_{0};
};

// Series of one metric told apart by their label values (in the order of
// the family's label names). At most `max_series`: a further label set
// shares one spare series that is never written out, so that no input can
// grow the page without bound.
template <class Series>
class Family {
 public:
  using Make = std::function<std::unique_ptr<Series>()>;
  explicit Family(
      Make make = [] { return std::make_unique<Series>(); }, std::size_t max_series = 256)
      : make_(std::move(make)), max_series_(max_series), spare_(make_()) {}

  Series& At(const std::vector<std::string>& values) {
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      const auto it = series_.find(values);
      if (it != series_.end()) return *it->second;
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const auto it = series_.find(values);
    if (it != series_.end()) return *it->second;
    if (series_.size() >= max_series_) return *spare_;
    return *series_.emplace(values, make_()).first->second;
  }

  // Each series in the order of its label values.
  void ForEach(
      const std::function<void(const std::vector<std::string>&, const Series&)>& each) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const auto& [values, series] : series_) each(values, *series);
  }

 private:
  const Make make_;
  const std::size_t max_series_;
  mutable std::shared_mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;
  std::unique_ptr<Series> spare_;
};

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// The text of one scrape, family by family: Header once, then its samples.
class Exposition {
 public:
  // type: "counter", "gauge", "histogram" (or "untyped").
  void Header(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  // name_bucket{..., le="B"}, name_sum, name_count.
  void Histogram(std::string_view name, const Labels& labels, const Histogram::Figures& figures);
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// A label value with \, " and a line feed escaped.
std::string EscapeLabel(std::string_view value);
// A sample value: whole numbers without exponent, +Inf, -Inf, NaN.
std::string FormatValue(double value);

// The standard process figures (the ones this platform has).
struct ProcessFigures {
  std::optional<double> resident_bytes;
  std::optional<double> virtual_bytes;
  std::optional<double> open_fds;  // on Windows: open handles
  std::optional<double> max_fds;
  std::optional<double> cpu_seconds;
  std::optional<double> start_time_seconds;  // since the Unix epoch
};
ProcessFigures ReadProcess();
// The process_* families of the figures.
void WriteProcess(Exposition& out, const ProcessFigures& figures);
// "linux-x86_64", "windows-x64", ...
const char* Platform();

}  // namespace rd::metrics
