// Throughput of the main queue and of a serial queue, and the lateness of delayed blocks
// and run-loop timers, next to a bare queue of one std::thread and a condition variable.
// The throughputs are taken in turns over eighteen rounds, in all six orders in turn; each
// ratio is the median of the rounds' own.
// Targets: queue throughput within 3x of the bare queue; median lateness under 2 ms.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ads/services/scheduler.h"
#include "bench/options/options.h"
#include "bench/options/stats.h"
#include "bench/options/verdict.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The baseline: one worker thread draining a deque under a mutex, woken only when it
// sleeps (a push to a worker that is running wakes nothing, as a push to a serial queue
// whose drain runs starts none), and looking for more for 50 us before it sleeps, as the
// queues' threads do (a wake costs far more).
class BareQueue {
 public:
  BareQueue() : worker_([this] { run(); }) {}
  ~BareQueue() {
    push(nullptr);
    worker_.join();
  }
  void push(std::function<void()> f) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(f));
      queued_.store(q_.size(), std::memory_order_release);
      wake = sleeping_;
    }
    if (wake) cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        if (q_.empty()) {
          lock.unlock();
          const auto until = Clock::now() + std::chrono::microseconds(50);
          while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < until) std::this_thread::yield();
          lock.lock();
        }
        while (q_.empty()) {
          sleeping_ = true;
          cv_.wait(lock);
          sleeping_ = false;
        }
        f = std::move(q_.front());
        q_.pop_front();
        queued_.store(q_.size(), std::memory_order_release);
      }
      if (!f) return;
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::atomic<std::size_t> queued_{0};  // q_.size(), readable without the lock
  bool sleeping_ = false;
  std::thread worker_;
};

constexpr int kBlocks = 200000;

// Timed as the serial queue is: the queue made before the clock starts, and the pushing
// thread waiting for the last block asleep (as `sync` waits), not spinning beside the
// worker for a core.
double bareThroughput() {
  BareQueue q;
  int done = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool last = false;
  auto start = Clock::now();
  for (int i = 0; i < kBlocks; ++i) q.push([&] { ++done; });
  q.push([&] {
    std::lock_guard lock(mu);
    last = true;
    cv.notify_one();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return last; });
  }
  const double seconds = secondsSince(start);
  if (done != kBlocks) std::abort();
  return kBlocks / seconds;
}

double serialThroughput() {
  auto q = dispatch::Queue::createSerial("com.quillon.pelmark.bench");
  int done = 0;
  auto start = Clock::now();
  for (int i = 0; i < kBlocks; ++i) q->async([&] { ++done; });
  q->sync([] {});
  return kBlocks / secondsSince(start);
}

double mainThroughput() {
  auto main = dispatch::Queue::main();
  int done = 0;
  std::atomic<bool> finished{false};
  auto start = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kBlocks; ++i) main->async([&] { ++done; });
    main->async([&] { finished = true; });
  });
  dispatch::RunLoop::main().runUntil([&] { return finished.load(); }, 60);
  producer.join();
  return kBlocks / secondsSince(start);
}

constexpr int kSamples = 200;
constexpr double kDelay = 0.002;

// Over the same span as a delayed block's: from the moment it is due to the moment the
// thread that sleeps until then runs again (read on that thread, as a block reads it as it
// starts), one thread made once sleeping for every sample, as a queue's threads are.
double bareLateness() {
  std::vector<double> late;
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point due;
  int asked = 0, done = 0;
  std::thread sleeper([&] {
    for (int i = 1; i <= kSamples; ++i) {
      Clock::time_point until;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return asked == i; });
        until = due;
      }
      std::this_thread::sleep_until(until);
      const double lateness = std::chrono::duration<double>(Clock::now() - until).count();
      std::lock_guard lock(mu);
      late.push_back(lateness);
      done = i;
      cv.notify_all();
    }
  });
  for (int i = 1; i <= kSamples; ++i) {
    std::unique_lock lock(mu);
    due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kDelay));
    asked = i;
    cv.notify_all();
    cv.wait(lock, [&] { return done == i; });
  }
  sleeper.join();
  return bench::median(late);
}

