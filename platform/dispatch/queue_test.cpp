#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <future>
#include <thread>
#include <vector>

#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/clock.h"
#include "platform/sync/annotated_mutex.h"

namespace dispatch {
namespace {

using foundation::Clock;

TEST(SerialQueue, RunsBlocksOneAtATimeInOrderAndSyncSeesEveryEarlierBlock) {
  auto q = Queue::createSerial("com.example.order");
  EXPECT_EQ(q->label(), "com.example.order");
  std::vector<int> seen;  // touched only on the queue
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        q->async([&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen.push_back(t * 1000 + i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& p : producers) p.join();
  std::size_t count = 0;
  q->sync([&] { count = seen.size(); });
  EXPECT_EQ(count, 800u);
  EXPECT_FALSE(overlapped);
  // Per producer, blocks ran in the order they were queued.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (int v : seen)
      if (v / 1000 == t) {
        EXPECT_GT(v % 1000, last);
        last = v % 1000;
      }
  }
}

TEST(SerialQueue, SyncFromItsOwnBlockRunsInlineAndNestedSyncAcrossQueuesWorks) {
  auto a = Queue::createSerial("a");
  auto b = Queue::createSerial("b");
  std::vector<std::string> trace;
  a->sync([&] {
    EXPECT_TRUE(a->isCurrent());
    EXPECT_EQ(currentQueueLabel(), "a");
    a->sync([&] { trace.push_back("a-inner"); });
    b->sync([&] {
      EXPECT_EQ(currentQueueLabel(), "b");
      b->sync([&] { trace.push_back("b-inner"); });
    });
  });
  EXPECT_FALSE(a->isCurrent());
  EXPECT_EQ(trace, (std::vector<std::string>{"a-inner", "b-inner"}));
}

TEST(SerialQueue, ManySyncCallersWaitingAtOnceDoNotStarveTheQueue) {
  auto q = Queue::createSerial("busy");
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        q->async([&] { total.fetch_add(1); });
        q->sync([&] { total.fetch_add(1); });
      }
    });
  for (auto& t : threads) t.join();
  q->sync([] {});
  EXPECT_EQ(total.load(), 3200);
}

// A sync caller that finds the queue busy waits on a hand-over object on its own stack;
// the draining thread gives it the queue and may still be touching that object when the
// caller, already running, returns. ThreadSanitizer flags any use of it after the hand-over.
TEST(SerialQueue, SyncCallersHandedTheQueueByABusyDrainCanReturnAtOnce) {
  auto q = Queue::createSerial("handover");
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        q->async([&] { ran.fetch_add(1, std::memory_order_relaxed); });  // keeps a drain running
        int mine = 0;
        q->sync([&] { ++mine; });  // usually queued behind it, so handed over by the drain
        ASSERT_EQ(mine, 1);
      }
    });
  for (auto& c : callers) c.join();
  q->sync([] {});
  EXPECT_EQ(ran.load(), 8000);
}

// An idle queue runs the caller's block on the caller's thread before the call returns; a
// busy one queues it behind what is waiting, and the caller does not wait. Several writers
// at once keep the queue's rules: one block at a time, each writer's blocks in its order.
TEST(SerialQueue, AsyncOrRunIfIdleRunsHereOnlyWhenTheQueueIsIdleAndKeepsTheOrder) {
  auto q = Queue::createSerial("com.example.idle");
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  bool onQueue = false;
  q->asyncOrRunIfIdle([&] {
    ranOn = std::this_thread::get_id();
    onQueue = q->isCurrent();
  });
  EXPECT_EQ(ranOn, caller);
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(q->isCurrent());

  // Busy: queued behind the running block, after it, on another thread.
  std::atomic<bool> open{false};
  std::vector<int> order;  // touched only on the queue
  q->async([&] {
    while (!open.load()) std::this_thread::yield();
    order.push_back(1);
  });
  std::atomic<bool> later{false};
  q->asyncOrRunIfIdle([&] {
    order.push_back(2);
    later = true;
  });
  EXPECT_FALSE(later.load());
  open = true;
  q->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  std::vector<int> seen;  // touched only on the queue
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto write = [&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen.push_back(t * 1000 + i);
          inside.fetch_sub(1);
        };
        if (i % 3) q->asyncOrRunIfIdle(write);
        else q->async(write);
      }
    });
  for (auto& w : writers) w.join();
  q->sync([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 2000u);
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (int v : seen)
      if (v / 1000 == t) {
        EXPECT_GT(v % 1000, last);
        last = v % 1000;
      }
  }

  // The main queue never runs it at once, even from the main thread.
  bool ranNow = false;
  Queue::main()->asyncOrRunIfIdle([&] { ranNow = true; });
  EXPECT_FALSE(ranNow);
  RunLoop::main().runUntil([&] { return ranNow; }, 5);
  EXPECT_TRUE(ranNow);
}

