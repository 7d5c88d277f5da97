#pragma once
// Work that arrives in bursts from many owners, taken in turns: one item of each owner with
// work waiting, round and round, each owner's items in the order they came. The pages'
// requests reach the host so (page_requests.cpp): a page that sends thousands at once
// waits its turn, a page that sends one is served at the next turn whatever waits beside
// it. Adding and taking cost the same however much waits. Used on one thread (the engine's
// main thread); nothing here locks.

#include <cassert>
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <utility>

namespace wv_engine {

template <typename Owner, typename Item>
class RequestTurns {
 public:
  // Behind the owner's own items; an owner with none waiting joins the round at its end.
  void push(Owner owner, Item item) {
    auto& queue = queues_[owner];
    if (queue.empty()) round_.push_back(owner);
    queue.push_back(std::move(item));
    ++size_;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // The first item of the owner whose turn it is; the owner goes to the end of the round
  // while it has more. Not on an empty one.
  Item take() {
    assert(!empty());
    const Owner owner = round_.front();
    round_.pop_front();
    const auto found = queues_.find(owner);
    Item item = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty()) {
      queues_.erase(found);
    } else {
      round_.push_back(owner);
    }
    --size_;
    return item;
  }

 private:
  std::unordered_map<Owner, std::deque<Item>> queues_;
  std::deque<Owner> round_;  // owners with items waiting, whose turn is next first
  std::size_t size_ = 0;
};

}  // namespace wv_engine
