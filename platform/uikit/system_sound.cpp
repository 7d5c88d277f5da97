/*
 * Records each played sound ID in one process-wide list under one mutex: playing appends,
 * playedSystemSounds returns a copy taken under the lock, and removeAllPlayedSystemSounds empties
 * it.
 */
#include "platform/uikit/system_sound.h"


#include "platform/sync/annotated_mutex.h"

namespace uikit {

namespace {
dispatch::Mutex& soundsMutex() {
  // Never freed, so never destroyed at exit.
  static auto* mu = new dispatch::Mutex();
  return *mu;
}
std::vector<std::uint32_t>& sounds() WV_REQUIRES(soundsMutex()) {
  static auto* played = new std::vector<std::uint32_t>();
  return *played;
}
}  // namespace

void playSystemSound(std::uint32_t soundID) {
  dispatch::MutexLock lock(soundsMutex());
  sounds().push_back(soundID);
}

std::vector<std::uint32_t> playedSystemSounds() {
  dispatch::MutexLock lock(soundsMutex());
  return sounds();
}

void removeAllPlayedSystemSounds() {
  dispatch::MutexLock lock(soundsMutex());
  sounds().clear();
}

}  // namespace uikit
