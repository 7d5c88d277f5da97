/*
 * Keeps the process's screen facts behind one mutex: screen() hands out a copy, and setScreen
 * replaces the whole value.
 */
#include "platform/system/screen_facts.h"


#include "platform/sync/annotated_mutex.h"

namespace system_facts {
namespace {
dispatch::Mutex mu;
ScreenFacts current WV_GUARDED_BY(mu);
}  // namespace

ScreenFacts screen() {
  dispatch::MutexLock lock(mu);
  return current;
}

void setScreen(const ScreenFacts& facts) {
  dispatch::MutexLock lock(mu);
  current = facts;
}

}  // namespace system_facts
