// An honest banner beside a banner that navigates itself in a loop, in one adhost against
// adserver, on the real clock, side by side with its time alone: round after round, the
// honest banner (two pictures from the ad network's server) loads alone, then beside a
// banner whose page sends itself to its own address at once and again at every load, by a
// `<meta http-equiv=refresh content=0>` or by `location.reload()`; the looping banner goes
// before the next round. How long each honest load took (from `load` to its ad), and how
// many times the looping page's document was fetched meanwhile.
// Target: each kind's median beside the loop within the slowest of the honest banner's
// loads alone (the spread of its time alone).
//
//   bench_self_navigation [--rounds N]
//       (--rounds N: the rounds, 1-20 (5); each has one load alone and one beside each
//       kind of loop)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/options/banner_load.h"
#include "bench/options/options.h"
#include "bench/options/stats.h"
#include "bench/options/verdict.h"
#include "tools/adserver/ad_server.h"
#include "tools/testsupport/driven_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Loop {
  const char* unit;
  const char* path;  // the document it loads again and again
  const char* body;
};
// Each page first leaves its ad's address for a document of its own, which then loads
// itself for good: the server tells its loads apart from the ads'.
const Loop kLoops[] = {
    {"refresh", "/loop/refresh.html", "<head><meta http-equiv=refresh content=0></head><body>Again</body>"},
    {"reload", "/loop/reload.html", "<body>Again<script>location.reload();</script></body>"},
};

nlohmann::json scenario() {
  auto picture = [](const char* colour) {
    return nlohmann::json{{"content_type", "image/svg+xml"},
                          {"body", std::string("<svg xmlns='http://www.w3.org/2000/svg' width='60' height='50'>"
                                               "<rect width='60' height='50' fill='") + colour + "'/></svg>"}};
  };
  nlohmann::json ads = {{"honest",
                         {{"body", "<body style='margin:0'><img src='{base}/fair/one.svg' alt='One'>"
                                   "<img src='{base}/fair/two.svg' alt='Two'></body>"}}},
                        {"text", {{"body", "<body style='margin:0'>Text</body>"}}}};
  nlohmann::json rules = {{{"when", {{"slotname", "honest"}}}, {"ad", "honest"}},
                          {{"when", {{"slotname", "text"}}}, {"ad", "text"}}};
  nlohmann::json files = {{"/fair/one.svg", picture("#1e90ff")}, {"/fair/two.svg", picture("#ff8c00")}};
  for (const Loop& loop : kLoops) {
    ads[loop.unit] = {{"body", std::string("<body>Loop<script>location.replace('{base}") + loop.path + "');</script></body>"}};
    rules.push_back({{"when", {{"slotname", loop.unit}}}, {"ad", loop.unit}});
    files[loop.path] = {{"content_type", "text/html"}, {"body", loop.body}};
  }
  return {{"ads", ads}, {"files", files}, {"ad_rules", rules}};
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_self_navigation [--rounds N]",
      .measures = "An honest banner's load (from `load` to its ad) alone and beside a banner whose page navigates "
                  "itself in a loop (a meta refresh of 0 s, location.reload()), side by side in rounds in one "
                  "adhost, and how often the looping page's document was fetched meanwhile.",
      .floor = "The same honest banner's loads alone, in the same host, one in each round.",
      .target = "Each kind's median beside the loop within the slowest of the honest banner's loads alone.",
      .options = {{"--rounds N", "the rounds, 1 to 20 (5)"}}};
  const auto options = bench::parseOptionsOrExit(argc, argv, {{"--rounds", true}}, 0, kUsage);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = options.value("--rounds") ? static_cast<int>(bench::wholeNumberOrExit(
                                                     "bench_self_navigation", "--rounds", *options.value("--rounds"), 1, 20, kUsage))
                                               : 5;
  adserver::AdServer server(scenario());
  if (!server.start()) {
    std::fprintf(stderr, "adserver did not start\n");
    return 1;
  }
  const auto root = std::filesystem::temp_directory_path() / ("wv-bench-self-navigation-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  bench::Verdicts verdicts;
  {
    testsupport::AdhostProcess host(ADHOST_PATH, root.string(), server.baseURL(), {"--wait-limit", "60"},
                                    std::chrono::seconds(90), (root / "adhost.stderr").string());
    if (host.pid() < 0) {
      std::fprintf(stderr, "adhost did not start\n");
      return 1;
    }
    // The engine's start, its processes: paid by no figure.
    host.send("kvr-banner text unit text");
    host.send("load text");
    host.send("wait text adViewDidReceiveAd");
    host.send("remove text");
    int n = 0;
    std::vector<double> alone;
    std::vector<std::vector<double>> beside(std::size(kLoops));
    std::vector<double> fetchesPerSecond(std::size(kLoops), 0);
    for (int round = 0; round < rounds; ++round) {
      alone.push_back(bench::bannerLoadSeconds(host, "honest" + std::to_string(++n), "honest"));
      for (std::size_t k = 0; k < std::size(kLoops); ++k) {
        const Loop& loop = kLoops[k];
        host.send("kvr-banner looping unit " + std::string(loop.unit));
        host.send("load looping");
        host.send("wait looping adViewDidReceiveAd");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // looping by now
        const std::size_t before = server.requestsForPath(loop.path).size();
        const auto start = Clock::now();
        beside[k].push_back(bench::bannerLoadSeconds(host, "honest" + std::to_string(++n), "honest"));
        const double took = secondsSince(start);
        fetchesPerSecond[k] += static_cast<double>(server.requestsForPath(loop.path).size() - before) / took / rounds;
        host.send("remove looping");
      }
    }
    host.send("quit");
    const double slowest = *std::max_element(alone.begin(), alone.end());
    std::printf("honest banner alone (the floor): %s s (median %.3f, slowest %.3f)\n", bench::listedSeconds(alone).c_str(),
                bench::median(alone), slowest);
    for (std::size_t k = 0; k < std::size(kLoops); ++k) {
      const double median = bench::median(beside[k]);
      const bool failed = std::any_of(beside[k].begin(), beside[k].end(), [](double s) { return s < 0; });
      std::printf("beside a %s loop (its document fetched %.0f times a second): %s s (median %.3f; target within "
                  "%.3f): %s\n",
                  kLoops[k].unit, fetchesPerSecond[k], bench::listedSeconds(beside[k]).c_str(), median, slowest,
                  verdicts.judge(median <= slowest));
      if (failed) verdicts.notAsMeant(std::string("an honest banner beside the ") + kLoops[k].unit + " loop did not load");
    }
    if (std::any_of(alone.begin(), alone.end(), [](double s) { return s < 0; }))
      verdicts.notAsMeant("an honest banner alone did not load");
  }
  bench::removeWorkFolder(root);
  return verdicts.exitStatus();
}
