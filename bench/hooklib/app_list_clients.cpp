// Many settings applications asking a fresh home screen for its app list at once: 50
// clients, each a process of its own as the applications are (or, with --threads, each a
// thread of this one), with the settings application's reply time-out, send
// "getAppListInformation" together to the hook library's real server, which answers on
// this program's main run loop from a home screen of 300 apps with icons that has
// answered nobody yet (installed anew, its caches empty, in a process that has run
// before, as the home screen's has: a reply of another home screen first). Prints how
// many clients got the whole list within their time-out, their latencies (each from the
// moment all were let go to its whole reply read and decoded), and the cost of one reply
// on its own, asked afterwards of a home screen installed anew. The target is every
// client answered within half its time-out.
//
// Clients as processes are started before anything else of this program, so each holds
// nothing of the home screen's; they wait on a pipe, are let go together by its closing,
// and send back when they were done (the system's steady clock, the same in every
// process). Clients as threads share this process's address space, and with it the
// kernel's lock over it: the C library grows each thread's heap one change of protection
// at a time under that lock, which separate applications never share.
//
//   bench_app_list_clients [--threads] [clients] [apps]

#include <sys/wait.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

// What one client found, and when it was done.
enum class Outcome : std::uint8_t { answered, unanswered, incomplete };
struct Result {
  Outcome outcome = Outcome::unanswered;
  SteadyClock::rep doneAt = 0;  // the steady clock's count when the whole reply was read and decoded
};

// One settings application's ask: its centre made ready, then, once `waitForGo` returns,
// the list asked for with its reply time-out.
template <typename Wait>
Result askForTheList(const std::string& centreName, int appCount, Wait waitForGo) {
  auto center = ipc::DistributedMessagingCenter::centerNamed(centreName);
  ipc::rocketbootstrap_distributedmessagingcenter_apply(center);
  center->setReplyTimeout(wardvane::kAppListReplyTimeout);
  waitForGo();
  auto reply = center->sendMessageAndReceiveReplyName(wardvane::kGetAppListInformationMessage,
                                                      {{wardvane::kShowHiddenKey, foundation::Value(false)}});
  const foundation::Array* listed = reply ? foundation::arrayForKey(*reply, wardvane::kApplicationsArrayKey) : nullptr;
  const Outcome outcome = !reply                                                           ? Outcome::unanswered
                          : !listed || listed->size() != static_cast<std::size_t>(appCount) ? Outcome::incomplete
                                                                                            : Outcome::answered;
  return {outcome, SteadyClock::now().time_since_epoch().count()};
}

// Clients as processes, started before anything else of this program: each waits until
// `go`'s writing end closes, asks, writes its Result to `results` and ends.
struct ClientProcesses {
  std::vector<pid_t> pids;
  int go = -1;       // closed to let them go
  int results = -1;  // a Result from each
};

ClientProcesses startClientProcesses(int clients, const std::string& centreName, int appCount) {
  int go[2], results[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0) {
    std::perror("bench_app_list_clients: pipe2");
    std::exit(1);
  }
  ClientProcesses started;
  for (int c = 0; c < clients; ++c) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("bench_app_list_clients: fork");
      std::exit(1);
    }
    if (pid == 0) {
      ::close(go[1]);
      ::close(results[0]);
      const Result result = askForTheList(centreName, appCount, [&] {
        char byte;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
      });
      // Smaller than a pipe's atomic write: results from many clients never interleave.
      static_assert(sizeof(Result) <= PIPE_BUF);
      const bool written = ::write(results[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
      ::_exit(written ? 0 : 1);
    }
    started.pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(results[1]);
  started.go = go[1];
  started.results = results[0];
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_app_list_clients [--threads] [CLIENTS (50)] [APPS (300)]",
      .measures = "CLIENTS settings applications, each a process of its own, asking a fresh home screen of APPS apps with icons (installed "
                  "anew, its caches empty, in a process that has answered before) for the app list at once: how "
                  "many got it within their 5 s time-out, their latencies, and one reply's own cost.",
      .floor = "None of time: one reply's own cost, asked alone of a home screen installed anew (the first "
               "and a later one), is printed beside the latencies.",
      .target = "Every client answered within half its time-out.",
      .options = {
          {"--threads", "each client a thread of this process rather than a process of its own"},
          {"CLIENTS (50)", "settings applications asking at once, 1 to 1000"},
          {"APPS (300)", "apps with icons on the home screen, 1 to 10000"},
      }};
  const auto options = bench::parseOptionsOrExit(argc, argv, {{"--threads", false}}, 2, kUsage);
  const bool asThreads = options.has("--threads");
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
  const auto centreName = *wardvane::getApplicationStringWithID(wardvane::kMessagingCenterNameString);
  ClientProcesses processes;
  if (!asThreads) processes = startClientProcesses(clients, centreName, appCount);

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

  std::mutex mu;
  std::vector<Result> results;  // guarded by mu
  std::atomic<int> finished{0};
  auto done = [&](const Result& result) {
    {
      std::lock_guard lock(mu);
      results.push_back(result);
    }
    ++finished;
    dispatch::RunLoop::main().wakeUp();
  };
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  SteadyClock::time_point start;
  if (asThreads) {
    std::atomic<int> ready{0};
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        done(askForTheList(centreName, appCount, [&] {
          ++ready;
          while (!go) std::this_thread::yield();
        }));
      });
    }
    while (ready < clients) std::this_thread::yield();
    start = SteadyClock::now();
    go = true;
  } else {
    // The clients' results as they come; a client that ended without one counts unanswered.
    threads.emplace_back([&] {
      Result result;
      int read = 0;
      for (ssize_t n; read < clients && (n = ::read(processes.results, &result, sizeof result)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof result)) break;
        done(result);
        ++read;
      }
      for (; read < clients; ++read) done({Outcome::unanswered, SteadyClock::now().time_since_epoch().count()});
    });
    start = SteadyClock::now();
    ::close(processes.go);
  }
  loop.runUntil([&] { return finished == clients; }, 4 * wardvane::kAppListReplyTimeout + 10);
  double wall = Seconds(SteadyClock::now() - start).count();
  for (auto& t : threads) t.join();
  for (pid_t pid : processes.pids) ::waitpid(pid, nullptr, 0);
  if (processes.results >= 0) ::close(processes.results);
  std::vector<double> answeredIn;
  int unanswered = 0;
  int incomplete = 0;
  for (const Result& result : results) {
    switch (result.outcome) {
      case Outcome::answered:
        answeredIn.push_back(Seconds(SteadyClock::duration(result.doneAt) - start.time_since_epoch()).count());
        break;
      case Outcome::unanswered: ++unanswered; break;
      case Outcome::incomplete: ++incomplete; break;
    }
  }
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
