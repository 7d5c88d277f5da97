// What a page's transfer costs the thread that starts, cancels or finishes it while many
// others are held: 10, 1,000 and 15,000 requests of pages to a 127.0.0.1 server that takes
// connections and never answers, in pages of at most 1,000 (a page holds at most 1,024 in
// the line: more would be refused, not held), six of each page's out and the rest waiting
// in the pages' line. For each count, the time per call on the main run loop's thread,
// of one more page's requests beside those held:
//   add      starting one of 500 page requests (each waits in line)
//   cancel   cancelling one of those 500, in a shuffled order
//   refuse   starting one of 500 requests of a page at its bound of 1,024 in the line
//            (each fails at once, in the page)
//   fetch    a whole page fetch of 16 bytes from another 127.0.0.1 server (it goes out,
//            is answered and finishes, freeing its slot) while the others wait
//   drop     cancelling all the held requests that wait in line, newest first, per request
//            (four at 10: no ratio is made of it)
// A request that goes out (each page's first six) costs its connection on top, at every
// count: it is left out of "add" and "drop", so the figures at 10 are not mostly six
// connections, and nothing is timed until the server holds every connection that went
// out with its request read (and, between turns, until it has seen them all close): the
// figures are of requests held as they stay, not of 90 connections being made beside
// them. Every count does the same calls with the same URLs; only what is held beside
// them differs.
// The counts are measured in turns within one run: a turn holds one count, measures each
// figure once over its calls and lets everything go; the counts take turns in an order
// that puts each first as often as last (10, 1,000, 15,000, then 15,000, 1,000, 10, ...),
// so a busy spell of the machine, or a heap left by a larger count, falls on every count
// alike. Each figure is the median of its turns; the ratio printed under each count is
// that median against the median at 10 held. Target: each at most 1.5. One turn of each
// count is run unmeasured first, so the yardstick carries no start-up cost.
// Then a freed connection's hand-over, answers read on the main run loop: seven page
// requests to one kept-alive host, the first answered after 100 ms, the next five after
// 3 s, the seventh (waiting in line for the first's connection) 10 ms after it arrives.
// How long after the first finished the seventh finished, against one request alone
// answered after 10 ms. Target: within a few milliseconds of each other.
// Then an honest page among hostile ones: 10, 30 and 100 pages, each starting 1,000
// requests over 30 ports of a server that never answers (they hold the line's every
// slot), then a banner's page fetching two pictures from a 127.0.0.1 server that answers
// at once: how long until both are in, beside the same page alone. Target: within about a
// second, whatever the number of pages; the hostile pages still hold their share.
//
//   bench_pages_line [--turns N (15)] [--rounds N (3)] [--line-only] [--held N]
//   turns: of each count for the per-call figures; rounds: of the hand-over and the honest
//   page (the best is shown); --line-only: the per-call figures alone; --held N: add and
//   cancel with N held and nothing else (no floor, no ratio: for a profiler).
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
#include "platform/dispatch/run_loop.h"
#include "platform/net/connection.h"
#include "platform/net/request_line.h"
#include "platform/net/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Quiet : net::URLConnectionDelegate {
  bool done = false;
  void connectionDidFinishLoading(net::URLConnection&) override { done = true; }
  void connectionDidFailWithError(net::URLConnection&, const foundation::Error&) override { done = true; }
};

double microsSince(Clock::time_point start, std::size_t calls) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(calls);
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using PagePtr = std::shared_ptr<net::PagesLinePage>;

PagePtr openPage() { return net::PagesLinePage::open(net::PagesLinePage::Policy::WaitsInLine); }

std::shared_ptr<net::URLConnection> startPageLoad(const std::string& url, const std::shared_ptr<net::URLConnectionDelegate>& delegate,
                                                  dispatch::RunLoop& loop, const PagePtr& page) {
  net::URLRequest r(*net::URL::fromString(url));
  r.pagesLine.page = page;
  auto c = net::URLConnection::create(std::move(r), delegate, net::deliverOnRunLoop(loop));
  c->startImmediately();
  return c;
}

// One turn's figures, microseconds a call (drop: 0 when nothing waited).
struct Figures {
  double add = 0, cancel = 0, refuse = 0, fetch = 0, drop = 0;
};

