#pragma once
// The figures the benchmarks print: the time since a moment, and the median, 95th percentile
// and worst of a run's samples; and each figure's verdict against its target, which decides the
// benchmark's exit status.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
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

// What a figure must be: below a bound (times, memory) or at least a bound (rates, ratios).
struct Target {
  enum class Kind { kBelow, kAtLeast };
  Kind kind = Kind::kBelow;
  double bound = 0;

  [[nodiscard]] bool held_by(double value) const {
    return kind == Kind::kBelow ? value < bound : value >= bound;
  }
};

inline Target below(double bound) {
  return {Target::Kind::kBelow, bound};
}
inline Target at_least(double bound) {
  return {Target::Kind::kAtLeast, bound};
}

// The verdicts of one benchmark's figures. Each check prints the figure, its target and whether
// it holds; exit_status() prints the summary and gives what main returns: 0 when every figure
// held, 1 when any was missed (and when none was checked, since then nothing was shown).
class Verdicts {
 public:
  explicit Verdicts(std::string benchmark) : benchmark_(std::move(benchmark)) {}

  // `unit` follows the value and the bound ("ms", "MiB", "" for a ratio); gives whether it held.
  bool check(std::string_view figure, double value, std::string_view unit, Target target) {
    const bool held = target.held_by(value);
    const std::string space = unit.empty() ? "" : " ";
    // Three decimals, so that a figure just short of its bound never reads as the bound.
    std::printf("%-48.*s %11.3f%s%.*s   target %s %.3f%s%.*s   %s\n",
                static_cast<int>(figure.size()), figure.data(), value, space.c_str(),
                static_cast<int>(unit.size()), unit.data(),
                target.kind == Target::Kind::kBelow ? "<" : ">=", target.bound, space.c_str(),
                static_cast<int>(unit.size()), unit.data(), held ? "holds" : "MISSED");
    std::fflush(stdout);
    ++checked_;
    if (!held) {
      missed_.emplace_back(figure);
    }
    return held;
  }

  [[nodiscard]] bool all_held() const { return checked_ > 0 && missed_.empty(); }

  int exit_status() const {
    if (checked_ == 0) {
      std::printf("%s: no figure was checked against a target\n", benchmark_.c_str());
    } else if (missed_.empty()) {
      std::printf("%s: all %d figures within their targets\n", benchmark_.c_str(), checked_);
    } else {
      std::printf("%s: %zu of %d figures MISSED their targets:", benchmark_.c_str(), missed_.size(),
                  checked_);
      for (std::size_t i = 0; i < missed_.size(); ++i) {
        std::printf("%s %s", i == 0 ? "" : ";", missed_[i].c_str());
      }
      std::printf("\n");
    }
    std::fflush(stdout);
    return all_held() ? 0 : 1;
  }

 private:
  std::string benchmark_;
  int checked_ = 0;
  std::vector<std::string> missed_;
};

}  // namespace glimmerbox_bench
