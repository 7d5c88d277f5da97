// Memory over many reloads of hostile pages: web views reloading a page that starts
// dozens of requests, draws, holds thousands of objects and a frame sent on by a redirect
// to another origin, the view itself replaced every tenth reload. Prints our process's
// resident size and its heap in use (live allocations) after a warm-up, halfway through
// the reloads and at their end, each then again after a 5 s pause, then after a
// malloc_trim of ours (what the allocator held for reuse), and the time one malloc_trim
// takes right after a round of 20 reloads. Heap in use that stops growing says nothing leaks per reload; resident size that
// stops growing says what the allocator holds of freed pages is reused by the next pages
// (the engine library gives none back itself: docs/webkit.md, "Memory over many pages").
// With --endless each page also starts a picture that never ends after its load: its body
// streams through our process until the page goes, the way hostile banners raise the
// allocator's high-water mark.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/options/options.h"
#include "platform/dispatch/run_loop.h"
#include "platform/webkit/web_view.h"
#include "tools/adserver/ad_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// What "flat" allows from halfway to the end: heap in use under 8 KiB a reload of the
// default second half (129), and the resident size within what one more view and its
// pages' pieces take.
constexpr double kHeapGrowthMiB = 1.0;
constexpr double kResidentGrowthMiB = 2.0;

const bench::Usage kUsage{
    .line = "bench_reload_soak [RELOADS (258)] [--endless]",
    .measures = "Memory over many reloads of a hostile page in web views (a new view every tenth reload): "
                "our process's resident size and heap in use after a warm-up of 20 reloads, halfway through "
                "the reloads measured and at their end, each then again after a 5 s pause, then what a "
                "malloc_trim of its own gives back, and what one such return costs after 20 reloads.",
    .floor = "None of time: the yardstick is heap in use and a resident size that stop growing; what a "
             "malloc_trim of ours gives back is what the allocator held for reuse.",
    .target = "Heap in use flat from halfway to the end (at most 1 MiB more: nothing kept per page) and "
              "the resident size flat (at most 2 MiB more: what the allocator holds reused).",
    .options = {
        {"RELOADS (258)", "reloads measured after the warm-up, 1 to 100000"},
        {"--endless", "each page also starts a picture that never ends, its body streaming through our process "
                     "until the page goes"},
    }};

struct Ends : webkit::WebViewDelegate {
  int ended = 0;
  int failed = 0;
  void webViewDidFinishLoad(webkit::WebView&) override { ++ended; }
  void webViewDidFailLoadWithError(webkit::WebView&, const foundation::Error&) override {
    ++ended;
    ++failed;
  }
};

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double heapInUseMiB() {
  const auto info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
}

void pause(double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) dispatch::RunLoop::main().runOnce(0.05);
}

