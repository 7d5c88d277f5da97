/*
 * Models media players whose playback position comes from a clock rather than from decoding. A
 * process-wide registry under one mutex holds per-URL media facts, the volume and readiness
 * switches for new players, and weak references to every player made. An item's time is its stored
 * time plus the elapsed monotonic time multiplied by the rate. Rate changes, seeks and item swaps
 * fold the elapsed time into the item, stop the main run loop's timers and start them again.
 * Key-path observers hear status, rate and item changes. Periodic observers and an end timer fire
 * on the main run loop.
 */
#include "platform/avfoundation/player.h"

#include <algorithm>
#include <cstdio>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notification_center.h"
#include "platform/sync/annotated_mutex.h"

namespace avfoundation {

namespace {

// The lock guards every field. The switches keep their values until resetMediaFacts.
struct Registry {
  dispatch::Mutex lock;
  std::map<std::string, MediaFacts> facts WV_GUARDED_BY(lock);
  std::vector<std::weak_ptr<Player>> players WV_GUARDED_BY(lock);
  bool ownVolume WV_GUARDED_BY(lock) = true;
  bool readyOnTheirOwn WV_GUARDED_BY(lock) = false;
};
// A function-local static is built on first use, whatever order static objects are initialized in.
Registry& registry() {
  static Registry r;
  return r;
}

// Formats numbers for the call log with %g: 1 gives "1", 0.5 gives "0.5", and 1234567 gives
// "1.23457e+06".
std::string number(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

}  // namespace

void setMediaFactsForURL(const std::string& url, const MediaFacts& facts) {
  dispatch::MutexLock l(registry().lock);
  registry().facts.insert_or_assign(url, facts);
}

// Restores the defaults but leaves the list of players alone.
void resetMediaFacts() {
  dispatch::MutexLock l(registry().lock);
  registry().facts.clear();
  registry().ownVolume = true;
  registry().readyOnTheirOwn = false;
}

void Player::setItemsBecomeReadyOnTheirOwn(bool on) {
  dispatch::MutexLock l(registry().lock);
  registry().readyOnTheirOwn = on;
}

// The switch is read under the lock, which is released before posting. The block holds only a weak
// reference, so a player destroyed before the main queue runs it is skipped. It checks item_ again
// because the item may be removed in the meantime.
void Player::becomeReadyLaterWhenItemsDo() {
  {
    dispatch::MutexLock l(registry().lock);
    if (!registry().readyOnTheirOwn) return;
  }
  std::weak_ptr<Player> weak = weak_from_this();
  dispatch::Queue::main()->async([weak] {
    auto self = weak.lock();
    if (self && self->item_) self->becomeReady(true);
  });
}

void Player::setNewPlayersHaveOwnVolume(bool own) {
  dispatch::MutexLock l(registry().lock);
  registry().ownVolume = own;
}

// Facts are copied here, so facts set for the URL later do not reach an item that already exists.
PlayerItem::PlayerItem(std::string url) : url_(std::move(url)) {
  dispatch::MutexLock l(registry().lock);
  if (auto it = registry().facts.find(url_); it != registry().facts.end()) facts_ = it->second;
}

std::shared_ptr<Player> Player::playerWithURL(const std::optional<std::string>& url) {
  WV_DCHECK_MAIN_THREAD();
  bool ownVolume;
  {
    dispatch::MutexLock l(registry().lock);
    // Read once at creation: a later change of the switch affects only players made afterwards.
    ownVolume = registry().ownVolume;
  }
  std::shared_ptr<Player> player(new Player(ownVolume));
  if (url) {
    player->item_ = std::make_shared<PlayerItem>(*url);
    player->calls_.push_back("item " + *url);
  }
  {
    dispatch::MutexLock l(registry().lock);
    // Expired entries are pruned on each creation, so the list does not grow with dead players.
    std::erase_if(registry().players, [](const std::weak_ptr<Player>& p) { return p.expired(); });
    registry().players.push_back(player);
  }
  if (player->item_) player->becomeReadyLaterWhenItemsDo();
  return player;
}

std::vector<std::shared_ptr<Player>> Player::livePlayers() {
  dispatch::MutexLock l(registry().lock);
  std::vector<std::shared_ptr<Player>> live;
  for (const auto& weak : registry().players)
    if (auto p = weak.lock()) live.push_back(std::move(p));
  return live;
}

// Repeating timers would otherwise keep firing on the main run loop after the player is gone.
Player::~Player() {
  auto& loop = dispatch::RunLoop::main();
  for (auto& [id, entry] : timeObservers_)
    if (entry.timer) loop.invalidateTimer(entry.timer);
  if (endTimer_) loop.invalidateTimer(endTimer_);
}

void Player::notify(const std::string& keyPath) {
  // A copy: an observer may remove itself.
  auto observers = observers_;
  // The count check skips an observer that an earlier one removed during this pass. One added
  // during the pass is not called until the next notify.
  for (auto& [id, observer] : observers)
    if (observers_.count(id)) observer(keyPath);
}

// Example: time_ 10, rate 2 and 3 s elapsed give 16. With a known duration of 15, the result is
// capped at 15.
double Player::itemTime() const {
  if (!item_) return 0;
  if (rate_ == 0) return item_->time_;
  const double t = item_->time_ + (foundation::Clock::monotonic() - playStartedAt_) * rate_;
  return item_->facts_.durationKnown ? std::min(t, item_->facts_.durationSeconds) : t;
}

void Player::replaceCurrentItemWithItem(std::shared_ptr<PlayerItem> item) {
  WV_DCHECK_MAIN_THREAD();
  calls_.push_back(item ? "item " + item->url() : "item none");
  // Folds the elapsed time into the outgoing item, so it keeps its position. The incoming item
  // starts from its own time_.
  if (rate_ != 0 && item_) item_->time_ = itemTime();
  stopTimers();
  item_ = std::move(item);
  if (rate_ != 0) {
    playStartedAt_ = foundation::Clock::monotonic();
    startTimers();
  }
  notify("currentItem.duration");
  if (item_) becomeReadyLaterWhenItemsDo();
}

void Player::setRate(double rate) {
  // Setting the same rate again returns without notifying observers.
  if (rate == rate_) return;
  if (rate_ != 0 && item_) item_->time_ = itemTime();
  stopTimers();
  rate_ = rate;
  if (rate_ != 0) {
    playStartedAt_ = foundation::Clock::monotonic();
    startTimers();
  }
  notify("rate");
}

void Player::play() {
  WV_DCHECK_MAIN_THREAD();
  calls_.push_back("play");
  setRate(1);
}

void Player::pause() {
  WV_DCHECK_MAIN_THREAD();
  calls_.push_back("pause");
  setRate(0);
}

// Clamps the target: -5 becomes 0, and 120 with a known duration of 90 becomes 90. Without an item
// the call is only logged. Observers are not notified.
void Player::seekToTime(double seconds) {
  WV_DCHECK_MAIN_THREAD();
  calls_.push_back("seek " + number(seconds));
  if (!item_) return;
  const bool playing = rate_ != 0;
  stopTimers();
  double t = std::max(0.0, seconds);
  if (item_->facts_.durationKnown) t = std::min(t, item_->facts_.durationSeconds);
  item_->time_ = t;
  if (playing) {
    playStartedAt_ = foundation::Clock::monotonic();
    startTimers();
  }
}

void Player::setVolume(float volume) {
  WV_DCHECK_MAIN_THREAD();
  calls_.push_back("volume " + number(volume));
  // Without its own volume, the player logs the call but ignores the value, and setMuted does the
  // same.
  if (hasOwnVolume_) volume_ = volume;
}

void Player::setMuted(bool muted) {
  WV_DCHECK_MAIN_THREAD();
  calls_.push_back(std::string("muted ") + (muted ? "1" : "0"));
  if (hasOwnVolume_) muted_ = muted;
}

Player::Id Player::addObserver(Observer observer) {
  WV_DCHECK_MAIN_THREAD();
  const Id id = nextId_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void Player::removeObserver(Id id) {
  WV_DCHECK_MAIN_THREAD();
  observers_.erase(id);
}

Player::Id Player::addPeriodicTimeObserver(double interval, TimeObserver observer) {
  WV_DCHECK_MAIN_THREAD();
  const Id id = nextId_++;
  // A period that is no period would spin: the least is a millisecond.
  timeObservers_.emplace(id, TimeObserverEntry{std::max(interval, 0.001), std::move(observer)});
  // Restarting while playing gives the new observer a timer now. When paused, timers are made at
  // the next play.
  if (rate_ != 0) {
    stopTimers();
    startTimers();
  }
  return id;
}

void Player::removeTimeObserver(Id id) {
  WV_DCHECK_MAIN_THREAD();
  auto it = timeObservers_.find(id);
  if (it == timeObservers_.end()) return;
  if (it->second.timer) dispatch::RunLoop::main().invalidateTimer(it->second.timer);
  timeObservers_.erase(it);
}

void Player::startTimers() {
  if (!item_) return;
  auto& loop = dispatch::RunLoop::main();
  std::weak_ptr<Player> weak = weak_from_this();
  for (auto& [id, entry] : timeObservers_) {
    const Id observerId = id;
    // Each firing looks its observer up by id, so a removed observer does not run. The block is
    // copied before the call, so it may remove itself while running.
    entry.timer = loop.addTimer(entry.interval, entry.interval, true, [weak, observerId] {
      auto self = weak.lock();
      if (!self || self->rate_ == 0) return;
      auto it = self->timeObservers_.find(observerId);
      if (it == self->timeObservers_.end()) return;
      auto block = it->second.block;
      block(self->itemTime());
    });
  }
  if (item_->facts_.durationKnown) {
    // Example: duration 90, time 30, rate 2 gives 30 s. The result is floored at 0, so a time at
    // or past the end fires at once.
    const double left = std::max(0.0, (item_->facts_.durationSeconds - item_->time_) / rate_);
    endTimer_ = loop.addTimer(left, 0, false, [weak] {
      if (auto self = weak.lock()) self->reachEnd();
    });
  }
}

void Player::stopTimers() {
  auto& loop = dispatch::RunLoop::main();
  for (auto& [id, entry] : timeObservers_) {
    if (entry.timer) loop.invalidateTimer(entry.timer);
    // A zero id means no timer, so later stops and the destructor skip it.
    entry.timer = 0;
  }
  if (endTimer_) loop.invalidateTimer(endTimer_);
  endTimer_ = 0;
}

void Player::reachEnd() {
  // Cleared first because this timer has already fired, so setRate's stopTimers does not
  // invalidate it. Then setRate folds in the capped time, and the time is set exactly to the
  // duration before posting.
  endTimer_ = 0;
  auto item = item_;
  if (!item) return;
  setRate(0);
  item->time_ = item->facts_.durationSeconds;
  foundation::NotificationCenter::defaultCenter().postNotificationName(kPlayerItemDidPlayToEndTimeNotification, item);
}

void Player::becomeReady(bool bufferFull) {
  WV_DCHECK_MAIN_THREAD();
  // Status is notified only when it changes, while playbackLikelyToKeepUp is notified on every
  // call.
  if (status_ != PlayerStatusReadyToPlay) {
    status_ = PlayerStatusReadyToPlay;
    notify("status");
  }
  if (!item_) return;
  item_->likelyToKeepUp_ = true;
  notify("currentItem.playbackLikelyToKeepUp");
  if (bufferFull) {
    item_->bufferFull_ = true;
    notify("currentItem.playbackBufferFull");
  }
}

void Player::fail() {
  WV_DCHECK_MAIN_THREAD();
  // Unlike becomeReady, fail and resetStatus notify even when the status does not change.
  status_ = PlayerStatusFailed;
  notify("status");
}

void Player::resetStatus() {
  WV_DCHECK_MAIN_THREAD();
  status_ = PlayerStatusUnknown;
  notify("status");
}

}  // namespace avfoundation
