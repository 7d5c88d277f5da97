// A banner flooding its domain with cookies, in one adhost against adserver, on the real
// clock: 20 cookies of 4 KB, each of a name of its own, every 10 ms for 20 s, the host
// given no command meanwhile; the banner is then removed. What the engine's processes hold
// (proportional size, all of them) before the flood and 10 s after the banner went, and how
// long a plain banner takes to load (from `load` to its ad) before the flood (the floor)
// and right after. Target: the engine's processes within 32 MiB of what they held before;
// the first banner after the flood within the slowest of the floor's loads, and half as
// long again. A flood cut short, or the flooding view's processes replaced while it
// flooded, measured something else: the run fails.
//
//   bench_cookie_flood [--loads N] [SECONDS]
//       (--loads N: the plain banners loaded before and after, 1-20 (5); SECONDS (20):
//       how long the banner floods)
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
#include "tools/testsupport/process_tree.h"

namespace {

nlohmann::json scenario(int seconds) {
  const std::string flood =
      "<body>Flood<script>window.rounds = 0; window.finished = false; var value = 'v'.repeat(4000), until = Date.now() + " +
      std::to_string(seconds * 1000) +
      ";"
      "var timer = setInterval(function () {"
      "  for (var i = 0; i < 20; i++) document.cookie = 'f' + rounds + '_' + i + '=' + value + '; path=/';"
      "  ++rounds; if (Date.now() >= until) { clearInterval(timer); finished = true; }"
      "}, 10);</script></body>";
  return {{"ads", {{"flood", {{"body", flood}}}, {"plain", {{"body", "<body style='margin:0'>Plain</body>"}}}}},
          {"ad_rules",
           {{{"when", {{"slotname", "flood"}}}, {"ad", "flood"}}, {{"when", {{"slotname", "plain"}}}, {"ad", "plain"}}}}};
}

// The engine's processes below `host`: how many, and their proportional MiB together.
struct EngineProcesses {
  std::size_t count = 0;
  double megabytes = 0;
};
EngineProcesses engineProcesses(pid_t host) {
  EngineProcesses out;
  for (const pid_t pid : testsupport::descendantsOf(host)) {
    const unsigned long long bytes = testsupport::proportionalBytes(pid);
    if (bytes == 0) continue;
    ++out.count;
    out.megabytes += static_cast<double>(bytes) / (1 << 20);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_cookie_flood [--loads N] [SECONDS (20)]",
      .measures = "A banner writing 20 cookies of 4 KB (each of a name of its own) every 10 ms for SECONDS, the "
                  "host given no command meanwhile, then removed, in one adhost: the engine's processes' "
                  "memory (proportional, all of them) before the flood and 10 s after the banner went, and a plain banner's load (from `load` "
                  "to its ad) before the flood and right after it.",
      .floor = "The same plain banner's loads in the same host before the flood.",
      .target = "The engine's processes within 32 MiB of what they held before; the first banner after the flood "
                "within the slowest of the floor's loads and half as long again. A run whose flood did not reach "
                "its end (its page ended over a bound, its rounds unread), whose flooding view's processes were "
                "replaced while it flooded, or whose floor's banner failed, says so and fails.",
      .options = {{"--loads N", "the plain banners loaded before and after the flood, 1 to 20 (5)"},
                  {"SECONDS (20)", "how long the banner floods, 1 to 600"}}};
  const auto options = bench::parseOptionsOrExit(argc, argv, {{"--loads", true}}, 1, kUsage);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = options.positional.empty()
                          ? 20
                          : static_cast<int>(bench::wholeNumberOrExit("bench_cookie_flood", "SECONDS",
                                                                      options.positional[0], 1, 600, kUsage));
  const int loads = options.value("--loads") ? static_cast<int>(bench::wholeNumberOrExit(
                                                   "bench_cookie_flood", "--loads", *options.value("--loads"), 1, 20, kUsage))
                                             : 5;
  adserver::AdServer server(scenario(seconds));
  if (!server.start()) {
    std::fprintf(stderr, "adserver did not start\n");
    return 1;
  }
  bench::Verdicts verdicts;
  const auto root = std::filesystem::temp_directory_path() / ("wv-bench-cookies-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  {
    testsupport::AdhostProcess host(ADHOST_PATH, root.string(), server.baseURL(), {"--wait-limit", "120"},
                                    std::chrono::seconds(150), (root / "adhost.stderr").string());
    if (host.pid() < 0) {
      std::fprintf(stderr, "adhost did not start\n");
      return 1;
    }
    bench::bannerLoadSeconds(host, "plain0", "plain");  // the engine's start, its processes: paid by no figure
    std::vector<double> floor;
    for (int i = 1; i <= loads; ++i) floor.push_back(bench::bannerLoadSeconds(host, "plain" + std::to_string(i), "plain"));
    const EngineProcesses before = engineProcesses(host.pid());

    host.send("kvr-banner flood unit flood");
    host.send("load flood");
    host.send("wait flood adViewDidReceiveAd");
    const std::string floodingProcesses = host.send("processes flood");
    std::this_thread::sleep_for(std::chrono::seconds(seconds + 1));  // no command while it floods
    const std::string rounds = host.send("js flood String(rounds)");
    const std::string finished = host.send("js flood String(finished)");
    const std::string kept = host.send("js flood String(document.cookie.split('; ').length)");
    const std::string events = host.send("events flood");
    const std::string floodedProcesses = host.send("processes flood");
    const EngineProcesses flooded = engineProcesses(host.pid());
    host.send("remove flood");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const EngineProcesses after = engineProcesses(host.pid());
    std::vector<double> next;
    for (int i = 1; i <= loads; ++i) next.push_back(bench::bannerLoadSeconds(host, "plain" + std::to_string(loads + i), "plain"));
    host.send("quit");

    // The number an answer ends with; a page ended over one of its bounds (the flood may go
    // past its processor time) is over with its ad and answers nothing.
    const auto word = [](const std::string& answer) {
      const std::string last = answer.substr(answer.rfind(' ') + 1);
      const bool number = !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
      return number ? last : std::string("(none: its page had ended)");
    };
    const auto ended = events.find("pageProcessEnded");
    std::printf("flood: rounds of 20 cookies in %d s: %s; cookies it read at its end: %s; %s\n", seconds,
                word(rounds).c_str(), word(kept).c_str(),
                ended == std::string::npos ? "its page was never ended"
                                           : ("its page was ended: " + events.substr(ended + 17, events.find(" | ", ended) - ended - 17)).c_str());
    // The flood ran as meant only to its end, in a page never ended: one cut short (its page
    // ended over a bound, or its rounds unread) wrote less than the figures below claim.
    if (ended != std::string::npos || finished != "ok flood js true")
      verdicts.notAsMeant("the flood did not run its " + std::to_string(seconds) + " s to the end");
    std::printf("engine's processes: %zu of %.0f MiB before, %zu of %.0f MiB as the flood ended, %zu of %.0f MiB "
                "10 s after the banner went (+%.0f MiB; target within 32): %s\n",
                before.count, before.megabytes, flooded.count, flooded.megabytes, after.count, after.megabytes,
                after.megabytes - before.megabytes, verdicts.judge(after.megabytes - before.megabytes <= 32));
    // The flooding view's processes replaced meanwhile (a page process or its store's network
    // process ended) would have dropped what the flood had kept.
    std::printf("flooding view's processes: %s, as the flood ended %s\n", floodingProcesses.c_str(),
                floodedProcesses.c_str());
    if (floodingProcesses.rfind("ok ", 0) != 0 || floodedProcesses != floodingProcesses)
      verdicts.notAsMeant("the flooding view's processes were not the same throughout");
    const double slowest = *std::max_element(floor.begin(), floor.end());
    std::printf("plain banner's load before (the floor): %s s (median %.3f)\n", bench::listedSeconds(floor).c_str(),
                bench::median(floor));
    std::printf("plain banner's load after the flood: %s s (median %.3f); the first %.3f s, target within %.3f: %s\n",
                bench::listedSeconds(next).c_str(), bench::median(next), next.front(), slowest * 1.5,
                verdicts.judge(next.front() >= 0 && next.front() <= slowest * 1.5));
    if (std::any_of(floor.begin(), floor.end(), [](double s) { return s < 0; }))
      verdicts.notAsMeant("a plain banner of the floor failed to load");
  }
  bench::removeWorkFolder(root);
  return verdicts.exitStatus();
}
