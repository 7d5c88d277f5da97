#pragma once
// A mutex whose rules the compiler checks: fields marked WV_GUARDED_BY(mu) are touched
// only with `mu` held, functions marked WV_REQUIRES(mu) are called only with it held, and
// WV_EXCLUDES(mu) only without it. Clang checks them (-Wthread-safety); other compilers
// read the marks as comments. Header only (the engine's own library uses it too), in a
// folder of its own at the bottom of the platform, so every folder locks with it, those
// below dispatch (foundation, runtime) too. It keeps the dispatch namespace: every lock in
// the tree is a dispatch::Mutex.

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define WV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WV_THREAD_ANNOTATION(x)
#endif

#define WV_CAPABILITY(name) WV_THREAD_ANNOTATION(capability(name))
#define WV_SCOPED_CAPABILITY WV_THREAD_ANNOTATION(scoped_lockable)
#define WV_GUARDED_BY(mu) WV_THREAD_ANNOTATION(guarded_by(mu))
#define WV_PT_GUARDED_BY(mu) WV_THREAD_ANNOTATION(pt_guarded_by(mu))
#define WV_REQUIRES(...) WV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define WV_EXCLUDES(...) WV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define WV_ACQUIRE(...) WV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define WV_RELEASE(...) WV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function that answers a lock: the checker reads a call of it as that lock (a part
// given its owner's lock names it so, and the owner names it through the part).
#define WV_LOCK_RETURNED(mu) WV_THREAD_ANNOTATION(lock_returned(mu))
#define WV_NO_THREAD_SAFETY_ANALYSIS WV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace dispatch {

class WV_CAPABILITY("mutex") Mutex {
 public:
  void lock() WV_ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() WV_RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  // Takes it when no thread holds it; answers whether it did.
  bool tryLock() WV_THREAD_ANNOTATION(try_acquire_capability(true)) {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  // Tells the checker the caller holds it (a callback that runs only inside a locked
  // call); debug builds abort when the calling thread does not.
  void assertHeld() const WV_THREAD_ANNOTATION(assert_capability(this)) {
    assert(heldByThisThread() && "a lock's rule broken: the caller does not hold it");
  }
  // Whether the calling thread holds it. Exact for the calling thread: only it stores its
  // own id, and it clears it before letting go.
  bool heldByThisThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // Waits on `cv` for a notify (or a spurious wake), letting go meanwhile; held again on
  // return. The caller checks its condition in a loop, under the lock, where the checker
  // sees it.
  void wait(std::condition_variable& cv) WV_REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    cv.wait(lock);
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    lock.release();
  }
  // The same, until `deadline` at the latest.
  template <class C, class D>
  std::cv_status waitUntil(std::condition_variable& cv, const std::chrono::time_point<C, D>& deadline)
      WV_REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    const std::cv_status status = cv.wait_until(lock, deadline);
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    lock.release();
    return status;
  }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

// Holds the mutex for its scope; it may let go and take it again inside.
class WV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) WV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() WV_RELEASE() {
    if (held_) mu_.unlock();
  }
  void unlock() WV_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void lock() WV_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds the mutex for its scope, or, when the calling thread holds it already further up
// its stack, goes on under that hold. For a lock held while code of others runs that may
// come back in on the same thread (a delegate that cancels from inside its report, a report
// that runs its loop nested): the reentry is named where it may happen, instead of every
// lock of the mutex being recursive.
class WV_SCOPED_CAPABILITY ReentryLock {
 public:
  explicit ReentryLock(Mutex& mu) WV_ACQUIRE(mu) WV_NO_THREAD_SAFETY_ANALYSIS : mu_(mu),
                                                                                 owns_(!mu.heldByThisThread()) {
    if (owns_) mu_.lock();
  }
  ~ReentryLock() WV_RELEASE() WV_NO_THREAD_SAFETY_ANALYSIS {
    if (owns_) mu_.unlock();
  }
  ReentryLock(const ReentryLock&) = delete;
  ReentryLock& operator=(const ReentryLock&) = delete;

 private:
  Mutex& mu_;
  const bool owns_;
};

}  // namespace dispatch
