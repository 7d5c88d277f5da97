// Banners loading together in one adhost, on the real clock, against adserver and a
// 127.0.0.1 server that takes connections and never answers. Four rounds, each in a fresh
// adhost: twenty plain banners (the yardstick); one creative that starts 15,000 requests
// to that server with a plain banner meanwhile; twenty hostile banners (that creative,
// four that start 2,000 requests each, five with a picture that never ends, five whose
// answer never ends, five plain); five creatives of 15,000 requests each with five plain
// banners. While they load the host is asked one command after another (`clock`, and
// `events` to see which ads ended): how long each command took to be answered, when each
// ad ended (shown or failed) and how, the most descriptors adhost held, and what was left
// in the pages' line. A fifth plays twenty rounds of mixed ads (banners plain and hostile,
// an interstitial, a native ad, the reward video) shown and removed in one adhost and gives
// the host's threads, descriptors and resident memory after each, and the slowest command
// once its ads went (runRoundsInOneHost). Each round names its slowest command, with the
// host's main thread's time in it on a core and waiting for one (its scheduler statistics).
// Target: every command answered within a second; every ad ends as it ends alone (the
// bursts and plain banners shown, plain ones within twice their time in the yardstick
// round, the endless answer failed, the endless picture failed at the page-load bound of
// 60 s, as alone), none waiting for a time-out it would not wait for alone.
//
//   taskset -c 0-2 bench_hostile_banners [--round N] [seconds]
//       (three cores; N runs that round alone, 1-5 in the order above; seconds is the most
//       real time to wait for a round's ads, default 120)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/options/options.h"
#include "bench/options/stats.h"
#include "bench/options/verdict.h"
#include "platform/net/test_server.h"
#include "tools/adhost/hostile_requests_scenario.h"
#include "tools/adserver/ad_server.h"
#include "tools/testsupport/driven_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBurst = 15000;
// Every command is to be answered within this (milliseconds).
constexpr double kCommandTargetMs = 1000;

struct Kind {
  const char* unit;
  int count;
};
using Mix = std::vector<Kind>;
const Mix kPlain = {{"plain", 20}};
const Mix kOneBurst = {{"burst", 1}, {"plain", 1}};
const Mix kHostile = {{"burst", 1}, {"small-burst", 4}, {"endless-picture", 5}, {"endless-answer", 5}, {"plain", 5}};
const Mix kBursts = {{"burst", 5}, {"plain", 5}};
// In the order they run; --round N picks the Nth alone.
const struct {
  const char* title;
  const Mix& mix;
} kRounds[] = {
    {"twenty plain banners at once (the yardstick)", kPlain},
    {"a creative starting 15,000 requests, and a plain banner meanwhile", kOneBurst},
    {"twenty hostile banners at once", kHostile},
    {"five creatives starting 15,000 requests each, and five plain banners", kBursts},
};

