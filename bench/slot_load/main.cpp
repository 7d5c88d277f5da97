// One banner ad load end to end on loopback: a slot's request through the SDK-core page
// (already loaded) to the ad URL, the fetch of the ad with its headers, its HTML loaded into
// the slot's ad web view, the owner told it is shown. Beside each load, its floor: the bare
// parts no load can do without, each single-shot in bare WebKitGTK or libcurl: the same
// request call on the same page, idle, sent inside the same timer every call into the page
// goes in ("setTimeout(function(){...}, 1);") and answered through a script message
// handler; one HTTP fetch of the same ad over the same loopback with libcurl's own easy
// interface; a load of the same HTML in a bare web view already started. The slot makes its
// ad view once, as it is made, and loads every ad into it, each in the one web process that
// view started (one process per view, the ads all from one site): the bare view is likewise
// made once and loads the HTML again and again in its one process, both warmed by the same
// twenty loads first, so neither side pays for a view or a process the other does not. The
// load and its bare parts take turns at going first, and the bare parts take turns among
// themselves.
// Target: the load costs at most 1.10 times its floor (the median of each load's ratio to
// the floor measured beside it), and each part at most 1.10 times its own. Also the memory
// each slot holding a loaded ad keeps.
#include <curl/curl.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ads/render/sdk_core_controller.h"
#include "bench/options/options.h"
#include "bench/options/stats.h"
#include "ads/services/application.h"
#include "ads/services/device.h"
#include "ads/services/utilities.h"
#include "ads/slots/slot.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/connection.h"
#include "bench/bare_webkit/bare_webkit.h"
#include "platform/webkit/web_view.h"
#include "tools/adserver/ad_server.h"

namespace {

// A load, and each of its parts, against its floor.
constexpr double kTarget = 1.10;

using Clock = std::chrono::steady_clock;

// A banner of realistic size: markup, a style block, a script, tracking headers.
std::string bannerHTML() {
  std::string html = "<html><head><style>body{margin:0;font:14px sans-serif}.cta{color:#fff}</style></head><body>";
  html += "<div class=\"ad\"><a href=\"https://click.example/aclk?ai=abc\"><img src=\"about:blank\">";
  html += "<span class=\"cta\">Install now</span></a></div>";
  html += "<script>var shown = 0; function QVRA_ReceiveMessage(n, m) { shown++; }</script>";
  html += std::string(600, ' ') + "</body></html>";
  return html;
}

struct Owner : QMASlotDelegate, QMASlotAdEventDelegate {
  int finished = 0;
  int failed = 0;
  QMASlotOwnerFormat slotOwnerFormat() const override { return QMASlotOwnerFormat::Banner; }
  void slotFinishedLoadingAdContent(QMASlot&) override { ++finished; }
  void slotDidFailToLoadAdContentWithError(QMASlot&, const QMARequestError& e) override {
    ++failed;
    std::fprintf(stderr, "load failed: %s\n", e.localizedDescription().c_str());
  }
};

std::shared_ptr<QMASlot> bannerSlot(const std::shared_ptr<Owner>& owner) {
  auto slot = QMASlot::initWithFrame({{0, 0}, {320, 50}});
  slot->setSlotDelegate(owner);
  slot->setAdEventDelegate(owner);
  slot->setAdUnitID("bench-unit");
  slot->setAdType(QMAAdType::bannerAdTypeForSize(kQMAAdSizeBanner));
  return slot;
}

// One load of an ad into the slot, from the request to the owner told; seconds.
double load(QMASlot& slot, Owner& owner) {
  const int before = owner.finished + owner.failed;
  const auto start = Clock::now();
  slot.loadRequest(QMARequest::request());
  dispatch::RunLoop::main().runUntil([&] { return owner.finished + owner.failed > before; }, 30);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fetch of the ad through platform/net, its completion run wherever the answer is
// taken: the bare fetch this benchmark counted before.
double bareFetch(const std::string& url) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  const auto start = Clock::now();
  net::URLRequest request(*net::URL::fromString(url));
  net::sendAsynchronousRequest(
      request, [](std::function<void()> block) { block(); },
      [wait](net::URLResponsePtr, net::Bytes, std::optional<foundation::Error>) {
        std::lock_guard lock(wait->mu);
        wait->done = true;
        wait->cv.notify_all();
      });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->done; });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same GET with libcurl's easy interface alone, one handle kept (as a program that