// What a block run at once on the caller's thread may meet: only the caller's own block
// runs there, outside the queues the caller is running, and however it ends the queue goes
// on. Each case fails on a queue that ran other threads' blocks inside the caller, kept the
// caller's scopes, or stayed owned after a throw.
TEST(SerialQueue, AsyncOrRunIfIdleRunsOnlyTheCallersBlockOutsideItsScopesAndSurvivesAThrow) {
  auto a = Queue::createSerial("com.example.a");
  auto b = Queue::createSerial("com.example.b");

  // Blocks another thread queues on b while the caller's block runs there go to the pool,
  // not to the caller's thread; among them, one that syncs onto a, which the caller is
  // running, waits until the caller's block of a is done.
  std::atomic<bool> aBlockDone{false};
  std::atomic<bool> syncRanInsideA{false};
  std::atomic<bool> othersRanOnCaller{false};
  std::atomic<int> othersRan{0};
  std::promise<void> othersDone;
  auto finished = othersDone.get_future();
  const auto caller = std::this_thread::get_id();
  a->sync([&] {
    b->asyncOrRunIfIdle([&] {
      EXPECT_TRUE(b->isCurrent());
      EXPECT_FALSE(a->isCurrent());  // not inside the caller's queue
      std::thread other([&] {
        for (int i = 0; i < 5; ++i)
          b->async([&] {
            if (std::this_thread::get_id() == caller) othersRanOnCaller = true;
            othersRan.fetch_add(1);
          });
        b->async([&] {
          a->sync([&] {
            if (!aBlockDone.load()) syncRanInsideA = true;
          });
          othersDone.set_value();
        });
      });
      other.join();
    });
    aBlockDone = true;
  });
  // Waited for without a sync onto b, whose caller may take over blocks not yet started.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(othersRan.load(), 5);
  EXPECT_FALSE(othersRanOnCaller.load());
  EXPECT_FALSE(syncRanInsideA.load());
  b->sync([] {});  // idle again for the cases below

  // A lock the caller holds is never taken by anyone else's block on the caller's thread.
  dispatch::Mutex callersLock;
  std::atomic<bool> queuedRan{false};
  {
    dispatch::MutexLock held(callersLock);
    b->asyncOrRunIfIdle([&] {
      b->async([&] {
        dispatch::MutexLock lock(callersLock);
        queuedRan = true;
      });
    });
    EXPECT_FALSE(queuedRan.load());
  }
  b->sync([] {});
  EXPECT_TRUE(queuedRan.load());

  // A throw reaches the caller, and the queue takes syncs and blocks as before.
  EXPECT_THROW(b->asyncOrRunIfIdle([] { throw std::runtime_error("the block failed"); }), std::runtime_error);
  bool after = false;
  b->sync([&] { after = true; });
  EXPECT_TRUE(after);
  bool ranNext = false;
  b->asyncOrRunIfIdle([&] { ranNext = true; });
  EXPECT_TRUE(ranNext);
}

TEST(SerialQueue, BlocksStillQueuedWhenTheLastOwnerLetsGoRunAndKnowTheirQueue) {
  std::atomic<bool> open{false};
  std::promise<std::string> label;
  {
    auto q = Queue::createSerial("com.example.orphaned");
    q->async([&] {
      while (!open.load()) std::this_thread::yield();
    });
    q->async([&] { label.set_value(currentQueueLabel()); });
  }
  open = true;
  EXPECT_EQ(label.get_future().get(), "com.example.orphaned");
}

TEST(MainQueue, BlocksWaitForTheMainRunLoopAndSyncFromAWorkerIsServedByIt) {
  ASSERT_TRUE(isMainThread());
  auto main = Queue::main();
  std::vector<int> order;
  main->async([&] { order.push_back(1); });
  main->async([&] {
    EXPECT_TRUE(isMainThread());
    order.push_back(2);
  });
  EXPECT_TRUE(order.empty());
  std::atomic<bool> workerDone{false};
  std::thread worker([&] {
    main->sync([&] { order.push_back(3); });  // after the two queued blocks
    workerDone = true;
  });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return workerDone.load(); }, 30.0));
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // On the main thread a sync runs at once.
  main->sync([&] { order.push_back(4); });
  EXPECT_EQ(order.back(), 4);
}

