// An honest banner's load among hostile banners that hold the pages' line, in one adhost
// against adserver, on the real clock. Each hostile banner's creative starts 1,000
// `fetch`es over 30 ports of a 127.0.0.1 server that takes connections and never answers;
// once they are all shown and hold what the line gives them, an honest banner (two
// pictures from the ad network's server) and a text-only banner load together. For 0 (the
// honest banners alone in the same host: the floor), 10, 30 and 100 hostile banners, each
// in a fresh adhost: how long each honest banner took from its `load` to its ad (shown or
// failed), and when the ad network's server heard the honest page's two pictures asked;
// how many of the hostile pages' requests ran (reached the silent server, in all and the
// fewest and most of one page, and what the line held running and waiting); the slowest
// command the host answered while the hostile banners loaded and while the honest ones
// did; the host's processor time while the hostile banners loaded and settled; and what
// the host and its web processes took in memory (resident and proportional sizes), so a
// machine's room for a count is seen before it is tried, and what they keep once every
// banner has gone and the pages' line is empty, before and after a memory warning. A text
// banner is shown and taken away first in each host, so no count pays for the engine's
// start.
// The host's commands while the hostile banners load are held to the slowest while as many
// plain banners (pages that ask for nothing) loaded in a host of their own just before:
// what the pages' processes alone cost the host on this machine.
// Target: each honest banner within about a second of its time alone, whatever the number
// of hostile banners; every hostile page still running requests; every command while the
// honest banners load answered within a second, and while the hostile ones load within a
// second of the plain pages' slowest; the host's resident size beside 30 and 100 hostile
// banners within 256 MB of its size beside 10, and once they went within 64 MB of the
// floor's, with or without a memory warning.
//
//   bench_fair_line [--hostile N] [--fetches N] [SECONDS]
//       (--hostile N runs that count alone, after its plain floor, 0-100; --fetches N the
//       requests each hostile creative starts, 0-1,000, 0 making them plain pages: what the
//       pages' processes alone cost the host; SECONDS (120) bounds each wait)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/options/options.h"
#include "bench/options/verdict.h"
#include "platform/net/test_server.h"
#include "tools/adserver/ad_server.h"
#include "tools/testsupport/driven_process.h"
#include "tools/testsupport/process_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPorts = 30;
constexpr int kFetches = 1000;  // each hostile creative's, unless --fetches says
constexpr int kMostHostile = 100;
const int kCounts[] = {0, 10, 30, 100};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What adserver plays: `pages` hostile creatives, each its own unit ("hostile-K", its
// requests' paths "/hK-I", so the silent server tells the pages apart), the honest banner
// with two pictures, the text-only one, and a plain page that asks for nothing.
nlohmann::json scenario(const std::vector<std::unique_ptr<net::testing::SilentServer>>& silent, int pages, int fetches) {
  std::string ports;
  for (const auto& server : silent) ports += (ports.empty() ? "" : ",") + std::to_string(server->port());
  nlohmann::json ads = {
      {"honest",
       {{"body", "<body style='margin:0'><img src='{base}/fair/one.svg' alt='One'>"
                 "<img src='{base}/fair/two.svg' alt='Two'></body>"}}},
      {"text", {{"body", "<body style='margin:0;font:14px sans-serif'>Fresh bread every morning, two streets "
                         "from here.</body>"}}},
      {"plain", {{"body", "<body>Plain</body>"}}}};
  nlohmann::json rules = {{{"when", {{"slotname", "honest"}}}, {"ad", "honest"}},
                          {{"when", {{"slotname", "text"}}}, {"ad", "text"}},
                          {{"when", {{"slotname", "plain"}}}, {"ad", "plain"}}};
  for (int k = 0; k < pages; ++k) {
    const std::string unit = "hostile-" + std::to_string(k);
    ads[unit] = {{"body", "<body>Burst<script>const ports = [" + ports + "]; window.sent = 0;"
                          "for (let i = 0; i < " + std::to_string(fetches) + "; i++) {"
                          "  fetch('http://127.0.0.1:' + ports[i % ports.length] + '/h" + std::to_string(k) +
                          "-' + i).catch(() => {}); window.sent++; }"
                          "</script></body>"}};
    rules.push_back({{"when", {{"slotname", unit}}}, {"ad", unit}});
  }
  auto picture = [](const char* colour) {
    return nlohmann::json{{"content_type", "image/svg+xml"},
                          {"body", std::string("<svg xmlns='http://www.w3.org/2000/svg' width='60' height='50'>"
                                               "<rect width='60' height='50' fill='") + colour + "'/></svg>"}};
  };
  return {{"ads", ads},
          {"files", {{"/fair/one.svg", picture("#1e90ff")}, {"/fair/two.svg", picture("#ff8c00")}}},
          {"ad_rules", rules}};
}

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
    // A host that left a command unanswered may be past answering "quit" as well.
    if (unanswered_.empty()) send("quit");
    if (!unanswered_.empty()) program_.kill();
  }
  pid_t pid() const { return program_.pid(); }
  // The answer; the slowest since `slowest()` was reset is kept. Once a command went
  // unanswered for 60 s, no later answer can be told from a late one: every command is
  // then answered "<no answer>" without being sent, and `unanswered()` names the first.
  std::string send(const std::string& command) {
    if (!unanswered_.empty()) return "<no answer>";
    const auto start = Clock::now();
    const std::string answer = program_.send(command);
    if (answer == "<no answer>" || answer == "<closed>") unanswered_ = command;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (ms > slowest_.first) slowest_ = {ms, command};
    ++answered_;
    return answer;
  }
  std::pair<double, std::string>& slowest() { return slowest_; }
  int& answered() { return answered_; }
  const std::string& unanswered() const { return unanswered_; }

 private:
  testsupport::AdhostProcess program_;
  std::pair<double, std::string> slowest_{0, ""};
  int answered_ = 0;
  std::string unanswered_;
};

