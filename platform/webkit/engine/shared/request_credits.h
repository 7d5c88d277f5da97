#pragma once
// A page's request credits: the host grants each page room in the pages' line
// (RequestCredits); its web process extension spends one on each request it lets go and
// refuses the request in the page with none left (PageCredit). A grant is the number up to
// which the page may send. The rules and why: docs/webkit.md, "A page's requests past its
// credits are refused in its own process". Plain arithmetic, used on one thread (the
// engine's main one; the extension's for PageCredit): nothing here locks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/webkit/engine/shared/page_bounds.h"

namespace wv_engine {

// The host's grant to a page's extension (a user message, its number as a uint64), and the
// header in which the extension numbers each request it lets go ("INSTANCE NUMBER": its
// process, and the request's number), which the host takes off before anything leaves.
constexpr const char* kCreditsMessage = "wardvane-credits";
constexpr const char* kCreditHeader = "X-Wardvane-Credit";

// A grant that never runs out.
constexpr std::uint64_t kUnboundedCredits = std::numeric_limits<std::uint64_t>::max();

// The extension's side, one per page: the requests it sent, numbered, and the grant.
class PageCredit {
 public:
  explicit PageCredit(std::uint64_t first = kFirstCredits) : granted_(first) {}
  // One more request goes to the host, numbered what this returns; 0 when the page has
  // none left (the request is refused in the page).
  std::uint64_t spend() {
    if (sent_ >= granted_) return 0;
    return ++sent_;
  }
  void grant(std::uint64_t upTo) { granted_ = upTo; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t granted() const { return granted_; }

 private:
  std::uint64_t sent_ = 0;
  std::uint64_t granted_;
};

// The host's side: every page's credits.
class RequestCredits {
 public:
  // No defaults: the engine's come from the host (the pages' line's `outstanding`,
  // WebViewLimits::pageRequestsInAll and pageRequestsLeastShare), a test's are its own.
  struct Limits {
    std::size_t outstanding;  // one page's requests at once
    std::size_t inAll;        // all pages' together, divided among them
    std::size_t leastShare;   // a page's share however many pages are open
    std::uint64_t first;      // what a page's extension holds before a grant (kFirstCredits)
  };
  using Page = std::uint64_t;

  explicit RequestCredits(Limits limits) : limits_(limits) {}

  // A page comes (a view), bounded or not; it has no extension yet.
  void open(Page page, bool bounded) {
    auto [it, added] = pages_.try_emplace(page);
    if (!added) return;
    it->second.bounded = bounded;
    if (bounded) sharesChanged(+1);
  }
  // The page goes. Its requests still held end later (`ended` of a page gone does nothing).
  void close(Page page) {
    auto it = pages_.find(page);
    if (it == pages_.end()) return;
    const bool bounded = it->second.bounded;
    pages_.erase(it);
    changed_.erase(page);
    if (bounded) sharesChanged(-1);
  }
  void setBounded(Page page, bool bounded) {
    auto it = pages_.find(page);
    if (it == pages_.end() || it->second.bounded == bounded) return;
    it->second.bounded = bounded;
    sharesChanged(bounded ? +1 : -1);
    changed_.insert(page);  // also when no page is bounded any more
  }
  // What a process started for the page now may send before its first grant: its room,
  // unbounded for a page not bounded, limits().first for a page unknown.
  std::uint64_t firstCredits(Page page) const {
    auto it = pages_.find(page);
    return it == pages_.end() ? limits_.first : grantOf(State{it->second.bounded, false, 0, 0, 0, it->second.held, false});
  }
  // A new extension serves the page (its process started, it named itself `instance`): it
  // numbers from 1 again, holding its first credits (whichever it was given), and only its
  // own numbers are heard. It is told its grant at the next grants taken, whatever it is.
  void restart(Page page, std::uint64_t instance) {
    auto it = pages_.find(page);
    if (it == pages_.end()) return;
    State& s = it->second;
    s.instance = instance;
    s.heard = 0;
    s.told = 0;
    s.mustTell = true;
    s.live = true;
    changed_.insert(page);
  }
  // The page's process ended: nothing is told to it until the next one names itself.
  void suspend(Page page) {
    auto it = pages_.find(page);
    if (it != pages_.end()) it->second.live = false;
  }
  // A request numbered `number` by extension `instance` reached the host.
  void heard(Page page, std::uint64_t instance, std::uint64_t number) {
    auto it = pages_.find(page);
    if (it == pages_.end() || !it->second.live || it->second.instance != instance || number <= it->second.heard) return;
    it->second.heard = number;
    changed_.insert(page);
  }
  // A request of the page is handed to the host / ended there.
  void began(Page page) {
    auto it = pages_.find(page);
    if (it == pages_.end()) return;
    ++it->second.held;
    changed_.insert(page);
  }
  void ended(Page page) {
    auto it = pages_.find(page);
    if (it == pages_.end() || it->second.held == 0) return;
    --it->second.held;
    changed_.insert(page);
  }

  // Whether some page's grant may have changed since the grants were last taken.
  bool hasChanges() const { return !changed_.empty(); }
  // The grants to tell now, one for each page whose grant changed, of pages whose
  // extension named itself: the page may send requests numbered up to it.
  std::vector<std::pair<Page, std::uint64_t>> takeGrants() {
    std::vector<std::pair<Page, std::uint64_t>> out;
    for (Page page : changed_) {
      auto it = pages_.find(page);
      if (it == pages_.end() || !it->second.live) continue;
      const std::uint64_t grant = grantOf(it->second);
      if (grant == it->second.told && !it->second.mustTell) continue;
      it->second.told = grant;
      it->second.mustTell = false;
      out.emplace_back(page, grant);
    }
    changed_.clear();
    return out;
  }

  // A page's share now: what it may hold, requests on their way to the host counted.
  std::size_t share() const {
    const std::size_t part = limits_.inAll / std::max<std::size_t>(1, bounded_);
    return std::min(limits_.outstanding, std::max<std::size_t>({1, limits_.leastShare, part}));
  }
  std::size_t heldBy(Page page) const {
    auto it = pages_.find(page);
    return it == pages_.end() ? 0 : it->second.held;
  }
  // The last grant told, 0 for a page unknown or not told yet.
  std::uint64_t toldTo(Page page) const {
    auto it = pages_.find(page);
    return it == pages_.end() ? 0 : it->second.told;
  }
  // The highest request number heard of the page's extension now.
  std::uint64_t heardFrom(Page page) const {
    auto it = pages_.find(page);
    return it == pages_.end() ? 0 : it->second.heard;
  }
  std::size_t boundedPages() const { return bounded_; }
  const Limits& limits() const { return limits_; }

 private:
  struct State {
    bool bounded = true;
    bool live = false;  // its extension named itself
    std::uint64_t instance = 0;
    std::uint64_t heard = 0;
    std::uint64_t told = 0;
    std::size_t held = 0;
    bool mustTell = false;  // a new extension, whatever it holds
  };

  std::uint64_t grantOf(const State& s) const {
    if (!s.bounded) return kUnboundedCredits;
    const std::size_t cap = share();
    return s.heard + (s.held < cap ? cap - s.held : 0);
  }
  // A bounded page came or went: every bounded page's share changed.
  void sharesChanged(int by) {
    bounded_ = static_cast<std::size_t>(static_cast<long long>(bounded_) + by);
    for (const auto& [page, s] : pages_)
      if (s.bounded) changed_.insert(page);
  }

  Limits limits_;
  std::unordered_map<Page, State> pages_;
  std::unordered_set<Page> changed_;
  std::size_t bounded_ = 0;
};

}  // namespace wv_engine