// Requests held in pages of this many, below a page's bound of requests in the line.
constexpr std::size_t kPerPage = 1000;
// Calls timed a turn for add, cancel and refuse; whole fetches a turn.
constexpr std::size_t kCalls = 500;
constexpr std::size_t kFetches = 100;

// The URLs of a turn, written before anything is timed: formatting them is the bench's
// work, not the line's, and would only pad every figure alike.
struct Urls {
  std::vector<std::string> held, out, mine, full, refused;
  std::string small;
  Urls(std::size_t heldCount, net::testing::SilentServer& silent, net::testing::TestServer& answering) {
    auto fill = [&](std::vector<std::string>& v, const char* prefix, std::size_t n) {
      v.reserve(n);
      for (std::size_t i = 0; i < n; ++i) v.push_back(silent.url(prefix + std::to_string(i)));
    };
    fill(held, "/", heldCount);
    fill(out, "/out", net::kPagesLineLimits.perHost);
    fill(mine, "/mine", kCalls);
    fill(full, "/full", net::kPagesLineLimits.outstanding);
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

// One turn at `held`: each figure once.
Figures turn(std::size_t held, const Urls& urls, net::testing::SilentServer& silent, dispatch::RunLoop& loop) {
  Figures f;
  auto quiet = std::make_shared<Quiet>();
  std::vector<std::shared_ptr<net::URLConnection>> loads;
  std::vector<bool> wentOut;
  std::vector<PagePtr> pages;
  loads.reserve(held);
  wentOut.reserve(held);
  const std::size_t perHost = net::kPagesLineLimits.perHost;
  // Held, unmeasured: each page's first go out to the server at once, the rest wait.
  const std::size_t seen = silent.paths().size();
  for (std::size_t i = 0; i < held; ++i) {
    if (i % kPerPage == 0) pages.push_back(openPage());
    wentOut.push_back(i % kPerPage < perHost);
    loads.push_back(startPageLoad(urls.held[i], quiet, loop, pages.back()));
  }
  const int out = static_cast<int>(pages.size() * perHost);
  settleAt(silent, loop, out, seen + static_cast<std::size_t>(out));

  // One page more: its first six go out (unmeasured), then "add" is each of its requests
  // that waits in line, and "cancel" each of those cancelled, in a shuffled order (a page
  // ends its requests in any order).
  const auto measured = openPage();
  std::vector<std::shared_ptr<net::URLConnection>> mine;
  mine.reserve(perHost + kCalls);
  for (std::size_t i = 0; i < perHost; ++i) mine.push_back(startPageLoad(urls.out[i], quiet, loop, measured));
  settleAt(silent, loop, out + static_cast<int>(perHost), seen + static_cast<std::size_t>(out) + perHost);
  auto start = Clock::now();
  for (std::size_t i = 0; i < kCalls; ++i) mine.push_back(startPageLoad(urls.mine[i], quiet, loop, measured));
  f.add = microsSince(start, kCalls);
  std::vector<std::size_t> order(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) order[i] = perHost + i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  start = Clock::now();
  for (std::size_t i : order) mine[i]->cancel();
  f.cancel = microsSince(start, kCalls);
  loop.drain();

  // A page at its bound of requests in the line: each more is refused at once.
  {
    const auto full = openPage();
    std::vector<std::shared_ptr<net::URLConnection>> bound;
    bound.reserve(urls.full.size() + kCalls);
    for (const auto& url : urls.full) bound.push_back(startPageLoad(url, quiet, loop, full));
    settleAt(silent, loop, out + static_cast<int>(2 * perHost), seen + static_cast<std::size_t>(out) + 2 * perHost);
    start = Clock::now();
    for (std::size_t i = 0; i < kCalls; ++i) bound.push_back(startPageLoad(urls.refused[i], quiet, loop, full));
    f.refuse = microsSince(start, kCalls);
    for (auto it = bound.rbegin(); it != bound.rend(); ++it) (*it)->cancel();
    full->close();
    loop.drain();
  }

  start = Clock::now();
  for (std::size_t i = 0; i < kFetches; ++i) {
    auto fetched = std::make_shared<Quiet>();
    auto c = startPageLoad(urls.small, fetched, loop, measured);
    if (!loop.runUntil([&] { return fetched->done; }, 10)) {
      std::fprintf(stderr, "a fetch did not end\n");
      std::exit(1);
    }
  }
  f.fetch = microsSince(start, kFetches);
  for (std::size_t i = 0; i < perHost; ++i) mine[i]->cancel();
  measured->close();
  loop.drain();

  // Newest first: those waiting in line go, then, unmeasured, the first ones out.
  std::size_t waiting = 0;
  start = Clock::now();
  for (std::size_t i = held; i-- > 0;)
    if (!wentOut[i]) loads[i]->cancel(), ++waiting;
  if (waiting > 0) f.drop = microsSince(start, waiting);
  for (std::size_t i = 0; i < held; ++i)
    if (wentOut[i]) loads[i]->cancel();
  for (const auto& page : pages) page->close();
  loads.clear();
  // The connections closed on the server's side too before the next turn.
  settleAt(silent, loop, 0, 0);
  return f;
}

struct Counted : net::URLConnectionDelegate {
  int* done = nullptr;
  void connectionDidFinishLoading(net::URLConnection&) override { ++*done; }
  void connectionDidFailWithError(net::URLConnection&, const foundation::Error&) override { ++*done; }
};

// Milliseconds until an honest page's two pictures are in, beside `hostilePages` pages of
// 1,000 requests each over the silent servers; and how many of the line's slots the
// hostile pages hold meanwhile.
std::pair<double, std::size_t> honestBeside(std::size_t hostilePages,
                                            std::vector<std::unique_ptr<net::testing::SilentServer>>& silent,
                                            net::testing::TestServer& answering, dispatch::RunLoop& loop) {
  auto quiet = std::make_shared<Quiet>();
  std::vector<std::shared_ptr<net::URLConnection>> loads;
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
  const double ms = millisSince(start);
  const std::size_t hostileRunning = net::pagesLineState().running;
  for (auto it = loads.rbegin(); it != loads.rend(); ++it) (*it)->cancel();
  for (const auto& page : pages) page->close();
  honest->close();
  loop.drain();
  return {ms, hostileRunning};
}


// Milliseconds from the first request's finish to the seventh's, and one request alone.
std::pair<double, double> measureHandOver(net::testing::TestServer& slow, dispatch::RunLoop& loop) {
  const auto page = openPage();
  std::vector<std::shared_ptr<Quiet>> delegates;
  std::vector<std::shared_ptr<net::URLConnection>> loads;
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

}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_pages_line [--turns N (15)] [--rounds N (3)] [--line-only] [--held N]",
      .measures = "What adding, cancelling, having refused (its page at its bound) and fetching a page's "
                  "request costs the thread that does it while 10, 1,000 and 15,000 requests of pages are "
                  "held (six of each page of 1,000 out to a server that never answers, the rest waiting in "
                  "the line); the counts take turns within the run, each figure the median of its turns, "
                  "timed once the held pages' connections are made. Then a freed connection's hand-over to "
                  "a request waiting for it, and an honest page's two pictures beside 10, 30 and 100 "
                  "hostile pages holding every place of the line.",
      .floor = "The same calls with the same URLs with 10 held; for the hand-over, a request alone; for "
               "the honest page, the same page alone.",
      .target = "Each figure at 15,000 held at most 1.5 times its floor; the hand-over within a few "
                "milliseconds of the request alone; the pictures within about a second of the page alone, "
                "whatever the number of hostile pages.",
      .options = {
          {"--turns N (15)", "turns of each count for the per-call figures, 1 to 1000"},
          {"--rounds N (3)", "rounds of the hand-over and of the honest page (the best is shown), 1 to 1000"},
          {"--line-only", "the per-call figures alone"},
          {"--held N", "add and cancel with N held (1 to 100000) and nothing else: no floor, no ratio, for a "
                      "profiler"},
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
  const int rounds = number("--rounds", 3);
  net::testing::SilentServer silent;
  net::testing::TestServer answering;
  answering.server().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(16, 's'), "application/octet-stream");
  });
  answering.start();
  dispatch::RunLoop& loop = dispatch::RunLoop::main();

  const std::size_t counts[] = {10, 1000, 15000};
  if (const auto only = options.value("--held")) {
    // One count alone, for a profiler: its turns and nothing else.
    const auto held = static_cast<std::size_t>(bench::wholeNumberOrExit("bench_pages_line", "--held", *only, 1, 100000, kUsage));
    const Urls mine(held, silent, answering);
    std::vector<double> adds, cancels;
    for (int t = 0; t < turns; ++t) {
      const Figures f = turn(held, mine, silent, loop);
      adds.push_back(f.add);
      cancels.push_back(f.cancel);
    }
    std::printf("held %zu: add %.2f, cancel %.2f (microseconds a call, median of %d turns)\n", held, bench::median(adds),
                bench::median(cancels), turns);
    return 0;
  }
  std::vector<Urls> urls;
  for (std::size_t held : counts) urls.emplace_back(held, silent, answering);
  // A turn of each unmeasured first: the first connections, libcurl's start and the
  // caches' first filling would otherwise all land on the yardstick, the figures at 10.
  for (std::size_t c = 0; c < 3; ++c) static_cast<void>(turn(counts[c], urls[c], silent, loop));
  std::vector<Figures> taken[3];
  for (int t = 0; t < turns; ++t)
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t c = t % 2 == 0 ? k : 2 - k;
      taken[c].push_back(turn(counts[c], urls[c], silent, loop));
    }
  std::printf("%-8s %10s %10s %10s %10s %10s   (microseconds a call, median of %d turns)\n", "held", "add", "cancel",
              "refuse", "fetch", "drop", turns);
  Figures at[3];
  for (std::size_t c = 0; c < 3; ++c) {
    auto pick = [&](double Figures::*field) {
      std::vector<double> v;
      for (const auto& f : taken[c]) v.push_back(f.*field);
      return bench::median(v);
    };
    at[c] = {pick(&Figures::add), pick(&Figures::cancel), pick(&Figures::refuse), pick(&Figures::fetch),
             pick(&Figures::drop)};
    std::printf("%-8zu %10.2f %10.2f %10.2f %10.2f %10.2f\n", counts[c], at[c].add, at[c].cancel, at[c].refuse,
                at[c].fetch, at[c].drop);
    if (c == 0) continue;
    std::printf("  ratio  %10.2f %10.2f %10.2f %10.2f %10s   (against 10 held; target: at most 1.5)\n",
                at[c].add / at[0].add, at[c].cancel / at[0].cancel, at[c].refuse / at[0].refuse,
                at[c].fetch / at[0].fetch, "");
  }
  if (options.has("--line-only")) return 0;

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
  std::printf("\nseventh request to a kept-alive host, after the first's connection freed (ms):\n");
  for (int round = 0; round < rounds; ++round) {
    const auto [seventh, single] = measureHandOver(slow, loop);
    std::printf("  finished %.1f ms after the first; a request alone: %.1f ms; difference %.1f ms (target: a few)\n",
                seventh, single, seventh - single);
  }

  // An honest page among hostile ones.
  std::vector<std::unique_ptr<net::testing::SilentServer>> silentPorts;
  for (int i = 0; i < 30; ++i) silentPorts.push_back(std::make_unique<net::testing::SilentServer>());
  answering.server().Get(R"(/picture\d)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2048, 'p'), "image/png");
  });
  std::printf("\nan honest page's two pictures beside hostile pages of 1,000 requests each to 30 silent ports\n");
  std::printf("%-14s %12s %16s %12s\n", "hostile pages", "pictures ms", "hostile running", "fair share");
  for (std::size_t pages : {std::size_t{0}, std::size_t{10}, std::size_t{30}, std::size_t{100}}) {
    double best = 1e9;
    std::size_t running = 0;
    for (int round = 0; round < rounds; ++round) {
      const auto [ms, held] = honestBeside(pages, silentPorts, answering, loop);
      if (ms < best) best = ms, running = held;
    }
    std::printf("%-14zu %12.1f %16zu %12zu   (target: within about a second)\n", pages, best, running,
                net::kPagesLineLimits.ceiling / (pages + 1));
  }
  return 0;
}
