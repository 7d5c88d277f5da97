// What a page's transfer costs the thread that starts, cancels or finishes it while many
// others are held: 10, 1,000 and 15,000 requests of pages to a 127.0.0.1 server that takes
// connections and never answers, in pages of at most 1,000 (a page holds at most 1,024 in
// the line: more would be refused, not held), six of each page's out and the rest waiting
// in the pages' line. For each count, the time per call on the main run loop's thread,
// of one more page's requests beside those held:
//   add      starting one of a thousand page requests (each waits in line)
//   cancel   cancelling one of those thousand, in a shuffled order
//   refuse   starting one of a thousand requests of a page at its bound of 1,024 in the line
//            (each fails at once, in the page)
//   fetch    a whole page fetch of 16 bytes from another 127.0.0.1 server (it goes out,
//            is answered and finishes, freeing its slot) while the others wait
//   drop     cancelling all the held requests that wait in line, newest first, per request
//            (four at 10: no ratio is made of it)
// A request that goes out (each page's first six) costs its connection on top, at every
// count: it is left out of "add" and "drop", so the figures at 10 are not mostly six
// connections. Target: each figure about the same at 15,000 as at 10: the ratio printed
// under each count at most 1.5. A round of 10 is run unmeasured first, so the yardstick
// carries no start-up cost.
// Then a freed connection's hand-over, answers read on the main run loop: seven page
// requests to one kept-alive host, the first answered after 100 ms, the next five after
// 3 s, the seventh (waiting in line for the first's connection) 10 ms after it arrives.
// How long after the first finished the seventh finished, against one request alone
// answered after 10 ms. Target: within a few milliseconds of each other.
// Then an honest page among hostile ones (--hostile): 10, 30 and 100 pages, each starting
// 1,000 requests over 30 ports of a server that never answers (they hold the line's every
// slot), then a banner's page fetching two pictures from a 127.0.0.1 server that answers
// at once: how long until both are in, beside the same page alone. Target: within about a
// second, whatever the number of pages; the hostile pages still hold their share.
//
//   bench_pages_line [rounds]   (default 3 rounds; the best round of each figure is shown)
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

struct Figures {
  double add = 1e9, cancel = 1e9, refuse = 1e9, fetch = 1e9, drop = 1e9;
};

// Requests held in pages of this many, below a page's bound of requests in the line.
constexpr std::size_t kPerPage = 1000;

