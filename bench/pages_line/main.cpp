// What a page's transfer costs the thread that starts, cancels or finishes it while many
// others are held: 10, 1,000 and 8,000 requests of pages to a 127.0.0.1 server that takes
// connections and never answers, in pages of 1,000 (a page holds at most 1,024 in the
// line, and the pages together 8,192: at each count every request the bench adds is held,
// none thrown out nor refused for the pages' bound in all), six of each page's out and the
// rest waiting in the pages' line. For each count, the time per call on the main run
// loop's thread, of one more page's requests beside those held:
//   add      starting one of 150 page requests (each waits in line), three times a turn
//   cancel   cancelling one of those 150, in a shuffled order
//   refuse   starting one of 150 requests of a page at its bound of 1,024 in the line (the
//            first held page, topped up to it): each fails at once, in the page
//   fetch    a whole page fetch of 16 bytes from another 127.0.0.1 server (it goes out,
//            is answered and finishes, freeing its slot) while the others wait
//   drop     cancelling all the held requests that wait in line, newest first, per request
//            (four at 10: no ratio is made of it)
// Then the full line, a turn of its own: nine pages of 1,000 hold the line's 8,192 (what
// did not fit thrown out or refused before anything is timed), and a tenth page's
//   add      starting one of 150, each in the place of the request added last of the page
//            holding the most, which is thrown out (it fails in its page)
//   cancel   cancelling one of those 150 (the line refilled by a held page between batches)
//   refuse   starting one of 150 requests of a held page at its share of the line in all:
//            each fails at once, in the page
// A request that goes out (each page's first six) costs its connection on top, at every
// count: it is left out of "add" and "drop", so the figures at 10 are not mostly six
// connections, and nothing is timed until the server holds every connection that went
// out with its request read (and, between turns, until it has seen them all close): the
// figures are of requests held as they stay, not of connections being made beside them.
// Every count does the same calls with the same URLs; only what is held beside them
// differs. The failures of requests refused or thrown out are told on the main run loop
// after each timed batch, not within it.
// The counts and the full line are measured in turns within one run: a turn holds one,
// measures each figure once over its calls and lets everything go; they take turns in an
// order that puts each first as often as last (10, 1,000, 8,000, full, then full, 8,000,
// 1,000, 10, ...), so a busy spell of the machine, or a heap left by a larger count, falls
// on every one alike. Each figure is the median of its turns; the ratio printed under each
// count is that median against the median at 10 held (target: each at most 1.5), and
// under the full line against the same call at 8,000 held, where nothing is thrown out
// and refusals are at the page's own bound (target: each at most 2). One turn of each is
// run unmeasured first, so the yardstick carries no start-up cost.
// Then a freed connection's hand-over, answers read on the main run loop: seven page
// requests to one kept-alive host, the first answered after 100 ms, the next five after
// 3 s, the seventh (waiting in line for the first's connection) 10 ms after it arrives.
// How long after the first finished the seventh finished, against one request alone
// answered after 10 ms, each round printed. Target: within 5 ms of each other.
// Then an honest page among hostile ones: 10, 30 and 100 pages, each starting 1,000
// requests over 30 ports of a server that never answers (they hold the line's every
// slot, and all but 8,192 of their requests are refused or thrown out), then a banner's
// page fetching two pictures from a 127.0.0.1 server that answers at once: how long until
// both are in, the best of the rounds, against the same page alone (0 hostile pages) in
// the same rounds, the counts taking turns in each; and once they are in, the fewest
// connections one hostile page holds at the silent servers. Target: the pictures within 5
// times the page alone, whatever the number of pages; every hostile page holding at least
// its share of the line's slots (the ceiling of 384 among the pages, at most a page's 128).
//
//   bench_pages_line [--turns N (15)] [--rounds N (5)] [--line-only] [--held N]
//   turns: of each count and of the full line for the per-call figures; rounds: of the
//   hand-over (each printed) and of the honest page (the best printed); --line-only: the
//   per-call figures alone; --held N: add and cancel with N held and nothing else (no
//   floor, no ratio: for a profiler; past 8,192 held, each add of the first batch throws
//   another page's request out).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/options/options.h"
#include "bench/options/stats.h"
#include "bench/options/verdict.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/connection.h"
#include "platform/net/request_line.h"
#include "platform/net/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Quiet : net::URLConnectionDelegate {
  bool done = false;
  std::size_t ended = 0;  // of every load it listens to
  void connectionDidFinishLoading(net::URLConnection&) override { done = true, ++ended; }
  void connectionDidFailWithError(net::URLConnection&, const foundation::Error&) override { done = true, ++ended; }
};

