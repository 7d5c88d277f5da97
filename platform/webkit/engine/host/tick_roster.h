#pragma once
// The members one timer ticks in turn, in the order they joined. A tick may add or remove
// members, the one ticked among them: a page the watchdog ends may have its view released
// by the host from inside the tick. Used on one thread (the engine's main thread); nothing
// here locks.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <vector>

namespace wv_engine {

template <typename T>
class TickRoster {
 public:
  // Joins at the end. One that joins during a pass is first ticked at the next.
  void add(T* member) { members_.push_back(member); }

  // Leaves at once, also during a pass: it is not ticked again, and every other member of
  // the pass is still ticked once. Nothing for one that is not a member.
  void remove(T* member) {
    const auto found = std::find(members_.begin(), members_.end(), member);
    if (found == members_.end()) return;
    const auto index = static_cast<std::size_t>(found - members_.begin());
    members_.erase(found);
    if (index < next_) --next_;
    if (index < end_) --end_;
  }

  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }

  // Calls `each(member)` once for every member there at the pass's start that is still
  // there at its turn, in order. Passes do not nest.
  template <typename Each>
  void tick(Each&& each) {
    assert(!ticking_ && "a pass started from inside another");
    ticking_ = true;
    next_ = 0;
    end_ = members_.size();
    while (next_ < end_) each(members_[next_++]);
    next_ = end_ = 0;
    ticking_ = false;
  }

 private:
  std::vector<T*> members_;
  // During a pass: the next member to tick, and the end of those there at its start.
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  bool ticking_ = false;
};

}  // namespace wv_engine
