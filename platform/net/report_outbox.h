#pragma once
// The engine's reports on their way to the connections (internal to platform/net): made
// under the engine's lock as curl reads answers, kept in the order they were made, and
// handed to each connection's delivery thread, one thread handing over at a time; the
// connections' holds the engine let go of wait here too, to go once no lock is held. Why
// the lock is the owner's: docs/ad-networking.md, "The engine's lock".
//
// Threads: what is marked WV_REQUIRES(mu_) (the owner's lock, given to the outbox) runs on
// whichever thread holds it; flush() runs on any thread without it, and takes it. What
// waits for a run loop has a lock of its own (loopsMu_). A run loop the outbox queued a
// block on runs it or ends before the outbox does (the engine's lives until exit).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/net/transfer_engine.h"
#include "platform/sync/annotated_mutex.h"

namespace net::detail {

class ReportOutbox {
 public:
  // Runs one report on the connection's delivery thread (runReport, connection.cpp).
  using Run = void (*)(Report& report);
  // Told on the delivery thread, without the lock, once reports of a transfer that is
  // not over were run there holding `bytes` of its body.
  using Taken = void (*)(URLConnection::Impl* impl, std::uint64_t generation, std::size_t bytes);
  // `mu` outlives the outbox.
  ReportOutbox(dispatch::Mutex& mu, Run run, Taken taken) : mu_(mu), run_(run), taken_(taken) {}
  ReportOutbox(const ReportOutbox&) = delete;
  ReportOutbox& operator=(const ReportOutbox&) = delete;

  // The lock that guards it. The checker reads a call of this as the outbox's lock, so an
  // owner that names its own lock by it is seen to hold the outbox's when it holds its own.
  dispatch::Mutex& mutex() const WV_LOCK_RETURNED(mu_) { return mu_; }

  bool empty() const WV_REQUIRES(mu_) { return outbox_.empty(); }
  // Taken by reference: a report is hundreds of bytes, moved once into its place.
  Report& push(Report&& report) WV_REQUIRES(mu_) {
    if (!queuedOnRunLoop(report)) ++notForRunLoops_;
    return outbox_.emplace_back(std::move(report));
  }
  // Whether every report waiting goes to a run loop, where handing it over only queues
  // it (see queueOnRunLoops()).
  bool allForRunLoops() const WV_REQUIRES(mu_) { return notForRunLoops_ == 0; }
  // The report made last, if any is waiting: a Data report takes on more pieces there.
  Report* last() WV_REQUIRES(mu_) { return outbox_.empty() ? nullptr : &outbox_.back(); }
  // A connection's hold the engine let go of, to go with the next hand-over.
  void release(std::shared_ptr<URLConnection> connection) WV_REQUIRES(mu_) {
    released_.push_back(std::move(connection));
  }
  // The holds let go of so far, for a caller to drop once it let go of the lock.
  std::vector<std::shared_ptr<URLConnection>> takeReleased() WV_REQUIRES(mu_) {
    std::vector<std::shared_ptr<URLConnection>> released;
    released.swap(released_);
    return released;
  }
  // Reports of the connection made and not handed over yet are never told; their hold on
  // the connection goes with the next release of the lock, as it may be the last.
  void drop(URLConnection::Impl* impl) WV_REQUIRES(mu_);
  // A hand-over under way on another thread may hold some of the connection's reports,
  // taken out before: it ends first (the lock is let go meanwhile). Not from inside one (a
  // delivery that runs its block where it is given): returns at once there.
  void awaitHandOverElsewhere() WV_REQUIRES(mu_);

  // No lock held. Hands the reports over, in the order they were made: one thread at a
  // time does it, and takes over what others made meanwhile. Called on `here`'s thread,
  // it returns the blocks for that loop that may run at once instead (see deliver()), to
  // be run once no flush is under way: a report may run the loop nested, and the reports
  // that nested pass reads must go out.
  [[nodiscard]] std::vector<std::function<void()>> flush(dispatch::RunLoop* here = nullptr) WV_EXCLUDES(mu_);
  // No lock held but perhaps a connection's report lock: hands the reports over as flush()
  // does while every one waiting goes to a run loop, where handing it over queues it and
  // runs nothing of any connection here. False when it left reports to another thread
  // that may run them where they are handed over (a delivery that runs its block at once
  // would run another connection's report under the caller's report lock): the caller
  // has the engine's thread flush them.
  [[nodiscard]] bool queueOnRunLoops() WV_EXCLUDES(mu_);