// adhost as the tests drive it (testsupport::AdhostProcess), each command timed.
class Host {
 public:
  Host(const std::string& root, const std::string& network)
      : program_(ADHOST_PATH, root, network, {"--wait-limit", "45"}, std::chrono::seconds(60), root + "/adhost.stderr") {
    if (program_.pid() < 0) {
      std::fprintf(stderr, "adhost did not start\n");
      std::exit(1);
    }
  }
  ~Host() {
    // One past answering is ended rather than waited for.
    if (send("quit") != "ok bye") program_.kill();
  }
  // The answer, and how long it took in milliseconds. The slowest command is named with
  // where its time went on the host's main thread, the one every command needs: running,
  // waiting for a core, or neither (waiting for something, or for the command to arrive).
  std::string send(const std::string& command, double* ms = nullptr) {
    const MainThreadTimes before = mainThreadTimes();
    const auto start = Clock::now();
    const std::string answer = program_.send(command);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (ms) *ms = took;
    latencies_.push_back(took);
    if (took > slowest_.first) {
      const MainThreadTimes after = mainThreadTimes();
      char split[160];
      std::snprintf(split, sizeof split, "; main thread ran %.0f ms, waited for a core %.0f ms, the rest %.0f ms",
                    after.ranMs - before.ranMs, after.waitedMs - before.waitedMs,
                    std::max(0.0, took - (after.ranMs - before.ranMs) - (after.waitedMs - before.waitedMs)));
      slowest_ = {took, command + split};
    }
    return answer;
  }
  // The host's main thread's time on a core and waiting in a run queue for one, from its
  // start (milliseconds; the kernel's scheduler statistics).
  struct MainThreadTimes {
    double ranMs = 0, waitedMs = 0;
  };
  MainThreadTimes mainThreadTimes() const {
    std::ifstream file("/proc/" + std::to_string(program_.pid()) + "/task/" + std::to_string(program_.pid()) + "/schedstat");
    unsigned long long ran = 0, waited = 0;
    file >> ran >> waited;
    return {static_cast<double>(ran) / 1e6, static_cast<double>(waited) / 1e6};
  }
  // Resident megabytes of the process's heap (the main arena) and of its other anonymous
  // memory (other threads' arenas, large blocks of their own, stacks, the engine's own
  // allocator), from its memory map.
  std::pair<double, double> heapAndOtherAnonymousMB() const {
    std::ifstream smaps("/proc/" + std::to_string(program_.pid()) + "/smaps");
    std::string line;
    double heap = 0, other = 0;
    enum { Heap, Anonymous, Neither } kind = Neither;
    while (std::getline(smaps, line)) {
      if (line.empty()) continue;
      const auto colon = line.find(':');
      const bool field = colon != std::string::npos && colon < 20 && line.find(' ') > colon;
      if (!field) {
        // "start-end perms offset dev inode [path]"
        std::istringstream words(line);
        std::string range, perms, offset, dev, inode, path;
        words >> range >> perms >> offset >> dev >> inode;
        std::getline(words, path);
        path.erase(0, path.find_first_not_of(' '));
        kind = path == "[heap]" ? Heap : path.empty() ? Anonymous : Neither;
      } else if (line.rfind("Rss:", 0) == 0) {
        const double mb = std::strtod(line.c_str() + 4, nullptr) / 1024.0;
        if (kind == Heap) heap += mb;
        else if (kind == Anonymous) other += mb;
      }
    }
    return {heap, other};
  }
  int threads() const { return entries("task"); }
  int descriptors() const { return entries("fd"); }
  // Resident megabytes (VmRSS).
  double residentMB() const {
    std::ifstream status("/proc/" + std::to_string(program_.pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
  }
  int entries(const char* folder) const {
    std::error_code error;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(program_.pid()) + "/" + folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
      ++n;
    return n;
  }
  std::vector<double>& latencies() { return latencies_; }
  std::pair<double, std::string>& slowest() { return slowest_; }

 private:
  testsupport::AdhostProcess program_;
  std::vector<double> latencies_;
  std::pair<double, std::string> slowest_{0, ""};
};

// The messages an `events` answer holds, each "NAME MESSAGE...".
std::vector<std::string> heardIn(const std::string& events) {
  std::vector<std::string> heard;
  for (std::size_t at = events.rfind("ok events", 0) == 0 ? 10 : events.size(); at < events.size();) {
    const std::size_t next = events.find(" | ", at);
    heard.push_back(events.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next == std::string::npos ? events.size() : next + 3;
  }
  return heard;
}

// Whether `name` ended (shown or failed) among `heard`.
bool hasEnded(const std::vector<std::string>& heard, const std::string& name) {
  const std::string prefix = name + " ";
  return std::any_of(heard.begin(), heard.end(), [&](const std::string& h) {
    return h.rfind(prefix, 0) == 0 && (h.find("adViewDidReceiveAd:", prefix.size()) != std::string::npos ||
                                       h.find("didFailToReceiveAdWithError", prefix.size()) != std::string::npos);
  });
}

// Every verdict of the run: its status is theirs.
bench::Verdicts& verdicts() {
  static bench::Verdicts v;
  return v;
}

// "SLOWEST ms (COMMAND), target 1000 ms: ok" (or "OVER").
std::string slowestAgainstTarget(const std::pair<double, std::string>& slowest) {
  char line[400];
  std::snprintf(line, sizeof line, "%.1f ms (%s), target %.0f ms: ", slowest.first, slowest.second.c_str(),
                kCommandTargetMs);
  return line + std::string(verdicts().judge(slowest.first <= kCommandTargetMs));
}

// The seconds the last of the yardstick round's plain banners took to show (0 before it ran).
double& yardstickPlain() {
  static double seconds = 0;
  return seconds;
}

// Loads the banners of `mix` at once in a fresh adhost and prints what it saw.
void run(const char* title, const Mix& mix, double limit, net::testing::SilentServer& silent,
         adserver::AdServer& server) {
  const auto root = std::filesystem::temp_directory_path() / ("wv-bench-hostile-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  int most = 0;
  {
    Host host(root.string(), server.baseURL());
    host.send("screen");
    const int usual = host.descriptors();
    host.latencies().clear();
    host.slowest() = {0, ""};

    struct Ad {
      std::string name, unit, ending, heard;
      double endedAfter = -1;
    };
    std::vector<Ad> ads;
    for (const auto& kind : mix)
      for (int i = 0; i < kind.count; ++i) ads.push_back({std::string(kind.unit) + "-" + std::to_string(i), kind.unit, "", "", -1});
    for (const auto& ad : ads) host.send("banner " + ad.name + " unit " + ad.unit);
    const auto start = Clock::now();
    for (const auto& ad : ads) host.send("load " + ad.name);

    // Every turn asks for all ads' messages at once, so an ad's ending is seen within a
    // turn of when it came, however many ads there are.
    std::size_t ended = 0;
    while (ended < ads.size()) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (elapsed > limit) break;
      host.send("clock");
      most = std::max(most, host.descriptors());
      const std::vector<std::string> heard = heardIn(host.send("events"));
      for (auto& ad : ads) {
        if (ad.endedAfter >= 0) continue;
        for (const char* ending : {"adViewDidReceiveAd:", "didFailToReceiveAdWithError"}) {
          const std::string prefix = ad.name + " ";
          const auto it = std::find_if(heard.begin(), heard.end(), [&](const std::string& h) {
            return h.rfind(prefix, 0) == 0 && h.find(ending, prefix.size()) != std::string::npos;
          });
          if (it == heard.end()) continue;
          ad.heard = *it;
          ad.endedAfter = elapsed;
          ad.ending = ending;
          ++ended;
          break;
        }
      }
    }
    const auto& l = host.latencies();
    std::printf("== %s\n", title);
    std::printf("commands answered: %zu; median %.1f ms, 95th percentile %.1f ms, slowest %s\n", l.size(),
                bench::percentile(l, 0.5), bench::percentile(l, 0.95), slowestAgainstTarget(host.slowest()).c_str());
    for (const auto& kind : mix) {
      double slowest = 0;
      int endedOfKind = 0;
      std::string how;
      for (const auto& ad : ads)
        if (ad.unit == kind.unit && ad.endedAfter >= 0) {
          slowest = std::max(slowest, ad.endedAfter);
          ++endedOfKind;
          if (how.find(ad.ending) == std::string::npos) how += (how.empty() ? "" : ", ") + ad.ending;
        }
      // As alone: the endless ones failed, every other shown, plain ones within twice the
      // yardstick round's time.
      const bool endless = std::string(kind.unit).rfind("endless-", 0) == 0;
      const char* expected = endless ? "didFailToReceiveAdWithError" : "adViewDidReceiveAd:";
      bool asAlone = endedOfKind == kind.count && how == expected;
      std::string target = endless ? "all failed" : "all shown";
      if (std::string(kind.unit) == "plain") {
        if (&mix == &kPlain) {
          yardstickPlain() = slowest;
        } else if (yardstickPlain() > 0) {
          char within[64];
          std::snprintf(within, sizeof within, ", within %.1f s", 2 * yardstickPlain());
          target += within;
          asAlone = asAlone && slowest <= 2 * yardstickPlain();
        }
      }
      std::printf("%-16s %d of %d ended (%s), the last after %.1f s (target: %s) %s\n", kind.unit, endedOfKind,
                  kind.count, how.c_str(), slowest, target.c_str(), verdicts().judge(asAlone));
      // Ads of a kind that shows alone but failed here: what each heard, and the host's log,
      // say why.
      if (std::string(kind.unit).rfind("endless-", 0) == 0) continue;
      bool failed = false;
      for (const auto& ad : ads)
        if (ad.unit == kind.unit && ad.ending == "didFailToReceiveAdWithError") {
          std::printf("  %s\n", ad.heard.c_str());
          failed = true;
        }
      if (failed) std::printf("  the host's log: %s\n", host.send("log").c_str());
    }
    std::printf("descriptors: %d before, %d at most\n", usual, most);
    std::printf("pages' line before the banners go: %s\n", host.send("requests").c_str());
    host.slowest() = {0, ""};
    for (const auto& ad : ads) host.send("remove " + ad.name);
    silent.waitFor([](int open, const auto&) { return open == 0; });
    std::printf("pages' line after: %s; connections to the silent server left open: %d\n",
                host.send("requests").c_str(), silent.openConnections());
    // What the pages leave behind is let go of over the next seconds (the engine's memory
    // given back 2 s after a view goes): the host keeps being asked meanwhile.
    const auto gone = Clock::now();
    while (Clock::now() - gone < std::chrono::seconds(4)) {
      host.send("clock");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("commands while the banners went and after: slowest %s\n", slowestAgainstTarget(host.slowest()).c_str());
    std::fflush(stdout);
  }
  bench::removeWorkFolder(root);
}

// The units the rounds in one host add to the hostile ones: an interstitial's page, a
// native ad (its pictures the ad server's own) and a reward video a network's adapter (the
// host's own) plays for two seconds.
void addMixedUnits(nlohmann::json& scenario) {
  scenario["ads"]["interstitial"] = {{"body", "<body style='background:#3a6'>Full screen</body>"}};
  const nlohmann::json reward = {
      {"ad_type", "interstitial"},
      {"ad_networks",
       {{{"id", "7"}, {"data", {{"pubid", "video-net"}, {"duration", "2"}}}, {"adapters", {"AdhostRewardAdapter"}}}}}};
  scenario["ads"]["reward"] = {{"response_type", "mediation"}, {"body", reward.dump()}};
  scenario["ads"]["native"] = {
      {"response_type", "native"},
      {"body", nlohmann::json{{"ads",
                               {{{"type", "native"},
                                 {"template_id", 1},
                                 {"headline", "Fresh bread"},
                                 {"body", "Baked daily"},
                                 {"call_to_action", "Order"},
                                 {"advertiser", "Bakery"},
                                 {"images", {{{"url", "{base}/qads/static/img/bread.png"}}}},
                                 {"secondary_image", {{"url", "{base}/qads/static/img/logo.png"}}},
                                 {"attribution", {{"text", "Ad"}, {"image", {{"url", "{base}/qads/static/img/badge.png"}}}}}}}}}
                   .dump()}};
  for (const char* unit : {"interstitial", "reward", "native"})
    scenario["ad_rules"].push_back({{"when", {{"slotname", unit}}}, {"ad", unit}});
}

// Rounds of mixed ads shown and removed in one adhost, as a host that runs for hours sees
// them: in each, plain banners, hostile ones (a creative of 15,000 requests, two of 2,000),
// an interstitial presented and closed, a native ad and the reward video played and closed.
// After each, once the ads went and the host was asked for a while, its threads,
// descriptors and resident memory: what a round leaves.
// Target: threads and descriptors back where the first round left them; resident memory
// after the last round within a few MB (kResidentMargin) of what it was after the third (the
// first rounds fill what a host keeps for good: caches, pools, the engine's own).
void runRoundsInOneHost(double limit, adserver::AdServer& server) {
  constexpr int kRoundsInOneHost = 20;
  constexpr double kResidentMargin = 3;
  const auto root = std::filesystem::temp_directory_path() / ("wv-bench-hostile-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  {
    Host host(root.string(), server.baseURL());
    host.send("screen");
    std::printf("== mixed rounds in one host: threads, descriptors, resident memory after each\n");
    std::printf("%-10s threads %3d, descriptors %3d, resident %6.1f MB\n", "before", host.threads(),
                host.descriptors(), host.residentMB());
    int serial = 0;
    // Waits until `done` holds for the events heard, asking every 200 ms; false when the
    // limit passed first.
    auto until = [&](const std::function<bool(const std::vector<std::string>&)>& done) {
      const auto start = Clock::now();
      while (std::chrono::duration<double>(Clock::now() - start).count() < limit) {
        if (done(heardIn(host.send("events")))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      return false;
    };
    auto heardFrom = [](const std::vector<std::string>& heard, const std::string& name, const char* what) {
      return std::any_of(heard.begin(), heard.end(), [&](const std::string& h) {
        return h.rfind(name + " ", 0) == 0 && h.find(what, name.size() + 1) != std::string::npos;
      });
    };
    auto countOf = [](const std::vector<std::string>& heard, const std::string& name, const char* what) {
      return std::count_if(heard.begin(), heard.end(), [&](const std::string& h) {
        return h.rfind(name + " ", 0) == 0 && h.find(what, name.size() + 1) != std::string::npos;
      });
    };
    std::vector<double> resident;
    std::string trouble;
    // The slowest command after the ads went, of all rounds, its round, and how many rounds
    // kept every command within the target.
    std::pair<double, std::string> slowestOfAll{0, ""};
    int slowestRound = 0, roundsWithin = 0;
    // Threads and descriptors after the first round, and after the last.
    std::pair<int, int> afterFirst{0, 0}, afterLast{0, 0};
    for (int round = 1; round <= kRoundsInOneHost; ++round) {
      const std::string r = "-r" + std::to_string(round);
      std::vector<std::string> banners;
      for (const auto& kind : Mix{{"plain", 10}, {"burst", 1}, {"small-burst", 2}})
        for (int i = 0; i < kind.count; ++i) {
          banners.push_back(std::string(kind.unit) + "-" + std::to_string(serial++));
          host.send("banner " + banners.back() + " unit " + kind.unit);
        }
      for (const auto& name : banners) host.send("load " + name);
      const std::string interstitial = "interstitial" + r, native = "native" + r;
      host.send("interstitial " + interstitial + " unit interstitial");
      host.send("load " + interstitial);
      host.send("native " + native + " content unit native");
      host.send("reward load reward user-7");
      const long rewardsBefore = countOf(heardIn(host.send("events")), "reward", "rewardBasedVideoAdDidReceiveAd");
      // Which ads have not arrived, each with the last thing the host heard of it.
      auto missing = [&](const std::vector<std::string>& heard) {
        std::string list;
        auto add = [&](const std::string& name, bool arrived) {
          if (arrived) return;
          std::string last = "nothing";
          for (const auto& h : heard)
            if (h.rfind(name + " ", 0) == 0) last = h.substr(name.size() + 1);
          list += " " + name + " (last heard: " + last.substr(0, 160) + ")";
        };
        for (const auto& name : banners) add(name, hasEnded(heard, name));
        add(interstitial, heardFrom(heard, interstitial, "interstitialDidReceiveAd"));
        add(native, heardFrom(heard, native, "adLoader:didReceive"));
        add("reward", countOf(heard, "reward", "rewardBasedVideoAdDidReceiveAd") > rewardsBefore);
        return list;
      };
      if (!until([&](const std::vector<std::string>& heard) { return missing(heard).empty(); }))
        trouble += " round " + std::to_string(round) + ": not every ad arrived:" + missing(heardIn(host.send("events"))) + ";";
      // The interstitial shown and closed, then the reward video played and closed.
      host.send("present " + interstitial);
      host.send("close");
      const long closedBefore = countOf(heardIn(host.send("events")), "reward", "rewardBasedVideoAdDidClose");
      host.send("reward present");
      // Played to its end (two seconds) and rewarded, then closed.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      host.send("close");
      if (!until([&](const std::vector<std::string>& heard) {
            return countOf(heard, "reward", "rewardBasedVideoAdDidClose") > closedBefore;
          }))
        trouble += " round " + std::to_string(round) + ": the reward video did not close;";
      host.slowest() = {0, ""};
      for (const auto& name : banners) host.send("remove " + name);
      host.send("remove " + interstitial);
      host.send("remove " + native);
      // What the pages leave behind goes over the next seconds: the host is asked meanwhile.
      const auto gone = Clock::now();
      while (Clock::now() - gone < std::chrono::seconds(15)) {
        host.send("clock");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      resident.push_back(host.residentMB());
      afterLast = {host.threads(), host.descriptors()};
      if (round == 1) afterFirst = afterLast;
      const auto [heap, otherAnonymous] = host.heapAndOtherAnonymousMB();
      std::printf("round %-4d threads %3d, descriptors %3d, resident %6.1f MB (heap %.1f, other anonymous %.1f); "
                  "slowest command since removed %s\n",
                  round, host.threads(), host.descriptors(), resident.back(), heap, otherAnonymous,
                  slowestAgainstTarget(host.slowest()).c_str());
      if (host.slowest().first <= kCommandTargetMs) ++roundsWithin;
      if (host.slowest().first > slowestOfAll.first) {
        slowestOfAll = host.slowest();
        slowestRound = round;
      }
      std::fflush(stdout);
    }
    const double grown = resident.back() - resident[2];
    std::printf("resident after round %d %.1f MB, after round 3 %.1f MB: %+.1f MB (%+.2f MB a round); target within "
                "%.0f MB: %s\n",
                kRoundsInOneHost, resident.back(), resident[2], grown, grown / (kRoundsInOneHost - 3), kResidentMargin,
                verdicts().judge(grown <= kResidentMargin));
    std::printf("threads and descriptors after round %d: %d and %d, after round 1: %d and %d (target: no more) %s\n",
                kRoundsInOneHost, afterLast.first, afterLast.second, afterFirst.first, afterFirst.second,
                verdicts().judge(afterLast.first <= afterFirst.first && afterLast.second <= afterFirst.second));
    std::printf("slowest command since removed: within the target in %d of %d rounds; the slowest, in round %d, %s\n",
                roundsWithin, kRoundsInOneHost, slowestRound, slowestAgainstTarget(slowestOfAll).c_str());
    if (!trouble.empty()) verdicts().notAsMeant("trouble:" + trouble);
  }
  bench::removeWorkFolder(root);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_hostile_banners [--round N] [SECONDS (120)]",
      .measures = "Banners loading beside hostile creatives in one adhost (a creative of 15,000 requests, "
                  "twenty hostile banners, five bursts of 15,000) while the host is asked one command after "
                  "another (`clock`, and `events` to see which ads ended): how long each command took, when "
                  "and how each ad ended, the descriptors held, what was left in the pages' line. The third "
                  "round's twenty are that creative, four of 2,000 requests, five with a picture that never "
                  "ends, five whose answer never ends and five plain. The fifth plays twenty rounds of mixed "
                  "ads (banners plain and hostile, an interstitial, a native ad, the reward video) shown and "
                  "removed in one host and gives its threads, descriptors and resident size after each, and "
                  "its slowest command once the ads went. Each round names its slowest command and where its "
                  "time went on the host's main thread; in the fifth, a line \"trouble:\" names a round "
                  "whose ads did not all arrive or whose reward video did not close. Meant for three cores (taskset -c 0-2).",
      .floor = "Twenty plain banners loading alone in the same kind of host (the first round, the "
               "yardstick).",
      .target = "Every command answered within a second; every ad ends as it ends alone (plain ones "
                "within twice their time in the yardstick round, the endless answer failed, the endless "
                "picture failed at the 60 s page-load bound), none waiting for a time-out it would not "
                "wait for alone; over the fifth round's rounds, threads and descriptors as its first left "
                "them and the resident size after the twentieth within 3 MB of after the third.",
      .options = {
          {"--round N", "that round alone (else all): 1 the twenty plain banners, 2 the creative of 15,000 "
                        "requests, 3 the twenty hostile banners, 4 the five bursts, 5 the twenty rounds of mixed "
                        "ads"},
          {"SECONDS (120)", "the most real time a round waits for its ads, 1 to 86400"},
      }};
  const auto options = bench::parseOptionsOrExit(argc, argv, {{"--round", true}}, 1, kUsage);
  const double limit = options.positional.empty()
                           ? 120
                           : static_cast<double>(bench::wholeNumberOrExit("bench_hostile_banners", "SECONDS",
                                                                          options.positional[0], 1, 86400, kUsage));
  const long only = options.value("--round")
                       ? bench::wholeNumberOrExit("bench_hostile_banners", "--round", *options.value("--round"), 1,
                                                  static_cast<long>(std::size(kRounds)) + 1, kUsage)
                       : 0;
  net::testing::SilentServer silent;
  nlohmann::json scenario = adhost_test::hostileRequestsScenario(silent.url("/"), kBurst);
  addMixedUnits(scenario);
  adserver::AdServer server(scenario);
  if (!server.start()) {
    std::fprintf(stderr, "adserver did not start\n");
    return 1;
  }
  for (std::size_t i = 0; i < std::size(kRounds); ++i)
    if (only == 0 || only == static_cast<long>(i) + 1) run(kRounds[i].title, kRounds[i].mix, limit, silent, server);
  if (only == 0 || only == static_cast<long>(std::size(kRounds)) + 1) runRoundsInOneHost(limit, server);
  return verdicts().exitStatus();
}
