#pragma once
// Who of the pages' requests may hold a connection now, and who waits, as a browser
// schedules them for each of its pages: a page holds at most `perHost` at once to one
// host (scheme, host and port) and `perPage` in all, and the pages together at most
// `total`; the rest wait. Within a page, the earliest waiting request whose host has room
// goes next, so a host that never answers holds that page's few slots and no more, and
// the page's requests to other hosts pass it. Between pages, a freed slot goes to the
// page that waits longest among those holding less than their share (`total` divided
// among the pages with requests in the line), and to the longest waiting of all when
// every page that waits holds its share: a page that fills the process does not keep a
// newcomer waiting while it takes more. Slots free up only as requests end, and requests
// to a server that never answers end at their time-out: so beyond `total`, a page holding
// fewer than `floor` still starts its requests, up to `ceiling` in all. Pages that took
// all of `total` with such requests keep a newcomer waiting no longer than its first.
//
// A request waits by its place: a new one at the back, one that follows an earlier
// request (a preflight's own request, a redirect) in that request's place.
//
// A page that went (`closePage`) starts nothing more: its waiting requests stay until
// their owners take them out, and free slots pass them. (Once it holds nothing its number
// is forgotten: an owner gives each page a number of its own.)
//
// Adding, removing and finishing cost O(log n) in the requests held, and O(p) in the
// pages that wait at once when the slots are all taken. Not synchronised: its owner's
// lock guards it.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace net {

class RequestLine {
 public:
  struct Limits {
    std::size_t perHost = 6;
    std::size_t perPage = 128;
    std::size_t total = 256;
    std::size_t floor = 6;
    std::size_t ceiling = 384;
  };
  // Tickets are handed out in increasing order; 0 is none.
  using Ticket = std::uint64_t;
  // Whose request it is: any number the owner chooses for a page.
  using Page = std::uint64_t;

  explicit RequestLine(Limits limits) : limits_(limits) {}
  RequestLine(const RequestLine&) = delete;
  RequestLine& operator=(const RequestLine&) = delete;

  // A request of `page` for `host`: its ticket, and whether it holds a slot at once (else
  // it waits). `place`: 0 for the back of the line, else the earlier ticket whose place
  // it takes.
  std::pair<Ticket, bool> add(Page page, const std::string& host, Ticket place = 0);
  // The request ended (its transfer finished, failed or was cancelled), whether it held a
  // slot or waited. The tickets that take the freed slots are appended to `started`, in
  // the order they go. An unknown ticket does nothing.
  void remove(Ticket ticket, std::vector<Ticket>& started);
  // The page went: none of its requests waiting or added later starts.
  void closePage(Page page);

  bool isRunning(Ticket ticket) const;
  // Where the request waits or waited: its own ticket, or the place it took.
  Ticket placeOf(Ticket ticket) const;
  std::size_t running() const { return running_; }
  std::size_t waiting() const { return entries_.size() - running_; }
  // Requests added and ended so far: what moved in the line, whatever it holds now.
  std::uint64_t added() const { return next_ - 1; }
  std::uint64_t ended() const { return ended_; }
  const Limits& limits() const { return limits_; }

 private:
  struct PageHost;
  struct PageState;
  using Key = std::pair<Ticket, Ticket>;  // place, then ticket
  struct Entry {
    PageHost* host = nullptr;
    Ticket place = 0;
    bool running = false;
  };
  // One page's requests to one host.
  struct PageHost {
    PageState* page = nullptr;
    std::string name;
    std::size_t running = 0;
    std::set<Key> waiting;
    Key readyKey{0, 0};  // its first waiting request while it is in page->ready
  };
  struct PageState {
    Page id = 0;
    std::size_t running = 0;
    std::size_t entries = 0;
    bool closed = false;
    std::unordered_map<std::string, PageHost> hosts;
    // Its hosts that could start their first waiting request, by that request.
    std::set<std::pair<Key, PageHost*>> ready;
    Key readyKey{0, 0};  // its first startable request while it is in ready_
  };

  // Whether a request of `page` that could start finds a slot.
  bool hasRoomFor(const PageState& page) const;
  void start(Entry& entry);
  // Files the host in its page's ready set, and the page in ready_, exactly when each has
  // someone waiting who could start.
  void refresh(PageHost& host);
  void refresh(PageState& page);
  void promote(std::vector<Ticket>& started);
  void forget(PageHost& host);

  Limits limits_;
  Ticket next_ = 1;
  std::uint64_t ended_ = 0;
  std::size_t running_ = 0;
  std::unordered_map<Page, PageState> pages_;
  std::unordered_map<Ticket, Entry> entries_;
  // Pages that could start a request, by their first such request.
  std::set<std::pair<Key, PageState*>> ready_;
};

}  // namespace net
