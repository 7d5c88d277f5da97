/*
 * Keeps the registered observers in a mutex-guarded list, and delivers by copying the matching
 * tokens under the lock, then running handlers with the lock released. A handler may therefore add
 * or remove observers without waiting on itself. Each Observer carries an atomic removed flag, set
 * by removeObserver. Delivery checks the flag before an inline call, and queued blocks check it
 * again when they run, so removal also cancels deliveries already queued.
 */
#include "platform/foundation/notification_center.h"

#include <atomic>
#include <vector>

#include "platform/sync/annotated_mutex.h"

namespace foundation {

struct NotificationCenter::Observer {
  std::string name;
  const void* object;
  std::shared_ptr<Executor> executor;
  Handler handler;
  // Read outside the mutex by delivery and by queued blocks on other threads, hence atomic.
  std::atomic<bool> removed{false};
};

struct NotificationCenter::Impl {
  dispatch::Mutex mu;
  std::vector<ObserverToken> observers WV_GUARDED_BY(mu);
};

// Never destroyed, so posts during process exit still find it.
NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

NotificationCenter::NotificationCenter() : impl_(std::make_unique<Impl>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter::ObserverToken NotificationCenter::addObserverForName(std::string name, const void* object,
                                                                         std::shared_ptr<Executor> executor,
                                                                         Handler handler) {
  auto token = std::make_shared<Observer>();
  token->name = std::move(name);
  token->object = object;
  token->executor = std::move(executor);
  token->handler = std::move(handler);
  dispatch::MutexLock lock(impl_->mu);
  impl_->observers.push_back(token);
  return token;
}

void NotificationCenter::removeObserver(const ObserverToken& token) {
  if (!token) return;
  // Set before taking the lock, so a delivery that already copied this token skips it.
  token->removed = true;
  dispatch::MutexLock lock(impl_->mu);
  std::erase(impl_->observers, token);
}

void NotificationCenter::postNotification(const Notification& notification) { deliver(notification, false); }

void NotificationCenter::postNotificationToObserversOfItsObject(const Notification& notification) {
  deliver(notification, true);
}

void NotificationCenter::deliver(const Notification& notification, bool objectObserversOnly) {
  std::vector<ObserverToken> matching;
  {
    dispatch::MutexLock lock(impl_->mu);
    for (const auto& o : impl_->observers) {
      // An observer with an object matches only that object, by identity. One without an object
      // matches any post except those for objects' observers only. A post with a null object
      // therefore reaches no object observer, and with objectObserversOnly it reaches no one.
      const bool objectMatches = o->object ? o->object == notification.object.get() : !objectObserversOnly;
      if ((o->name.empty() || o->name == notification.name) && objectMatches) matching.push_back(o);
    }
  }
  for (const auto& o : matching) {
    // A handler run earlier in this loop may have removed this observer.
    if (o->removed) continue;
    if (!o->executor || o->executor->runsOnCurrentThread()) {
      o->handler(notification);
    } else {
      // Capturing the shared token keeps the Observer alive until the block runs. The notification
      // is captured by value, since the poster's copy may be gone by then.
      o->executor->execute([o, notification] {
        if (!o->removed) o->handler(notification);
      });
    }
  }
}

void NotificationCenter::postNotificationName(std::string name, std::shared_ptr<void> object, Dictionary userInfo) {
  postNotification(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace foundation
