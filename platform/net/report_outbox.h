#pragma once
// The engine's reports on their way to the connections (internal to platform/net): made
// under the engine's lock as curl reads answers, kept here in the order they were made,
// and handed to each connection's delivery thread, one thread handing over at a time.
// The connections' holds the engine let go of wait here too: a connection's last owner
// may be anywhere, so its hold goes once no lock is held.
//
// Threads: the outbox is given its owner's lock (the engine's), which guards it: what is
// marked WV_REQUIRES(mu_) runs on whichever thread holds it; flush() runs on any thread
// without it, and takes it. The lock is the owner's because the reports are made under
// it, in the same turns as what the owner guards; the outbox only waits on it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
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
  // Each connection gets one block with its reports, in order; the connections in the
  // order of their first report. Linear in the reports. A block for the loop `here`
  // (the caller's own) goes to `runHere` when no earlier block of its connection is still
  // queued or running: the pass that read the answer uses it, and the connection's
  // reports keep their order (an earlier one still queued runs first; one running the
  // loop nested sees the next in that loop's next pass, as a queued block would).
  void deliver(std::vector<Report>& reports, dispatch::RunLoop* here,
               std::vector<std::function<void()>>& runHere) const;
  // One connection's reports, in order, and what holds them: a lone report (a failure an
  // add makes for another page's request thrown out of the line) in one allocation with
  // its count, so such an add costs the adding thread that and its block, no more.
  struct Batch {
    std::shared_ptr<Report[]> reports;
    std::size_t size = 0;
  };
  // The batch's block, queued to its connection's delivery or, on the loop `here`, put in
  // `runHere` (see deliver()).
  void deliverBatch(Batch batch, dispatch::RunLoop* here, std::vector<std::function<void()>>& runHere) const;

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
};

}  // namespace net::detail
