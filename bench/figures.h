#pragma once
// The figures the benchmarks print: the time since a moment, and the median, 95th percentile
// and worst of a run's samples.

#include <algorithm>
#include <chrono>
#include <vector>

namespace glimmerbox_bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double median = 0;
  double p95 = 0;
  double worst = 0;
};

// Of at least one sample.
inline Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  return {at(0.5), at(0.95), values.back()};
}

}  // namespace glimmerbox_bench
