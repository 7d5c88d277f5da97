#include "platform/net/request_line.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <cstdio>

#include "platform/dispatch/run_loop.h"
#include "platform/foundation/clock.h"
#include "platform/net/connection.h"
#include "platform/net/test_server.h"

namespace net {
namespace {

using Ticket = RequestLine::Ticket;

// Steps of a case: "+h" adds a request of page 0 for host h, "+h.p" one of page p, and
// "+h.p^n" one that takes the place of the n-th added; "-n" ends the n-th added (from 1);
// "xp" closes page p, "rp" releases it.
struct LineCase {
  const char* name;
  RequestLine::Limits limits;
  std::vector<std::string> steps;
  // After the last step: which of the added requests (from 1) hold a slot, and which
  // started later than they were added, in the order they were let go.
  std::vector<int> runningAtEnd;
  std::vector<int> startedLater;
  // Running requests sent back to wait for another page's share, in the order they went.
  std::vector<int> stopped;
  // Requests refused at once, and those taken out of the line later for a page under its
  // share of the requests of all pages, in the order they went.
  std::vector<int> refusedAtOnce = {};
  std::vector<int> refused = {};
};

// Limits with a bound on the requests of all pages in the line.
RequestLine::Limits inAll(std::size_t outstandingInAll, std::size_t perHost = 6) {
  RequestLine::Limits limits;
  limits.perHost = perHost;
  limits.outstandingInAll = outstandingInAll;
  return limits;
}

struct Step {
  char kind;  // '+', '-', 'x' or 'r'
  std::string host;
  RequestLine::Page page = 0;
  int index = 0;  // of the request ended, or whose place it takes
};

Step parse(const std::string& text) {
  Step step{text[0], {}, 0, 0};
  if (step.kind == '-') {
    step.index = std::stoi(text.substr(1));
  } else if (step.kind == 'x' || step.kind == 'r') {
    step.page = std::stoull(text.substr(1));
  } else {
    step.host = text.substr(1, 1);
    if (auto dot = text.find('.'); dot != std::string::npos) step.page = std::stoull(text.substr(dot + 1));
    if (auto caret = text.find('^'); caret != std::string::npos) step.index = std::stoi(text.substr(caret + 1));
  }
  return step;
}

// A line driven by a test: what each act moved besides its own request, gathered.
struct Driven {
  explicit Driven(RequestLine::Limits limits) : line(limits) {}
  RequestLine line;
  RequestLine::Moves moves;
  std::pair<Ticket, bool> add(RequestLine::Page page, const std::string& host, Ticket place = 0,
                              std::size_t bodyBytes = 0) {
    return line.add(page, host, place, moves, bodyBytes);
  }
  void remove(Ticket ticket) { line.remove(ticket, moves); }
};

TEST(RequestLine, HoldsTheLimitsAndLetsTheWaitingGoInOrder) {
  const LineCase cases[] = {
      {"a host's seventh request waits",
       {6, 128, 256, 256},
       {"+a", "+a", "+a", "+a", "+a", "+a", "+a"},
       {1, 2, 3, 4, 5, 6},
       {},
       {}},
      {"the seventh goes when one of the six ends",
       {6, 128, 256, 256},
       {"+a", "+a", "+a", "+a", "+a", "+a", "+a", "+a", "-3"},
       {1, 2, 4, 5, 6, 7},
       {7},
       {}},
      {"a full host does not hold another back", {2, 128, 256, 256}, {"+a", "+a", "+a", "+b"}, {1, 2, 4}, {}, {}},
      {"a page's bound holds across hosts", {6, 3, 256, 256}, {"+a", "+b", "+c", "+d", "+a"}, {1, 2, 3}, {}, {}},
      {"a freed slot goes to the earliest waiting request that has room",
       {1, 2, 256, 256},
       {"+a", "+b", "+a", "+c", "+b", "-1"},
       {2, 3},
       {3},
       {}},
      {"the earliest of another host when the freeing host has nobody waiting",
       {1, 2, 256, 256},
       {"+a", "+b", "+b", "+c", "-1"},
       {2, 4},
       {4},
       {}},
      {"a cancelled waiting request frees nothing and is never started",
       {1, 128, 256, 256},
       {"+a", "+a", "+a", "-2", "-1"},
       {3},
       {3},
       {}},
      {"ending every running request lets the waiting go in order",
       {1, 1, 256, 256},
       {"+a", "+b", "+c", "-1", "-2"},
       {3},
       {2, 3},
       {}},
      {"a host forgotten when idle starts afresh", {1, 128, 256, 256}, {"+a", "-1", "+a", "+a"}, {2}, {}, {}},
      {"each page holds its own six to a host",
       {2, 128, 256, 256},
       {"+a.1", "+a.1", "+a.1", "+a.2", "+a.2", "+a.2"},
       {1, 2, 4, 5},
       {},
       {}},
      {"a page at its bound in all does not hold another page back",
       {6, 2, 256, 256},
       {"+a.1", "+b.1", "+c.1", "+a.2"},
       {1, 2, 4},
       {},
       {}},
      {"the bound of all pages together holds", {6, 128, 3, 3}, {"+a.1", "+b.1", "+a.2", "+b.2"}, {1, 2, 3}, {}, {}},
      {"a page holding none takes a slot of the page over its share at once, and that page has it back next",
       {6, 4, 4, 4},
       {"+a.1", "+b.1", "+c.1", "+d.1", "+e.1", "+a.2", "-1"},
       {2, 3, 4, 6},
       {4},
       {4}},
      {"a freed slot goes to the page holding the fewest",
       {6, 4, 4, 4},
       {"+a.1", "+b.1", "+a.2", "+b.2", "+c.1", "+c.2", "-3", "-1"},
       {2, 4, 5, 6},
       {6, 5},
       {}},
      {"among pages holding as many, the one served least lately goes",
       {6, 128, 2, 2},
       {"+a.1", "+a.2", "+b.1", "+b.2", "+c.3", "-1", "-2"},
       {3, 5},
       {5, 3},
       {}},
      {"a request that takes an earlier place goes before those that came since",
       {1, 128, 256, 256},
       {"+a", "+a", "+a", "+a^1", "-1"},
       {4},
       {4},
       {}},
      {"a request that takes an earlier place still waits for room", {1, 128, 256, 256}, {"+a", "+a^1"}, {1}, {}, {}},
      {"beyond the bound of all pages together a page under its share still starts",
       {6, 128, 2, 3},
       {"+a.1", "+a.1", "+b.2", "+b.2"},
       {1, 2, 3},
       {},
       {}},
      {"at the ceiling, a page under its share takes the place of the latest request of the page holding the most",
       {6, 128, 2, 3},
       {"+a.1", "+a.1", "+b.2", "+b.2", "+c.3"},
       {1, 3, 5},
       {},
       {2}},
      {"at the ceiling, pages at their share wait, and a slot freed goes to one under it",
       {6, 128, 2, 3},
       {"+a.1", "+b.2", "+c.3", "+a.1", "+b.2", "-2"},
       {1, 3, 5},
       {5},
       {}},
      {"a slot freed beyond the bound of all goes to nobody at its share",
       {6, 128, 2, 3},
       {"+a.1", "+a.1", "+b.2", "+b.2", "+a.1", "-1"},
       {2, 3},
       {},
       {}},
      {"a newcomer takes its share from the page holding the most, its latest first, and what was stopped "
       "goes again in its place",
       {6, 128, 4, 6},
       {"+a.1", "+a.1", "+a.1", "+a.1", "+a.1", "+a.1", "+b.2", "+b.2", "+b.2", "+b.2", "-7", "-1"},
       {2, 3, 4, 8, 9, 10},
       {10, 4},
       {6, 5, 4}},
      {"a page leaving grows the others' shares: one under its new share takes a place again",
       {6, 128, 4, 4},
       {"+a.1", "+a.1", "+a.1", "+a.1", "+a.4", "+a.4", "+b.2", "x4", "-5", "+b.2", "-6"},
       {1, 2, 7, 8},
       {3, 8},
       {4, 3, 6, 3}},
      {"a closed page starts nothing more and a freed slot passes it",
       {1, 128, 1, 1},
       {"+a.1", "+a.1", "+b.2", "x1", "-1", "+a.1"},
       {3},
       {3},
       {}},
      {"a page closed while it held nothing starts nothing it adds later",
       {6, 128, 256, 256},
       {"x1", "+a.1", "+b.1", "+a.2"},
       {3},
       {},
       {}},
      {"a page closed once its requests ended starts nothing it adds later",
       {6, 128, 256, 256},
       {"+a.1", "-1", "x1", "+a.1", "+a.2"},
       {3},
       {},
       {}},
      {"a page closed while it held requests starts nothing once they ended",
       {1, 128, 256, 256},
       {"+a.1", "+a.1", "x1", "-1", "-2", "+a.1", "+b.1"},
       {},
       {},
       {}},
      {"a closed page's request added later is passed by a freed slot",
       {1, 128, 1, 1},
       {"x1", "+a.2", "+a.1", "+b.3", "-1"},
       {3},
       {3},
       {}},
      {"a page released forgets that it was closed",
       {6, 128, 256, 256},
       {"x1", "r1", "+a.1"},
       {1},
       {},
       {}},
      {"a page released keeps its requests still in the line from starting",
       {1, 128, 256, 256},
       {"+a.1", "+a.1", "x1", "r1", "-1"},
       {},
       {},
       {}},
      // The requests of all pages: a page at its share of them has the next refused once
      // the line holds them all; a page under its share gets in, in the place of the
      // request added last of the page holding the most (running or waiting).
      {"the line full, a page at its share has the next refused and one under it gets in",
       inAll(4),
       {"+a.1", "+a.1", "+a.1", "+a.2", "+a.1", "+a.2"},
       {1, 2, 4, 6},
       {},
       {},
       {5},
       {3}},
      {"a newcomer's requests get in up to its share beside a page holding the line",
       inAll(4),
       {"+a.1", "+a.1", "+a.1", "+a.1", "+b.2", "+b.2", "+b.2"},
       {1, 2, 5, 6},
       {},
       {},
       {7},
       {4, 3}},
      {"a waiting request gives way and the newcomer goes at once",
       inAll(4, 1),
       {"+a.1", "+a.1", "+a.1", "+a.1", "+a.2"},
       {1, 5},
       {},
       {},
       {},
       {4}},
      {"a lone page holds the whole bound and an ended request makes room",
       inAll(2),
       {"+a.1", "+a.1", "+a.1", "-1", "+a.1"},
       {2, 4},
       {},
       {},
       {3}},
      {"below the bound a page passes its share",
       inAll(4),
       {"+a.1", "+a.1", "+a.1", "+a.2"},
       {1, 2, 3, 4},
       {},
       {}},
      {"more pages than the bound each keep one and none a second",
       inAll(2),
       {"+a.1", "+a.2", "+a.3", "+a.3", "+a.1"},
       {1, 2, 3},
       {},
       {},
       {4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driven driven(c.limits);
    RequestLine& line = driven.line;
    std::vector<Ticket> added;
    for (const auto& text : c.steps) {
      const Step step = parse(text);
      if (step.kind == '+') {
        const Ticket place = step.index ? added.at(static_cast<std::size_t>(step.index) - 1) : 0;
        added.push_back(driven.add(step.page, step.host, place).first);
      } else if (step.kind == '-') {
        driven.remove(added.at(static_cast<std::size_t>(step.index) - 1));
      } else if (step.kind == 'x') {
        line.closePage(step.page);
      } else {
        line.releasePage(step.page);
      }
    }
    auto numbers = [&added](const std::vector<Ticket>& tickets) {
      std::vector<int> out;
      for (Ticket t : tickets) out.push_back(static_cast<int>(std::find(added.begin(), added.end(), t) - added.begin() + 1));
      return out;
    };
    std::vector<int> running;
    std::vector<int> refusedAtOnce;
    for (std::size_t i = 0; i < added.size(); ++i) {
      if (line.isRunning(added[i])) running.push_back(static_cast<int>(i + 1));
      if (added[i] == 0) refusedAtOnce.push_back(static_cast<int>(i + 1));
    }
    EXPECT_EQ(running, c.runningAtEnd);
    EXPECT_EQ(numbers(driven.moves.started), c.startedLater);
    EXPECT_EQ(numbers(driven.moves.stopped), c.stopped);
    EXPECT_EQ(refusedAtOnce, c.refusedAtOnce);
    EXPECT_EQ(numbers(driven.moves.refused), c.refused);
    for (int n : c.refused) EXPECT_EQ(line.placeOf(added.at(static_cast<std::size_t>(n) - 1)), 0u) << n;
    EXPECT_EQ(line.running(), c.runningAtEnd.size());
  }
}

TEST(RequestLine, AnUnknownOrEndedTicketChangesNothing) {
  Driven driven({1, 1, 1, 1});
  RequestLine& line = driven.line;
  auto [first, now] = driven.add(0, "a");
  ASSERT_TRUE(now);
  auto [second, secondNow] = driven.add(0, "a");
  EXPECT_FALSE(secondNow);
  driven.remove(12345);
  driven.remove(0);
  line.closePage(77);
  EXPECT_TRUE(driven.moves.started.empty());
  driven.remove(first);
  EXPECT_EQ(driven.moves.started, std::vector<Ticket>{second});
  driven.remove(first);  // twice
  EXPECT_EQ(driven.moves.started.size(), 1u);
  EXPECT_TRUE(driven.moves.stopped.empty());
  EXPECT_EQ(line.running(), 1u);
  EXPECT_EQ(line.waiting(), 0u);

  // The ended request's slot goes to the next one: the old ticket still names nothing,
  // and the new one comes after every earlier ticket.
  auto [third, thirdNow] = driven.add(0, "a");
  EXPECT_FALSE(thirdNow);
  EXPECT_EQ(RequestLine::slotOf(third), RequestLine::slotOf(first));
  EXPECT_GT(third, second);
  EXPECT_FALSE(line.isRunning(first));
  EXPECT_EQ(line.placeOf(first), 0u);
  EXPECT_EQ(line.placeOf(third), third);
  driven.remove(first);
  EXPECT_EQ(line.waiting(), 1u);
  driven.remove(second);
  EXPECT_EQ(driven.moves.started, (std::vector<Ticket>{second, third}));
  EXPECT_TRUE(line.isRunning(third));
}

// The rules written the slow, obvious way: a page with `outstanding` requests in the line
// has the next refused. After every change, the pages that could start a request are
// ordered by how many they hold running, then by when they last started one (never
// first), then by their earliest such request (by place, then ticket); the first goes,
// its earliest request that has room, while the line is under its total; beyond it, only
// if it holds less than its share (the ceiling divided among the pages with requests in
// the line, at least one); at the ceiling, only by taking the slot of the request started
// last of the page holding the most (then served most lately), which must hold more than
// its share. With the line holding `outstandingInAll`, a page holding its share of that
// (divided among the pages with requests in the line) has the next
// refused; one under it gets in, and then, with the line past the bound, the request
// added last of the page holding the most (then the highest numbered) leaves the line if
// that page holds more than its share; then the waiting go as ever.
struct Model {
  struct Request {
    RequestLine::Page page;
    std::string host;
    Ticket place;
    bool running = false;
    std::uint64_t startedAt = 0;
  };
  RequestLine::Limits limits;
  std::map<Ticket, Request> entries;
  std::set<RequestLine::Page> closed;
  std::map<RequestLine::Page, std::uint64_t> served;
  std::uint64_t serves = 0;

  std::size_t runningOf(RequestLine::Page page, const std::string* host) const {
    std::size_t n = 0;
    for (const auto& [t, e] : entries) n += e.page == page && (!host || e.host == *host) && e.running;
    return n;
  }
  std::size_t entriesOf(RequestLine::Page page) const {
    std::size_t n = 0;
    for (const auto& [t, e] : entries) n += e.page == page;
    return n;
  }
  std::size_t running() const {
    std::size_t n = 0;
    for (const auto& [t, e] : entries) n += e.running;
    return n;
  }
  std::set<RequestLine::Page> pages() const {
    std::set<RequestLine::Page> out;
    for (const auto& [t, e] : entries) out.insert(e.page);
    return out;
  }
  std::size_t share() const { return std::max<std::size_t>(1, limits.ceiling / std::max<std::size_t>(1, pages().size())); }
  std::size_t shareInAll(std::size_t pages) const {
    return std::max<std::size_t>(1, limits.outstandingInAll / std::max<std::size_t>(1, pages));
  }
  // Past the bound in all, the request that gives way, if any.
  Ticket refusedForRoom() const {
    if (entries.size() <= limits.outstandingInAll) return 0;
    std::pair<std::size_t, RequestLine::Page> most{0, 0};
    for (RequestLine::Page page : pages()) most = std::max(most, std::make_pair(entriesOf(page), page));
    if (most.first <= shareInAll(pages().size())) return 0;
    Ticket latest = 0;
    for (const auto& [t, e] : entries)
      if (e.page == most.second) latest = t;
    return latest;
  }
  bool canStart(const Request& e) const {
    return !e.running && !closed.count(e.page) && runningOf(e.page, &e.host) < limits.perHost &&
           runningOf(e.page, nullptr) < limits.perPage;
  }
  void removed(Ticket ticket) {
    const auto page = entries.at(ticket).page;
    entries.erase(ticket);
    if (entriesOf(page) == 0) served.erase(page);
  }
  RequestLine::Moves settle() {
    RequestLine::Moves moves;
    for (;;) {
      // Each page's earliest request that could start.
      std::map<RequestLine::Page, std::pair<Ticket, Ticket>> best;
      for (const auto& [t, e] : entries) {
        if (!canStart(e)) continue;
        const std::pair<Ticket, Ticket> key{e.place, t};
        auto found = best.find(e.page);
        if (found == best.end() || key < found->second) best[e.page] = key;
      }
      if (best.empty()) break;
      std::tuple<std::size_t, std::uint64_t, std::pair<Ticket, Ticket>> first{SIZE_MAX, 0, {}};
      RequestLine::Page chosen = 0;
      for (const auto& [page, key] : best) {
        const auto order = std::make_tuple(runningOf(page, nullptr), served.count(page) ? served.at(page) : 0, key);
        if (order < first) {
          first = order;
          chosen = page;
        }
      }
      if (running() >= limits.total) {
        if (std::get<0>(first) >= share()) break;
        if (running() >= limits.ceiling) {
          std::pair<std::size_t, std::uint64_t> most{0, 0};
          RequestLine::Page holder = 0;
          for (RequestLine::Page page : pages()) {
            const std::pair<std::size_t, std::uint64_t> holds{runningOf(page, nullptr),
                                                              served.count(page) ? served.at(page) : 0};
            if (holds > most) {
              most = holds;
              holder = page;
            }
          }
          if (most.first <= share()) break;
          Ticket latest = 0;
          for (const auto& [t, e] : entries)
            if (e.page == holder && e.running && (latest == 0 || e.startedAt > entries.at(latest).startedAt)) latest = t;
          entries.at(latest).running = false;
          entries.at(latest).startedAt = 0;
          moves.stopped.push_back(latest);
        }
      }
      const Ticket ticket = std::get<2>(first).second;
      entries.at(ticket).running = true;
      served[chosen] = ++serves;
      entries.at(ticket).startedAt = serves;
      moves.started.push_back(ticket);
    }
    return moves;
  }
  // What must hold after every act, whatever the order of acts: the limits, and the
  // shares: a page that could start a request but waits does so only with the line at
  // its total and itself at its share, or with the line at its ceiling and no page over
  // its share to take a slot from.
  void checkFair() const {
    ASSERT_LE(running(), limits.ceiling);
    std::size_t most = 0;
    for (RequestLine::Page page : pages()) most = std::max(most, runningOf(page, nullptr));
    for (const auto& [t, e] : entries) {
      ASSERT_LE(runningOf(e.page, &e.host), limits.perHost);
      ASSERT_LE(runningOf(e.page, nullptr), limits.perPage);
      if (!canStart(e)) continue;
      ASSERT_GE(running(), limits.total) << "ticket " << t << " waits with room";
      const std::size_t holds = runningOf(e.page, nullptr);
      if (holds < share()) {
        ASSERT_GE(running(), limits.ceiling) << "ticket " << t << " under its share waits below the ceiling";
        ASSERT_LE(most, share()) << "ticket " << t << " under its share waits while a page holds " << most;
      }
    }
  }
};

// Random adds (of several pages, some taking an earlier place, some of pages closed
// whatever they held then), ends (of waiting and running requests alike), closed and
// released pages against the model: the same requests run, the same start and stop, in
// the same order, no closed page starts a request, and the limits and shares hold after
// every act.
TEST(RequestLine, RandomSequencesFollowTheRules) {
  for (std::uint32_t seed = 1; seed <= 160; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::size_t total = 1 + random() % 12;
    RequestLine::Limits limits{1 + random() % 4, 1 + random() % 9, total, total + random() % 6, 2 + random() % 12};
    // The bound in all binds in most runs: a few pages' worth of requests, or fewer than
    // the pages.
    if (seed % 4 != 0) limits.outstandingInAll = 1 + random() % 24;
    Driven driven(limits);
    RequestLine& line = driven.line;
    Model model{limits, {}, {}, {}, 0};
    std::vector<Ticket> live;
    std::vector<RequestLine::Page> open;
    const std::size_t pages = 2 + random() % 7;
    for (RequestLine::Page page = 1; page <= pages; ++page) open.push_back(page);
    // Pages closed and still named: their owners may add to them until they release them,
    // and a released page's number is not used again.
    std::vector<RequestLine::Page> closedNamed;
    RequestLine::Page nextPage = pages + 1;
    for (int step = 0; step < 400; ++step) {
      const auto roll = random() % 100;
      driven.moves = {};
      RequestLine::Moves expected;
      bool startedNow = false;
      Ticket addedNow = 0;
      if (live.empty() || roll < 55) {
        const std::string host(1, static_cast<char>('a' + random() % 5));
        const RequestLine::Page page = !closedNamed.empty() && random() % 6 == 0
                                           ? closedNamed[random() % closedNamed.size()]
                                           : open[random() % open.size()];
        Ticket place = 0;
        if (!live.empty() && random() % 5 == 0) place = live[random() % live.size()];
        auto [ticket, now] = driven.add(page, host, place);
        const std::size_t holds = model.entriesOf(page);
        const std::size_t fair = model.shareInAll(model.pages().size());
        if (holds >= limits.outstanding || (model.entries.size() >= limits.outstandingInAll && holds >= fair)) {
          ASSERT_EQ(ticket, 0u);
          ASSERT_FALSE(now);
          ASSERT_TRUE(driven.moves.started.empty() && driven.moves.stopped.empty() && driven.moves.refused.empty());
          continue;
        }
        // A page under its bound and its share of the bound in all always gets in.
        ASSERT_NE(ticket, 0u) << "page " << page << " holding " << holds << " of its share " << fair;
        model.entries[ticket] = {page, host, place ? place : ticket};
        ASSERT_EQ(line.placeOf(ticket), place ? place : ticket);
        if (const Ticket out = model.refusedForRoom()) {
          ASSERT_NE(model.entries.at(out).page, page);
          live.erase(std::find(live.begin(), live.end(), out));
          model.removed(out);
          expected.refused.push_back(out);
        }
        const RequestLine::Moves settled = model.settle();
        expected.started = settled.started;
        expected.stopped = settled.stopped;
        auto self = std::find(expected.started.begin(), expected.started.end(), ticket);
        ASSERT_EQ(now, self != expected.started.end());
        if (now) expected.started.erase(self);
        live.push_back(ticket);
        startedNow = now;
        addedNow = ticket;
      } else if (roll < 59) {
        // Closed whatever it holds now: requests running, waiting, or none at all.
        const std::size_t pick = random() % open.size();
        line.closePage(open[pick]);
        model.closed.insert(open[pick]);
        closedNamed.push_back(open[pick]);
        open[pick] = nextPage++;
      } else if (roll < 60 && !closedNamed.empty()) {
        const std::size_t pick = random() % closedNamed.size();
        line.releasePage(closedNamed[pick]);
        closedNamed.erase(closedNamed.begin() + static_cast<std::ptrdiff_t>(pick));
      } else {
        const std::size_t pick = random() % live.size();
        const Ticket ticket = live[pick];
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
        driven.remove(ticket);
        model.removed(ticket);
        expected = model.settle();
      }
      // A closed page starts nothing, whatever it held when it was closed.
      if (startedNow) {
        ASSERT_FALSE(model.closed.count(model.entries.at(addedNow).page)) << "ticket " << addedNow;
      }
      for (Ticket t : driven.moves.started)
        ASSERT_FALSE(model.closed.count(model.entries.at(t).page)) << "ticket " << t << " of a closed page started";
      ASSERT_EQ(driven.moves.started, expected.started);
      ASSERT_EQ(driven.moves.stopped, expected.stopped);
      ASSERT_EQ(driven.moves.refused, expected.refused);
      for (Ticket t : expected.refused) ASSERT_EQ(line.placeOf(t), 0u) << "ticket " << t << " refused stays";
      // The bound in all holds, unless more pages than that hold one request each.
      ASSERT_EQ(line.held(), model.entries.size());
      if (line.held() > limits.outstandingInAll) {
        for (RequestLine::Page p : model.pages()) ASSERT_EQ(model.entriesOf(p), 1u) << "page " << p;
      }
      ASSERT_EQ(line.shareInAll(), model.shareInAll(model.pages().size()));
      ASSERT_EQ(line.running(), model.running());
      ASSERT_EQ(line.added() - line.ended(), model.entries.size());
      ASSERT_EQ(line.waiting(), model.entries.size() - model.running());
      ASSERT_EQ(line.share(), model.share());
      for (const auto& [t, e] : model.entries) ASSERT_EQ(line.isRunning(t), e.running) << "ticket " << t;
      model.checkFair();
    }
  }
}

// Requests of pages that hold all they start until their time-outs: each bursts over 30
// hosts (300 requests).
std::vector<Ticket> burst(Driven& driven, RequestLine::Page page, int hosts = 30) {
  std::vector<Ticket> tickets;
  for (int host = 0; host < hosts; ++host)
    for (int i = 0; i < 10; ++i) tickets.push_back(driven.add(page, "h" + std::to_string(host)).first);
  return tickets;
}

std::size_t runningAmong(const RequestLine& line, const std::vector<Ticket>& tickets) {
  return static_cast<std::size_t>(std::count_if(tickets.begin(), tickets.end(), [&](Ticket t) { return line.isRunning(t); }));
}

// A page's burst over 30 hosts fills its own bound and no more: another page's requests,
// to the same hosts or others, go at once.
TEST(RequestLine, OnePagesBurstOverManyHostsKeepsNoOtherPageWaiting) {
  Driven driven({6, 128, 256, 384});
  RequestLine& line = driven.line;
  burst(driven, 1);
  EXPECT_EQ(line.running(), 128u);
  EXPECT_TRUE(driven.add(2, "h0").second);
  EXPECT_TRUE(driven.add(2, "other").second);
  EXPECT_TRUE(driven.moves.stopped.empty());
}

// Any number of pages holding every slot with requests that end only at their time-outs
// keep no newcomer waiting for them: it starts its share at once, each in the place of a
// request of the page then holding the most, and every page keeps its share.
TEST(RequestLine, PagesHoldingEverySlotKeepNoNewcomerWaitingForTheirTimeOuts) {
  const RequestLine::Limits limits;
  for (const RequestLine::Page pages : {2, 3, 10, 30, 100, 200}) {
    SCOPED_TRACE(std::to_string(pages) + " pages");
    Driven driven(limits);
    RequestLine& line = driven.line;
    std::map<RequestLine::Page, std::vector<Ticket>> of;
    for (RequestLine::Page page = 1; page <= pages; ++page) of[page] = burst(driven, page);
    const std::size_t before = line.running();
    ASSERT_EQ(before, std::min<std::size_t>(limits.ceiling, limits.perPage * pages));
    driven.moves = {};
    const RequestLine::Page newcomer = pages + 1;
    of[newcomer] = burst(driven, newcomer, 2);
    const std::size_t share = limits.ceiling / static_cast<std::size_t>(pages + 1);
    EXPECT_EQ(line.share(), share);
    const std::size_t got = runningAmong(line, of[newcomer]);
    EXPECT_EQ(got, std::min<std::size_t>(share, 2 * limits.perHost));
    EXPECT_LE(line.running(), limits.ceiling);
    EXPECT_EQ(driven.moves.stopped.size(), before + got - line.running());
    for (const auto& [page, tickets] : of) EXPECT_GE(runningAmong(line, tickets), std::min<std::size_t>(share, 12)) << page;
  }
}

// A page has at most `outstanding` requests in the line, running and waiting: the next is
// refused and changes nothing; one ending makes room again. Other pages are not touched.
TEST(RequestLine, APageWithItsBoundOfRequestsOutstandingHasTheNextRefused) {
  RequestLine::Limits limits;
  limits.outstanding = 5;
  Driven driven(limits);
  RequestLine& line = driven.line;
  std::vector<Ticket> tickets;
  for (int i = 0; i < 5; ++i) tickets.push_back(driven.add(1, i % 2 ? "a" : "b").first);
  const auto before = std::make_pair(line.added(), line.waiting());
  EXPECT_EQ(driven.add(1, "c"), std::make_pair(Ticket{0}, false));
  EXPECT_EQ(driven.add(1, "a", tickets[0]), std::make_pair(Ticket{0}, false));
  EXPECT_EQ(std::make_pair(line.added(), line.waiting()), before);
  EXPECT_TRUE(driven.add(2, "c").second);
  driven.remove(tickets[4]);
  EXPECT_NE(driven.add(1, "c").first, 0u);
  EXPECT_EQ(driven.add(1, "c").first, 0u);
  EXPECT_EQ(kPagesLineLimits.outstanding, 1024u);
}

// A page's requests in the line hold at most `bodyBytes` of request bodies together: one
// whose body would take it past that is refused, however few requests it has, and changes
// nothing; the bytes come back as requests end. Other pages have bounds of their own.
TEST(RequestLine, APageWithItsBoundOfRequestBodiesInFlightHasTheNextRefused) {
  RequestLine::Limits limits;
  limits.bodyBytes = 100;
  Driven driven(limits);
  RequestLine& line = driven.line;
  const Ticket first = driven.add(1, "a", 0, 60).first;
  ASSERT_NE(first, 0u);
  const Ticket second = driven.add(1, "b", 0, 40).first;
  ASSERT_NE(second, 0u);
  EXPECT_EQ(line.bodyBytesOf(1), 100u);
  const auto before = std::make_pair(line.added(), line.waiting());
  EXPECT_EQ(driven.add(1, "a", 0, 1), std::make_pair(Ticket{0}, false));
  EXPECT_EQ(driven.add(2, "a", 0, 101), std::make_pair(Ticket{0}, false));
  EXPECT_EQ(driven.add(1, "a", 0, static_cast<std::size_t>(-1)), std::make_pair(Ticket{0}, false));
  EXPECT_EQ(std::make_pair(line.added(), line.waiting()), before);
  EXPECT_EQ(line.bodyBytesOf(1), 100u);
  // Bodiless requests still go, and another page has its own bound.
  EXPECT_NE(driven.add(1, "c").first, 0u);
  EXPECT_NE(driven.add(2, "a", 0, 100).first, 0u);
  driven.remove(first);
  EXPECT_EQ(line.bodyBytesOf(1), 40u);
  EXPECT_NE(driven.add(1, "a", 0, 60).first, 0u);
  EXPECT_EQ(driven.add(1, "a", 0, 1).first, 0u);
  EXPECT_EQ(kPagesLineLimits.bodyBytes, 32u << 20);
}

// Any number of hostile pages fill the line to its ceiling with requests to hosts that
// never answer, ending them only at their time-outs, in a random order; an honest banner's
// 24 pictures are answered as soon as they go out. Its share goes out at once, and the
// rest on the slots its own answers free: no picture waits for a hostile request's
// time-out, where the newest waited for the ceiling's worth of them.
TEST(RequestLine, AnHonestPageAmongAnyNumberOfHostilePagesWaitsForNoneOfTheirTimeOuts) {
  for (const int hostilePages : {30, 100, 200}) {
    SCOPED_TRACE(std::to_string(hostilePages) + " hostile pages");
    Driven driven(kPagesLineLimits);
    RequestLine& line = driven.line;
    for (RequestLine::Page page = 1; page <= static_cast<RequestLine::Page>(hostilePages); ++page)
      for (int i = 0; i < 300; ++i) driven.add(page, "silent" + std::to_string(i % 50));
    ASSERT_EQ(line.running(), kPagesLineLimits.ceiling);
    // The honest banner: 24 pictures from 4 hosts, all of which may run at once.
    const RequestLine::Page honest = 100000;
    std::vector<Ticket> pictures;
    std::deque<Ticket> answering;
    for (int i = 0; i < 24; ++i) {
      const auto [t, now] = driven.add(honest, "cdn" + std::to_string(i % 4));
      pictures.push_back(t);
      if (now) answering.push_back(t);
    }
    EXPECT_EQ(answering.size(), std::min<std::size_t>(24, line.share()));
    std::size_t answered = 0;
    while (!answering.empty()) {
      const Ticket t = answering.front();
      answering.pop_front();
      driven.moves = {};
      driven.remove(t);
      ++answered;
      for (Ticket started : driven.moves.started)
        if (std::find(pictures.begin(), pictures.end(), started) != pictures.end()) answering.push_back(started);
    }
    EXPECT_EQ(answered, pictures.size());
  }
}

// This process's connections to `port` on 127.0.0.1.
std::vector<int> socketsTo(int port) {
  std::vector<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      out.push_back(fd);
  }
  closedir(dir);
  return out;
}

struct Listener : URLConnectionDelegate {
  std::vector<std::string> events;
  void connectionDidReceiveResponse(URLConnection&, const URLResponsePtr& r) override {
    events.push_back("response " + std::to_string(r->statusCode));
  }
  void connectionDidFinishLoading(URLConnection&) override {
    events.push_back("finish");
    if (atFinish) atFinish();
  }
  std::function<void()> atFinish;
  void connectionDidFailWithError(URLConnection&, const Error& e) override {
    events.push_back("fail " + std::to_string(e.code));
  }
  bool ended() const {
    return !events.empty() && (events.back() == "finish" || events.back().rfind("fail", 0) == 0);
  }
};

// Page loads of one test, all cancelled when it ends so the line is empty for the next.
struct PagesLine : ::testing::Test {
  dispatch::RunLoop loop;
  // One page for every load of the test; the next test's is another.
  std::shared_ptr<PagesLinePage> page_ = PagesLinePage::open(PagesLinePage::Policy::WaitsInLine);
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::shared_ptr<URLConnection>> loads;

  std::size_t load(const std::string& url, bool page = true, double timeout = 60, double whole = 300) {
    return loadAs(page ? page_ : nullptr, url, timeout, whole);
  }
  std::size_t loadAs(const std::shared_ptr<PagesLinePage>& of, const std::string& url, double timeout = 60,
                     double whole = 300, const char* method = "GET") {
    URLRequest r(*URL::fromString(url));
    r.pagesLine.page = of;
    r.method = method;
    if (std::string(method) == "POST") r.body = Bytes{'x'};
    r.timeoutInterval = timeout;
    r.resourceTimeoutInterval = whole;
    listeners.push_back(std::make_shared<Listener>());
    loads.push_back(URLConnection::create(std::move(r), listeners.back(), deliverOnRunLoop(loop)));
    loads.back()->startImmediately();
    return loads.size() - 1;
  }
  void TearDown() override {
    page_->close();
    for (auto& c : loads) c->cancel();
    loop.drain();
    const auto state = pagesLineState();
    EXPECT_EQ(state.running + state.waiting, 0u);
  }
  static std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("/" + std::to_string(i));
    return out;
  }
};

TEST_F(PagesLine, AHostThatNeverAnswersHoldsItsSixConnectionsAndTheRestWaitInOrder) {
  testing::SilentServer silent;
  testing::TestServer other;
  other.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  other.start();

  for (int i = 0; i < 20; ++i) load(silent.url("/" + std::to_string(i)));
  ASSERT_TRUE(silent.waitFor([](int open, const auto& paths) { return open == 6 && paths.size() == 6; }));
  auto first = silent.paths();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"/0", "/1", "/2", "/3", "/4", "/5"}));
  EXPECT_EQ(pagesLineState().running, 6u);
  EXPECT_EQ(pagesLineState().waiting, 14u);
  // A process started now (a web process, say) inherits none of them.
  const auto mine = socketsTo(silent.port());
  EXPECT_EQ(mine.size(), 6u);
  for (int fd : mine) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;

  // Another host's page request passes them; the component's own request to the silent
  // host takes no place in the line.
  const auto passing = load(other.url("/hello"));
  ASSERT_TRUE(loop.runUntil([&] { return listeners[passing]->ended(); }, 10));
  EXPECT_EQ(listeners[passing]->events, (std::vector<std::string>{"response 200", "finish"}));
  load(silent.url("/own"), false);
  ASSERT_TRUE(silent.waitFor([](int open, const auto& paths) { return open == 7 && paths.size() == 7; }));

  // Leaving the line frees nothing; leaving a connection lets the earliest waiting go.
  loads[6]->cancel();
  loads[7]->cancel();
  EXPECT_EQ(pagesLineState().waiting, 12u);
  loads[0]->cancel();
  loads[3]->cancel();
  ASSERT_TRUE(silent.waitFor([](int open, const auto& paths) { return open == 7 && paths.size() == 9; }));
  const auto paths = silent.paths();
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 7, paths.end()), (std::vector<std::string>{"/8", "/9"}));

  // A page that goes away cancels its newest first: those in line leave before a
  // connection frees, so none of them goes out only to be cut.
  for (int i = 19; i >= 0; --i) loads[static_cast<std::size_t>(i)]->cancel();
  EXPECT_EQ(pagesLineState().running + pagesLineState().waiting, 0u);
  ASSERT_TRUE(silent.waitFor([](int open, const auto&) { return open == 1; }));  // the component's own
  EXPECT_EQ(silent.paths().size(), 9u);
  for (const auto& l : listeners) EXPECT_TRUE(l->events.empty() || l == listeners[passing]);
}