// Until `quiet` has heard of `count` more ends than `before`: the failures of requests
// refused or thrown out told on the loop, so the next timed calls do not meet the engine
// still handing them over.
void awaitEnds(const Quiet& quiet, std::size_t before, std::size_t count, dispatch::RunLoop& loop) {
  if (!loop.runUntil([&] { return quiet.ended >= before + count; }, 10)) {
    std::fprintf(stderr, "%zu of %zu failures told\n", quiet.ended - before, count);
    std::exit(1);
  }
  loop.drain();
}

double microsSince(Clock::time_point start, std::size_t calls) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(calls);
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using PagePtr = std::shared_ptr<net::PagesLinePage>;
using Loads = std::vector<std::shared_ptr<net::URLConnection>>;

PagePtr openPage() { return net::PagesLinePage::open(net::PagesLinePage::Policy::WaitsInLine); }

std::shared_ptr<net::URLConnection> startPageLoad(const std::string& url, const std::shared_ptr<net::URLConnectionDelegate>& delegate,
                                                  dispatch::RunLoop& loop, const PagePtr& page) {
  net::URLRequest r(*net::URL::fromString(url));
  r.pagesLine.page = page;
  auto c = net::URLConnection::create(std::move(r), delegate, net::deliverOnRunLoop(loop));
  c->startImmediately();
  return c;
}

// One turn's figures, microseconds a call (drop: 0 when nothing waited or not measured).
struct Figures {
  double add = 0, cancel = 0, refuse = 0, fetch = 0, drop = 0;
};

// Requests held in pages of this many, below a page's bound of requests in the line.
constexpr std::size_t kPerPage = 1000;
// Calls timed in a batch for add, cancel and refuse, and batches of add and cancel a
// turn: at 8,000 held a batch still fits in the line's bound in all with the page's six.
constexpr std::size_t kCalls = 150;
constexpr int kBatches = 3;
// Whole fetches a turn.
constexpr std::size_t kFetches = 100;
// Held at each count, and by the pages of the full line (more than it holds).
constexpr std::size_t kCounts[] = {10, 1000, 8000};
constexpr std::size_t kFullLinePages = 9;
constexpr std::size_t kPerHost = net::kPagesLineLimits.perHost;

// The URLs of a turn, written before anything is timed: formatting them is the bench's
// work, not the line's, and would only pad every figure alike.
struct Urls {
  std::vector<std::string> held, out, mine, topUp, refill, refused;
  std::string small;
  Urls(std::size_t heldCount, net::testing::SilentServer& silent, net::testing::TestServer& answering) {
    auto fill = [&](std::vector<std::string>& v, const char* prefix, std::size_t n) {
      v.reserve(n);
      for (std::size_t i = 0; i < n; ++i) v.push_back(silent.url(prefix + std::to_string(i)));
    };
    fill(held, "/", heldCount);
    fill(out, "/out", kPerHost);
    fill(mine, "/mine", kCalls);
    fill(topUp, "/top-up", net::kPagesLineLimits.outstanding);
    fill(refill, "/refill", kCalls);
    fill(refused, "/refused", kCalls);
    small = answering.url("/small");
  }
};

// Until the silent server holds `open` connections, each with its request read: what the
// requests sent out set going (connections made, requests written, the server's side)
// is over before anything is timed, so a turn measures the held requests as they stay,
// not the work of their going out.
void settleAt(net::testing::SilentServer& silent, dispatch::RunLoop& loop, int open, std::size_t paths) {
  if (!silent.waitFor([&](int now, const std::vector<std::string>& seen) { return now == open && seen.size() >= paths; })) {
    std::fprintf(stderr, "the silent server did not reach %d connections (%d, %zu of %zu paths)\n", open, silent.openConnections(), silent.paths().size(), paths);
    std::exit(1);
  }
  loop.drain();
}

