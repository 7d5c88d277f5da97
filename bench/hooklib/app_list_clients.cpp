// Many settings applications asking a fresh home screen for its app list at once: 50
// clients, each on its own thread with the settings application's reply time-out, send
// "getAppListInformation" together to the hook library's real server, which answers on
// this program's main run loop from a home screen of 300 apps with icons that has answered
// nobody yet (installed anew, its caches empty, in a process that has run before, as the
// home screen's has: a reply of another home screen first). Prints how many clients got the whole list within their time-out, their
// latencies (each from the moment all were let go to its whole reply read and decoded),
// and the cost of one reply on its own, asked afterwards of a home screen installed anew.
// The target is every client answered within half its time-out.
//
//   bench_app_list_clients [clients] [apps]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/hooklib/home_screen_apps.h"
#include "bench/options/options.h"
#include "bench/options/stats.h"
#include "hooklib/icon_cache.h"
#include "hooklib/shared/settings_file.h"
#include "hooklib/shared/string_table.h"
#include "hooklib/wardvane.h"
#include "platform/dispatch/run_loop.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/messaging_center.h"
#include "platform/springboard/home_screen.h"

namespace {

using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_app_list_clients [CLIENTS (50)] [APPS (300)]",
      .measures = "CLIENTS settings applications asking a fresh home screen of APPS apps with icons (installed "
                  "anew, its caches empty, in a process that has answered before) for the app list at once: how "
                  "many got it within their 5 s time-out, their latencies, and one reply's own cost.",
      .floor = "None of time: one reply's own cost, asked alone of a home screen installed anew (the first "
               "and a later one), is printed beside the latencies.",
      .target = "Every client answered within half its time-out.",
      .options = {
          {"CLIENTS (50)", "settings applications asking at once, 1 to 1000"},
          {"APPS (300)", "apps with icons on the home screen, 1 to 10000"},
      }};
  const auto options = bench::parseOptionsOrExit(argc, argv, {}, 2, kUsage);
  const auto& given = options.positional;
  const int clients = given.size() > 0
                          ? static_cast<int>(bench::wholeNumberOrExit("bench_app_list_clients", "CLIENTS", given[0], 1, 1000, kUsage))
                          : 50;
  const int appCount = given.size() > 1
                           ? static_cast<int>(bench::wholeNumberOrExit("bench_app_list_clients", "APPS", given[1], 1, 10000, kUsage))
                           : 300;
  auto root = std::filesystem::temp_directory_path() / ("wv-bench-clients-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  ::setenv("WARDVANE_DEVICE_ROOT", root.c_str(), 1);

  const auto apps = bench::homeScreenApps(appCount);
  auto replyFrame = [] {
    return ipc::encodeReplyFrame(
        wardvane::Wardvane::getAppListInformationWithUserInfo(wardvane::kGetAppListInformationMessage, {}));
  };
  {
    springboard::HomeScreen before(apps);
    before.install();
    if (replyFrame().size() <= 4) return 1;
    before.uninstall();
  }
  auto home = std::make_unique<springboard::HomeScreen>(apps);
  home->install();
  wardvane::Wardvane::appListIconCache().keepOnly({});
  auto& loop = dispatch::RunLoop::main();
  auto server = std::make_unique<wardvane::Wardvane>();
  server->startServices();
  auto centreName = *wardvane::getApplicationStringWithID(wardvane::kMessagingCenterNameString);

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> finished{0};
  std::mutex mu;
  std::vector<double> answeredIn;
  int unanswered = 0;
  int incomplete = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      auto center = ipc::DistributedMessagingCenter::centerNamed(centreName);
      ipc::rocketbootstrap_distributedmessagingcenter_apply(center);
      center->setReplyTimeout(wardvane::kAppListReplyTimeout);
      ++ready;
      while (!go) std::this_thread::yield();
      auto t0 = SteadyClock::now();
      auto reply = center->sendMessageAndReceiveReplyName(wardvane::kGetAppListInformationMessage,
                                                          {{wardvane::kShowHiddenKey, foundation::Value(false)}});
      double took = Seconds(SteadyClock::now() - t0).count();
      {
        std::lock_guard lock(mu);
        const foundation::Array* listed =
            reply ? foundation::arrayForKey(*reply, wardvane::kApplicationsArrayKey) : nullptr;
        if (!reply) {
          ++unanswered;
        } else if (!listed || listed->size() != static_cast<std::size_t>(appCount)) {
          ++incomplete;
        } else {
          answeredIn.push_back(took);
        }
      }
      ++finished;
      dispatch::RunLoop::main().wakeUp();
    });
  }
  while (ready < clients) std::this_thread::yield();
  auto start = SteadyClock::now();
  go = true;
  loop.runUntil([&] { return finished == clients; }, 4 * wardvane::kAppListReplyTimeout + 10);
  double wall = Seconds(SteadyClock::now() - start).count();
  for (auto& t : threads) t.join();
  server.reset();
  home->uninstall();
  home.reset();

  // One reply with nobody else asking, as the server sends it (the reply and its frame),
  // of a home screen installed anew: the first, and one after it.
  springboard::HomeScreen fresh(apps);
  fresh.install();
  wardvane::Wardvane::appListIconCache().keepOnly({});
  std::size_t replyBytes = 0;
  auto oneReply = [&] {
    const auto t0 = SteadyClock::now();
    const auto frame = replyFrame();
    const double took = Seconds(SteadyClock::now() - t0).count();
    replyBytes = frame.size() - 4;
    return took;
  };
  const double firstReply = oneReply();
  const double laterReply = oneReply();
  fresh.uninstall();

  std::printf("app list of %d apps with icons, %zu bytes a reply\n", appCount, replyBytes);
  std::printf("%d concurrent clients of a fresh home screen, time-out %.1f s: %zu got the list, %d no reply, "
              "%d an incomplete list\n",
              clients, wardvane::kAppListReplyTimeout, answeredIn.size(), unanswered, incomplete);
  std::printf("latency of the answered: median %.0f ms, 90%% %.0f ms, max %.0f ms; all done after %.1f s\n",
              bench::percentile(answeredIn, 0.5) * 1e3, bench::percentile(answeredIn, 0.9) * 1e3,
              bench::percentile(answeredIn, 1.0) * 1e3, wall);
  const double within = wardvane::kAppListReplyTimeout / 2;
  const bool ok =
      answeredIn.size() == static_cast<std::size_t>(clients) && bench::percentile(answeredIn, 1.0) <= within;
  std::printf("every client answered within %.1f s (half its time-out): %s\n", within, ok ? "ok" : "OVER");
  std::printf("one reply on its own, afterwards, of a home screen installed anew: first %.1f ms, later %.1f ms\n",
              firstReply * 1e3, laterReply * 1e3);

  bench::removeWorkFolder(root);
  return ok ? 0 : 1;
}
