// What a page's transfer costs the thread that starts, cancels or finishes it while many
// others are held: 10, 1,000 and 15,000 requests of pages to a 127.0.0.1 server that takes
// connections and never answers (six of them out, the rest waiting in the pages' line).
// For each count, the time per call on the main run loop's thread:
//   add      starting one more page request (it waits in line)
//   cancel   cancelling one that waits
//   fetch    a whole page fetch of 16 bytes from another 127.0.0.1 server (it goes out,
//            is answered and finishes, freeing its slot) while the others wait
//   drop     cancelling all that wait in line, newest first, per request
// A request that goes out (the first six) costs its connection on top, at every count: it
// is left out of "add" and "drop", so the figures at 10 are not mostly six connections.
// Target: each figure about the same at 15,000 as at 10: the ratio printed under each count
// about 1. A round of 10 is run unmeasured first, so the yardstick carries no start-up cost.
// Then a freed connection's hand-over, answers read on the main run loop: seven page
// requests to one kept-alive host, the first answered after 100 ms, the next five after
// 3 s, the seventh (waiting in line for the first's connection) 10 ms after it arrives.
// How long after the first finished the seventh finished, against one request alone
// answered after 10 ms. Target: within a few milliseconds of each other.
//
//   bench_pages_line [rounds]   (default 3 rounds; the best round of each figure is shown)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

std::shared_ptr<net::URLConnection> startPageLoad(const std::string& url, const std::shared_ptr<Quiet>& delegate,
                                                  dispatch::RunLoop& loop) {
  net::URLRequest r(*net::URL::fromString(url));
  static const auto page = net::PagesLinePage::open(net::PagesLinePage::Policy::WaitsInLine);
  r.pagesLine.page = page;
  auto c = net::URLConnection::create(std::move(r), delegate, net::deliverOnRunLoop(loop));
  c->startImmediately();
  return c;
}

struct Figures {
  double add = 1e9, cancel = 1e9, fetch = 1e9, drop = 1e9;
};

void measure(std::size_t held, net::testing::SilentServer& silent, net::testing::TestServer& answering,
             dispatch::RunLoop& loop, Figures& best) {
  auto quiet = std::make_shared<Quiet>();
  std::vector<std::shared_ptr<net::URLConnection>> loads;
  loads.reserve(held);
  // The first go out to the server at once; "add" is a request that waits in line.
  for (std::size_t i = 0; i < net::kPagesLineLimits.perHost; ++i)
    loads.push_back(startPageLoad(silent.url("/" + std::to_string(i)), quiet, loop));
  auto start = Clock::now();
  for (std::size_t i = net::kPagesLineLimits.perHost; i < held; ++i)
    loads.push_back(startPageLoad(silent.url("/" + std::to_string(i)), quiet, loop));
  best.add = std::min(best.add, microsSince(start, held - net::kPagesLineLimits.perHost));

  constexpr std::size_t kCancels = 1000;
  start = Clock::now();
  for (std::size_t i = 0; i < kCancels; ++i) startPageLoad(silent.url("/extra"), quiet, loop)->cancel();
  best.cancel = std::min(best.cancel, microsSince(start, kCancels));

  constexpr std::size_t kFetches = 200;
  start = Clock::now();
  for (std::size_t i = 0; i < kFetches; ++i) {
    auto fetched = std::make_shared<Quiet>();
    auto c = startPageLoad(answering.url("/small"), fetched, loop);
    if (!loop.runUntil([&] { return fetched->done; }, 10)) {
      std::fprintf(stderr, "a fetch did not end\n");
      std::exit(1);
    }
  }
  best.fetch = std::min(best.fetch, microsSince(start, kFetches));

  // Newest first: those waiting in line go, then, unmeasured, the first ones out.
  const std::size_t waiting = held - net::kPagesLineLimits.perHost;
  start = Clock::now();
  for (std::size_t i = 0; i < waiting; ++i) loads[held - 1 - i]->cancel();
  best.drop = std::min(best.drop, microsSince(start, waiting));
  for (std::size_t i = 0; i < net::kPagesLineLimits.perHost; ++i) loads[i]->cancel();
  loop.drain();
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds from the first request's finish to the seventh's, and one request alone.
std::pair<double, double> measureHandOver(net::testing::TestServer& slow, dispatch::RunLoop& loop) {
  std::vector<std::shared_ptr<Quiet>> delegates;
  std::vector<std::shared_ptr<net::URLConnection>> loads;
  const char* paths[] = {"/first", "/slow", "/slow", "/slow", "/slow", "/slow", "/quick"};
  for (const char* path : paths) {
    delegates.push_back(std::make_shared<Quiet>());
    loads.push_back(startPageLoad(slow.url(path), delegates.back(), loop));
  }
  loop.runUntil([&] { return delegates[0]->done; }, 10);
  const auto firstDone = Clock::now();
  loop.runUntil([&] { return delegates[6]->done; }, 10);
  const double seventh = millisSince(firstDone);
  auto alone = std::make_shared<Quiet>();
  const auto start = Clock::now();
  auto c = startPageLoad(slow.url("/quick"), alone, loop);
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
  std::printf("%-8s %10s %10s %10s %10s   (microseconds a call, best of %d rounds)\n", "held", "add", "cancel",
              "fetch", "drop", rounds);
  Figures yardstick;
  for (std::size_t held : {std::size_t{10}, std::size_t{1000}, std::size_t{15000}}) {
    Figures best;
    for (int round = 0; round < rounds; ++round) measure(held, silent, answering, loop, best);
    std::printf("%-8zu %10.2f %10.2f %10.2f %10.2f\n", held, best.add, best.cancel, best.fetch, best.drop);
    if (held == 10) {
      yardstick = best;
      continue;
    }
    std::printf("  ratio  %10.2f %10.2f %10.2f %10.2f   (against 10 held; target: about 1)\n",
                best.add / yardstick.add, best.cancel / yardstick.cancel, best.fetch / yardstick.fetch,
                best.drop / yardstick.drop);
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
  return 0;
}