// Held, unmeasured: pages of kPerPage, each page's first six out to the server at once,
// the rest waiting; the connections made and their requests read before it returns.
struct Held {
  Loads loads;
  std::vector<bool> wentOut;
  std::vector<PagePtr> pages;
  std::size_t seen = 0;  // the silent server's paths before
  int out = 0;           // connections out to it
};

Held holdRequests(std::size_t count, const Urls& urls, net::testing::SilentServer& silent, dispatch::RunLoop& loop,
                  const std::shared_ptr<Quiet>& quiet) {
  Held held;
  held.loads.reserve(count);
  held.wentOut.reserve(count);
  held.seen = silent.paths().size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kPerPage == 0) held.pages.push_back(openPage());
    held.wentOut.push_back(i % kPerPage < kPerHost);
    held.loads.push_back(startPageLoad(urls.held[i], quiet, loop, held.pages.back()));
  }
  held.out = static_cast<int>(held.pages.size() * kPerHost);
  settleAt(silent, loop, held.out, held.seen + static_cast<std::size_t>(held.out));
  return held;
}

// One more page, its first six out (unmeasured).
PagePtr measuredPage(Loads& mine, const Urls& urls, const Held& held, net::testing::SilentServer& silent,
                     dispatch::RunLoop& loop, const std::shared_ptr<Quiet>& quiet) {
  auto page = openPage();
  for (std::size_t i = 0; i < kPerHost; ++i) mine.push_back(startPageLoad(urls.out[i], quiet, loop, page));
  settleAt(silent, loop, held.out + static_cast<int>(kPerHost), held.seen + static_cast<std::size_t>(held.out) + kPerHost);
  return page;
}

// A batch of the page's adds, then of their cancels in a shuffled order (a page ends its
// requests in any order), each timed; `between` runs unmeasured before each batch, and
// each add throws out `thrownOut` of the held requests (whose failures are told before
// the cancels).
void addAndCancel(const Urls& urls, const PagePtr& page, Loads& mine, dispatch::RunLoop& loop,
                  const std::shared_ptr<Quiet>& quiet, Figures& f, std::size_t thrownOut,
                  const std::function<void(int)>& between) {
  double addMicros = 0, cancelMicros = 0;
  std::mt19937 shuffle(7);
  for (int batch = 0; batch < kBatches; ++batch) {
    between(batch);
    const std::size_t first = mine.size();
    const std::size_t endedBefore = quiet->ended;
    auto start = Clock::now();
    for (std::size_t i = 0; i < kCalls; ++i) mine.push_back(startPageLoad(urls.mine[i], quiet, loop, page));
    addMicros += microsSince(start, 1);
    awaitEnds(*quiet, endedBefore, thrownOut * kCalls, loop);
    std::vector<std::size_t> order(kCalls);
    for (std::size_t i = 0; i < kCalls; ++i) order[i] = first + i;
    std::shuffle(order.begin(), order.end(), shuffle);
    start = Clock::now();
    for (std::size_t i : order) mine[i]->cancel();
    cancelMicros += microsSince(start, 1);
    mine.resize(first);
    loop.drain();
  }
  f.add = addMicros / static_cast<double>(kCalls * kBatches);
  f.cancel = cancelMicros / static_cast<double>(kCalls * kBatches);
}

// `calls` adds of the page, each refused at once; its failures told after, unmeasured.
double refusals(const Urls& urls, const PagePtr& page, dispatch::RunLoop& loop, const std::shared_ptr<Quiet>& quiet) {
  Loads refused;
  refused.reserve(kCalls);
  const std::size_t endedBefore = quiet->ended;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kCalls; ++i) refused.push_back(startPageLoad(urls.refused[i], quiet, loop, page));
  const double micros = microsSince(start, kCalls);
  awaitEnds(*quiet, endedBefore, kCalls, loop);
  return micros;
}

// Lets everything of a turn go, the held requests' connections closed on the server's
// side too before the next turn.
void letGo(Held& held, Loads& mine, const PagePtr& page, net::testing::SilentServer& silent, dispatch::RunLoop& loop) {
  for (auto& c : mine) c->cancel();
  page->close();
  for (auto& c : held.loads) c->cancel();
  for (const auto& p : held.pages) p->close();
  held.loads.clear();
  loop.drain();
  settleAt(silent, loop, 0, 0);
}

