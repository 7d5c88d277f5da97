#pragma once
// How much of the time a page leaves the watchdog's ping unanswered counts against it,
// from the kernel's times of the page's threads read at each tick. Plain arithmetic, so a
// test drives it with times of its own making. Used on one thread (the engine's main
// thread); nothing here locks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace wv_engine {

// A thread's times from the kernel's schedstat, in nanoseconds: on a CPU, and ready to run
// but waiting for one (the kernel adds a wait only once it ends); and whether the thread is
// ready to run (on a CPU or waiting for one) at the read.
struct ThreadTimes {
  unsigned long long ranNs = 0;
  unsigned long long waitedNs = 0;
  bool runnable = false;
};

// One unanswered ping of one page. The threads read are the page's main thread first, then
// the threads that take in its messages; a ping's answer passes through them, and the time
// any of them waited for a CPU is the machine's doing, not the page's. The time the main
// thread spent on a CPU always counts: a page that loops runs there whatever it waits.
//
// The kernel adds a thread's wait to its times only when the wait ends, and a thread the
// machine runs seldom waits seconds in one go. A thread ready to run at two reads with no
// time on a CPU between them waited the whole tick: forgiven at once, and not again when
// the kernel adds it. Any other wait is forgiven when the kernel adds it, which may be
// ticks later than the time it forgives: what one thread's wait forgives beyond the tick
// it ended in was waited in the ticks before, and is given back from what they counted
// (never the main thread's time on a CPU, and never more than the ping counted). The
// waits of the threads are added within a tick (the ping passes through one and then the
// other, and a wait of both at once only forgives what the machine held back anyway).
class PingBlame {
 public:
  // Where the ping's time went, tick by tick, for the line that says why a page was
  // ended: what counted (the first tick, the main thread on a CPU, nothing of the page
  // running, a tick the main thread could not be read) and what did not (waits for a CPU,
  // ticks the page's requests kept arriving), in milliseconds of the ticks' own length.
  struct Account {
    double elapsedMs = 0;  // since the ping's first read, as the reads were apart
    double firstTickMs = 0;
    double mainRanMs = 0;
    double idleMs = 0;
    double unreadMs = 0;
    double givenBackMs = 0;
    double waitedMs = 0;
    double heardMs = 0;
  };
  const Account& account() const { return account_; }

  // The ping's first read, a tick after it was sent: that tick counts whole (a page that
  // answers within a tick, as nearly all do, costs no read at all) and the times start
  // here. Returns the milliseconds counted.
  double start(double tickMs, const std::vector<std::optional<ThreadTimes>>& threads) {
    threads_.assign(threads.size(), Watched{});
    for (std::size_t i = 0; i < threads.size(); ++i) {
      if (!threads[i]) continue;
      threads_[i].last = *threads[i];
      threads_[i].read = true;
    }
    owedMs_ = tickMs;
    account_ = Account{};
    account_.elapsedMs = tickMs;
    account_.firstTickMs = tickMs;
    return tickMs;
  }

  // A later tick, `sinceNs` after the last read, with the same threads read in the same
  // order (nothing for one unread: gone, or its process). A tick counts at most `tickMs`
  // however late it came, so a host that served its loop late never blames the page for
  // it. `heard`: the page's own requests reached the host during the tick, so its answer is
  // queued behind them and the tick counts nothing. Returns the change to the milliseconds
  // counted against the ping, below zero when waits that ended now give back what earlier
  // ticks counted.
  double next(unsigned long long sinceNs, double tickMs, const std::vector<std::optional<ThreadTimes>>& threads,
              bool heard) {
    unsigned long long forgivenNs = 0, mainRanNs = 0, beyondNs = 0;
    bool known = !threads.empty() && threads.size() == threads_.size() && threads[0] && threads_[0].read;
    for (std::size_t i = 0; i < threads.size() && i < threads_.size(); ++i) {
      Watched& w = threads_[i];
      if (!threads[i]) {
        w.read = false;  // a message thread gone forgives no more
        continue;
      }
      const ThreadTimes& now = *threads[i];
      if (w.read && now.ranNs >= w.last.ranNs && now.waitedNs >= w.last.waitedNs) {
        unsigned long long forgiven = 0;
        const unsigned long long ended = now.waitedNs - w.last.waitedNs;
        if (ended > 0) {
          forgiven = ended > w.forgivenAheadNs ? ended - w.forgivenAheadNs : 0;
          w.forgivenAheadNs = 0;
        } else if (now.ranNs == w.last.ranNs && now.runnable && w.last.runnable) {
          forgiven = sinceNs;
          w.forgivenAheadNs += sinceNs;
        }
        forgivenNs += forgiven;
        // At least this much of the wait came before this tick. The threads' waits may
        // overlap, so only the longest of them is owed back.
        beyondNs = std::max(beyondNs, forgiven > sinceNs ? forgiven - sinceNs : 0);
        if (i == 0) mainRanNs = now.ranNs - w.last.ranNs;
      }
      w.last = now;
      w.read = true;
    }
    if (sinceNs == 0) return 0;
    account_.elapsedMs += static_cast<double>(sinceNs) / 1e6;
    const double ran = std::min(1.0, static_cast<double>(mainRanNs) / static_cast<double>(sinceNs));
    const double waited = static_cast<double>(forgivenNs) / static_cast<double>(sinceNs);
    double countedMs = 0;
    if (heard) {
      countedMs = 0;
      account_.heardMs += tickMs;
    } else if (!known) {
      countedMs = tickMs;  // nothing known of the main thread: the whole tick, for good
      account_.unreadMs += tickMs;
    } else {
      const double idle = std::max(0.0, 1 - std::min(1.0, waited) - ran);
      countedMs = (ran + idle) * tickMs;
      owedMs_ += idle * tickMs;
      account_.mainRanMs += ran * tickMs;
      account_.idleMs += idle * tickMs;
      account_.waitedMs += std::min(1.0, waited) * tickMs;
    }
    const double givenBackMs = std::min(owedMs_, static_cast<double>(beyondNs) / 1e6);
    owedMs_ -= givenBackMs;
    account_.givenBackMs += givenBackMs;
    return countedMs - givenBackMs;
  }

 private:
  struct Watched {
    ThreadTimes last;
    bool read = false;
    unsigned long long forgivenAheadNs = 0;
  };
  std::vector<Watched> threads_;
  // What the ping's ticks counted that a wait ending later may still give back.
  double owedMs_ = 0;
  Account account_;
};

}  // namespace wv_engine
