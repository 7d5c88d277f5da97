#include "platform/net/report_outbox.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <unordered_map>
#include <utility>

namespace net::detail {

void ReportOutbox::drop(URLConnection::Impl* impl) {
  for (auto& report : outbox_) {
    if (report.impl != impl) continue;
    if (!queuedOnRunLoop(report)) --notForRunLoops_;
    released_.push_back(std::move(report.connection));
  }
  std::erase_if(outbox_, [impl](const Report& report) { return report.impl == impl; });
}

void ReportOutbox::awaitHandOverElsewhere() {
  if (flushing_ && flusher_ != std::this_thread::get_id()) {
    const std::uint64_t under = handOvers_;
    ++awaitingHandOver_;
    while (flushing_ && handOvers_ == under) mu_.wait(handedOver_);
    --awaitingHandOver_;
  }
}

std::vector<std::function<void()>> ReportOutbox::flush(dispatch::RunLoop* here) {
  std::vector<std::function<void()>> runHere;
  static_cast<void>(handOver(here, false, runHere));
  return runHere;
}

bool ReportOutbox::queueOnRunLoops() {
  std::vector<std::function<void()>> runHere;  // stays empty: nothing is for a loop here
  return handOver(nullptr, true, runHere);
}

bool ReportOutbox::handOver(dispatch::RunLoop* here, bool runLoopsOnly,
                            std::vector<std::function<void()>>& runHere) {
  dispatch::MutexLock lock(mu_);
  // The thread handing over takes over what is made meanwhile, or wakes the engine's
  // thread for it when it stops short.
  if (flushing_) return true;
  flushing_ = true;
  flusher_ = std::this_thread::get_id();
  bool whole = true;
  while (!outbox_.empty() || !released_.empty()) {
    if (runLoopsOnly && notForRunLoops_ > 0) {
      whole = false;
      break;
    }
    // The vectors change places with empty ones that keep their room, and get it back:
    // a fetch's reports are handed over without a vector grown anew for them.
    std::vector<Report> reports;
    reports.swap(outbox_);
    outbox_.swap(spareOutbox_);
    notForRunLoops_ = 0;
    std::vector<std::shared_ptr<URLConnection>> released;
    released.swap(released_);
    released_.swap(spareReleased_);
    lock.unlock();
    deliver(reports, here, runHere);
    reports.clear();
    released.clear();
    lock.lock();
    ++handOvers_;
    if (awaitingHandOver_ > 0) handedOver_.notify_all();
    if (spareOutbox_.capacity() == 0) spareOutbox_.swap(reports);
    if (spareReleased_.capacity() == 0) spareReleased_.swap(released);
  }
  flushing_ = false;
  return whole;
}

void ReportOutbox::deliver(std::vector<Report>& reports, dispatch::RunLoop* here,
                           std::vector<std::function<void()>>& runHere) {
  if (reports.empty()) return;  // a flush may hand over released connections alone
  const bool oneConnection = std::all_of(reports.begin(), reports.end(),
                                         [&](const Report& r) { return r.impl == reports.front().impl; });
  if (oneConnection && reports.size() == 1) {
    // Mostly so (a pass reads one answer; an add fails the request it threw out).
    deliverBatch(Batch{std::move(reports.front()), {}}, here, runHere);
    return;
  }
  // Each connection's reports in a vector, in order; the connections in the order of
  // their first report.
  std::vector<std::vector<Report>> batches;
  if (oneConnection) {
    batches.emplace_back();
    batches.back().reserve(reports.size());
    for (auto& report : reports) batches.back().push_back(std::move(report));
  } else {
    std::unordered_map<URLConnection::Impl*, std::size_t> batchOf;
    for (auto& report : reports) {
      auto [it, inserted] = batchOf.try_emplace(report.impl, batches.size());
      if (inserted) batches.emplace_back();
      batches[it->second].push_back(std::move(report));
    }
  }
  for (auto& batch : batches) {
    if (batch.size() == 1) {
      deliverBatch(Batch{std::move(batch.front()), {}}, here, runHere);
    } else {
      deliverBatch(Batch{{}, std::move(batch)}, here, runHere);
    }
  }
}

void ReportOutbox::runBatch(std::span<Report> reports, Run run, Taken taken) {
  // What each transfer handed over here, by generation (a batch may hold the end of one
  // and the start of the next). A transfer whose last report is in the batch is over:
  // nothing of it waits for its taker, and the engine's lock is not taken to tell it.
  struct Handed {
    std::uint64_t generation;
    std::size_t bytes;
    bool over;
  };
  std::vector<Handed> bodies;
  for (const auto& r : reports) {
    const bool last = r.kind == Report::Kind::Finish || r.kind == Report::Kind::Fail ||
                      r.kind == Report::Kind::Redirect;
    if (!last && (r.kind != Report::Kind::Data || r.body.empty())) continue;
    if (bodies.empty() || bodies.back().generation != r.generation) bodies.push_back({r.generation, 0, false});
    bodies.back().bytes += r.body.size();
    bodies.back().over = bodies.back().over || last;
  }
  for (auto& r : reports) run(r);
  for (const auto& handed : bodies) {
    if (!handed.over) taken(reports.front().impl, handed.generation, handed.bytes);
  }
  reports.front().impl->engineBlocksOut.fetch_sub(1);
}

void ReportOutbox::deliverBatch(Batch batch, dispatch::RunLoop* here,
                                std::vector<std::function<void()>>& runHere) {
  URLConnection::Impl* impl = batch.reports().front().impl;
  const auto* delivery = impl->deliver.target<RunLoopDelivery>();
  const bool now = here && delivery && delivery->loop == here && impl->engineBlocksOut.load() == 0;
  impl->engineBlocksOut.fetch_add(1);
  if (delivery && !now) {
    appendToLoop(delivery->loop, std::move(batch));
    return;
  }
  auto block = [batch = std::make_shared<Batch>(std::move(batch)), run = run_, taken = taken_] {
    runBatch(batch->reports(), run, taken);
  };
  if (now) {
    runHere.emplace_back(std::move(block));
  } else {
    impl->deliver(std::move(block));
  }
}

void ReportOutbox::appendToLoop(dispatch::RunLoop* loop, Batch batch) {
  {
    dispatch::MutexLock lock(loopsMu_);
    LoopList& list = loops_[loop];
    const std::span<Report> reports = batch.reports();
    list.sizes.push_back(reports.size());
    for (auto& report : reports) list.reports.push_back(std::move(report));
    if (!list.queued) {
      list.queued = true;
      // Queued before the lock goes, so before the batch can be taken: a block of the
      // list already running on the loop takes what joined meanwhile, and once the last
      // report its owner waits for has run, the owner may end the loop. This thread must
      // be done with the loop by then.
      queueLoopBlock(loop);
    }
  }
}

void ReportOutbox::queueLoopBlock(dispatch::RunLoop* loop) {
  // Shared by the block's copies; the last to go tells whether the block ever ran.
  struct Ticket {
    Ticket(ReportOutbox* o, dispatch::RunLoop* l) : outbox(o), loop(l) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ReportOutbox* const outbox;
    dispatch::RunLoop* const loop;
    bool ran = false;
    ~Ticket() {
      if (!ran) outbox->loopGone(loop);
    }
  };
  loop->performBlock([ticket = std::make_shared<Ticket>(this, loop)] {
    ticket->ran = true;
    ticket->outbox->runLoopList(ticket->loop);
  });
}

void ReportOutbox::runLoopList(dispatch::RunLoop* loop) {
  const auto began = std::chrono::steady_clock::now();
  const auto budget = std::chrono::duration<double>(dispatch::RunLoop::kQueuedBlocksBudget);
  bool first = true;
  for (;;) {
    Batch batch;
    {
      dispatch::MutexLock lock(loopsMu_);
      auto it = loops_.find(loop);
      // Gone: a block run nested inside this one ran what waited.
      if (it == loops_.end()) return;
      LoopList& list = it->second;
      if (first) list.queued = false;  // this is the block that was queued
      first = false;
      if (list.nextBatch == list.sizes.size()) {
        if (!list.queued) loops_.erase(it);
        return;
      }
      const std::size_t size = list.sizes[list.nextBatch++];
      if (size == 1) {
        batch.lone = std::move(list.reports[list.nextReport]);
      } else {
        batch.many.reserve(size);
        for (std::size_t i = 0; i < size; ++i) batch.many.push_back(std::move(list.reports[list.nextReport + i]));
      }
      list.nextReport += size;
      if (list.nextBatch == list.sizes.size()) {
        list.reports.clear();
        list.sizes.clear();
        list.nextReport = list.nextBatch = 0;
      } else if (!list.queued) {
        // More wait: a pass nested in this batch's reports runs them, as does the next
        // pass if this block stops short.
        list.queued = true;
        queueLoopBlock(loop);
      }
    }
    runBatch(batch.reports(), run_, taken_);
    batch = Batch{};  // its holds go before the next is taken
    if (std::chrono::steady_clock::now() - began >= budget) return;
  }
}

void ReportOutbox::loopGone(dispatch::RunLoop* loop) {
  LoopList gone;
  {
    dispatch::MutexLock lock(loopsMu_);
    auto it = loops_.find(loop);
    if (it == loops_.end()) return;
    gone = std::move(it->second);
    loops_.erase(it);
  }
  std::size_t at = gone.nextReport;
  for (std::size_t b = gone.nextBatch; b < gone.sizes.size(); ++b) {
    gone.reports[at].impl->engineBlocksOut.fetch_sub(1);
    at += gone.sizes[b];
  }
}

}  // namespace net::detail