// fetches with libcurl would), asking for the encodings platform/net asks for (so the
// server compresses the ad alike).
size_t appendTo(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

double bareCurlFetch(const std::string& url) {
  static CURL* handle = nullptr;
  if (!handle) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle = curl_easy_init();
  }
  std::string body;
  const auto start = Clock::now();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendTo);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(handle) != CURLE_OK || body.empty()) std::fprintf(stderr, "libcurl fetch failed\n");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_slot_load",
      .measures = "One banner ad load end to end on loopback (the SDK core's answer, the ad's fetch, its "
                  "rendering, the owner told), and each part against its own floor; also the fetch through "
                  "platform/net alone, and the memory each slot with a loaded ad keeps, in our process and "
                  "in the engine processes it adds.",
      .floor = "The bare parts no load can do without, measured in turns with the load and among "
               "themselves: the same request call on the same page in a bare WebKitGTK view, inside the "
               "same timer, answered through a script message handler; the same fetch with libcurl's "
               "easy interface; the same HTML loaded in a bare web view. The bare views have the engine "
               "set up as ours (no data on disk, the same cache model and view settings, never drawn). "
               "The slot's ad view is made once with the slot and every ad loads into it, in the one web "
               "process it started; the bare view is made once too and loads the HTML again and again in "
               "its one process; both are warmed by twenty loads.",
      .target = "The median of each load's ratio to its floor at most 1.10, and each part at most 1.10 "
                "times its own.",
      .options = {}};
  bench::parseOptionsOrExit(argc, argv, {}, 0, kUsage);
  dispatch::RunLoop::main();
  char root[] = "/tmp/wv-bench-slot-XXXXXX";
  setenv("WARDVANE_DEVICE_ROOT", mkdtemp(root), 1);
  nlohmann::json ad = {{"body", bannerHTML()},
                       {"headers",
                        {{"X-Qvra-Refresh-Rate", "30"},
                         {"X-Qvra-Orientation", "portrait"},
                         {"X-Qvra-Debug-Dialog", "creative 1"}}}};
  adserver::AdServer server(adserver::AdServer::parseScenario(nlohmann::json({{"ads", {{"banner", ad}}},
                                                                              {"default_ad", "banner"}})
                                                                  .dump()));
  if (!server.start()) return 1;
  setenv("WARDVANE_AD_NETWORK_URL", server.baseURL().c_str(), 1);
  QMAApplication::sharedInstance()->runEarlyActivities();

  auto owner = std::make_shared<Owner>();
  auto slot = bannerSlot(owner);
  for (int i = 0; i < 20; ++i) load(*slot, *owner);  // the page loads; caches warm
  if (owner->finished != 20) {
    std::fprintf(stderr, "warm-up loads did not finish (%d of 20)\n", owner->finished);
    return 1;
  }
  const auto recorded = server.requestsForPath(adserver::AdServer::kAdPath);
  const std::string adURL = server.baseURL() + adserver::AdServer::kAdPath + "?" + recorded.back().query;
  auto parameters = *slot->requestParameters();

  const int loads = 300;
  // The page's side of the request, bare: the same call on the same page, idle, in a bare
  // web view of its own, sent inside the same timer every call into the page is sent in,
  // and answered through the bridge's script message handler.
  bench::BareWebKitView bareCore(1, 1);
  bareCore.loadURI(QMASDKCorePageAddress());
  int bareRequests = 0;
  auto bareCall = [&] {
    auto call = parameters;
    call["request_id"] = "bare-" + std::to_string(++bareRequests);  // the page answers each ID once
    return "setTimeout(function(){QVRA_getAd(" +
           QMAScriptSafeJSON(*QMASDKCoreController::adRequestParameterJSONFromParameters(call)) + ");}, 1);";
  };
  std::vector<double> endToEnd, fetches, curlFetches, pages, roundTrips;
  // Where a load's time goes, by the states it passes: the SDK core's answer (2 to 3), the
  // fetch (4 to 5: the ad's request, answer and headers), the rendering (5 to 6: the HTML
  // into the ad view's web view, a new document and window in the view's running process).
  std::vector<double> asking, fetching, rendering;
  Clock::time_point marks[9];
  slot->setStateChangeHandler([&](std::int64_t, std::int64_t to) {
    if (to >= 0 && to <= 8) marks[to] = Clock::now();
  });
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  bench::BareWebKitView bare(320, 50);
  for (int i = 0; i < 20; ++i) {
    bare.load(bannerHTML(), adURL);
    bareCurlFetch(adURL);
    bareCore.evaluateAll({bareCall()}, 1);
  }
  // Each load next to its bare parts, the two taking turns at going first, so that neither
  // finds the server, the caches or a machine whose load changes warmer than the other.
  // The bare parts take turns among themselves too, in all six orders in turn: each part
  // as often first, and right after each other part, as the others (one that always ran
  // right after the bare page load would find that load's wake on the machine, and read
  // higher than in the load, where it goes first).
  int bareTurn = 0;
  auto bareParts = [&] {
    static constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    double curlFetch = 0, page = 0, roundTrip = 0;
    for (int part : kOrders[bareTurn++ % 6]) {
      if (part == 0) curlFetch = bareCurlFetch(adURL);
      if (part == 1) page = bare.load(bannerHTML(), adURL);
      if (part == 2) roundTrip = bareCore.evaluateAll({bareCall()}, 1);
    }
    curlFetches.push_back(curlFetch);
    pages.push_back(page);
    roundTrips.push_back(roundTrip);
  };
  for (int i = 0; i < loads; ++i) {
    if (i % 2) bareParts();
    endToEnd.push_back(load(*slot, *owner));
    asking.push_back(ms(marks[2], marks[3]));
    fetching.push_back(ms(marks[4], marks[5]));
    rendering.push_back(ms(marks[5], marks[6]));
    if (i % 2 == 0) bareParts();
    fetches.push_back(bareFetch(adURL));
  }
  slot->setStateChangeHandler(nullptr);
  if (owner->failed) return 1;

  const double e2e = bench::median(endToEnd), fetch = bench::median(curlFetches), page = bench::median(pages), call = bench::median(roundTrips);
  const double floor = fetch + page + call;
  std::vector<double> pairRatios;
  for (std::size_t i = 0; i < endToEnd.size(); ++i)
    pairRatios.push_back(endToEnd[i] / (curlFetches[i] + pages[i] + roundTrips[i]));
  std::printf("banner ad load end to end: %.1f us (median of %d)\n", e2e * 1e6, loads);
  std::printf("floor: the page's answer to the same call in its timer, bare %.1f us + HTTP fetch of the ad with "
              "libcurl %.1f us + bare WebKitGTK load of its HTML %.1f us = %.1f us\n",
              call * 1e6, fetch * 1e6, page * 1e6, floor * 1e6);
  std::printf("ratio: %.2f; median of each load's ratio to the floor measured beside it: %.2f (target: that median at "
              "most 1.10) %s\n",
              e2e / floor, bench::median(pairRatios), bench::median(pairRatios) <= kTarget ? "ok" : "OVER");
  // The rest of each load: the gate, the states between the parts, the owner told.
  std::vector<double> rest;
  for (std::size_t i = 0; i < endToEnd.size(); ++i) rest.push_back(endToEnd[i] - asking[i] - fetching[i] - rendering[i]);
  // Each part's ratio to its own floor: of the medians, and the median of each load's part
  // to the bare part measured beside it.
  auto pairMedian = [](const std::vector<double>& ours, const std::vector<double>& floors) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / floors[i]);
    return bench::median(ratios);
  };
  auto judged = [](double pairRatio) { return pairRatio <= kTarget ? "ok" : "OVER"; };
  std::printf("the load's parts against their floor (medians; ratio of medians, pair median, the pair median at "
              "most 1.10): SDK core's answer %.1f us / %.1f us (%.2f, %.2f %s), fetch %.1f us / %.1f us (%.2f, %.2f "
              "%s), rendering %.1f us / %.1f us (%.2f, %.2f %s), the rest %.1f us\n",
              bench::median(asking) * 1e6, call * 1e6, bench::median(asking) / call, pairMedian(asking, roundTrips),
              judged(pairMedian(asking, roundTrips)), bench::median(fetching) * 1e6, fetch * 1e6,
              bench::median(fetching) / fetch, pairMedian(fetching, curlFetches),
              judged(pairMedian(fetching, curlFetches)), bench::median(rendering) * 1e6, page * 1e6,
              bench::median(rendering) / page, pairMedian(rendering, pages), judged(pairMedian(rendering, pages)),
              bench::median(rest) * 1e6);
  std::printf("for reference: the ad's fetch through platform/net alone %.1f us\n", bench::median(fetches) * 1e6);

  // Memory: slots each holding a loaded ad.
  // Each slot's ad view has a web process of its own (about 80 MB): ten say enough.
  const int held = 10;
  std::vector<std::shared_ptr<QMASlot>> slots;
  std::vector<std::shared_ptr<Owner>> owners;
  for (int i = 0; i < 5; ++i) {  // the first slots' one-time costs out of the way
    owners.push_back(std::make_shared<Owner>());
    slots.push_back(bannerSlot(owners.back()));
    load(*slots.back(), *owners.back());
  }
  malloc_trim(0);
  const auto heapBefore = mallinfo2().uordblks;
  const long rssBefore = residentKiB();
  const long engineBefore = bench::engineProcessesKiB();
  for (int i = 0; i < held; ++i) {
    owners.push_back(std::make_shared<Owner>());
    slots.push_back(bannerSlot(owners.back()));
    load(*slots.back(), *owners.back());
  }
  const auto heapAfter = mallinfo2().uordblks;
  const long rssAfter = residentKiB();
  const long engineAfter = bench::engineProcessesKiB();
  std::printf("memory per slot with a loaded ad: %.1f KiB of heap, %.1f KiB resident in our process, "
              "%.1f KiB (Pss) in the engine processes it adds (%d slots)\n",
              static_cast<double>(heapAfter - heapBefore) / 1024.0 / held,
              static_cast<double>(rssAfter - rssBefore) / held, static_cast<double>(engineAfter - engineBefore) / held,
              held);
  server.stop();
  return 0;
}
