/*
 * Sorts a copy of the timings and reads a quantile from it, either by truncated rank or
 * interpolated; none gives 0.
 */
#include "bench/options/stats.h"

#include <algorithm>
#include <cstddef>

namespace bench {

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // {40,10,30,20} at 0.25 gives rank 1, so 20; at q 1, rank n is clamped to the last.
  const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(rank))];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double interpolatedQuantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // {1..10} at 0.95 gives position 8.55, so 9 + 0.55 = 9.55.
  const double position = std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(position);
  if (below + 1 >= values.size()) return values.back();
  return values[below] + (position - static_cast<double>(below)) * (values[below + 1] - values[below]);
}

}  // namespace bench