 private:
  static bool queuedOnRunLoop(const Report& report) { return report.impl->deliver.target<RunLoopDelivery>(); }
  // flush() and queueOnRunLoops(): false when it stopped at a report not for a run loop,
  // with `runLoopsOnly`.
  bool handOver(dispatch::RunLoop* here, bool runLoopsOnly, std::vector<std::function<void()>>& runHere)
      WV_EXCLUDES(mu_);
  // Each connection's reports, in order, go to its delivery; the connections in the order
  // of their first report. Linear in the reports. Those for the loop `here` (the caller's
  // own) go to `runHere` when none of their connection's is still waiting on that loop or
  // running: the pass that read the answer runs them, and the connection's reports keep
  // their order (an earlier one waiting runs first; one running the loop nested sees the
  // next in that loop's next pass, as a queued block would). Others for a run loop join
  // its list (see LoopList); the rest go to their delivery, one block a connection.
  void deliver(std::vector<Report>& reports, dispatch::RunLoop* here,
               std::vector<std::function<void()>>& runHere) WV_EXCLUDES(loopsMu_);
  // One connection's reports, in order, on their way: a lone report (a failure an add
  // makes for another page's request thrown out of the line) held as itself, in no
  // allocation of its own.
  struct Batch {
    Report lone;
    std::vector<Report> many;  // when more than one
    std::span<Report> reports() { return many.empty() ? std::span<Report>(&lone, 1) : std::span<Report>(many); }
  };
  void deliverBatch(Batch batch, dispatch::RunLoop* here, std::vector<std::function<void()>>& runHere)
      WV_EXCLUDES(loopsMu_);
  // Runs a batch's reports, tells the taker what they held of a transfer not over, and
  // counts its block out.
  static void runBatch(std::span<Report> reports, Run run, Taken taken);

  // What waits for one run loop: the batches handed over for it, in order, in one list
  // that grows, and ONE block queued on the loop while any waits. A burst of failures an
  // add makes (tens of thousands beside a hundred hostile pages) so costs the adding
  // thread no block of the C library's per failure, held until the loop runs them and
  // given back all together, which the library then sorts at its next large block: that
  // sort was most of the first add of an honest page after such a burst.
  // A list exists only while something of it waits or its block is queued: its block,
  // if the loop ends without running it, takes the list with it (see loopGone()).
  struct LoopList {
    std::vector<Report> reports;     // the batches' reports, one after another
    std::vector<std::size_t> sizes;  // each batch's count
    std::size_t nextReport = 0;      // the first not taken yet
    std::size_t nextBatch = 0;
    bool queued = false;  // a block for the list is queued on the loop and not started
  };
  // Any thread: the batch joins its loop's list; its block is queued when none is.
  void appendToLoop(dispatch::RunLoop* loop, Batch batch) WV_EXCLUDES(loopsMu_);
  // The loop's block: runs the list's batches one at a time in order, for about a pass's
  // budget of queued blocks; before each it makes sure, when more wait, that a block
  // for them is queued, so a report that runs the loop nested sees the next ones run in
  // that nested pass, and what this block leaves goes on in the next pass.
  void runLoopList(dispatch::RunLoop* loop) WV_EXCLUDES(loopsMu_);
  // The loop ended with the list's block still queued: what waits is never told; the
  // holds it carries go, outside the lock.
  void loopGone(dispatch::RunLoop* loop) WV_EXCLUDES(loopsMu_);
  // The block queued for a list, and what tells the list that the loop ended without it.
  // Queued under the lock, before any batch the block is for can be taken (see
  // appendToLoop()).
  void queueLoopBlock(dispatch::RunLoop* loop) WV_REQUIRES(loopsMu_);

  dispatch::Mutex& mu_;
  const Run run_;
  const Taken taken_;
  bool flushing_ WV_GUARDED_BY(mu_) = false;  // a thread is handing reports over
  std::thread::id flusher_ WV_GUARDED_BY(mu_);  // which, while flushing_
  std::uint64_t handOvers_ WV_GUARDED_BY(mu_) = 0;  // reports taken out and handed over
  int awaitingHandOver_ WV_GUARDED_BY(mu_) = 0;     // removals waiting for one to end
  std::condition_variable handedOver_;
  std::vector<Report> outbox_ WV_GUARDED_BY(mu_);
  std::size_t notForRunLoops_ WV_GUARDED_BY(mu_) = 0;  // of outbox_'s reports
  std::vector<std::shared_ptr<URLConnection>> released_ WV_GUARDED_BY(mu_);
  // Empty, with room: what outbox_ and released_ become when flush() takes them.
  std::vector<Report> spareOutbox_ WV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<URLConnection>> spareReleased_ WV_GUARDED_BY(mu_);
  // Its own lock, not the engine's: a loop's block takes its reports one at a time, and
  // must not wait on the engine's lock for each. The one lock taken inside it is a loop's
  // queue's, to queue the list's block (nothing takes this one inside that); never held
  // while a report runs or a hold on a connection goes.
  dispatch::Mutex loopsMu_;
  std::unordered_map<dispatch::RunLoop*, LoopList> loops_ WV_GUARDED_BY(loopsMu_);
};

}  // namespace net::detail