// A page closed while it held nothing (its document left before it asked for anything, or
// once all it asked had ended) sends nothing that names it later: each such request waits
// in the line, whatever room there is, until its owner ends it.
TEST_F(PagesLine, APageClosedWhileItHeldNothingSendsNothingLater) {
  testing::TestServer server;
  server.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  server.start();
  const auto first = load(server.url("/hello"));
  ASSERT_TRUE(loop.runUntil([&] { return listeners[first]->ended(); }, 10));
  ASSERT_EQ(pagesLineState().running + pagesLineState().waiting, 0u);

  page_->close();
  const auto late = load(server.url("/hello"));
  EXPECT_EQ(pagesLineState().running, 0u);
  EXPECT_EQ(pagesLineState().waiting, 1u);
  const auto never = PagesLinePage::open(PagesLinePage::Policy::WaitsInLine);
  never->close();
  loadAs(never, server.url("/hello"));
  EXPECT_EQ(pagesLineState().running, 0u);
  EXPECT_EQ(pagesLineState().waiting, 2u);
  loads[late]->cancel();
  EXPECT_EQ(pagesLineState().waiting, 1u);
  EXPECT_TRUE(listeners[late]->events.empty());
}

// Pages holding every slot of the line, to a server that never answers, keep no other
// page waiting for their time-outs: a page's requests under its share go out at once,
// each in the place of the request started last by the page then holding the most and
// served most lately. A stopped GET closes its connection and is sent again once a slot
// frees; a stopped POST, which may not be sent twice, fails as a connection lost.
TEST_F(PagesLine, APageUnderItsShareGoesAtOnceBesidePagesHoldingEverySlot) {
  testing::SilentServer silent;
  testing::TestServer other;
  other.server().Get("/picture", [](const httplib::Request&, httplib::Response& res) { res.set_content("p", "image/png"); });
  other.start();
  const std::size_t perPage = kPagesLineLimits.perHost;
  const std::size_t pages = kPagesLineLimits.ceiling / perPage;  // each page's six to the silent host fill it
  std::vector<std::shared_ptr<PagesLinePage>> hostile;
  for (std::size_t p = 0; p < pages; ++p) {
    hostile.push_back(PagesLinePage::open(PagesLinePage::Policy::WaitsInLine));
    for (std::size_t i = 0; i < perPage; ++i)
      loadAs(hostile.back(), silent.url("/" + std::to_string(p) + "-" + std::to_string(i)), 60, 300,
             p + 1 == pages ? "POST" : "GET");
  }
  const int all = static_cast<int>(kPagesLineLimits.ceiling);
  ASSERT_TRUE(silent.waitFor([all](int open, const auto& paths) { return open == all && int(paths.size()) == all; }));
  ASSERT_EQ(pagesLineState().running, kPagesLineLimits.ceiling);

  const auto honest = PagesLinePage::open(PagesLinePage::Policy::WaitsInLine);
  std::vector<std::size_t> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(loadAs(honest, other.url("/picture")));
  EXPECT_EQ(pagesLineState().running, kPagesLineLimits.ceiling);
  ASSERT_TRUE(loop.runUntil(
      [&] { return std::all_of(pictures.begin(), pictures.end(), [&](std::size_t i) { return listeners[i]->ended(); }); },
      10));
  for (std::size_t i : pictures) EXPECT_EQ(listeners[i]->events, (std::vector<std::string>{"response 200", "finish"}));
  // The last page's latest POST failed; two GETs went back in line and out again on the
  // slots the pictures freed.
  const std::size_t lastPost = pages * perPage - 1;
  EXPECT_EQ(listeners[lastPost]->events, std::vector<std::string>{"fail " + std::to_string(kErrorNetworkConnectionLost)});
  ASSERT_TRUE(silent.waitFor([all](int open, const auto& paths) { return open == all - 1 && int(paths.size()) == all + 2; }));
  const auto paths = silent.paths();
  const std::vector<std::string> again(paths.end() - 2, paths.end());
  EXPECT_EQ(std::set<std::string>(again.begin(), again.end()),
            (std::set<std::string>{"/" + std::to_string(pages - 2) + "-5", "/" + std::to_string(pages - 3) + "-5"}));
  for (std::size_t i = 0; i < pages * perPage; ++i)
    if (i != lastPost) {
      EXPECT_TRUE(listeners[i]->events.empty()) << i;
    }
  EXPECT_EQ(pagesLineState().running, kPagesLineLimits.ceiling - 1);
}

