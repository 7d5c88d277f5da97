#pragma once
// The pages' line: which of the pages' requests may hold a connection now and which wait,
// as a browser schedules them for each of its pages, with a fair share for each page of
// the connections and of the requests held (Limits). `add` refuses a request past its
// page's bounds, and may stop or refuse another page's for a page under its share (Moves).
// The rules and why: docs/ad-networking.md, "The pages' line". A call costs O(log n) in
// its page's requests and the pages in the line. Not synchronised: its owner's lock
// guards it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace net {

// The most one request body of a page may hold: a creative's beacons and form posts are a
// few kilobytes, an upload of a picture a few megabytes. The web view refuses a larger one
// in the page (platform/webkit/engine/shared/request_body.h).
inline constexpr std::size_t kMaxPageRequestBody = std::size_t{16} << 20;

class RequestLine {
 public:
  // The pages' line of the process takes these defaults (kPagesLineLimits).
  struct Limits {
    // What a browser gives one page: six connections to a host (a browser keeps each
    // top-level site's connections apart, so a page's six are its own) and 128 in all,
    // far more than an ad's page needs at once.
    std::size_t perHost = 6;
    std::size_t perPage = 128;
    // A quarter of the process's 1,024 descriptors: two pages at their whole bound.
    std::size_t total = 256;
    // Beyond `total`, a page under its share (`ceiling` divided among the pages) still
    // starts its requests, up to three eighths of the descriptors in all, and past that
    // takes its place from the page holding the most: a page beside others holding every
    // slot with requests that end only at their time-outs waits for none of them.
    std::size_t ceiling = 384;
    // Requests of one page in the line at once, running and waiting. A busy ordinary page
    // has a few hundred requests in all over its life, a creative a few dozen; a page
    // that starts thousands at once (a loop of fetches) has the rest refused.
    std::size_t outstanding = 1024;
    // Bytes of request bodies one page's requests in the line hold at once: two bodies at
    // the largest a page may send. A creative's beacons and posts are kilobytes.
    std::size_t bodyBytes = 2 * kMaxPageRequestBody;
    // Requests of all pages in the line at once, running and waiting: eight pages at their
    // whole bound, and far more than a host's ordinary pages ever have together (every
    // request held costs its owner tens of kilobytes). Shared: a page under its share of
    // it is never refused for it.
    std::size_t outstandingInAll = 8192;
  };
  // Tickets are handed out in increasing order; 0 is none. A ticket names its request's
  // slot among those held (`slotOf`), below the most ever held at once.
  using Ticket = std::uint64_t;
  // Whose request it is: any number the owner chooses for a page.
  using Page = std::uint64_t;

  explicit RequestLine(Limits limits) : limits_(limits) {}
  RequestLine(const RequestLine&) = delete;
  RequestLine& operator=(const RequestLine&) = delete;

  // What an act moved besides the request it names: requests that took a slot, in the
  // order they go, running requests sent back to wait in their places for a page under
  // its share (each before the request that took its slot), and requests taken out of the
  // line for a page under its share of `outstandingInAll` (ended: their owners fail them).
  // Appended to.
  struct Moves {
    std::vector<Ticket> started;
    std::vector<Ticket> stopped;
    std::vector<Ticket> refused;
  };
  // A request of `page` for `host`: its ticket, and whether it holds a slot at once (else
  // it waits); ticket 0 when the page already has `outstanding` requests in the line, or
  // when `bodyBytes` more would take the page's bodies past their bound (the request is
  // refused, and nothing changes), and when the line holds `outstandingInAll` and the page
  // its share of it (`shareInAll`). `place`: 0 for the back of the line, else the earlier
  // ticket whose place it takes. Its slot may be another page's request stopped, and its
  // place in the line another page's request refused (`moves`).
  // `bodyBytes`: the request body's size (for a preflight, the size of the body of the
  // request it asks for), held until the request ends.
  std::pair<Ticket, bool> add(Page page, const std::string& host, Ticket place, Moves& moves,
                              std::size_t bodyBytes = 0);
  // The request ended (its transfer finished, failed or was cancelled), whether it held a
  // slot or waited. An unknown ticket does nothing.
  void remove(Ticket ticket, Moves& moves);
  // The page went: none of its requests waiting or added later starts, whether or not it
  // holds any now.
  void closePage(Page page);
  // The owner names the page no more (nothing adds to it again): the line forgets that it
  // was closed. Requests of it still in the line stay as they were.
  void releasePage(Page page);

  bool isRunning(Ticket ticket) const;
  // Where the request waits or waited: its own ticket, or the place it took.
  Ticket placeOf(Ticket ticket) const;
  std::size_t running() const { return running_; }
  // A page's fair share now: `ceiling` divided among the pages with requests in the line.
  std::size_t share() const;
  std::size_t waiting() const { return held_ - running_; }
  std::size_t held() const { return held_; }
  // A page's share of `outstandingInAll` now: divided among the pages with requests in the
  // line (at least one).
  std::size_t shareInAll() const {
    return std::max<std::size_t>(1, limits_.outstandingInAll / std::max<std::size_t>(1, pages_.size()));
  }
  // Requests added and ended so far: what moved in the line, whatever it holds now.
  std::uint64_t added() const { return sequence_ - 1; }
  std::uint64_t ended() const { return ended_; }
  const Limits& limits() const { return limits_; }
  // Bytes of request bodies the page's requests in the line hold.
  std::size_t bodyBytesOf(Page page) const;
  // The slot of a request held: no two requests held at once share one, and a slot freed
  // is the next taken, so slots stay below the most ever held at once and an owner may
  // keep what goes with each request in a vector by slot (checking the ticket there, as
  // a slot outlives its request).
  static std::size_t slotOf(Ticket ticket) { return static_cast<std::size_t>(ticket & kSlotMask); }