void print(const char* when) {
  std::printf("%-38s resident %6.1f MiB, heap in use %6.2f MiB\n", when, residentKiB() / 1024.0, heapInUseMiB());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = bench::parseOptionsOrExit(argc, argv, {{"--endless", false}}, 1, kUsage);
  const int reloads =
      options.positional.empty()
          ? 258
          : static_cast<int>(bench::wholeNumberOrExit("bench_reload_soak", "RELOADS", options.positional[0], 1, 100000, kUsage));
  const bool endless = options.has("--endless");
  dispatch::RunLoop::main();
  std::string page = R"(<body style='margin:0'><canvas id=c width=300 height=250></canvas>
      <img src='/soak/picture.svg'><iframe src='/soak/to-other'></iframe><script>
      for (var i = 0; i < 60; i++) fetch('/soak/data.json?' + i).then(function (r) { return r.text(); });
      var g = document.getElementById('c').getContext('2d');
      for (var j = 0; j < 200; j++) { g.fillStyle = 'rgb(' + j + ',0,0)'; g.fillRect(j, j, 50, 50); }
      var kept = [];
      for (var k = 0; k < 2000; k++) kept.push({k: k, s: 'x'.repeat(100)});
      onload = function () { var p = new Image(); p.src = '/soak/endless.png'; document.body.appendChild(p); };
    </script></body>)";
  if (!endless) page.replace(page.find("onload = "), page.find("</script>") - page.find("onload = "), "");
  adserver::AdServer other(nlohmann::json{{"files", {{"/frame.html", {{"body", "<body>other</body>"}}}}}});
  if (!other.start()) return 1;
  adserver::AdServer server(nlohmann::json{
      {"files",
       {{"/soak/page.html", {{"body", page}}},
        {"/soak/data.json", {{"content_type", "application/json"}, {"body", "{\"ok\":1,\"pad\":\"" + std::string(200, '.') + "\"}"}}},
        {"/soak/picture.svg",
         {{"content_type", "image/svg+xml"},
          {"body", "<svg xmlns='http://www.w3.org/2000/svg' width='300' height='250'><rect width='300' height='250' fill='teal'/></svg>"}}},
        {"/soak/to-other", {{"status", 302}, {"headers", {{"Location", other.baseURL() + "/frame.html"}}}}},
        {"/soak/endless.png", {{"content_type", "image/png"}, {"endless", true}}}}}});
  if (!server.start()) return 1;

  auto ends = std::make_shared<Ends>();
  std::shared_ptr<webkit::WebView> view;
  const std::string url = server.baseURL() + "/soak/page.html";
  auto reload = [&](int i) {
    if (!view || i % 10 == 0) {
      view = webkit::WebView::create({{0, 0}, {300, 250}});
      view->setDelegate(ends);
    }
    const int before = ends->ended;
    view->loadRequest(net::URLRequest(*net::URL::fromString(url)));
    // A picture started from the page's load handler holds the page's load open, as in a
    // browser, and this one never ends: with --endless a reload is done once its picture
    // streams, not at a load end that never comes.
    dispatch::RunLoop::main().runUntil(
        [&] { return endless ? !server.requestsForPath("/soak/endless.png").empty() : ends->ended > before; }, 60);
    // The servers keep every request they were sent: in this process, they would count.
    server.clearRequests();
    other.clearRequests();
  };
  for (int i = 0; i < 20; ++i) reload(i);  // the engine's and the first pages' one-time costs
  pause(3);
  print("after 20 reloads and a pause");
  const auto started = Clock::now();
  double halfway = 0, residentHalfway = 0;
  for (int i = 0; i < reloads; ++i) {
    reload(i);
    if (i + 1 != reloads / 2 && i + 1 != reloads) continue;
    char line[96];
    std::snprintf(line, sizeof line, "after %d of %d reloads (%.0f s)", i + 1, reloads,
                  std::chrono::duration<double>(Clock::now() - started).count());
    print(line);
    pause(5);
    print("  and a 5 s pause");
    if (i + 1 == reloads / 2) {
      halfway = heapInUseMiB();
      residentHalfway = residentKiB() / 1024.0;
    }
  }
  const double grown = heapInUseMiB() - halfway;
  const double residentGrown = residentKiB() / 1024.0 - residentHalfway;
  malloc_trim(0);
  print("after a malloc_trim of ours");

  // The cost of one return of freed memory, at the end of a round of reloads.
  std::vector<double> costs;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 20; ++i) reload(i);
    const auto t0 = Clock::now();
    malloc_trim(0);
    costs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(costs.begin(), costs.end());
  std::printf("one malloc_trim after 20 reloads: median %.1f ms, longest %.1f ms (5 rounds)\n", costs[2], costs[4]);
  if (!endless) std::printf("loads that failed: %d of %d\n", ends->failed, ends->ended);
  const bool heapFlat = grown <= kHeapGrowthMiB;
  const bool residentFlat = residentGrown <= kResidentGrowthMiB;
  std::printf("heap in use from halfway to the end: %+.2f MiB over %d reloads (target: at most %+.1f, nothing kept "
              "per page) %s\n",
              grown, reloads - reloads / 2, kHeapGrowthMiB, heapFlat ? "ok" : "OVER");
  std::printf("resident from halfway to the end: %+.1f MiB (target: at most %+.1f, what the allocator holds reused) "
              "%s\n",
              residentGrown, kResidentGrowthMiB, residentFlat ? "ok" : "OVER");
  view.reset();
  server.stop();
  other.stop();
  return heapFlat && residentFlat ? 0 : 1;
}
