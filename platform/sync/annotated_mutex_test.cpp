#include "platform/sync/annotated_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dispatch {
namespace {

TEST(AnnotatedMutexTest, KnowsWhetherTheCallingThreadHoldsIt) {
  Mutex mu;
  EXPECT_FALSE(mu.heldByThisThread());
  {
    MutexLock lock(mu);
    EXPECT_TRUE(mu.heldByThisThread());
    bool seenElsewhere = true;
    std::thread([&] { seenElsewhere = mu.heldByThisThread(); }).join();
    EXPECT_FALSE(seenElsewhere);
    lock.unlock();
    EXPECT_FALSE(mu.heldByThisThread());
    lock.lock();
  }
  EXPECT_FALSE(mu.heldByThisThread());
}

#ifndef NDEBUG
TEST(AnnotatedMutexDeathTest, AssertHeldAbortsADebugBuildWhenTheLockIsNotHeld) {
  Mutex mu;
  EXPECT_DEATH(mu.assertHeld(), "does not hold it");
  MutexLock lock(mu);
  mu.assertHeld();  // held: nothing happens
}
#endif

// Code of others that comes back in while its caller holds the lock.
void reenter(Mutex& mu) {
  ReentryLock inner(mu);  // would deadlock on a plain lock
  mu.assertHeld();
}

// A reentry on the thread that holds the lock goes on under that hold; another thread
// waits until the outermost hold ends.
TEST(AnnotatedMutexTest, AReentryLockGoesOnUnderItsThreadsHoldAndOthersWait) {
  Mutex mu;
  std::atomic<bool> otherIn{false};
  std::thread other;
  {
    ReentryLock outer(mu);
    reenter(mu);
    EXPECT_TRUE(mu.heldByThisThread());  // the inner one did not let go of the outer hold
    other = std::thread([&] {
      ReentryLock lock(mu);
      otherIn = true;
    });
    // The other thread cannot be in while this hold lasts, however long it lasts.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    EXPECT_FALSE(otherIn);
  }
  other.join();
  EXPECT_TRUE(otherIn);
  EXPECT_FALSE(mu.heldByThisThread());
}

}  // namespace
}  // namespace dispatch
