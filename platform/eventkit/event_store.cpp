/*
 * Keeps, for the whole process, an authorization status per entity type, the answer the next
 * undetermined access request will get, and the saved events, all in one never-destroyed Store
 * under one mutex. A request settles an undetermined status from that answer, saving needs slot 0
 * authorized, and reset puts all three back.
 */
#include "platform/eventkit/event_store.h"

#include "platform/sync/annotated_mutex.h"

namespace eventkit {
namespace {

struct Store {
  dispatch::Mutex mu;
  AuthorizationStatus status[2] WV_GUARDED_BY(mu) = {AuthorizationStatusNotDetermined, AuthorizationStatusNotDetermined};
  bool grant WV_GUARDED_BY(mu) = false;
  std::vector<Event> events WV_GUARDED_BY(mu);
};

Store& store() {
  static Store* s = new Store;
  return *s;
}

}  // namespace

AuthorizationStatus EventStore::authorizationStatusForEntityType(EntityType type) {
  dispatch::MutexLock l(store().mu);
  // Reminders use slot 1; every other entity type shares slot 0.
  return store().status[type == EntityTypeReminder ? 1 : 0];
}

void EventStore::requestAccessToEntityType(EntityType type, const std::function<void(bool)>& completion) {
  bool granted;
  {
    dispatch::MutexLock l(store().mu);
    auto& status = store().status[type == EntityTypeReminder ? 1 : 0];
    // Only an undetermined status is settled: once Authorized or Denied, later requests keep it,
    // so changing the answer then has no effect until reset or setAuthorizationStatus.
    if (status == AuthorizationStatusNotDetermined)
      status = store().grant ? AuthorizationStatusAuthorized : AuthorizationStatusDenied;
    granted = status == AuthorizationStatusAuthorized;
  }
  // Runs after the lock is released, so the completion may call back into EventStore.
  if (completion) completion(granted);
}

bool EventStore::saveEvent(const Event& event) {
  dispatch::MutexLock l(store().mu);
  // Only slot 0, the status shared by non-reminder types, is checked.
  if (store().status[0] != AuthorizationStatusAuthorized) return false;
  store().events.push_back(event);
  return true;
}

std::vector<Event> EventStore::savedEvents() {
  dispatch::MutexLock l(store().mu);
  return store().events;
}

void EventStore::setAuthorizationStatus(EntityType type, AuthorizationStatus status) {
  dispatch::MutexLock l(store().mu);
  store().status[type == EntityTypeReminder ? 1 : 0] = status;
}

void EventStore::setAnswerToAccessRequest(bool grant) {
  dispatch::MutexLock l(store().mu);
  store().grant = grant;
}

void EventStore::reset() {
  dispatch::MutexLock l(store().mu);
  store().status[0] = store().status[1] = AuthorizationStatusNotDetermined;
  store().grant = false;
  store().events.clear();
}

}  // namespace eventkit
