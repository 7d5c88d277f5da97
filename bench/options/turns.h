#pragma once
// Timing a floor and our path in turns, for benchmarks that compare the two.

#include <chrono>
#include <utility>
#include <vector>

#include "bench/options/stats.h"

namespace bench {

// Medians of `bare` (the floor) and `ours`, run `runs` times each in turns, each going first as often
// as the other, so that neither meets a machine warmer or busier than the other.
template <class F, class G>
std::pair<double, double> medianMicrosecondsInTurns(F&& bare, G&& ours, int runs) {
  std::vector<double> floorTimes, ourTimes;
  auto time = [](auto& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < runs; ++i) {
    if (i % 2) ourTimes.push_back(time(ours));
    floorTimes.push_back(time(bare));
    if (i % 2 == 0) ourTimes.push_back(time(ours));
  }
  return {median(floorTimes), median(ourTimes)};
}

}  // namespace bench
