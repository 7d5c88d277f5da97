#include "platform/net/report_outbox.h"

#include <algorithm>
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
                           std::vector<std::function<void()>>& runHere) const {
  if (reports.empty()) return;  // a flush may hand over released connections alone
  const bool oneConnection = std::all_of(reports.begin(), reports.end(),
                                         [&](const Report& r) { return r.impl == reports.front().impl; });
  if (oneConnection && reports.size() == 1) {
    // Mostly so (a pass reads one answer; an add fails the request it threw out): the
    // report moved once into its own allocation, its count with it.
    auto one = std::make_shared<Report>(std::move(reports.front()));
    deliverBatch(Batch{std::shared_ptr<Report[]>(one, one.get()), 1}, here, runHere);
    return;
  }
  // Each connection's reports in a vector sized once, in order; the connections in the
  // order of their first report.
  std::vector<std::shared_ptr<std::vector<Report>>> batches;
  if (oneConnection) {
    batches.push_back(std::make_shared<std::vector<Report>>());
    batches.back()->reserve(reports.size());
    for (auto& report : reports) batches.back()->push_back(std::move(report));
  } else {
    std::unordered_map<URLConnection::Impl*, std::size_t> batchOf;
    for (auto& report : reports) {
      auto [it, inserted] = batchOf.try_emplace(report.impl, batches.size());
      if (inserted) batches.push_back(std::make_shared<std::vector<Report>>());
      batches[it->second]->push_back(std::move(report));
    }
  }
  for (auto& batch : batches) {
    Report* first = batch->data();
    const std::size_t size = batch->size();
    deliverBatch(Batch{std::shared_ptr<Report[]>(std::move(batch), first), size}, here, runHere);
  }
}

void ReportOutbox::deliverBatch(Batch batch, dispatch::RunLoop* here,
                                std::vector<std::function<void()>>& runHere) const {
  URLConnection::Impl* impl = batch.reports[0].impl;
  const auto* delivery = impl->deliver.target<RunLoopDelivery>();
  const bool now = here && delivery && delivery->loop == here && impl->engineBlocksOut.load() == 0;
  impl->engineBlocksOut.fetch_add(1);
  auto block = [batch = std::move(batch), run = run_, taken = taken_] {
    const std::span<Report> reports(batch.reports.get(), batch.size);
    // What each transfer handed over here, by generation (a batch may hold the end
    // of one and the start of the next).
    // A transfer whose last report is in the batch is over: nothing of it waits for
    // its taker, and the engine's lock is not taken to tell it.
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
  };
  if (now) {
    runHere.emplace_back(std::move(block));
  } else {
    impl->deliver(std::move(block));
  }
}

}  // namespace net::detail