// A page past its bound of requests outstanding has the next fail at once, in the page,
// touching no server; the others keep their places, and one that ends makes room.
TEST_F(PagesLine, ARequestPastThePagesBoundOfOutstandingRequestsFailsAtOnce) {
  testing::SilentServer silent;
  const std::size_t bound = kPagesLineLimits.outstanding;
  for (std::size_t i = 0; i < bound + 3; ++i) load(silent.url("/" + std::to_string(i)));
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return std::count_if(listeners.begin(), listeners.end(), [](const auto& l) { return l->ended(); }) == 3;
      },
      10));
  for (std::size_t i = 0; i < listeners.size(); ++i)
    EXPECT_EQ(listeners[i]->events, i < bound ? std::vector<std::string>{}
                                              : std::vector<std::string>{"fail " + std::to_string(kErrorResourceUnavailable)})
        << i;
  EXPECT_EQ(pagesLineState().running + pagesLineState().waiting, bound);
  loads[bound - 1]->cancel();
  const auto again = load(silent.url("/again"));
  ASSERT_TRUE(silent.waitFor([](int open, const auto&) { return open == 6; }));
  loop.drain();
  EXPECT_TRUE(listeners[again]->events.empty());
  EXPECT_EQ(pagesLineState().running + pagesLineState().waiting, bound);
  for (const auto& path : silent.paths()) EXPECT_NE(path, "/" + std::to_string(bound));
}

