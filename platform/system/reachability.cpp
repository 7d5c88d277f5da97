/*
 * Reachability targets share one registry behind one mutex, which holds the targets that have a
 * queue, the last delivered flags and whether creation is allowed. Delivering flags stores them
 * and posts each scheduled target's callback, with the flags, on that target's queue. A target
 * that gets a queue is sent the stored flags at once. Each block carries a copy of the callback
 * rather than the target.
 */
#include "platform/system/reachability.h"

#include <optional>
#include <set>

#include "platform/sync/annotated_mutex.h"

namespace system_facts {

struct ReachabilityTarget::Registry {
  dispatch::Mutex mu;
  std::set<ReachabilityTarget*> scheduled WV_GUARDED_BY(mu);
  std::optional<std::uint32_t> flags WV_GUARDED_BY(mu);
  bool available WV_GUARDED_BY(mu) = true;
  static Registry& shared() {
    static Registry* r = new Registry();
    return *r;
  }
  void deliver(std::uint32_t f) {
    dispatch::MutexLock lock(mu);
    flags = f;
    // Targets that lack a callback or a queue are skipped here but stay scheduled.
    for (ReachabilityTarget* t : scheduled)
      if (t->callback_ && t->queue_) t->queue_->async([cb = t->callback_, f] { cb(f); });
  }
};

std::shared_ptr<ReachabilityTarget> ReachabilityTarget::createWithName(const std::string& host) {
  auto& r = Registry::shared();
  {
    dispatch::MutexLock lock(r.mu);
    if (!r.available || host.empty()) return nullptr;
  }
  std::shared_ptr<ReachabilityTarget> t(new ReachabilityTarget());
  t->host_ = host;
  return t;
}

// Unscheduling here keeps the registry from holding a destroyed target.
ReachabilityTarget::~ReachabilityTarget() { setDispatchQueue(nullptr); }

bool ReachabilityTarget::setCallback(Callback callback) {
  auto& r = Registry::shared();
  dispatch::MutexLock lock(r.mu);
  callback_ = std::move(callback);
  return true;
}

bool ReachabilityTarget::setDispatchQueue(dispatch::QueuePtr queue) {
  auto& r = Registry::shared();
  dispatch::MutexLock lock(r.mu);
  queue_ = queue;
  if (!queue) {
    r.scheduled.erase(this);
    return true;
  }
  r.scheduled.insert(this);
  // Setting the callback after the queue replays nothing; the target hears the next delivery.
  if (r.flags && callback_) queue->async([cb = callback_, f = *r.flags] { cb(f); });
  return true;
}

void setReachabilityFlags(std::uint32_t flags) { ReachabilityTarget::Registry::shared().deliver(flags); }

void resetReachabilityFlags() {
  auto& r = ReachabilityTarget::Registry::shared();
  dispatch::MutexLock lock(r.mu);
  r.flags.reset();
}

void setReachabilityAvailable(bool available) {
  auto& r = ReachabilityTarget::Registry::shared();
  dispatch::MutexLock lock(r.mu);
  r.available = available;
}

}  // namespace system_facts
