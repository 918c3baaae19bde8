// What a scale's monitor counts of its exchanges (ScaleCounters, the last
// failed exchange) for /metrics and the page.
#include "ScaleMonitor.h"

namespace rd::service {

std::optional<ExchangeError> ScaleMonitor::LastError() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_error_;
}

void ScaleMonitor::Failed(std::string what) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_ = ExchangeError{std::move(what), std::chrono::system_clock::now()};
}

void ScaleMonitor::Count(std::string_view kind, std::int32_t result,
                         std::chrono::steady_clock::time_point began) {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  const std::string k(kind);
  counters_.exchanges.At({k, std::to_string(result)}).Add();
  counters_.durations.At({k}).Observe(took.count());
  if (result != kResultDone) {
    Failed(k + ": " + ResultMeaning(result) + " (" + std::to_string(result) + ")");
  }
}

}  // namespace rd::service