// Pages holding every request the line holds for all pages: one more of a page holding
// its share fails at once, though the page is under its own bound, and a newcomer's
// request gets in, in the place of the last of a page holding the most, which fails in
// its page; the line holds no more than its bound, and the requests that failed touch no
// server.
TEST_F(PagesLine, ANewcomersRequestGetsInBesidePagesHoldingTheBoundInAll) {
  testing::SilentServer silent;
  const std::size_t perPage = kPagesLineLimits.outstanding;
  const std::size_t pages = kPagesLineLimits.outstandingInAll / perPage;
  ASSERT_EQ(pages * perPage, kPagesLineLimits.outstandingInAll);
  std::vector<std::shared_ptr<PagesLinePage>> hostile;
  for (std::size_t p = 0; p < pages; ++p) {
    hostile.push_back(PagesLinePage::open(PagesLinePage::Policy::WaitsInLine));
    for (std::size_t i = 0; i < perPage; ++i)
      loadAs(hostile.back(), silent.url("/" + std::to_string(p) + "-" + std::to_string(i)));
  }
  // The first page gives up two; the newcomer takes them.
  loads[0]->cancel();
  loads[1]->cancel();
  load(silent.url("/newcomer-1"));
  load(silent.url("/newcomer-2"));
  loop.drain();
  for (const auto& l : listeners) ASSERT_TRUE(l->events.empty());
  const std::size_t refused = loadAs(hostile.front(), silent.url("/more"));
  const std::size_t newcomer = load(silent.url("/newcomer-3"));
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return std::count_if(listeners.begin(), listeners.end(), [](const auto& l) { return l->ended(); }) == 2;
      },
      10));
  const std::vector<std::string> failed{"fail " + std::to_string(kErrorResourceUnavailable)};
  EXPECT_EQ(listeners[refused]->events, failed);
  EXPECT_TRUE(listeners[newcomer]->events.empty());
  // The one that gave way is the last request of one of the pages holding all theirs.
  std::vector<std::size_t> gaveWay;
  for (std::size_t i = 0; i < listeners.size(); ++i)
    if (i != refused && !listeners[i]->events.empty()) {
      EXPECT_EQ(listeners[i]->events, failed) << i;
      gaveWay.push_back(i);
    }
  ASSERT_EQ(gaveWay.size(), 1u);
  EXPECT_GE(gaveWay[0], perPage);
  EXPECT_EQ(gaveWay[0] % perPage, perPage - 1);
  const auto state = pagesLineState();
  EXPECT_EQ(state.running + state.waiting, kPagesLineLimits.outstandingInAll);
  const std::string gone = "/" + std::to_string(gaveWay[0] / perPage) + "-" + std::to_string(perPage - 1);
  for (const auto& path : silent.paths()) {
    EXPECT_NE(path, "/more");
    EXPECT_NE(path, gone);
  }
  for (auto& page : hostile) page->close();
}