// One turn at a count: each figure once.
Figures countTurn(std::size_t count, const Urls& urls, net::testing::SilentServer& silent, dispatch::RunLoop& loop) {
  Figures f;
  auto quiet = std::make_shared<Quiet>();
  Held held = holdRequests(count, urls, silent, loop, quiet);
  Loads mine;
  const PagePtr measured = measuredPage(mine, urls, held, silent, loop, quiet);
  addAndCancel(urls, measured, mine, loop, quiet, f, 0, [](int) {});

  // The first held page at its bound of requests in the line: each more is refused at once.
  {
    const std::size_t topUp = net::kPagesLineLimits.outstanding - std::min(count, kPerPage);
    Loads toppedUp;
    toppedUp.reserve(topUp);
    for (std::size_t i = 0; i < topUp; ++i) toppedUp.push_back(startPageLoad(urls.topUp[i], quiet, loop, held.pages[0]));
    loop.drain();
    f.refuse = refusals(urls, held.pages[0], loop, quiet);
    for (auto it = toppedUp.rbegin(); it != toppedUp.rend(); ++it) (*it)->cancel();
    loop.drain();
  }

  const auto start = Clock::now();
  for (std::size_t i = 0; i < kFetches; ++i) {
    auto fetched = std::make_shared<Quiet>();
    auto c = startPageLoad(urls.small, fetched, loop, measured);
    if (!loop.runUntil([&] { return fetched->done; }, 10)) {
      std::fprintf(stderr, "a fetch did not end\n");
      std::exit(1);
    }
  }
  f.fetch = microsSince(start, kFetches);

  // Newest first: those waiting in line go, then, unmeasured, the rest.
  std::size_t waiting = 0;
  const auto dropStart = Clock::now();
  for (std::size_t i = held.loads.size(); i-- > 0;)
    if (!held.wentOut[i]) held.loads[i]->cancel(), ++waiting;
  if (waiting > 0) f.drop = microsSince(dropStart, waiting);
  letGo(held, mine, measured, silent, loop);
  return f;
}

// One turn of the full line: add, cancel and refuse once each.
Figures fullLineTurn(const Urls& urls, net::testing::SilentServer& silent, dispatch::RunLoop& loop) {
  Figures f;
  auto quiet = std::make_shared<Quiet>();
  Held held = holdRequests(kFullLinePages * kPerPage, urls, silent, loop, quiet);
  if (const auto state = net::pagesLineState(); state.running + state.waiting != net::kPagesLineLimits.outstandingInAll) {
    std::fprintf(stderr, "the full line holds %zu, not %zu\n", state.running + state.waiting,
                 net::kPagesLineLimits.outstandingInAll);
    std::exit(1);
  }
  Loads mine;
  const PagePtr measured = measuredPage(mine, urls, held, silent, loop, quiet);
  // The line full again: the held pages fill what the last batch's cancels freed, each a
  // few, far from its own bound.
  Loads refills;
  auto refill = [&] {
    for (std::size_t i = 0; i < kCalls; ++i)
      refills.push_back(startPageLoad(urls.refill[i], quiet, loop, held.pages[i % kFullLinePages]));
    loop.drain();
    if (const auto state = net::pagesLineState(); state.running + state.waiting != net::kPagesLineLimits.outstandingInAll) {
      std::fprintf(stderr, "the line refilled holds %zu\n", state.running + state.waiting);
      std::exit(1);
    }
  };
  addAndCancel(urls, measured, mine, loop, quiet, f, 1, [&](int batch) {
    if (batch > 0) refill();
  });
  // A held page over its share of the full line (what the pages held over their shares
  // was thrown out or refused as they were filled), under its own bound.
  refill();
  f.refuse = refusals(urls, held.pages[kFullLinePages - 1], loop, quiet);
  for (auto& c : refills) c->cancel();
  letGo(held, mine, measured, silent, loop);
  return f;
}