void measure(std::size_t held, net::testing::SilentServer& silent, net::testing::TestServer& answering,
             dispatch::RunLoop& loop, Figures& best) {
  auto quiet = std::make_shared<Quiet>();
  std::vector<std::shared_ptr<net::URLConnection>> loads;
  std::vector<bool> wentOut;
  std::vector<PagePtr> pages;
  loads.reserve(held);
  const std::size_t perHost = net::kPagesLineLimits.perHost;
  // Held, unmeasured: each page's first go out to the server at once, the rest wait.
  for (std::size_t i = 0; i < held; ++i) {
    if (i % kPerPage == 0) pages.push_back(openPage());
    wentOut.push_back(i % kPerPage < perHost);
    loads.push_back(startPageLoad(silent.url("/" + std::to_string(i)), quiet, loop, pages.back()));
  }

  // One page more: its first six go out (unmeasured), then "add" is each of its requests
  // that waits in line, and "cancel" each of those cancelled, in a shuffled order (a page
  // ends its requests in any order).
  const auto measured = openPage();
  std::vector<std::shared_ptr<net::URLConnection>> mine;
  for (std::size_t i = 0; i < perHost; ++i)
    mine.push_back(startPageLoad(silent.url("/out" + std::to_string(i)), quiet, loop, measured));
  constexpr std::size_t kAdds = 1000;
  auto start = Clock::now();
  for (std::size_t i = 0; i < kAdds; ++i)
    mine.push_back(startPageLoad(silent.url("/mine" + std::to_string(i)), quiet, loop, measured));
  best.add = std::min(best.add, microsSince(start, kAdds));
  std::vector<std::size_t> order(kAdds);
  for (std::size_t i = 0; i < kAdds; ++i) order[i] = perHost + i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  start = Clock::now();
  for (std::size_t i : order) mine[i]->cancel();
  best.cancel = std::min(best.cancel, microsSince(start, kAdds));

  // A page at its bound of requests in the line: each more is refused at once.
  {
    const auto full = openPage();
    std::vector<std::shared_ptr<net::URLConnection>> bound;
    for (std::size_t i = 0; i < net::kPagesLineLimits.outstanding; ++i)
      bound.push_back(startPageLoad(silent.url("/full" + std::to_string(i)), quiet, loop, full));
    start = Clock::now();
    for (std::size_t i = 0; i < kAdds; ++i)
      bound.push_back(startPageLoad(silent.url("/refused" + std::to_string(i)), quiet, loop, full));
    best.refuse = std::min(best.refuse, microsSince(start, kAdds));
    for (auto it = bound.rbegin(); it != bound.rend(); ++it) (*it)->cancel();
    full->close();
    loop.drain();
  }

  constexpr std::size_t kFetches = 200;
  start = Clock::now();
  for (std::size_t i = 0; i < kFetches; ++i) {
    auto fetched = std::make_shared<Quiet>();
    auto c = startPageLoad(answering.url("/small"), fetched, loop, measured);
    if (!loop.runUntil([&] { return fetched->done; }, 10)) {
      std::fprintf(stderr, "a fetch did not end\n");
      std::exit(1);
    }
  }
  best.fetch = std::min(best.fetch, microsSince(start, kFetches));
  for (std::size_t i = 0; i < perHost; ++i) mine[i]->cancel();
  measured->close();

  // Newest first: those waiting in line go, then, unmeasured, the first ones out.
  std::size_t waiting = 0;
  start = Clock::now();
  for (std::size_t i = held; i-- > 0;)
    if (!wentOut[i]) loads[i]->cancel(), ++waiting;
  if (waiting > 0) best.drop = std::min(best.drop, microsSince(start, waiting));
  for (std::size_t i = 0; i < held; ++i)
    if (wentOut[i]) loads[i]->cancel();
  for (const auto& page : pages) page->close();
  loop.drain();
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
  constexpr const char* kUsage = "bench_pages_line [ROUNDS (3)]\n"
      "Adding, cancelling and fetching a page's request while 10, 1,000 and 15,000 are held. Floor:\n"
      "the same call with 10 held. Target: each figure about the same at 15,000 (ratio about 1).";
  const auto options = bench::parseOptionsOrExit(argc, argv, {}, 1, kUsage);
  const int rounds = options.positional.empty() ? 3
                                                : static_cast<int>(bench::wholeNumberOrExit(
                                                      "bench_pages_line", "ROUNDS", options.positional[0], 1, 1000, kUsage));
  net::testing::SilentServer silent;
  net::testing::TestServer answering;
  answering.server().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(16, 's'), "application/octet-stream");
  });
  answering.start();
  dispatch::RunLoop& loop = dispatch::RunLoop::main();

  // A round unmeasured first: the first connections, libcurl's start and the caches' first
  // filling would otherwise all land on the yardstick, the figures at 10.
  {
    Figures warmUp;
    measure(10, silent, answering, loop, warmUp);
  }
  std::printf("%-8s %10s %10s %10s %10s %10s   (microseconds a call, best of %d rounds)\n", "held", "add", "cancel",
              "refuse", "fetch", "drop", rounds);
  Figures yardstick;
  for (std::size_t held : {std::size_t{10}, std::size_t{1000}, std::size_t{15000}}) {
    Figures best;
    for (int round = 0; round < rounds; ++round) measure(held, silent, answering, loop, best);
    std::printf("%-8zu %10.2f %10.2f %10.2f %10.2f %10.2f\n", held, best.add, best.cancel, best.refuse, best.fetch,
                best.drop);
    if (held == 10) {
      yardstick = best;
      continue;
    }
    std::printf("  ratio  %10.2f %10.2f %10.2f %10.2f %10s   (against 10 held; target: at most 1.5)\n",
                best.add / yardstick.add, best.cancel / yardstick.cancel, best.refuse / yardstick.refuse,
                best.fetch / yardstick.fetch, "");
  }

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
