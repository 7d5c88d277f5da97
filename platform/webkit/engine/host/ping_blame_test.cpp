#include "platform/webkit/engine/host/ping_blame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace wv_engine {
namespace {

constexpr unsigned long long kMs = 1000000;
constexpr double kTickMs = 250;

// A thread as the kernel keeps its times: time on a CPU as it runs, and a wait added only
// when it ends.
class KernelThread {
 public:
  enum State { kSleeping, kWaiting, kRunning };
  void become(State next, unsigned long long nowNs) {
    if (state_ == kWaiting && next != kWaiting) times_.waitedNs += nowNs - waitStartNs_;
    if (state_ != kWaiting && next == kWaiting) waitStartNs_ = nowNs;
    state_ = next;
  }
  void pass(unsigned long long ns) {
    if (state_ == kRunning) times_.ranNs += ns;
  }
  State state() const { return state_; }
  std::optional<ThreadTimes> read() const {
    ThreadTimes t = times_;
    t.runnable = state_ != kSleeping;
    return t;
  }

 private:
  ThreadTimes times_;
  State state_ = kSleeping;
  unsigned long long waitStartNs_ = 0;
};

// A page's main thread and one message thread, a millisecond at a time, read every tick
// as the watchdog reads them; what the ping counted so far, and what truly counts against
// the page up to now: the main thread's time on a CPU and the time neither thread was
// running or waiting for a CPU.
struct Page {
  KernelThread main, messages;
  unsigned long long nowNs = 0;
  unsigned long long mainRanNs = 0, idleNs = 0;
  PingBlame blame;
  double countedMs = 0;
  bool started = false;

  std::vector<std::optional<ThreadTimes>> read() const { return {main.read(), messages.read()}; }
  // One millisecond with the threads in these states.
  void step(KernelThread::State mainState, KernelThread::State messagesState) {
    main.become(mainState, nowNs);
    messages.become(messagesState, nowNs);
    main.pass(kMs);
    messages.pass(kMs);
    if (mainState == KernelThread::kRunning) mainRanNs += kMs;
    if (mainState == KernelThread::kSleeping && messagesState == KernelThread::kSleeping) idleNs += kMs;
    nowNs += kMs;
    if (nowNs % (250 * kMs) == 0) tick();
  }
  void tick(bool heard = false) {
    if (!started) {
      countedMs += blame.start(kTickMs, read());
      started = true;
    } else {
      countedMs += blame.next(250 * kMs, kTickMs, read(), heard);
    }
  }
  double trulyMs() const { return static_cast<double>(mainRanNs + idleNs) / kMs; }
};

// A page whose message thread a crowded machine runs a moment at a time, in waits of any
// length that cross the ticks anywhere: the ping counts its first tick and no more than
// what truly counts against the page, however the waits fall. At any tick a wait still
// under way (unknown to the kernel's times until it ends) may count for at most the tick
// it began in; once every wait has ended, nothing of them counts. And the main thread's
// time on a CPU is never given back.
TEST(PingBlame, WaitsEndingTicksLaterGiveBackWhatTheirTicksCounted) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Page page;
    page.tick();  // the ping's first read
    const auto startMs = page.countedMs;
    while (page.nowNs < 20000 * kMs) {
      // The ping or its answer waits for the message thread's turn, the thread takes it in
      // a millisecond, the main thread answers in one, and both sleep a moment.
      const int wait = 20 + static_cast<int>(random() % 1500);
      for (int i = 0; i < wait; ++i) page.step(KernelThread::kSleeping, KernelThread::kWaiting);
      page.step(KernelThread::kSleeping, KernelThread::kRunning);
      page.step(KernelThread::kRunning, KernelThread::kSleeping);
      const int sleep = static_cast<int>(random() % 4);
      for (int i = 0; i < sleep; ++i) page.step(KernelThread::kSleeping, KernelThread::kSleeping);
      ASSERT_LE(page.countedMs, startMs + page.trulyMs() + 2 * kTickMs + 1);
      ASSERT_GE(page.countedMs, static_cast<double>(page.mainRanNs) / kMs - 1);
      // The account the page's log gets when the watchdog ends it says where every
      // counted millisecond came from.
      const auto& a = page.blame.account();
      ASSERT_NEAR(a.firstTickMs + a.mainRanMs + a.idleMs + a.unreadMs - a.givenBackMs, page.countedMs, 1e-6);
      ASSERT_NEAR(a.mainRanMs, static_cast<double>(page.mainRanNs) / kMs, kTickMs);
    }
    // Every wait ended: what counts is what truly counts, within a millisecond a tick.
    for (int i = 0; i < 300; ++i) page.step(KernelThread::kSleeping, KernelThread::kSleeping);
    EXPECT_LE(page.countedMs, startMs + page.trulyMs() + 80);
  }
}

