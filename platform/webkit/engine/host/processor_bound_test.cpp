#include "platform/webkit/engine/host/processor_bound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace wv_engine {
namespace {

// A stretch of a process's life: `seconds` long, using `cores` of processor time a second.
struct Stretch {
  double seconds;
  double cores;
};

// Readings every `tickMs` through the stretches, from `startMs` with `startCpuMs` used; the
// time (ms) of the first reading found heavy, -1 for none. Times and CPU are whole
// milliseconds, so no reading falls on the bound's edge by rounding.
long firstHeavyMs(ProcessorBound& bound, const std::vector<Stretch>& stretches, long startMs = 0,
                  long startCpuMs = 0) {
  constexpr long kTickMs = 100;
  long nowMs = startMs;
  long cpuMs = startCpuMs;
  if (bound.read(static_cast<double>(nowMs) / 1000.0, static_cast<double>(cpuMs) / 1000.0)) return nowMs;
  for (const Stretch& s : stretches) {
    const long perTick = std::lround(s.cores * kTickMs);
    for (long t = 0; t < std::lround(s.seconds * 1000); t += kTickMs) {
      nowMs += kTickMs;
      cpuMs += perTick;
      if (bound.read(static_cast<double>(nowMs) / 1000.0, static_cast<double>(cpuMs) / 1000.0)) return nowMs;
    }
  }
  return -1;
}

TEST(ProcessorBound, EndsWhatABrowserEndsAsAHeavyAd) {
  struct Case {
    const char* name;
    std::vector<Stretch> stretches;
    long heavyAtMs;  // -1: never
  };
  const Case cases[] = {
      {"a worker looping on one core is heavy once it used over 15 s", {{40, 1}}, 15100},
      {"twelve busy workers on three cores are heavy in a little over 5 s", {{40, 3}}, 5100},
      {"a page just under half a core for a minute is not", {{60, 0.45}}, -1},
      {"a page just over half a core is heavy within its first 30 s", {{40, 0.55}}, 27300},
      {"bursts of 10 s far enough apart never hold 15 s in 30 s", {{10, 1}, {25, 0}, {10, 1}, {25, 0}, {10, 1}}, -1},
      {"bursts of 10 s closer together do", {{10, 1}, {10, 0}, {10, 1}}, 25100},
      {"a quarter of a core is within the window, and heavy once over 60 s in all",
       {{300, 0.25}},
       240100},
      {"a page idle for long and then busy is held to the window from then", {{120, 0}, {20, 1}}, 135100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorBound bound;
    EXPECT_EQ(firstHeavyMs(bound, c.stretches), c.heavyAtMs);
  }
}

TEST(ProcessorBound, StaysHeavyAndCountsAnotherAdFromItsStart) {
  ProcessorBound bound;
  // Fifty seconds in all, then another ad: its own fifty are not over the bound in all.
  ASSERT_EQ(firstHeavyMs(bound, {{200, 0.25}}), -1);
  bound.restart();
  EXPECT_EQ(firstHeavyMs(bound, {{200, 0.25}}, 300000, 50000), -1);
  // Another ad after one that was busy just now: what the last used is not its own.
  ProcessorBound busy;
  ASSERT_EQ(firstHeavyMs(busy, {{14, 1}}), -1);
  busy.restart();
  EXPECT_EQ(firstHeavyMs(busy, {{14, 1}}, 14000, 14000), -1);
  EXPECT_EQ(firstHeavyMs(busy, {{2, 1}}, 28000, 28000), 29100);
  // Heavy stays heavy, whatever the readings after; readings that go back change nothing.
  EXPECT_TRUE(busy.read(100, 28));
  EXPECT_TRUE(busy.heavy());
  ProcessorBound back;
  ASSERT_FALSE(back.read(10, 100));
  ASSERT_FALSE(back.read(5, 50));  // counts as (10, 100)
  EXPECT_FALSE(back.read(20, 114));
  EXPECT_TRUE(back.read(21, 116));
  // A watch that read nothing for longer than the window compares nothing across the gap.
  ProcessorBound gap;
  ASSERT_FALSE(gap.read(0, 0));
  EXPECT_FALSE(gap.read(100, 40));
  // Readings of another source (a test's hand-driven clock, earlier than the real one, and
  // processor time from 0): counted from their own first, not held to the last real one.
  ProcessorBound handed;
  ASSERT_FALSE(handed.read(7000, 5));
  handed.startAfresh();
  ASSERT_FALSE(handed.read(1000, 0));
  EXPECT_FALSE(handed.read(1000, 14));
  EXPECT_TRUE(handed.read(1000, 16));
}

// The kernel's line read as it is written, whatever the process calls itself; a line cut
// short, or none, is no reading.
TEST(ProcessorBound, ReadsAProcesssTimeOnACpuFromItsStatLine) {
  struct Case {
    const char* name;
    const char* text;
    double seconds;
  };
  const Case cases[] = {
      {"a web process", "4242 (WebKitWebProces) R 4000 4000 4000 0 -1 4194560 9000 0 12 0 1250 350 0 0 20 0 31 0 900",
       16.0},
      {"a name with spaces and parentheses", "7 (a) b (c d) S 1 7 7 0 -1 4194304 1 0 0 0 100 50 0 0 20 0 1 0 5", 1.5},
      {"a line cut before its times", "7 (a) S 1 7 7 0 -1 4194304 1 0 0 0", -1},
      {"no name", "7 a S 1 7 7 0 -1 4194304 1 0 0 0 100 50", -1},
      {"nothing", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(processorSecondsOfStat(c.text, 100), c.seconds);
  }
  // This process's own line reads.
  FILE* file = std::fopen("/proc/self/stat", "r");
  ASSERT_TRUE(file);
  char text[1024] = {};
  ASSERT_GT(std::fread(text, 1, sizeof text - 1, file), 0u);
  std::fclose(file);
  EXPECT_GE(processorSecondsOfStat(text, 100), 0);
}

// Random readings (uneven ticks, from a few ms to seconds, of a process now idle, now on
// several cores, its page now and then replaced) against the rule written the slow way:
// every pair of readings since the page's start. A reading the bound finds heavy has a
// pair within the window over its share, or is over the bound in all (never an ad that
// is not heavy); and a pair within the window less the keeping step over its share is
// always found (never a heavy ad missed by more than that).
TEST(ProcessorBound, RandomReadingsAgreeWithEveryPairOfReadings) {
  const ProcessorBound::Limits limits;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    ProcessorBound bound;
    struct Reading {
      double now;
      double cpu;
    };
    std::vector<Reading> page;  // readings since the page's start
    long nowMs = 0, cpuMs = 0;
    double cores = 0;
    bool heavy = false;
    for (int step = 0; step < 3000; ++step) {
      if (random() % 200 == 0) cores = static_cast<double>(random() % 300) / 100.0;
      if (random() % 300 == 0) {
        bound.restart();
        page.clear();
        heavy = false;
      }
      const long tickMs = random() % 20 == 0 ? 1 + static_cast<long>(random() % 4000) : 1 + static_cast<long>(random() % 150);
      nowMs += tickMs;
      cpuMs += static_cast<long>(cores * static_cast<double>(tickMs));
      const Reading r{static_cast<double>(nowMs) / 1000.0, static_cast<double>(cpuMs) / 1000.0};
      page.push_back(r);
      const bool found = bound.read(r.now, r.cpu);
      bool sound = false, certain = false;
      for (auto it = page.rbegin(); it != page.rend() && r.now - it->now <= limits.windowSeconds; ++it) {
        const Reading& earlier = *it;
        const bool over = r.cpu - earlier.cpu > limits.windowCpuSeconds;
        sound = sound || (over && r.now - earlier.now <= limits.windowSeconds);
        certain = certain || (over && r.now - earlier.now <= limits.windowSeconds - limits.keptEverySeconds);
      }
      const bool inAll = r.cpu - page.front().cpu > limits.totalCpuSeconds;
      heavy = heavy || sound || inAll;
      ASSERT_EQ(found, bound.heavy());
      if (found) {
        ASSERT_TRUE(heavy) << "reading " << step << " at " << nowMs << " ms";
      }
      if (certain || inAll) {
        ASSERT_TRUE(found) << "reading " << step << " at " << nowMs << " ms";
      }
    }
  }
}

}  // namespace
}  // namespace wv_engine