// A connection freed when its answer is read on the loop goes to the next waiting request
// before the loop hears of the answer: the request is on the wire by then, whatever the
// transfer thread does.
TEST_F(PagesLine, AConnectionFreedOnTheLoopIsUsedAtOnce) {
  int port = 0;
  const int listener = testing::listenOnLoopback(16, port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 7; ++i) load(base + "/" + std::to_string(i));
  // The six that went out, by the path each asked for.
  std::map<std::string, int> byPath;
  auto readRequest = [](int fd) {
    std::string text;
    char buffer[4096];
    while (text.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      const auto n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    const auto space = text.find(' ');
    return space == std::string::npos ? std::string() : text.substr(space + 1, text.find(' ', space + 1) - space - 1);
  };
  for (int i = 0; i < 6; ++i) {
    pollfd p{listener, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0);
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    byPath[readRequest(fd)] = fd;
  }
  ASSERT_EQ(byPath.size(), 6u);
  ASSERT_EQ(byPath.count("/6"), 0u);
  EXPECT_EQ(pagesLineState().waiting, 1u);

  const int first = byPath.begin()->second;
  bool sentBeforeHeard = false;
  const std::size_t answered = static_cast<std::size_t>(std::stoi(byPath.begin()->first.substr(1)));
  listeners[answered]->atFinish = [&] {
    pollfd p{first, POLLIN, 0};
    sentBeforeHeard = poll(&p, 1, 0) > 0;
  };
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi";
  ASSERT_EQ(write(first, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  ASSERT_TRUE(loop.runUntil([&] { return listeners[answered]->ended(); }, 10));
  EXPECT_EQ(listeners[answered]->events, (std::vector<std::string>{"response 200", "finish"}));
  EXPECT_TRUE(sentBeforeHeard);
  EXPECT_EQ(readRequest(first), "/6");  // on the kept-alive connection it freed
  for (auto& [path, fd] : byPath) close(fd);
  close(listener);
}

// A redirected request keeps its place in line: it goes before those that came after its
// first request, whatever went while it was being redirected.
TEST_F(PagesLine, ARedirectKeepsItsPlaceInLine) {
  testing::TestServer server;
  auto redirectGate = std::make_shared<testing::Gate>();
  auto firstGate = std::make_shared<testing::Gate>();
  auto restGate = std::make_shared<testing::Gate>();
  auto order = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  auto heard = [order](const std::string& path) {
    std::lock_guard lock(order->first);
    order->second.push_back(path);
  };
  auto& s = server.server();
  s.new_task_queue = [] { return new httplib::ThreadPool(12); };
  s.Get("/r", [redirectGate, heard](const httplib::Request&, httplib::Response& res) {
    heard("/r");
    redirectGate->pass();
    res.status = 302;
    res.set_header("Location", "/final");
  });
  s.Get("/hold1", [firstGate, heard](const httplib::Request&, httplib::Response& res) {
    heard("/hold1");
    firstGate->pass();
    res.set_content("ok", "text/plain");
  });
  s.Get(R"(/(hold|late)\d*)", [restGate, heard](const httplib::Request& req, httplib::Response& res) {
    heard(req.path);
    restGate->pass();
    res.set_content("ok", "text/plain");
  });
  s.Get("/final", [heard](const httplib::Request&, httplib::Response& res) {
    heard("/final");
    res.set_content("ok", "text/plain");
  });
  server.start();
  const auto addedBefore = pagesLineState().added;
  struct OpenAtEnd {
    std::vector<std::shared_ptr<testing::Gate>> gates;
    ~OpenAtEnd() {
      for (auto& g : gates) g->setOpen(true);
    }
  } openAtEnd{{redirectGate, firstGate, restGate}};

  load(server.url("/r"));
  load(server.url("/hold1"));
  for (int i = 0; i < 4; ++i) load(server.url("/hold"));
  load(server.url("/late1"));
  load(server.url("/late2"));
  ASSERT_TRUE(redirectGate->waitForArrivals(1));
  ASSERT_TRUE(firstGate->waitForArrivals(1));
  ASSERT_TRUE(restGate->waitForArrivals(4));
  ASSERT_EQ(pagesLineState().waiting, 2u);

  redirectGate->setOpen(true);  // its slot goes to /late1; the redirect waits where /r stood
  // The redirect's answer may be read by the loop its connection reports to.
  ASSERT_TRUE(loop.runUntil([&] { return restGate->arrivals() >= 5; }, 10));
  ASSERT_TRUE(loop.runUntil([&] { return pagesLineState().waiting == 2 && pagesLineState().added == addedBefore + 9; }, 10));
  firstGate->setOpen(true);
  ASSERT_TRUE(loop.runUntil([&] {
    std::lock_guard lock(order->first);
    return std::find(order->second.begin(), order->second.end(), "/final") != order->second.end() ||
           std::find(order->second.begin(), order->second.end(), "/late2") != order->second.end();
  }, 10));
  std::lock_guard lock(order->first);
  const auto& heardPaths = order->second;
  const auto final = std::find(heardPaths.begin(), heardPaths.end(), "/final");
  ASSERT_NE(final, heardPaths.end());
  // /late2 may follow once /final's own answer frees its connection, never before.
  EXPECT_LT(final - heardPaths.begin(), std::find(heardPaths.begin(), heardPaths.end(), "/late2") - heardPaths.begin());
}

// A page load cancelled wherever it is closes its connection at once, and one cancelled
// in line never goes out.
TEST_F(PagesLine, ACancelledLoadEndsWhereverItIs) {
  testing::SilentServer silent;
  for (int i = 0; i < 5; ++i) load(silent.url("/hold" + std::to_string(i)));
  const auto head = load(silent.url("/head/a"));
  const auto waiting = load(silent.url("/never"));
  const auto after = load(silent.url("/after"));
  ASSERT_TRUE(silent.waitFor([](int open, const auto& paths) { return open == 6 && paths.size() == 6; }));
  ASSERT_TRUE(loop.runUntil([&] { return !listeners[head]->events.empty(); }, 10));
  EXPECT_EQ(listeners[head]->events, std::vector<std::string>{"response 200"});

  loads[waiting]->cancel();
  loads[head]->cancel();  // its body under way
  ASSERT_TRUE(silent.waitFor([](int open, const auto& paths) { return open == 6 && paths.size() == 7; }));
  EXPECT_EQ(silent.paths().back(), "/after");
  loads[0]->cancel();  // waiting for its answer's head
  ASSERT_TRUE(silent.waitFor([](int open, const auto&) { return open == 5; }));
  loop.drain();
  for (const auto i : {waiting, std::size_t{0}, after}) EXPECT_TRUE(listeners[i]->events.empty());
  EXPECT_EQ(listeners[head]->events, std::vector<std::string>{"response 200"});
}

// Silence is counted from when a request goes out, not while it waits its turn; the
// whole load's time runs from its start, in line or not.
TEST_F(PagesLine, AWaitingRequestsTimeOutsRunFromWhereTheyBelong) {
  using foundation::Clock;
  testing::SilentServer silent;
  struct ManualClock {
    ManualClock() { Clock::useManual(1'000'000); }
    ~ManualClock() { Clock::useSystem(); }
  } manual;
  for (int i = 0; i < 6; ++i) load(silent.url("/" + std::to_string(i)), true, 5);
  const auto silentOne = load(silent.url("/6"), true, 5);
  const auto wholeBound = load(silent.url("/7"), true, 60, 8);
  ASSERT_TRUE(silent.waitFor([](int open, const auto& paths) { return open == 6 && paths.size() == 6; }));
  Clock::advance(4);
  loop.drain();
  ASSERT_EQ(pagesLineState().waiting, 2u);
  Clock::advance(1.5);  // the six fail as silent; the two waiting go out
  ASSERT_TRUE(loop.runUntil([&] { return listeners[5]->ended(); }, 10));
  ASSERT_TRUE(silent.waitFor([](int, const auto& paths) { return paths.size() == 8; }));
  Clock::advance(3);  // 3 s silent, 8.5 s since the start
  ASSERT_TRUE(loop.runUntil([&] { return listeners[wholeBound]->ended(); }, 10));
  loop.drain();
  EXPECT_TRUE(listeners[silentOne]->events.empty());
  Clock::advance(2.5);
  ASSERT_TRUE(loop.runUntil([&] { return listeners[silentOne]->ended(); }, 10));
  const std::vector<std::string> timedOut{"fail " + std::to_string(kErrorTimedOut)};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(listeners[static_cast<std::size_t>(i)]->events, timedOut) << i;
}

}  // namespace
}  // namespace net