double afterLateness(const dispatch::QueuePtr& q, bool onMain) {
  std::vector<double> late;
  for (int i = 0; i < kSamples; ++i) {
    std::atomic<bool> fired{false};
    double lateness = 0;
    auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kDelay));
    dispatch::after(kDelay, q, [&] {
      lateness = std::chrono::duration<double>(Clock::now() - due).count();
      fired = true;
      fired.notify_one();
    });
    if (onMain) {
      dispatch::RunLoop::main().runUntil([&] { return fired.load(); }, 5);
    } else {
      fired.wait(false);  // asleep, as the bare one's asker waits: no spinning beside the queue's thread
    }
    late.push_back(lateness);
  }
  return bench::median(late);
}

double timerLateness() {
  std::vector<double> late;
  for (int i = 0; i < kSamples; ++i) {
    bool fired = false;
    auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kDelay));
    auto timer = QMATimer::qma_scheduledTimerWithTimeIntervalRepeatsToleranceBlock(kDelay, false, 0, [&](auto&) {
      late.push_back(std::chrono::duration<double>(Clock::now() - due).count());
      fired = true;
    });
    dispatch::RunLoop::main().runUntil([&] { return fired; }, 5);
  }
  return bench::median(late);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_queues",
      .measures = "Throughput of the main queue and of a serial queue; lateness of delayed blocks (after) "
                  "and of run-loop timers.",
      .floor = "For throughput, a bare queue of one std::thread and a condition variable running the "
               "same blocks, its worker woken only when asleep and looking 50 us for more before it sleeps, "
               "as the queues' threads do, its pusher waiting for the last block asleep; taken in turns "
               "with the queues in all six orders, each ratio the median of the rounds'. For lateness, one "
               "bare thread sleeping until the same moment, read as it wakes.",
      .target = "Throughput within 3 times the bare queue's; median lateness under 2 ms.",
      .options = {}};
  bench::parseOptionsOrExit(argc, argv, {}, 0, kUsage);
  // Eighteen rounds of the three in turns, in all six orders in turn (each as often right
  // after each other); medians, and the ratios judged are the medians of each round's own
  // (a busy spell of a shared machine moves a round, not the comparison).
  static constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  std::vector<double> bares, serials, mains, serialRatios, mainRatios;
  for (int round = 0; round < 18; ++round) {
    for (int kind : kOrders[round % 6]) {
      switch (kind) {
        case 0: bares.push_back(bareThroughput()); break;
        case 1: serials.push_back(serialThroughput()); break;
        case 2: mains.push_back(mainThroughput()); break;
      }
    }
    serialRatios.push_back(bares.back() / serials.back());
    mainRatios.push_back(bares.back() / mains.back());
  }
  double bare = bench::median(bares);
  double serial = bench::median(serials);
  double mainQ = bench::median(mains);
  const double serialRatio = bench::median(serialRatios), mainRatio = bench::median(mainRatios);
  bench::Verdicts verdicts;
  auto verdict = [&](bool within) { return verdicts.judge(within); };
  std::printf("throughput (blocks/s; target: within 3x of the bare queue)\n");
  std::printf("  bare std::thread queue  %12.0f\n", bare);
  std::printf("  serial queue            %12.0f   bare/serial %.2fx %s\n", serial, serialRatio, verdict(serialRatio <= 3));
  std::printf("  main queue              %12.0f   bare/main   %.2fx %s\n", mainQ, mainRatio, verdict(mainRatio <= 3));

  double bareLate = bareLateness() * 1000;
  double afterSerial = afterLateness(dispatch::Queue::createSerial("com.quillon.pelmark.bench-after"), false) * 1000;
  double afterMain = afterLateness(dispatch::Queue::main(), true) * 1000;
  double timer = timerLateness() * 1000;
  std::printf("median lateness of a %.0f ms delay (ms; target: under 2 ms)\n", kDelay * 1000);
  std::printf("  bare sleep_until thread %8.3f\n", bareLate);
  std::printf("  after, serial queue     %8.3f   ratio %.2fx %s\n", afterSerial, afterSerial / std::max(bareLate, 1e-6),
              verdict(afterSerial < 2));
  std::printf("  after, main queue       %8.3f   ratio %.2fx %s\n", afterMain, afterMain / std::max(bareLate, 1e-6),
              verdict(afterMain < 2));
  std::printf("  run-loop block timer    %8.3f   ratio %.2fx %s\n", timer, timer / std::max(bareLate, 1e-6),
              verdict(timer < 2));

  std::printf("targets (throughput within 3x, median lateness under 2 ms): %s\n",
              verdicts.allOk() ? "all met" : "not all met");
  return verdicts.exitStatus();
}
