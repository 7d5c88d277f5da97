#include "platform/dispatch/operation_queue.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace dispatch {
namespace {
// The operation queues whose operations the calling thread runs, as a chain of stack
// frames (trivially destructible, so usable while the process exits).
struct OperationScope {
  explicit OperationScope(const OperationQueue* q) : queue(q), outer(top) { top = this; }
  ~OperationScope() { top = outer; }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
  const OperationQueue* queue;
  const OperationScope* outer;
  static thread_local const OperationScope* top;
};
thread_local const OperationScope* OperationScope::top = nullptr;

bool runsOperationOf(const OperationQueue* q) {
  for (const OperationScope* s = OperationScope::top; s; s = s->outer)
    if (s->queue == q) return true;
  return false;
}
}  // namespace

OperationQueue::OperationQueue(std::string name, int max, QueuePtr target)
    : name_(std::move(name)), target_(std::move(target)), max_(max) {}

std::shared_ptr<OperationQueue> OperationQueue::mainQueue() {
  // Never destroyed, as the main queue itself: operations may still be added from other
  // threads while the process exits.
  static const auto* q = new std::shared_ptr<OperationQueue>(new OperationQueue("main", 1, Queue::main()));
  return *q;
}

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name, int maxConcurrentOperationCount) {
  return std::shared_ptr<OperationQueue>(
      new OperationQueue(std::move(name), maxConcurrentOperationCount == 0 ? 1 : maxConcurrentOperationCount,
                         Queue::global()));
}

int OperationQueue::maxConcurrentOperationCount() const {
  MutexLock lock(mu_);
  return max_;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  MutexLock lock(mu_);
  if (this == mainQueue().get()) return;  // the main queue stays one at a time
  max_ = count == 0 ? 1 : count;
  startReady();
}

void OperationQueue::addOperationWithBlock(Block block) {
  if (!block) return;
  MutexLock lock(mu_);
  pending_.push_back(std::move(block));
  outstanding_.fetch_add(1, std::memory_order_relaxed);
  startReady();
}

void OperationQueue::startReady() {
  std::vector<Block> start;
  while (!pending_.empty() && (max_ < 0 || running_ < max_)) {
    start.push_back(std::move(pending_.front()));
    pending_.pop_front();
    ++running_;
  }
  mu_.unlock();
  auto self = shared_from_this();
  for (auto& b : start) {
    target_->async([self, b = std::move(b)] {
      {
        OperationScope scope(self.get());
        b();
      }
      self->finished();
    });
  }
  mu_.lock();
}

void OperationQueue::finished() {
  MutexLock lock(mu_);
  --running_;
  outstanding_.fetch_sub(1, std::memory_order_release);
  startReady();
  if (running_ == 0 && pending_.empty()) idle_.notify_all();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  if (runsOperationOf(this)) return;
  if (this == mainQueue().get() && isMainThread()) {
    // Operations of the main queue need the main thread: run them here until idle.
    while (operationCount() > 0) RunLoop::main().runOnce(0.01);
    return;
  }
  // The spin only saves the sleep; the wait under the lock below is what decides.
  constexpr auto kSpin = std::chrono::microseconds(50);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (outstanding_.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  MutexLock lock(mu_);
  while (running_ != 0 || !pending_.empty()) mu_.wait(idle_);
}

std::size_t OperationQueue::operationCount() const {
  MutexLock lock(mu_);
  return pending_.size() + static_cast<std::size_t>(running_);
}

bool OperationQueue::isCurrent() const {
  if (this == mainQueue().get()) return isMainThread();
  return runsOperationOf(this);
}

}  // namespace dispatch
