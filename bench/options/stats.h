#pragma once
// What the benchmarks tell of a set of timings: its median and its percentiles.

#include <vector>

namespace bench {

// The value at the fraction `q` (0 to 1) of the sorted values, by nearest rank from below:
// the one at index q * n, the last for q = 1. 0 when there are none.
double percentile(std::vector<double> values, double q);
// The middle value (of an even count, the upper of the two middle ones): percentile 0.5.
// 0 when there are none.
double median(std::vector<double> values);
// The value at the fraction `q` of the sorted values, read between the two nearest ranks
// (0 the least, 1 the largest). 0 when there are none.
double interpolatedQuantile(std::vector<double> values, double q);

}  // namespace bench