struct Counted : net::URLConnectionDelegate {
  int* done = nullptr;
  void connectionDidFinishLoading(net::URLConnection&) override { ++*done; }
  void connectionDidFailWithError(net::URLConnection&, const foundation::Error&) override { ++*done; }
};

// An honest page beside hostile ones: milliseconds until its two pictures were in; how
// many of the line's slots the hostile pages held then; and the fewest connections one
// hostile page held at the silent servers once the pictures were in, which is its share
// of the line's slots when every page keeps its share (0 with no hostile page).
struct Beside {
  double ms = 0;
  std::size_t hostileRunning = 0;
  std::size_t fewestOfAPage = 0;
};

// A hostile page's fair share of the line's running slots among `pages` pages.
std::size_t hostileShare(std::size_t pages) {
  return pages == 0 ? 0 : std::min(net::kPagesLineLimits.perPage, net::kPagesLineLimits.ceiling / pages);
}

// The connections each of `pages` hostile pages holds at the silent servers now, by the
// paths its requests asked ("/PAGE-I").
std::vector<std::size_t> heldByPage(std::size_t pages, std::vector<std::unique_ptr<net::testing::SilentServer>>& silent) {
  std::vector<std::size_t> held(pages, 0);
  for (auto& server : silent)
    for (const auto& path : server->openPaths()) {
      const auto page = static_cast<std::size_t>(std::strtoul(path.c_str() + 1, nullptr, 10));
      if (page < pages) ++held[page];
    }
  return held;
}

// The honest page's two pictures beside `hostilePages` pages of 1,000 requests each over
// the silent servers.
Beside honestBeside(std::size_t hostilePages, std::vector<std::unique_ptr<net::testing::SilentServer>>& silent,
                    net::testing::TestServer& answering, dispatch::RunLoop& loop) {
  auto quiet = std::make_shared<Quiet>();
  Loads loads;
  std::vector<PagePtr> pages;
  for (std::size_t p = 0; p < hostilePages; ++p) {
    pages.push_back(openPage());
    for (std::size_t i = 0; i < kPerPage; ++i)
      loads.push_back(startPageLoad(silent[i % silent.size()]->url("/" + std::to_string(p) + "-" + std::to_string(i)),
                                    quiet, loop, pages.back()));
  }
  // Until the hostile pages hold what they can.
  const std::size_t want = std::min(net::kPagesLineLimits.ceiling, hostilePages * net::kPagesLineLimits.perPage);
  loop.runUntil([&] { return net::pagesLineState().running >= want; }, 10);
  loop.drain();
  const auto honest = openPage();
  int done = 0;
  auto counted = std::make_shared<Counted>();
  counted->done = &done;
  const auto start = Clock::now();
  auto first = startPageLoad(answering.url("/picture1"), counted, loop, honest);
  auto second = startPageLoad(answering.url("/picture2"), counted, loop, honest);
  if (!loop.runUntil([&] { return done == 2; }, 120)) {
    std::fprintf(stderr, "the honest page's pictures did not come within two minutes\n");
    std::exit(1);
  }
  Beside beside{millisSince(start), net::pagesLineState().running, 0};
  // Each hostile page's share, once the slots the pictures took are handed back: every page
  // holds at least its share at the silent servers (within a few seconds), or the fewest
  // any held by then.
  const std::size_t share = hostileShare(hostilePages);
  auto fewest = [&] {
    const auto held = heldByPage(hostilePages, silent);
    return held.empty() ? std::size_t{0} : *std::min_element(held.begin(), held.end());
  };
  loop.runUntil([&] { return fewest() >= share; }, 5);
  beside.fewestOfAPage = fewest();
  for (auto it = loads.rbegin(); it != loads.rend(); ++it) (*it)->cancel();
  for (const auto& page : pages) page->close();
  honest->close();
  loop.drain();
  // Every connection closed before the next round, so no page of this one is counted there.
  for (auto& server : silent)
    if (!server->waitFor([](int open, const auto&) { return open == 0; }, 30)) {
      std::fprintf(stderr, "the silent servers still hold connections of a round that ended\n");
      std::exit(1);
    }
  return beside;
}


