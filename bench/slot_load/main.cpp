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
// The ad page's own work a window, beside its floor: the ad's web process's processor time
// over the loads (our extension's install in each new window, whatever the ad view asks of
// the page, the engine's own load) against the bare view's web process over as many loads.
// Target: the load costs at most 1.10 times its floor (the median of each load's ratio to
// the floor measured beside it), and each part at most 1.10 times its own; the ad's web
// process at most the last release's ratio to the bare one. Also the memory each slot
// holding a loaded ad keeps.
#include <curl/curl.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ads/render/sdk_core_controller.h"
#include "bench/options/options.h"
#include "bench/options/stats.h"
#include "bench/options/verdict.h"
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
// The ad's web process's processor time a load against the bare view's beside it: the
// highest the last release (5f82081) read in six runs alternated with this code.
constexpr double kWindowTarget = 1.23;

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
// fetches with libcurl would), with the settings platform/net gives its handles
// (curl_driver.cpp: its 64 KiB receive buffer, no redirects followed, HTTP and HTTPS only,
// no proxy for this machine, the encodings it asks for, so the server compresses the ad
// alike) and the same request (each header ours sent that libcurl does not add itself, the
// cookie engine on).
size_t appendTo(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

double bareCurlFetch(const std::string& url, const std::map<std::string, std::string>& sent) {
  static CURL* handle = nullptr;
  static curl_slist* headers = nullptr;
  if (!handle) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
    for (const auto& [name, value] : sent)
      if (name != "host" && name != "accept" && name != "accept-encoding")
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendTo);
  }
  std::string body;
  const auto start = Clock::now();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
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
      .line = "bench_slot_load [--loads N (300)]",
      .measures = "One banner ad load end to end on loopback (the SDK core's answer, the ad's fetch, its "
                  "rendering, the owner told), and each part against its own floor; the ad page's own work "
                  "a window: the processor time (all threads, user and system) of the ad's web process over "
                  "the loads against the bare view's web process over the same number of its own; also the "
                  "fetch through platform/net alone, and the memory each slot with a loaded ad keeps, in our "
                  "process and in the engine processes it adds.",
      .floor = "The bare parts no load can do without, measured in turns with the load and among "
               "themselves: the same request call on the same page in a bare WebKitGTK view, inside the "
               "same timer, answered through a script message handler; the same fetch with libcurl's "
               "easy interface, with the settings platform/net gives its handles and the same headers; the "
               "same HTML loaded in a bare web view (and for the ad page's own work, that view's web process "
               "over the load beside each of ours). The bare views have the engine "
               "set up as ours (no data on disk, the same cache model and view settings, never drawn). "
               "The slot's ad view is made once with the slot and every ad loads into it, in the one web "
               "process it started; the bare view is made once too and loads the HTML again and again in "
               "its one process; both are warmed by twenty loads.",
      .target = "The median of each load's ratio to its floor at most 1.10, and each part at most 1.10 "
                "times its own; the ad's web process's processor time a load at most 1.23 times the bare "
                "view's beside it, the median of the pairs (the last release read 1.12-1.23 in six runs "
                "alternated with this code; a run's figure moves by about a tenth on a busy machine). A "
                "run where a load failed or the ad's or the bare view's web process changed says so and "
                "fails.",
      .options = {{"--loads N (300)", "loads measured, each beside its floor, 20 to 10000"}}};
  const auto options = bench::parseOptionsOrExit(argc, argv, {{"--loads", true}}, 0, kUsage);
  const int loads = options.value("--loads") ? static_cast<int>(bench::wholeNumberOrExit(
                                                   "bench_slot_load", "--loads", *options.value("--loads"), 20, 10000, kUsage))
                                             : 300;
  bench::Verdicts verdicts;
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
    verdicts.notAsMeant("the warm-up loads did not finish (" + std::to_string(owner->finished) + " of 20)");
    return verdicts.exitStatus();
  }
  const auto recorded = server.requestsForPath(adserver::AdServer::kAdPath);
  const std::string adURL = server.baseURL() + adserver::AdServer::kAdPath + "?" + recorded.back().query;
  const auto adHeaders = recorded.back().headers;
  auto parameters = *slot->requestParameters();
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
    bareCurlFetch(adURL, adHeaders);
    bareCore.evaluateAll({bareCall()}, 1);
  }
  // The two web processes whose processor time is compared: the ad view's, which every ad
  // of the slot loads in, and the bare view's.
  const int ourProcess = slot->adView() && slot->adView()->webView() ? slot->adView()->webView()->webProcessIdentifier() : 0;
  const int bareProcess = bare.webProcessIdentifier();
  // Each load next to its bare parts, the two taking turns at going first, so that neither
  // finds the server, the caches or a machine whose load changes warmer than the other.
  // The bare parts take turns among themselves too, in all six orders in turn: each part
  // as often first, and right after each other part, as the others (one that always ran
  // right after the bare page load would find that load's wake on the machine, and read
  // higher than in the load, where it goes first).
  // Each web process's processor time from the start of one of its loads to the start of the
  // next (the last to the end of the loop): all it did for that window, what came after the
  // load ended too.
  std::vector<double> ourWindows, bareWindows;
  double ourMark = -1, bareMark = -1;
  auto window = [](int pid, double& mark, std::vector<double>& into) {
    const double now = bench::processUse(pid).processorSeconds;
    if (mark >= 0 && now >= 0) into.push_back(now - mark);
    mark = now;
  };
  int bareTurn = 0;
  auto bareParts = [&] {
    static constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    double curlFetch = 0, page = 0, roundTrip = 0;
    for (int part : kOrders[bareTurn++ % 6]) {
      if (part == 0) curlFetch = bareCurlFetch(adURL, adHeaders);
      if (part == 1) {
        window(bareProcess, bareMark, bareWindows);
        page = bare.load(bannerHTML(), adURL);
      }
      if (part == 2) roundTrip = bareCore.evaluateAll({bareCall()}, 1);
    }
    curlFetches.push_back(curlFetch);
    pages.push_back(page);
    roundTrips.push_back(roundTrip);
  };
  const bench::ProcessUse ourUseBefore = bench::processUse(ourProcess);
  const bench::ProcessUse bareUseBefore = bench::processUse(bareProcess);
  for (int i = 0; i < loads; ++i) {
    if (i % 2) bareParts();
    window(ourProcess, ourMark, ourWindows);
    endToEnd.push_back(load(*slot, *owner));
    asking.push_back(ms(marks[2], marks[3]));
    fetching.push_back(ms(marks[4], marks[5]));
    rendering.push_back(ms(marks[5], marks[6]));
    if (i % 2 == 0) bareParts();
    fetches.push_back(bareFetch(adURL));
  }
  window(ourProcess, ourMark, ourWindows);
  window(bareProcess, bareMark, bareWindows);
  const bench::ProcessUse ourUseAfter = bench::processUse(ourProcess);
  const bench::ProcessUse bareUseAfter = bench::processUse(bareProcess);
  const double ourProcessor = ourUseAfter.processorSeconds - ourUseBefore.processorSeconds;
  const double bareProcessor = bareUseAfter.processorSeconds - bareUseBefore.processorSeconds;
  slot->setStateChangeHandler(nullptr);
  if (owner->failed) {
    verdicts.notAsMeant(std::to_string(owner->failed) + " loads failed");
    return verdicts.exitStatus();
  }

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
              e2e / floor, bench::median(pairRatios), verdicts.judge(bench::median(pairRatios) <= kTarget));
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
  auto judged = [&](double pairRatio) { return verdicts.judge(pairRatio <= kTarget); };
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
  // The ad page's own work a window, all of it in its web process: our extension's in each
  // new window, and whatever the ad view asks of its page, beside the engine's own load.
  const bool sameProcesses = ourProcess > 0 && bareProcess > 0 &&
                             slot->adView()->webView()->webProcessIdentifier() == ourProcess &&
                             ourWindows.size() == static_cast<std::size_t>(loads) &&
                             bareWindows.size() == static_cast<std::size_t>(loads) && bareProcessor > 0;
  if (sameProcesses) {
    std::vector<double> windowRatios;
    for (int i = 0; i < loads; ++i)
      if (bareWindows[static_cast<std::size_t>(i)] > 0)
        windowRatios.push_back(ourWindows[static_cast<std::size_t>(i)] / bareWindows[static_cast<std::size_t>(i)]);
    const double windowRatio = bench::median(windowRatios);
    std::printf("the ad's web process, processor time a load: %.2f ms against the bare view's %.2f ms (medians; in "
                "all %.2f), median of each load's ratio to the bare load beside it %.2f (target: at most %.2f, the "
                "last release's) %s\n",
                bench::median(ourWindows) * 1e3, bench::median(bareWindows) * 1e3, ourProcessor / bareProcessor,
                windowRatio, kWindowTarget, verdicts.judge(windowRatio <= kWindowTarget));
    std::printf("  minor page faults a load: the ad's web process %.1f, the bare view's %.1f\n",
                (ourUseAfter.minorFaults - ourUseBefore.minorFaults) / loads,
                (bareUseAfter.minorFaults - bareUseBefore.minorFaults) / loads);
  } else {
    verdicts.notAsMeant("the ad's and the bare view's web processes were not the same throughout (" +
                        std::to_string(ourProcess) + ", " + std::to_string(bareProcess) + ")");
  }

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
  const auto shown = std::count_if(owners.begin(), owners.end(), [](const auto& o) { return o->finished == 1; });
  if (shown != static_cast<long>(owners.size()))
    verdicts.notAsMeant("of the slots held for memory, " + std::to_string(owners.size() - static_cast<std::size_t>(shown)) +
                        " did not load their ad");
  server.stop();
  return verdicts.exitStatus();
}