// What must count, whatever the other threads wait: a table of pages over twenty ticks.
TEST(PingBlame, WhatAPageDidOrCouldHaveDoneCounts) {
  struct Case {
    const char* what;
    KernelThread::State main[4];  // a tick in quarters, over and over
    KernelThread::State messages[4];
    double atLeastMs;  // counted over the twenty ticks after the first
    double atMostMs;
  };
  using K = KernelThread;
  const Case cases[] = {
      {"a loop on a crowded CPU counts its time there",
       {K::kRunning, K::kWaiting, K::kWaiting, K::kWaiting},
       {K::kWaiting, K::kWaiting, K::kWaiting, K::kWaiting},
       20 * 64 - 5,  // the running quarter is 64 ms of each tick (see below)
       20 * 64 + 5},
      {"a loop with a CPU of its own counts whole",
       {K::kRunning, K::kRunning, K::kRunning, K::kRunning},
       {K::kSleeping, K::kSleeping, K::kSleeping, K::kSleeping},
       20 * kTickMs - 5,
       20 * kTickMs + 5},
      {"threads that all sleep count whole",
       {K::kSleeping, K::kSleeping, K::kSleeping, K::kSleeping},
       {K::kSleeping, K::kSleeping, K::kSleeping, K::kSleeping},
       20 * kTickMs - 5,
       20 * kTickMs + 5},
      {"a message thread waiting for good counts nothing",
       {K::kSleeping, K::kSleeping, K::kSleeping, K::kSleeping},
       {K::kWaiting, K::kWaiting, K::kWaiting, K::kWaiting},
       0,
       5},
      // Its wait under way at each read is known only when it ends, a tick later.
      {"a message thread run a moment a tick counts no more than one tick",
       {K::kSleeping, K::kSleeping, K::kSleeping, K::kSleeping},
       {K::kWaiting, K::kRunning, K::kWaiting, K::kWaiting},
       0,
       kTickMs + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page page;
    page.main.become(c.main[0], 0);
    page.messages.become(c.messages[0], 0);
    page.tick();
    const double first = page.countedMs;
    for (int ms = 0; ms < 20 * 250; ++ms) {
      const int quarter = (ms % 250) / 62 % 4;  // 0-61, 62-123, 124-185, 186-247, 248-249
      // A running quarter of the message thread is a single millisecond, as a message takes.
      const bool moment = c.messages[quarter] != K::kRunning || ms % 62 == 0;
      page.step(c.main[quarter], moment ? c.messages[quarter] : K::kWaiting);
    }
    EXPECT_GE(page.countedMs - first, c.atLeastMs);
    EXPECT_LE(page.countedMs - first, c.atMostMs);
  }
}

// Ticks in which the page's requests reached the host count nothing; a main thread that
// cannot be read counts each tick whole, and a message thread that goes forgives no more.
TEST(PingBlame, HeardTicksAndUnreadThreads) {
  PingBlame blame;
  ThreadTimes asleep;
  ThreadTimes waiting{0, 0, true};
  EXPECT_EQ(blame.start(kTickMs, {asleep, waiting}), kTickMs);
  EXPECT_EQ(blame.next(250 * kMs, kTickMs, {asleep, waiting}, true), 0);
  EXPECT_EQ(blame.next(250 * kMs, kTickMs, {asleep, waiting}, false), 0);
  EXPECT_EQ(blame.next(250 * kMs, kTickMs, {std::nullopt, waiting}, false), kTickMs);
  EXPECT_EQ(blame.next(250 * kMs, kTickMs, {asleep, std::nullopt}, false), kTickMs);
  EXPECT_EQ(blame.next(250 * kMs, kTickMs, {asleep, waiting}, false), kTickMs);
  // A tick the host's loop served late counts no more than one on time.
  EXPECT_EQ(blame.next(2000 * kMs, kTickMs, {asleep, asleep}, false), kTickMs);
}

}  // namespace
}  // namespace wv_engine