// Milliseconds from the first request's finish to the seventh's, and one request alone.
std::pair<double, double> measureHandOver(net::testing::TestServer& slow, dispatch::RunLoop& loop) {
  const auto page = openPage();
  std::vector<std::shared_ptr<Quiet>> delegates;
  Loads loads;
  const char* paths[] = {"/first", "/slow", "/slow", "/slow", "/slow", "/slow", "/quick"};
  for (const char* path : paths) {
    delegates.push_back(std::make_shared<Quiet>());
    loads.push_back(startPageLoad(slow.url(path), delegates.back(), loop, page));
  }
  loop.runUntil([&] { return delegates[0]->done; }, 10);
  const auto firstDone = Clock::now();
  loop.runUntil([&] { return delegates[6]->done; }, 10);
  const double seventh = millisSince(firstDone);
  auto alone = std::make_shared<Quiet>();
  const auto start = Clock::now();
  auto c = startPageLoad(slow.url("/quick"), alone, loop, page);
  loop.runUntil([&] { return alone->done; }, 10);
  const double single = millisSince(start);
  loop.runUntil([&] { return delegates[1]->done && delegates[5]->done; }, 10);
  return {seventh, single};
}

constexpr double kCountTarget = 1.5;
constexpr double kFullLineTarget = 2;
constexpr double kHandOverTargetMs = 5;
// The honest page's pictures beside hostile pages, against the page alone.
constexpr double kHonestAgainstAlone = 5;


}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_pages_line [--turns N (15)] [--rounds N (5)] [--line-only] [--held N]",
      .measures = "What adding, cancelling, having refused (its page at its bound) and fetching a page's "
                  "request costs the thread that does it while 10, 1,000 and 8,000 requests of pages are "
                  "held (six of each page of 1,000 out to a server that never answers, the rest waiting in "
                  "the line), and in a full line (8,192 held) adding one in the place of another page's "
                  "request thrown out, cancelling, and having one refused at its page's share; the counts "
                  "and the full line take turns within the run, each figure the median of its turns, "
                  "timed once the held pages' connections are made. Then a freed connection's hand-over to "
                  "a request waiting for it, and an honest page's two pictures beside 10, 30 and 100 "
                  "hostile pages holding every place of the line.",
      .floor = "The same calls with the same URLs with 10 held; for the full line, the same calls with "
               "8,000 held (nothing thrown out, refusals at the page's own bound); for the hand-over, a "
               "request alone; for the honest page, the same page alone in the same rounds (the counts "
               "taking turns in each); for a hostile page's slots, its share of the line's. A call at "
               "1,000 or 8,000 held can read below the same call at 10 (0.75-0.90 seen): the line's work for "
               "a call does not grow with what other pages hold (counted with callgrind, an add is about "
               "10,000 instructions at 10 and at 8,000 held alike), so what differs between the counts' "
               "turns is the heap and the caches each finds, which moves a figure by up to a fifth.",
      .target = "Each figure at 1,000 and 8,000 held at most 1.5 times its floor, and in the full line at "
                "most 2 times; the hand-over within 5 ms of the request alone; the pictures within 5 times "
                "the page alone, whatever the number of hostile pages, and every hostile page holding at "
                "least its share of the line's slots (384 among the pages, at most 128 a page) once they "
                "are in.",
      .options = {
          {"--turns N (15)", "turns of each count and of the full line for the per-call figures, 1 to 1000"},
          {"--rounds N (5)", "rounds of the hand-over (each printed) and of the honest page beside each count "
                            "(the best printed), 1 to 1000"},
          {"--line-only", "the per-call figures alone"},
          {"--held N", "add and cancel with N held (1 to 40000) and nothing else: no floor, no ratio, for a "
                      "profiler (past 8,192 held, each add of the first batch throws another page's request "
                      "out)"},
      }};
  const auto options = bench::parseOptionsOrExit(
      argc, argv, {{"--turns", true}, {"--rounds", true}, {"--line-only", false}, {"--held", true}}, 0, kUsage);
  auto number = [&](const char* name, long fallback) {
    const auto value = options.value(name);
    return value ? static_cast<int>(bench::wholeNumberOrExit("bench_pages_line", name, *value, 1,
                                                             1000, kUsage))
                 : static_cast<int>(fallback);
  };
  const int turns = number("--turns", 15);
  const int rounds = number("--rounds", 5);
  net::testing::SilentServer silent;
  net::testing::TestServer answering;
  answering.server().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(16, 's'), "application/octet-stream");
  });
  answering.start();
  dispatch::RunLoop& loop = dispatch::RunLoop::main();

  if (const auto only = options.value("--held")) {
    // One count alone, for a profiler: its adds and cancels and nothing else.
    const auto held = static_cast<std::size_t>(bench::wholeNumberOrExit("bench_pages_line", "--held", *only, 1, 40000, kUsage));
    const Urls mine(held, silent, answering);
    std::vector<double> adds, cancels;
    for (int t = 0; t < turns; ++t) {
      Figures f;
      auto quiet = std::make_shared<Quiet>();
      Held h = holdRequests(held, mine, silent, loop, quiet);
      Loads own;
      const PagePtr page = measuredPage(own, mine, h, silent, loop, quiet);
      addAndCancel(mine, page, own, loop, quiet, f, 0, [](int) {});
      letGo(h, own, page, silent, loop);
      adds.push_back(f.add);
      cancels.push_back(f.cancel);
    }
    std::printf("held %zu: add %.2f, cancel %.2f (microseconds a call, median of %d turns)\n", held, bench::median(adds),
                bench::median(cancels), turns);
    return 0;
  }
  // Slots 0-2 the counts, 3 the full line.
  constexpr std::size_t kSlots = 4;
  std::vector<Urls> urls;
  for (std::size_t held : kCounts) urls.emplace_back(held, silent, answering);
  urls.emplace_back(kFullLinePages * kPerPage, silent, answering);
  auto runTurn = [&](std::size_t slot) {
    return slot < 3 ? countTurn(kCounts[slot], urls[slot], silent, loop) : fullLineTurn(urls[slot], silent, loop);
  };
  // A turn of each unmeasured first: the first connections, libcurl's start and the
  // caches' first filling would otherwise all land on the yardstick, the figures at 10.
  for (std::size_t slot = 0; slot < kSlots; ++slot) static_cast<void>(runTurn(slot));
  std::vector<Figures> taken[kSlots];
  for (int t = 0; t < turns; ++t)
    for (std::size_t k = 0; k < kSlots; ++k) {
      const std::size_t slot = t % 2 == 0 ? k : kSlots - 1 - k;
      taken[slot].push_back(runTurn(slot));
    }
  Figures at[kSlots];
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    auto pick = [&](double Figures::*field) {
      std::vector<double> v;
      for (const auto& f : taken[slot]) v.push_back(f.*field);
      return bench::median(v);
    };
    at[slot] = {pick(&Figures::add), pick(&Figures::cancel), pick(&Figures::refuse), pick(&Figures::fetch),
                pick(&Figures::drop)};
  }
  bench::Verdicts verdicts;
  // "1.23 ok" for one ratio against its target.
  auto judged = [&](double ratio, double target) {
    char cell[32];
    std::snprintf(cell, sizeof cell, "%6.2f %-4s", ratio, verdicts.judge(ratio <= target));
    return std::string(cell);
  };
  std::printf("%-8s %11s %11s %11s %11s %11s   (microseconds a call, median of %d turns)\n", "held", "add", "cancel",
              "refuse", "fetch", "drop", turns);
  for (std::size_t c = 0; c < 3; ++c) {
    std::printf("%-8zu %11.2f %11.2f %11.2f %11.2f %11.2f\n", kCounts[c], at[c].add, at[c].cancel, at[c].refuse,
                at[c].fetch, at[c].drop);
    if (c == 0) continue;
    std::printf("  ratio  %s %s %s %s %11s   (against 10 held; target: at most %.1f)\n",
                judged(at[c].add / at[0].add, kCountTarget).c_str(),
                judged(at[c].cancel / at[0].cancel, kCountTarget).c_str(),
                judged(at[c].refuse / at[0].refuse, kCountTarget).c_str(),
                judged(at[c].fetch / at[0].fetch, kCountTarget).c_str(), "", kCountTarget);
  }
  const Figures& full = at[3];
  const Figures& most = at[2];
  std::printf("\nthe full line, %zu held by %zu pages, a page more adding (microseconds a call, median of %d turns):\n",
              net::kPagesLineLimits.outstandingInAll, kFullLinePages, turns);
  std::printf("%-8s %11s %11s %11s\n", "", "add", "cancel", "refuse");
  std::printf("%-8s %11s %11s %11s\n", "", "(throws", "", "(at its");
  std::printf("%-8s %11s %11s %11s\n", "", "one out)", "", "share)");
  std::printf("%-8s %11.2f %11.2f %11.2f\n", "full", full.add, full.cancel, full.refuse);
  std::printf("  ratio  %s %s %s   (against 8,000 held; target: at most %.0f)\n",
              judged(full.add / most.add, kFullLineTarget).c_str(),
              judged(full.cancel / most.cancel, kFullLineTarget).c_str(),
              judged(full.refuse / most.refuse, kFullLineTarget).c_str(), kFullLineTarget);
  if (options.has("--line-only")) return verdicts.exitStatus();

  net::testing::TestServer slow;
  auto pause = [](int ms) {
    return [ms](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      res.set_content("done", "text/plain");
    };
  };
  slow.server().Get("/first", pause(100));
  slow.server().Get("/slow", pause(3000));
  slow.server().Get("/quick", pause(10));
  slow.start();
  std::printf("\nseventh request to a kept-alive host, after the first's connection freed (ms), each round:\n");
  for (int round = 0; round < rounds; ++round) {
    const auto [seventh, single] = measureHandOver(slow, loop);
    std::printf("  finished %.1f ms after the first; a request alone: %.1f ms; difference %.1f ms (target: at most "
                "%.0f) %s\n",
                seventh, single, seventh - single, kHandOverTargetMs,
                verdicts.judge(seventh - single <= kHandOverTargetMs));
  }

  // An honest page among hostile ones.
  std::vector<std::unique_ptr<net::testing::SilentServer>> silentPorts;
  for (int i = 0; i < 30; ++i) silentPorts.push_back(std::make_unique<net::testing::SilentServer>());
  answering.server().Get(R"(/picture\d)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2048, 'p'), "image/png");
  });
  // The counts take turns within each round (0, 10, 30, 100, then back), so the page alone,
  // its floor, meets the machine as the others do.
  constexpr std::size_t kHostileCounts[] = {0, 10, 30, 100};
  constexpr std::size_t kHostileSlots = std::size(kHostileCounts);
  std::vector<Beside> beside[kHostileSlots];
  for (int round = 0; round < rounds; ++round)
    for (std::size_t k = 0; k < kHostileSlots; ++k) {
      const std::size_t slot = round % 2 == 0 ? k : kHostileSlots - 1 - k;
      beside[slot].push_back(honestBeside(kHostileCounts[slot], silentPorts, answering, loop));
    }
  auto best = [&](std::size_t slot) {
    return *std::min_element(beside[slot].begin(), beside[slot].end(),
                             [](const Beside& a, const Beside& b) { return a.ms < b.ms; });
  };
  const double alone = best(0).ms;
  std::printf("\nan honest page's two pictures beside hostile pages of 1,000 requests each to 30 silent ports, the "
              "best of %d rounds (the counts in turns in each), against the page alone (%.2f ms; target: at most "
              "%.0f times); and the fewest slots one hostile page held at the silent servers once the pictures "
              "were in, in any round, against its share (target: at least it)\n",
              rounds, alone, kHonestAgainstAlone);
  std::printf("%-14s %12s %8s %6s %16s %14s %6s\n", "hostile pages", "pictures ms", "ratio", "", "hostile running",
              "fewest a page", "share");
  for (std::size_t slot = 1; slot < kHostileSlots; ++slot) {
    const std::size_t pages = kHostileCounts[slot];
    const Beside& b = best(slot);
    std::size_t fewest = b.fewestOfAPage;
    for (const auto& each : beside[slot]) fewest = std::min(fewest, each.fewestOfAPage);
    std::printf("%-14zu %12.2f %s %16zu %14zu %6zu %s\n", pages, b.ms, judged(b.ms / alone, kHonestAgainstAlone).c_str(),
                b.hostileRunning, fewest, hostileShare(pages), verdicts.judge(fewest >= hostileShare(pages)));
  }
  return verdicts.exitStatus();
}