 private:
  struct PageHost;
  struct PageState;
  using Key = std::pair<Ticket, Ticket>;  // place, then ticket
  // A ticket: the count of requests added so far, then the slot. The count leads, so
  // tickets keep the order they were handed out in; 40 bits of it last a process a
  // million requests a second for twelve days.
  static constexpr unsigned kSlotBits = 24;  // sixteen million held at once
  static constexpr Ticket kSlotMask = (Ticket{1} << kSlotBits) - 1;
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
  using Keys = std::set<Key>;
  using Starts = std::set<std::pair<std::uint64_t, Ticket>>;
  struct Entry {
    Ticket ticket = 0;  // the request holding the slot, 0 when it is free
    PageHost* host = nullptr;
    Ticket place = 0;
    bool running = false;
    std::uint64_t startedAt = 0;  // serves_ when it last started, while running
    std::size_t bodyBytes = 0;
    // Its page's requests in the order they were added (so by ticket), by slot: the one
    // added before it and the one after, kNoSlot for none.
    std::uint32_t older = kNoSlot;
    std::uint32_t newer = kNoSlot;
    // Where it sits in its host's and page's sets: a request leaves them by its place
    // there, not by a search. A request thrown out for another page is of a page holding
    // hundreds, whose sets the adding thread has not touched for long: a search there
    // costs a run of cache misses, its place only the neighbours a removal rebalances.
    Keys::iterator waitingAt{};   // while waiting
    Starts::iterator runningAt{};  // while running
  };
  // One page's requests to one host.
  struct PageHost {
    PageState* page = nullptr;
    std::string name;
    std::size_t running = 0;
    Keys waiting;
    Key readyKey{0, 0};  // its first waiting request while it is in page->ready
  };
  // Pages in ready_ go by the fewest running, then the least lately served, then their
  // first startable request.
  using PageKey = std::tuple<std::size_t, std::uint64_t, Key>;
  struct PageState {
    Page id = 0;
    std::size_t running = 0;
    std::size_t entries = 0;
    std::size_t bodyBytes = 0;
    std::uint64_t served = 0;  // when a request of it last started (serves_), 0 never
    bool closed = false;
    std::unordered_map<std::string, PageHost> hosts;
    // Its hosts that could start their first waiting request, by that request.
    std::set<std::pair<Key, PageHost*>> ready;
    bool inReady = false;
    PageKey readyKey{};  // its place in ready_ while inReady
    // Its running requests by when they started: the last goes back to wait first.
    Starts runningByStart;
    // The slot of its request added last (kNoSlot for none), the newest of its requests in
    // the line, running and waiting, linked by Entry::older: the last added is refused
    // first. A link, not a set: taking one out touches its neighbours and allocates and
    // frees nothing.
    std::uint32_t newest = kNoSlot;
  };

  // Past `outstandingInAll`, the request added last of the page holding the most, over its
  // share, leaves the line (`refused`); whether it was running.
  bool makeRoom(Moves& moves);
  // The request leaves the line, all but letting the next go.
  void erase(Entry& entry);
  void countEntries(PageState& page, std::size_t entries);
  // Whether a request of `page` that could start finds a slot.
  bool hasRoomFor(const PageState& page) const;
  void start(Ticket ticket, Entry& entry);
  // The page's request started last goes back to wait in its place.
  void stopLatest(PageState& page, std::vector<Ticket>& stopped);
  // Keeps holders_ in step around a change of the page's running count or last serve.
  void unhold(PageState& page);
  void hold(PageState& page);
  // Files the host in its page's ready set, and the page in ready_, exactly when each has
  // someone waiting who could start.
  void refresh(PageHost& host);
  void refresh(PageState& page);
  void promote(Moves& moves);
  void forget(PageHost& host);
  Entry* find(Ticket ticket);
  const Entry* find(Ticket ticket) const;

  Limits limits_;
  std::uint64_t sequence_ = 1;
  std::uint64_t ended_ = 0;
  std::size_t running_ = 0;
  std::unordered_map<Page, PageState> pages_;
  // Pages closed and not released, whether they hold requests or not.
  std::unordered_set<Page> closed_;
  // The requests held, by slot; freeSlots_ holds those free, the last freed taken first.
  std::vector<Entry> entries_;
  std::vector<std::size_t> freeSlots_;
  std::size_t held_ = 0;
  std::uint64_t serves_ = 0;
  // Pages that could start a request, in the order they get a freed slot.
  std::set<std::pair<PageKey, PageState*>> ready_;
  // Pages holding running requests, by how many, then by when they were last served:
  // the last gives up a slot first.
  std::set<std::tuple<std::size_t, std::uint64_t, PageState*>> holders_;
  // Pages holding requests, by how many: the last gives up one first past
  // `outstandingInAll`.
  std::set<std::pair<std::size_t, Page>> byEntries_;
  // A page's place in holders_ while unhold() and hold() change its key: the node goes
  // back in with the new key, so the change allocates nothing.
  decltype(holders_)::node_type spareHolder_;
};

// The one pages' line of the process (URLRequest::pagesLine) holds these.
inline constexpr RequestLine::Limits kPagesLineLimits{};

}  // namespace net