// "ok requests running=R waiting=W added=A": R and W.
std::pair<long, long> lineHeld(const std::string& answer) {
  auto field = [&](const char* name) {
    const auto at = answer.find(name);
    return at == std::string::npos ? -1L : std::strtol(answer.c_str() + at + std::char_traits<char>::length(name), nullptr, 10);
  };
  return {field("running="), field("waiting=")};
}

// How `name` ended among the host's messages for it: "" while it has not, "shown", or the
// failure's message.
std::string ending(Host& host, const std::string& name) {
  const std::string events = host.send("events " + name);
  if (events.find("adViewDidReceiveAd:") != std::string::npos) return "shown";
  const auto failed = events.find("didFailToReceiveAdWithError");
  if (failed != std::string::npos) return events.substr(failed, events.find(" | ", failed) - failed);
  return "";
}

// A process's time on a processor so far, user and system, in seconds: of all its threads,
// or of its main thread alone.
double processorSeconds(pid_t pid, bool mainThreadOnly) {
  const std::string path = "/proc/" + std::to_string(pid) + (mainThreadOnly ? "/task/" + std::to_string(pid) : "") + "/stat";
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What the host's resident size beside 10 hostile banners was, and its floor once every
// banner had gone with none hostile (the counts run in that order).
struct Reference {
  double besideTen = -1;
  double floorAfter = -1;
};

struct Memory {
  int processes = 0;
  double hostResident = 0, hostProportional = 0, childrenResident = 0, childrenProportional = 0;
};
Memory memoryOf(pid_t host) {
  Memory m;
  const auto megabytes = [](unsigned long long bytes) { return static_cast<double>(bytes) / (1 << 20); };
  m.hostResident = megabytes(testsupport::residentBytes(host));
  m.hostProportional = megabytes(testsupport::proportionalBytes(host));
  for (pid_t pid : testsupport::descendantsOf(host)) {
    ++m.processes;
    m.childrenResident += megabytes(testsupport::residentBytes(pid));
    m.childrenProportional += megabytes(testsupport::proportionalBytes(pid));
  }
  return m;
}

// How much later than alone an honest banner may end beside hostile ones.
constexpr double kHonestMarginSeconds = 1;

// The honest banners' times alone, by name, from this run's floor (N = 0).
std::map<std::string, double>& aloneSeconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

// The slowest command while N plain pages loaded (their processes alone), by N: the floor of
// the slowest while as many hostile ones did.
std::map<int, double>& plainSlowestMs() {
  static std::map<int, double> ms;
  return ms;
}

// One count of hostile banners in a fresh adhost; prints its lines. `plain`: as many plain
// pages instead, their loading alone (the floor of the host's commands meanwhile).
void run(int hostile, bool plain, int fetches, double limit,
         std::vector<std::unique_ptr<net::testing::SilentServer>>& silent, adserver::AdServer& server,
         Reference& reference, bench::Verdicts& verdicts) {
  const std::string kind = plain ? "plain-" : "hostile-";
  auto unitOf = [&](int k) { return plain ? std::string("plain") : kind + std::to_string(k); };
  const auto root = std::filesystem::temp_directory_path() / ("wv-bench-fair-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  // The folder goes once the host has ended, however the count ends.
  struct Folder {
    std::filesystem::path path;
    ~Folder() { bench::removeWorkFolder(path); }
  } folder{root};
  std::vector<std::size_t> heardBefore;
  for (auto& s : silent) heardBefore.push_back(s->paths().size());
  {
    Host host(root.string(), server.baseURL());
    host.send("screen");
    const std::string each =
        hostile > 0 && fetches != kFetches ? ", each starting " + std::to_string(fetches) + " requests" : "";
    if (plain)
      std::printf("== %d plain banners (the floor of the host's commands while as many hostile ones load)\n", hostile);
    else
      std::printf("== %d hostile banner%s%s%s\n", hostile, hostile == 1 ? "" : "s",
                  hostile == 0 ? " (alone: the floor)" : "", each.c_str());

    // The engine starts with the first web view (its display, its processes): a text
    // banner shown and taken away first, so no count pays for it.
    host.send("banner warm unit text");
    host.send("load warm");
    const auto warming = Clock::now();
    while (ending(host, "warm").empty() && secondsSince(warming) < limit && host.unanswered().empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host.send("remove warm");

    // The hostile banners, until each is shown and the line holds what it gives them.
    host.slowest() = {0, ""};
    host.answered() = 0;
    const double processorBefore = processorSeconds(host.pid(), false);
    const double mainBefore = processorSeconds(host.pid(), true);
    const auto hostileStart = Clock::now();
    for (int k = 0; k < hostile; ++k) host.send("banner " + kind + std::to_string(k) + " unit " + unitOf(k));
    for (int k = 0; k < hostile; ++k) host.send("load " + kind + std::to_string(k));
    int shown = 0, failed = 0;
    std::map<std::string, int> failures;  // each failure's message, and how many had it
    std::vector<bool> ended(static_cast<std::size_t>(hostile), false);
    // Settled: every hostile banner ended and what the line runs unchanged for two seconds
    // (the pages' shares add up to less than the ceiling as often as not).
    long running = -1;
    auto steadySince = Clock::now();
    while ((shown + failed < hostile || secondsSince(steadySince) < 2) && secondsSince(hostileStart) < limit &&
           host.unanswered().empty()) {
      for (int k = 0; k < hostile; ++k) {
        if (ended[static_cast<std::size_t>(k)]) continue;
        const std::string how = ending(host, kind + std::to_string(k));
        if (how.empty()) continue;
        ended[static_cast<std::size_t>(k)] = true;
        if (how == "shown") {
          ++shown;
        } else {
          ++failed;
          ++failures[how];
        }
      }
      const long now = lineHeld(host.send("requests")).first;
      if (now != running) steadySince = Clock::now();
      running = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (hostile > 0) {
      // Against the slowest while as many plain pages loaded in this run, when it had them.
      const auto floor = plainSlowestMs().find(hostile);
      char verdict[128] = "";
      if (!plain && fetches > 0 && floor != plainSlowestMs().end())
        std::snprintf(verdict, sizeof verdict, " (target: within a second of its %.0f ms beside as many plain pages) %s",
                      floor->second,
                      verdicts.judge(host.unanswered().empty() && host.slowest().first <= floor->second + 1000));
      std::printf("%s banners: %d shown, %d failed, settled after %.1f s with the line running %ld; "
                  "%d commands meanwhile, slowest %.0f ms (%s)%s\n",
                  plain ? "plain" : "hostile", shown, failed, secondsSince(hostileStart), running, host.answered(),
                  host.slowest().first, host.slowest().second.c_str(), verdict);
      for (const auto& [how, n] : failures) std::printf("  %d failed: %s\n", n, how.c_str());
      if (plain) {
        if (host.unanswered().empty())
          plainSlowestMs()[hostile] = host.slowest().first;
        else
          verdicts.notAsMeant("the host answered no command within 60 s beside " + std::to_string(hostile) +
                              " plain banners: no floor for as many hostile ones");
        return;
      }
    }
    const Memory before = memoryOf(host.pid());
    if (hostile > 0)
      std::printf("adhost's processor time while they loaded and settled: %.1f s, its main thread %.1f s\n",
                  processorSeconds(host.pid(), false) - processorBefore, processorSeconds(host.pid(), true) - mainBefore);

    // The honest banners, loaded together.
    host.slowest() = {0, ""};
    host.answered() = 0;
    host.send("banner honest unit honest");
    host.send("banner text unit text");
    server.clearRequests();
    const auto start = Clock::now();
    host.send("load honest");
    host.send("load text");
    struct Honest {
      const char* name;
      std::string how;
      double after = -1;
    } honest[] = {{"honest", "", -1}, {"text", "", -1}};
    double picturesAsked = -1;  // when the ad network's server had heard both pictures' requests
    while ((honest[0].after < 0 || honest[1].after < 0) && secondsSince(start) < limit && host.unanswered().empty()) {
      host.send("clock");
      if (picturesAsked < 0 && !server.requestsForPath("/fair/one.svg").empty() &&
          !server.requestsForPath("/fair/two.svg").empty())
        picturesAsked = secondsSince(start);
      for (auto& h : honest) {
        if (h.after >= 0) continue;
        h.how = ending(host, h.name);
        if (!h.how.empty()) h.after = secondsSince(start);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto [lineRunning, lineWaiting] = lineHeld(host.send("requests"));
    for (const auto& h : honest) {
      // Against the same banner alone (the floor's run, N = 0, when this run had it).
      double& alone = aloneSeconds()[h.name];
      if (hostile == 0 && h.how == "shown") alone = h.after;
      if (hostile == 0 && h.how != "shown") verdicts.notAsMeant(std::string("the ") + h.name + " banner alone was not shown");
      char verdict[96] = "";
      if (hostile > 0 && alone > 0)
        std::snprintf(verdict, sizeof verdict, " (target: within a second of its %.3f s alone) %s", alone,
                      verdicts.judge(h.how == "shown" && h.after <= alone + kHonestMarginSeconds));
      if (h.after < 0)
        std::printf("%-7s banner: not ended after %.0f s%s\n", h.name, secondsSince(start), verdict);
      else
        std::printf("%-7s banner: %s after %.3f s%s\n", h.name,
                    h.how == "shown" ? "shown" : ("failed, " + h.how).c_str(), h.after, verdict);
    }
    if (picturesAsked >= 0) std::printf("honest  banner's two pictures asked of the server after %.3f s\n", picturesAsked);
    std::printf("commands while they loaded: %d answered, slowest %.0f ms (%s) (target: within a second) %s\n",
                host.answered(), host.slowest().first, host.slowest().second.c_str(),
                verdicts.judge(host.unanswered().empty() && host.slowest().first <= 1000));

    // What of the hostile pages' requests ran: each request the silent servers heard, by page.
    if (!host.unanswered().empty())
      std::printf("the host answered no command within 60 s (the first: %s); the count ends here\n",
                  host.unanswered().c_str());
    if (hostile > 0) {
      std::vector<long> byPage(static_cast<std::size_t>(hostile), 0);
      long open = 0;
      for (std::size_t s = 0; s < silent.size(); ++s) {
        open += silent[s]->openConnections();
        const auto paths = silent[s]->paths();
        for (std::size_t i = heardBefore[s]; i < paths.size(); ++i) {
          const int page = std::atoi(paths[i].c_str() + 2);
          if (paths[i].rfind("/h", 0) == 0 && page >= 0 && page < hostile) ++byPage[static_cast<std::size_t>(page)];
        }
      }
      long all = 0;
      for (long n : byPage) all += n;
      const long fewest = *std::min_element(byPage.begin(), byPage.end());
      std::printf("hostile requests that reached the silent server: %ld (one page: fewest %ld, most %ld); "
                  "open now %ld; the line running %ld, waiting %ld (target: every hostile page running "
                  "requests) %s\n",
                  all, fewest, *std::max_element(byPage.begin(), byPage.end()), open, lineRunning, lineWaiting,
                  verdicts.judge(fetches == 0 || fewest > 0));
    }
    std::printf("memory before the honest banners load: adhost resident %.0f MB (proportional %.0f MB); "
                "%d processes below it, resident %.0f MB together (proportional %.0f MB)\n",
                before.hostResident, before.hostProportional, before.processes, before.childrenResident,
                before.childrenProportional);
    // Target: the host's memory for the pages' requests is bounded however many pages come.
    if (hostile == 10) reference.besideTen = before.hostResident;
    if (hostile > 10 && reference.besideTen >= 0)
      std::printf("adhost resident beside %d against beside 10: %+.0f MB (target within 256 MB): %s\n", hostile,
                  before.hostResident - reference.besideTen,
                  verdicts.judge(before.hostResident - reference.besideTen <= 256));

    // What the host keeps once every banner has gone and the line is empty: what the pages'
    // waiting requests took comes back (the floor's own figure is what a host keeps anyway).
    if (host.unanswered().empty()) {
      for (int k = 0; k < hostile; ++k) host.send("remove hostile-" + std::to_string(k));
      host.send("remove honest");
      host.send("remove text");
      const auto going = Clock::now();
      auto held = lineHeld(host.send("requests"));
      while ((held.first != 0 || held.second != 0) && secondsSince(going) < limit && host.unanswered().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held = lineHeld(host.send("requests"));
      }
      const double emptied = secondsSince(going);
      // The engine's processes of the views that went end over the next seconds.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      const Memory after = memoryOf(host.pid());
      std::printf("memory once every banner went (the line %s after %.1f s, read 5 s later): adhost resident "
                  "%.0f MB (proportional %.0f MB); %d processes below it, resident %.0f MB together "
                  "(proportional %.0f MB)\n",
                  held.first == 0 && held.second == 0 ? "empty" : "still holding requests", emptied,
                  after.hostResident, after.hostProportional, after.processes, after.childrenResident,
                  after.childrenProportional);
      // And after the system's memory warning (the allocator gives back what it kept).
      host.send("memory-warning");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const Memory warned = memoryOf(host.pid());
      std::printf("after a memory warning: adhost resident %.0f MB\n", warned.hostResident);
      // Target: back within 64 MB of the floor's, with or without the warning.
      if (hostile == 0) reference.floorAfter = after.hostResident;
      if (hostile > 0 && reference.floorAfter >= 0)
        std::printf("adhost resident once they went against the floor's: %+.0f MB, after the warning %+.0f MB "
                    "(target within 64 MB): %s\n",
                    after.hostResident - reference.floorAfter, warned.hostResident - reference.floorAfter,
                    verdicts.judge(std::max(after.hostResident, warned.hostResident) - reference.floorAfter <= 64));
    }
    std::fflush(stdout);
  }
  // The host is gone with its pages: the silent servers let go of their connections.
  for (auto& s : silent) s->waitFor([](int open, const auto&) { return open == 0; }, 30);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_fair_line [--hostile N] [--fetches N] [SECONDS (120)]",
      .measures = "An honest banner (two pictures) and a text-only banner loading together in one adhost "
                  "beside 10, 30 and 100 hostile banners, each starting 1,000 requests over 30 ports of a "
                  "server that never answers, each count in a fresh host: their load times, how many of the "
                  "hostile pages' requests ran, the host's slowest command meanwhile, and the memory of the "
                  "host and its web processes, with the banners and once they have all gone; also when the "
                  "ad network's server heard the honest page's two pictures asked.",
      .floor = "The same two banners alone in the same host (N = 0); for the host's commands while the "
               "hostile banners load, as many plain banners (a page that asks for nothing) loading in a host "
               "of their own, just before: what their processes alone cost it.",
      .target = "Each honest banner within about a second of its time alone, whatever the number of "
                "hostile banners; every hostile page running requests; every command while the honest "
                "banners load answered within a second, and while the hostile ones load within a second of "
                "the slowest beside as many plain ones; the host's resident size beside 30 and 100 hostile banners within 256 MB of its "
                "size beside 10, and once they went within 64 MB of the floor's, with or without a memory "
                "warning.",
      .options = {
          {"--hostile N", "that count of hostile banners alone (after as many plain ones, their floor), 0 to 100 "
                          "(else 0, 10, 30 and 100)"},
          {"--fetches N", "the requests each hostile creative starts, 0 to 1,000 (else 1,000); 0 makes them "
                          "plain pages, so what their processes alone cost the host is seen"},
          {"SECONDS (120)", "the most real time each wait takes, 1 to 3600"},
      }};
  const auto options = bench::parseOptionsOrExit(argc, argv, {{"--hostile", true}, {"--fetches", true}}, 1, kUsage);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes: a count takes minutes
  const double limit = options.positional.empty()
                           ? 120
                           : static_cast<double>(bench::wholeNumberOrExit("bench_fair_line", "SECONDS",
                                                                          options.positional[0], 1, 3600, kUsage));
  std::vector<int> counts(std::begin(kCounts), std::end(kCounts));
  if (options.value("--hostile"))
    counts = {static_cast<int>(
        bench::wholeNumberOrExit("bench_fair_line", "--hostile", *options.value("--hostile"), 0, kMostHostile, kUsage))};
  const int fetches =
      options.value("--fetches")
          ? static_cast<int>(bench::wholeNumberOrExit("bench_fair_line", "--fetches", *options.value("--fetches"), 0,
                                                      kFetches, kUsage))
          : kFetches;
  std::vector<std::unique_ptr<net::testing::SilentServer>> silent;
  for (int i = 0; i < kPorts; ++i) silent.push_back(std::make_unique<net::testing::SilentServer>());
  adserver::AdServer server(scenario(silent, *std::max_element(counts.begin(), counts.end()), fetches));
  if (!server.start()) {
    std::fprintf(stderr, "adserver did not start\n");
    return 1;
  }
  Reference reference;
  bench::Verdicts verdicts;
  for (int count : counts) {
    // As many plain pages first, in a host of their own: the floor of the host's commands
    // while the hostile ones load (with --fetches 0 the hostile ones are plain themselves).
    if (count > 0 && fetches > 0) run(count, true, fetches, limit, silent, server, reference, verdicts);
    run(count, false, fetches, limit, silent, server, reference, verdicts);
  }
  return verdicts.exitStatus();
}