TEST(GlobalQueue, RunsBlocksInParallel) {
  // Two blocks that each wait for the other's signal can only both see it when they run
  // side by side; queued one after the other, the first gives up after its bounded wait.
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int metTheOther = 0;
    int finished = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  for (int i = 0; i < 2; ++i)
    Queue::global()->async([meeting] {
      std::unique_lock lock(meeting->mu);
      ++meeting->arrived;
      meeting->cv.notify_all();
      if (meeting->cv.wait_for(lock, std::chrono::seconds(10), [&] { return meeting->arrived == 2; }))
        ++meeting->metTheOther;
      ++meeting->finished;
      meeting->cv.notify_all();
    });
  std::unique_lock lock(meeting->mu);
  ASSERT_TRUE(meeting->cv.wait_for(lock, std::chrono::seconds(30), [&] { return meeting->finished == 2; }));
  EXPECT_EQ(meeting->metTheOther, 2);
}

struct DelayedBlocks : ::testing::Test {
  void SetUp() override { Clock::useManual(1'000'000); }
  void TearDown() override { Clock::useSystem(); }
};

TEST_F(DelayedBlocks, AfterQueuesTheBlockWhenTheClockPassesItsDueTime) {
  auto q = Queue::createSerial("later");
  std::vector<std::string> ran;
  after(2.0, q, [&] { ran.push_back("2s"); });
  after(1.0, q, [&] { ran.push_back("1s"); });
  after(0, Queue::main(), [&] { ran.push_back("now-main"); });
  q->sync([] {});
  EXPECT_TRUE(ran.empty());
  Clock::advance(1.5);
  q->sync([] {});
  EXPECT_EQ(ran, (std::vector<std::string>{"1s"}));
  Clock::advance(0.5);
  q->sync([] {});
  RunLoop::main().drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"1s", "2s", "now-main"}));
}

TEST(Once, RunsExactlyOnceAcrossRacingThreads) {
  OnceFlag flag;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { once(flag, [&] { calls.fetch_add(1); }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(OperationQueue, BoundOfOneRunsOperationsOneAtATimeAndWaitReturnsWhenIdle) {
  auto q = OperationQueue::create("ops", 1);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;
  for (int i = 0; i < 50; ++i)
    q->addOperationWithBlock([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      EXPECT_TRUE(q->isCurrent());
      q->waitUntilAllOperationsAreFinished();  // from inside: returns instead of waiting for itself
      order.push_back(i);
      inside.fetch_sub(1);
    });
  q->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(q->operationCount(), 0u);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// A waiter returns only once every operation added before its call, and every operation
// those added, has finished: whether the operations end while it still looks (short ones)
// or only after it has gone to sleep (ones held at a gate the test opens later), from
// several waiting threads at once.
TEST(OperationQueue, WaitersReturnOnlyWhenEveryOperationAndTheOnesItAddedHaveFinished) {
  for (int round = 0; round < 20; ++round) {
    auto q = OperationQueue::create("ops", round % 2 ? 1 : 3);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> finished{0};
    int total = 0;
    for (int i = 0; i < 12; ++i) {
      const int kind = (i * 7 + round) % 3;  // 0: at once, 1: held at the gate, 2: adds one more
      total += kind == 2 ? 2 : 1;
      q->addOperationWithBlock([&, kind, open] {
        if (kind == 1) open.wait();
        if (kind == 2) q->addOperationWithBlock([&] { finished.fetch_add(1); });
        finished.fetch_add(1);
      });
    }
    std::vector<int> seenOnReturn(3, -1);
    std::vector<std::thread> waiters;
    for (int w = 0; w < 3; ++w)
      waiters.emplace_back([&, w] {
        q->waitUntilAllOperationsAreFinished();
        seenOnReturn[w] = finished.load();
      });
    gate.set_value();
    for (auto& t : waiters) t.join();
    for (int w = 0; w < 3; ++w) EXPECT_EQ(seenOnReturn[w], total) << "round " << round << ", waiter " << w;
    EXPECT_EQ(q->operationCount(), 0u);
  }
}

TEST(OperationQueue, MainQueueRunsOnTheMainThread) {
  auto q = OperationQueue::mainQueue();
  bool onMain = false;
  q->addOperationWithBlock([&] { onMain = isMainThread(); });
  q->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(onMain);
}

}  // namespace
}  // namespace dispatch

#ifndef NDEBUG
namespace dispatch {
namespace {

TEST(ThreadChecksDeathTest, AWrongHopAbortsWithTheRuleAndTheQueue) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto q = Queue::createSerial("com.example.checked");
  WV_DCHECK_MAIN_THREAD();
  WV_DCHECK_NOT_ON_QUEUE(q);
  q->sync([&] { WV_DCHECK_ON_QUEUE(q); });
  EXPECT_DEATH(WV_DCHECK_ON_QUEUE(q), "must run on queue q");
  EXPECT_DEATH(std::thread([&] { q->sync([] { WV_DCHECK_MAIN_THREAD(); }); }).join(), "main thread.*com.example.checked");
  GTEST_FLAG_SET(death_test_style, style);
}
}  // namespace
}  // namespace dispatch
#endif
