// A mediation waterfall over ten networks in which the first nine fail at once and the
// tenth fills, from the response's body to the slot told it has an ad, next to the bare
// cost of reading the same configuration from its JSON. The waterfall's own work (a
// connector, an adapter and a time-out per network, the exit codes) should cost at most
// twice the parsing: target ratio at most 3.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ads/mediation/ad_manager.h"
#include "bench/options/options.h"
#include "bench/options/stats.h"
#include "bench/options/verdict.h"
#include "ads/mediation/test_adapters.h"
#include "ads/slots/slot.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Owner : QMASlotDelegate, QMASlotAdEventDelegate, QMAAdMediationDelegate {
  int finished = 0;
  QMASlotOwnerFormat slotOwnerFormat() const override { return QMASlotOwnerFormat::Banner; }
  void slotFinishedLoadingAdContent(QMASlot&) override { ++finished; }
  void slotDidFailToLoadAdContentWithError(QMASlot&, const QMARequestError&) override {}
  std::string connectorClassForAd(const std::shared_ptr<QMAAd>&) override { return QMAMAdNetworkConnectorBanner::kClassName; }
};

// Ten networks with credentials and templates as a server sends them; nine fail, one fills.
// The ping templates expand to nothing, so no ping leaves the machine.
std::string configuration() {
  std::string networks;
  for (int i = 0; i < 10; ++i) {
    if (i) networks += ",";
    networks += R"({"id": ")" + std::to_string(1000 + i) + R"(", "allocation_id": "alloc-)" + std::to_string(i) +
                R"(", "data": {"pubid": "pub-)" + std::to_string(i) +
                R"(", "app_id": "ca-app-0000000000", "fennik_share_location": "1"}, "extras": {"k": "v"},)" +
                R"( "imp_urls": [""], "clickurl": [""], "adapters": ["NoSuchAdapter", ")" +
                (i < 9 ? mediation_test::kNoFillAdapter : mediation_test::kFillAdapter) + R"("]})";
  }
  return R"({"ad_type": "banner", "qdata": "q-0123456789abcdef", "settings": {"refresh": 60,)"
         R"( "ad_network_timeout_millis": 5000, "imp_urls": [""], "click_urls": [""], "nofill_urls": [""]},)"
         R"( "ad_networks": [)" +
         networks + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_mediation",
      .measures = "A mediation waterfall over ten networks (nine fail at once, the tenth fills), from the "
                  "response's body to the slot told it has an ad; also the same without the slot "
                  "statistics.",
      .floor = "Reading the same configuration from its JSON.",
      .target = "At most 3 times the floor, the median of the rounds' own ratios (the three in turns in all "
                "six orders).",
      .options = {}};
  bench::parseOptionsOrExit(argc, argv, {}, 0, kUsage);
  // The statistics the waterfall keeps are written through to the preferences file; a
  // memory file system keeps the disk out of the figure.
  char root[] = "/dev/shm/wv-bench-mediation-XXXXXX";
  if (!mkdtemp(root)) return 1;
  setenv("WARDVANE_DEVICE_ROOT", root, 1);
  setenv("WARDVANE_AD_NETWORK_URL", "http://127.0.0.1:9", 1);
  foundation::Bundle::main().setBundleIdentifier("com.example.bench");
  dispatch::RunLoop::main();
  mediation_test::registerTestAdapters();
  QMAMAdManager::install();

  auto owner = std::make_shared<Owner>();
  auto slot = QMASlot::initWithFrame({{0, 0}, {320, 50}});
  slot->setSlotDelegate(owner);
  slot->setAdEventDelegate(owner);
  slot->setAdUnitID("bench-unit");
  slot->setAdType(QMAAdType::bannerAdTypeForSize(kQMAAdSizeBanner));
  auto ad = QMAAd::init();
  ad->setMediationDelegate(owner);
  slot->setAd(ad);
  auto manager = std::dynamic_pointer_cast<QMAMAdManager>(slot->mediationManager());
  const std::string body = configuration();

  constexpr int kRounds = 30;
  constexpr int kPerRound = 50;
  // With the slot's statistics (each adapter timing is written through to the preferences
  // file, as on a device) and without them (the mediation's own work).
  const auto stats = slot->slotStats();
  std::vector<double> parse, waterfall, bare;
  // Each round's own ratios: a busy spell of the machine moves a round, not the comparison.
  std::vector<double> ratios, bareRatios;
  // The three take turns in all six orders in turn, so that each meets the machine right
  // after each other one as often.
  static constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  auto timePerCall = [](auto&& run) {
    const auto start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) run();
    return std::chrono::duration<double>(Clock::now() - start).count() / kPerRound;
  };
  auto mediate = [&] {
    std::optional<QMARequestError> error;
    auto config = manager->configurationWithAppKeyBodyError("bench-unit", body, &error);
    manager->cancel();
    manager->mediateForAdTypeConfig(slot->adType(), config);
  };
  bench::Verdicts verdicts;
  bool parsed = true;
  for (int round = 0; round < kRounds; ++round) {
    const int before = owner->finished;
    for (int kind : kOrders[round % 6]) {
      switch (kind) {
        case 0:
          parse.push_back(timePerCall([&] {
            std::optional<QMARequestError> error;
            if (!manager->configurationWithAppKeyBodyError("bench-unit", body, &error)) parsed = false;
          }));
          break;
        case 1:
          waterfall.push_back(timePerCall(mediate));
          break;
        case 2:
          slot->setSlotStats(nullptr);
          bare.push_back(timePerCall(mediate));
          slot->setSlotStats(stats);
          break;
      }
    }
    if (!parsed) {
      verdicts.notAsMeant("the configuration did not parse");
      return verdicts.exitStatus();
    }
    if (owner->finished - before != 2 * kPerRound) {
      verdicts.notAsMeant("waterfalls ended without the tenth network's ad: " + std::to_string(owner->finished - before) +
                          " of " + std::to_string(2 * kPerRound));
      return verdicts.exitStatus();
    }
    dispatch::RunLoop::main().drain();
    ratios.push_back(waterfall.back() / parse.back());
    bareRatios.push_back(bare.back() / parse.back());
  }
  const double p = bench::median(parse);
  const double w = bench::median(waterfall);
  std::printf("parse configuration (10 networks): %.1f us\n", p * 1e6);
  std::printf("waterfall, 9 fail at once, 10th fills (parse included): %.1f us\n", w * 1e6);
  const double b = bench::median(bare);
  std::printf("the same without slot statistics: %.1f us\n", b * 1e6);
  const double ratio = bench::median(ratios);
  std::printf("ratio waterfall / parse, the median of the rounds': %.2f (target <= 3) %s\n", ratio,
              verdicts.judge(ratio <= 3));
  std::printf("ratio without slot statistics: %.2f\n", bench::median(bareRatios));
  manager->cancel();
  dispatch::RunLoop::main().drain();
  // The timings and statistics save from their own queues; as at the end of an application,
  // the will-terminate notice waits for every save they queued, so none still writes into
  // the folder while it goes.
  foundation::NotificationCenter::defaultCenter().postNotificationName("UIApplicationWillTerminateNotification");
  bench::removeWorkFolder(root);
  return verdicts.exitStatus();
}
