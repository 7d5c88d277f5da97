/*
 * Simulates the fingerprint check. A process-wide State holds the reader configuration, the
 * replies left waiting and the prompt counters, all under one mutex. Evaluating reads the
 * configuration, counts the prompt, and then either parks the reply (outcome Wait) or hands it to
 * the single Worker thread, which runs replies one at a time in the order they were posted.
 * answerPending later moves parked replies to that worker. waitUntilIdle lets callers wait until
 * every reply posted so far has run.
 */
#include "platform/localauthentication/la_context.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

#include "platform/sync/annotated_mutex.h"

namespace localauthentication {
namespace {

// One worker thread delivers every reply, in order; it lives as long as the process.
class Worker {
 public:
  static Worker& shared() {
    // The Worker is leaked on purpose, so its detached thread never touches a destroyed mutex or
    // queue during static destruction.
    static Worker* w = new Worker;  // never destroyed: replies may run until exit
    return *w;
  }
  void post(std::function<void()> job) {
    dispatch::MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    // posted_ and done_ only grow, so waitUntilIdle can compare them to see whether every job it
    // was waiting for has run.
    ++posted_;
    cv_.notify_all();
  }
  void waitUntilIdle() {
    dispatch::MutexLock lock(mu_);
    // Only jobs posted before this call are waited for. Jobs posted later, even by a running
    // reply, do not extend the wait.
    auto target = posted_;
    while (done_ < target) mu_.wait(idle_);
  }

 private:
  Worker() : thread_([this] { run(); }) { thread_.detach(); }
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        dispatch::MutexLock lock(mu_);
        while (jobs_.empty()) mu_.wait(cv_);
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs without the lock, so a reply can post further jobs without deadlocking.
      job();
      dispatch::MutexLock lock(mu_);
      // done_ is raised only after the job returns, so a waiter that wakes up sees the reply's
      // effects.
      ++done_;
      idle_.notify_all();
    }
  }
  dispatch::Mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> jobs_ WV_GUARDED_BY(mu_);
  std::uint64_t posted_ WV_GUARDED_BY(mu_) = 0;
  std::uint64_t done_ WV_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

struct State {
  dispatch::Mutex mu;
  ReaderConfiguration config WV_GUARDED_BY(mu);
  std::vector<LAContext::Reply> pending WV_GUARDED_BY(mu);
  std::uint64_t prompts WV_GUARDED_BY(mu) = 0;
  std::string lastReason WV_GUARDED_BY(mu);
};
State& state() {
  static State s;
  return s;
}

void deliver(const LAContext::Reply& reply, Outcome outcome) {
  // An empty reply posts no job, so it never reaches the worker.
  if (!reply) return;
  Worker::shared().post([reply, outcome] {
    switch (outcome) {
      case Outcome::Success: reply(true, std::nullopt); break;
      case Outcome::Cancel: reply(false, LAError{LAErrorCode::UserCancel, "Canceled by user."}); break;
      // This default case is where Fail lands.
      default: reply(false, LAError{LAErrorCode::AuthenticationFailed, "Application retry limit exceeded."}); break;
    }
  });
}

}  // namespace

void Reader::configure(const ReaderConfiguration& c) {
  dispatch::MutexLock lock(state().mu);
  state().config = c;
}

ReaderConfiguration Reader::configuration() {
  dispatch::MutexLock lock(state().mu);
  return state().config;
}

std::optional<Outcome> Reader::outcomeNamed(const std::string& name) {
  if (name == "success") return Outcome::Success;
  if (name == "fail") return Outcome::Fail;
  if (name == "cancel") return Outcome::Cancel;
  if (name == "wait") return Outcome::Wait;
  return std::nullopt;
}

void Reader::configureFromEnvironment() {
  ReaderConfiguration c;
  // 0 or 1; any other value is not taken silently as "on": the default stands and a line
  // names the value, as for the outcome.
  auto flag = [](const char* name, bool dflt) {
    const char* v = std::getenv(name);
    if (!v || !*v) return dflt;
    const std::string value = v;
    // The comparison is exact, so "01", "yes" or "2" are rejected and the default is kept.
    if (value == "0" || value == "1") return value == "1";
    std::fprintf(stderr, "%s=\"%s\" is neither 0 nor 1 and is ignored\n", name, v);
    return dflt;
  };
  c.available = flag("WARDVANE_LA_AVAILABLE", true);
  c.canEvaluate = flag("WARDVANE_LA_CAN_EVALUATE", true);
  if (const char* o = std::getenv("WARDVANE_LA_OUTCOME"); o && *o) {
    if (auto parsed = outcomeNamed(o)) c.outcome = *parsed;
    else
      std::fprintf(stderr, "WARDVANE_LA_OUTCOME=\"%s\" is none of success, fail, cancel, wait and is ignored\n", o);
  }
  configure(c);
}

std::size_t Reader::answerPending(Outcome outcome) {
  std::vector<LAContext::Reply> replies;
  {
    dispatch::MutexLock lock(state().mu);
    // Swapping under the lock empties the queue in one step. Replies parked after this point wait
    // for the next answer.
    replies.swap(state().pending);
  }
  // Wait cannot be delivered, so it is turned into Fail. The count returned includes every queued
  // entry.
  for (auto& r : replies) deliver(r, outcome == Outcome::Wait ? Outcome::Fail : outcome);
  return replies.size();
}

std::size_t Reader::pendingPrompts() {
  dispatch::MutexLock lock(state().mu);
  return state().pending.size();
}

std::uint64_t Reader::prompts() {
  dispatch::MutexLock lock(state().mu);
  return state().prompts;
}

std::string Reader::lastReason() {
  dispatch::MutexLock lock(state().mu);
  return state().lastReason;
}

void Reader::resetCounters() {
  dispatch::MutexLock lock(state().mu);
  state().prompts = 0;
  state().lastReason.clear();
}

void Reader::waitUntilIdle() { Worker::shared().waitUntilIdle(); }

bool LAContext::isAvailable() { return Reader::configuration().available; }

bool LAContext::canEvaluatePolicy(LAPolicy policy, LAError* error) const {
  auto c = Reader::configuration();
  if (c.available && c.canEvaluate) return true;
  if (error) *error = LAError{LAErrorCode::BiometryNotAvailable, "Biometry is not available on this device."};
  return false;
}

void LAContext::evaluatePolicyLocalizedReasonReply(LAPolicy policy, const std::string& reason, Reply reply) {
  Outcome outcome;
  bool unavailable;
  {
    auto& s = state();
    dispatch::MutexLock lock(s.mu);
    // When the reader cannot evaluate, no prompt is counted and lastReason is left as it was.
    unavailable = !s.config.available || !s.config.canEvaluate;
    outcome = s.config.outcome;
    if (!unavailable) {
      ++s.prompts;
      s.lastReason = reason;
      if (outcome == Outcome::Wait) {
        // The parked reply waits in State until answerPending; nothing here times it out.
        s.pending.push_back(std::move(reply));
        return;
      }
    }
  }
  if (unavailable) {
    if (reply)
      Worker::shared().post([reply] {
        reply(false, LAError{LAErrorCode::BiometryNotAvailable, "Biometry is not available on this device."});
      });
    return;
  }
  deliver(reply, outcome);
}

}  // namespace localauthentication
