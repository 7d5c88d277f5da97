#include "platform/net/report_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sync/annotated_mutex.h"
#include "platform/dispatch/run_loop.h"

namespace net::detail {
namespace {

// A report's number rides in its data, which the outbox never reads.
Bytes numbered(std::uint64_t number) {
  Bytes data(sizeof number);
  std::memcpy(data.data(), &number, sizeof number);
  return data;
}

std::uint64_t numberOf(const Report& r) {
  std::uint64_t number = 0;
  if (r.data.size() == sizeof number) std::memcpy(&number, r.data.data(), sizeof number);
  return number;
}

const std::uint8_t kFiller[64] = {};

// A connection as the outbox sees it: its shared state, the hold its transfer keeps on it
// (a copy of which each report carries; the last copy to go says so), and what was made
// and run for it.
struct Conn {
  explicit Conn(std::string n) : name(std::move(n)) {}
  const std::string name;
  URLConnection::Impl impl;
  // Under the outbox's lock: the generation of the reports made next.
  std::uint64_t generation = 1;
  // Its removal (drop, then the wait for a hand-over elsewhere) returned: nothing of it may
  // be handed to its delivery any more.
  std::atomic<bool> removed{false};
  std::atomic<bool> letGo{false};  // the last hold on it went

  // Under the recorder's lock.
  std::vector<std::uint64_t> made;  // its reports' numbers, in the order made
  std::size_t ran = 0;              // how many of them ran
  struct Body {
    std::size_t ran = 0;    // body bytes run
    std::size_t taken = 0;  // told to the taker
    bool over = false;      // its last report ran
  };
  std::map<std::uint64_t, Body> bodies;  // by generation
  std::vector<std::string> log;          // what ran and what the taker was told, in order
  dispatch::RunLoop* loop = nullptr;     // the run loop it delivers to, if any

  // Under the outbox's lock: the transfer's hold until it is let go. Last, so that it goes
  // first: its last copy's going writes above.
  std::shared_ptr<URLConnection> hold;
};

// What the plain functions the outbox is given record into, and the connection whose block
// runs on this thread: set around each block the test runs.
class Recorder;
thread_local Recorder* tRecorder = nullptr;
thread_local Conn* tRunning = nullptr;
// The thread is inside queueOnRunLoops(), which may hand over only what goes to run loops.
thread_local bool tQueuingOnRunLoops = false;
// The loop this thread runs, whose blocks run reports of any connection delivering to it:
// the recorder finds the connection by the report.
thread_local dispatch::RunLoop* tLoop = nullptr;
// Called after each report recorded on this thread, outside the recorder's lock.
thread_local std::function<void(const Report&)> tAfterRan;

class Recorder {
 public:
  // Any failure seen so far (the actors stop at the first).
  std::atomic<bool> broken{false};

  void fault(const std::string& what) {
    broken = true;
    ADD_FAILURE() << what;
  }

  void ran(Report& r) WV_EXCLUDES(mu_) {
    Conn* c = onLoop(r.impl);  // a loop's connection, whatever block the loop's thread is in
    if (!c) c = tRunning;
    if (!c || r.impl != &c->impl) return fault("a block ran a report of another connection");
    dispatch::MutexLock lock(mu_);
    const std::uint64_t number = numberOf(r);
    if (c->ran >= c->made.size() || c->made[c->ran] != number) {
      return fault(c->name + ": report " + std::to_string(number) + " ran out of the order made (expected " +
                   (c->ran < c->made.size() ? std::to_string(c->made[c->ran]) : std::string("none")) + ")");
    }
    ++c->ran;
    Conn::Body& body = c->bodies[r.generation];
    body.ran += r.body.size();
    const bool last = r.kind == Report::Kind::Finish || r.kind == Report::Kind::Fail ||
                      r.kind == Report::Kind::Redirect;
    body.over = body.over || last;
    c->log.push_back("ran " + std::to_string(number));
    if (c->loop && c->loop != tLoop) fault(c->name + ": a report ran off its connection's loop");
    lock.unlock();
    if (tAfterRan) tAfterRan(r);
  }

  // A connection that delivers to a run loop, found by its reports there.
  void deliversToLoop(Conn& c) WV_EXCLUDES(mu_) {
    dispatch::MutexLock lock(mu_);
    onLoop_[&c.impl] = &c;
  }
  Conn* onLoop(const URLConnection::Impl* impl) WV_EXCLUDES(mu_) {
    if (!tLoop) return nullptr;
    dispatch::MutexLock lock(mu_);
    auto it = onLoop_.find(impl);
    return it == onLoop_.end() ? nullptr : it->second;
  }

  void taken(URLConnection::Impl* impl, std::uint64_t generation, std::size_t bytes) WV_EXCLUDES(mu_) {
    Conn* c = onLoop(impl);
    if (!c) c = tRunning;
    if (!c || impl != &c->impl) return fault("the taker was told of another connection than the block's");
    dispatch::MutexLock lock(mu_);
    Conn::Body& body = c->bodies[generation];
    body.taken += bytes;
    if (body.over) fault(c->name + ": the taker was told of a transfer that is over");
    if (body.taken > body.ran) fault(c->name + ": the taker was told of more body than ran");
    c->log.push_back("taken " + std::to_string(generation) + " " + std::to_string(bytes));
  }

  void made(Conn& c, std::uint64_t number) WV_EXCLUDES(mu_) {
    dispatch::MutexLock lock(mu_);
    c.made.push_back(number);
  }

  // Checked after each act: nothing ran that was not made, nor was more body told taken
  // than ran.
  void expectConsistent(const std::deque<std::unique_ptr<Conn>>& conns) WV_EXCLUDES(mu_) {
    dispatch::MutexLock lock(mu_);
    for (const auto& c : conns) {
      if (c->ran > c->made.size()) fault(c->name + ": more ran than was made");
      for (const auto& [generation, body] : c->bodies)
        if (body.taken > body.ran) fault(c->name + ": more body told taken than ran");
    }
  }

  // Once every report made was handed over: each ran, and the taker heard of every byte of
  // a transfer not over.
  void expectAllRan(const Conn& c) WV_EXCLUDES(mu_) {
    dispatch::MutexLock lock(mu_);
    EXPECT_EQ(c.ran, c.made.size()) << c.name << ": reports made were never handed over";
    for (const auto& [generation, body] : c.bodies) {
      if (!body.over) {
        EXPECT_EQ(body.taken, body.ran) << c.name << " generation " << generation;
      }
    }
  }

  std::vector<std::string> logOf(const Conn& c) WV_EXCLUDES(mu_) {
    dispatch::MutexLock lock(mu_);
    return c.log;
  }

  // Whether every report made for the connection ran.
  bool allRan(const Conn& c) WV_EXCLUDES(mu_) {
    dispatch::MutexLock lock(mu_);
    return c.ran == c.made.size();
  }

 private:
  dispatch::Mutex mu_;
  std::map<const URLConnection::Impl*, Conn*> onLoop_ WV_GUARDED_BY(mu_);
};

void runRecorded(Report& r) { tRecorder->ran(r); }
void takenRecorded(URLConnection::Impl* impl, std::uint64_t generation, std::size_t bytes) {
  tRecorder->taken(impl, generation, bytes);
}

// Sets the thread's recorder and running connection for a scope, and puts back what was.
class Running {
 public:
  Running(Recorder& recorder, Conn* conn) : recorder_(tRecorder), conn_(tRunning) {
    tRecorder = &recorder;
    tRunning = conn;
  }
  ~Running() {
    tRecorder = recorder_;
    tRunning = conn_;
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  Recorder* recorder_;
  Conn* conn_;
};

// The outbox with its lock, the connections it carries reports for, and a delivery for
// each that runs its block where it is given, checking as it does that one thread hands
// over at a time and that nothing reaches a connection whose removal returned.
class Outbox {
 public:
  // In this order: the connections' holds, which the outbox's reports share, go after the
  // outbox, and before the lock and the recorder their last going looks at.
  dispatch::Mutex mu;
  Recorder recorder;
  std::deque<std::unique_ptr<Conn>> conns;
  ReportOutbox outbox{mu, &runRecorded, &takenRecorded};

  // A connection that delivers on the thread that hands its reports over (`onHandOver`
  // runs first, on that thread, outside the lock).
  Conn& connection(const std::string& name, std::function<void(Conn&)> onHandOver = nullptr) {
    auto owned = std::make_unique<Conn>(name);
    Conn* c = owned.get();
    c->hold = std::shared_ptr<URLConnection>(nullptr, [this, c](URLConnection*) {
      if (mu.heldByThisThread()) recorder.fault(c->name + ": its last hold went with the outbox's lock held");
      c->letGo = true;
    });
    c->impl.deliver = [this, c, onHandOver = std::move(onHandOver)](std::function<void()> block) {
      if (++handing_ != 1) recorder.fault("two threads hand reports over at once");
      if (c->removed) recorder.fault(c->name + ": a block was handed over after its removal returned");
      if (tQueuingOnRunLoops)
        recorder.fault(c->name + ": a block for no run loop was handed over by a queuing on run loops");
      std::this_thread::yield();  // a hand-over that takes a while meets more of the others' acts
      if (onHandOver) onHandOver(*c);
      {
        Running running(recorder, c);
        block();
      }
      --handing_;
    };
    conns.push_back(std::move(owned));
    return *c;
  }

  // A connection that delivers to a run loop.
  Conn& connectionOnLoop(const std::string& name, dispatch::RunLoop& loop) {
    Conn& c = connection(name);
    c.loop = &loop;
    c.impl.deliver = RunLoopDelivery{&loop};
    recorder.deliversToLoop(c);
    return c;
  }

  // A report made for `c`, as the engine makes one under its lock.
  void make(Conn& c, Report::Kind kind, std::size_t bodyBytes = 0) WV_REQUIRES(outbox.mutex()) {
    const std::uint64_t number = ++numbers_;
    Report r{kind, c.hold, &c.impl, c.generation, {}, {}, numbered(number), {}, {}};
    if (bodyBytes > 0) r.body.append(kFiller, bodyBytes);
    recorder.made(c, number);
    outbox.push(std::move(r));
    if (kind == Report::Kind::Finish) ++c.generation;
  }

  // The engine's removal of a connection: its transfer's hold let go, its reports not
  // handed over dropped, a hand-over elsewhere awaited; the holds go once the lock is.
  // `holdGoneFirst`: the transfer's hold went before, without the lock, so what holds the
  // connection last may be a report dropped here.
  void remove(Conn& c, bool holdGoneFirst = false) WV_EXCLUDES(outbox.mutex()) {
    if (holdGoneFirst) {
      std::shared_ptr<URLConnection> hold;
      {
        dispatch::MutexLock lock(outbox.mutex());
        hold = std::move(c.hold);
      }
    }
    std::vector<std::shared_ptr<URLConnection>> released;
    dispatch::MutexLock lock(outbox.mutex());
    if (!holdGoneFirst) outbox.release(std::move(c.hold));
    outbox.drop(&c.impl);
    outbox.awaitHandOverElsewhere();
    c.removed = true;
    released = outbox.takeReleased();
    lock.unlock();
  }

  void flush() WV_EXCLUDES(outbox.mutex()) {
    auto runHere = outbox.flush();
    if (!runHere.empty()) recorder.fault("a flush for no loop gave blocks to run here");
  }

 private:
  std::atomic<int> handing_{0};
  std::uint64_t numbers_ WV_GUARDED_BY(outbox.mutex()) = 0;
};

// One flush hands each connection one block with its reports in the order made, the
// connections in the order of their first report; after a block ran, the taker hears
// what it held of each transfer not over (one whose last report ran holds nothing).
TEST(ReportOutbox, HandsEachConnectionOneBlockInOrderAndTellsTheTakerOfTransfersNotOver) {
  Outbox box;
  std::vector<std::string> handedTo;
  auto record = [&handedTo](Conn& c) { handedTo.push_back(c.name); };
  Conn& a = box.connection("a", record);
  Conn& b = box.connection("b", record);
  {
    dispatch::MutexLock lock(box.outbox.mutex());
    box.make(a, Report::Kind::Response);      // 1
    box.make(b, Report::Kind::Data, 5);       // 2
    box.make(a, Report::Kind::Data, 3);       // 3
    box.make(a, Report::Kind::Finish);        // 4: a's first transfer is over
    box.make(a, Report::Kind::Data, 7);       // 5: its next one's
    box.make(b, Report::Kind::Data, 4);       // 6
    // The engine's body callback adds to the last report when it is the transfer's.
    box.outbox.last()->body.append(kFiller, 2);
  }
  box.flush();
  EXPECT_EQ(handedTo, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(box.recorder.logOf(a), (std::vector<std::string>{"ran 1", "ran 3", "ran 4", "ran 5", "taken 2 7"}));
  EXPECT_EQ(box.recorder.logOf(b), (std::vector<std::string>{"ran 2", "ran 6", "taken 1 11"}));
  EXPECT_EQ(a.impl.engineBlocksOut.load(), 0);
  EXPECT_EQ(b.impl.engineBlocksOut.load(), 0);

  box.remove(a);
  box.remove(b);
  box.flush();
  EXPECT_TRUE(a.letGo);
  EXPECT_TRUE(b.letGo);
  EXPECT_FALSE(box.recorder.broken);
}

// A flush while another thread hands reports over returns at once, leaving to that thread
// what it made: the one handing over takes it over before it stops, after what it held.
TEST(ReportOutbox, AFlushWhileAnotherHandsOverLeavesItWhatWasMadeMeanwhile) {
  Outbox box;
  std::atomic<bool> madeMeanwhile{false};
  std::thread::id handedOn;
  Conn& a = box.connection("a", [&](Conn&) {
    while (!madeMeanwhile) std::this_thread::yield();
  });
  Conn& b = box.connection("b", [&](Conn&) { handedOn = std::this_thread::get_id(); });
  {
    dispatch::MutexLock lock(box.outbox.mutex());
    box.make(a, Report::Kind::Response);
  }
  std::thread flusher([&box] { box.flush(); });
  while (a.impl.engineBlocksOut.load() == 0) std::this_thread::yield();
  {
    dispatch::MutexLock lock(box.outbox.mutex());
    box.make(b, Report::Kind::Response);
  }
  box.flush();  // returns at once: a hand-over is under way
  EXPECT_TRUE(box.recorder.logOf(b).empty());
  madeMeanwhile = true;
  const std::thread::id flusherId = flusher.get_id();
  flusher.join();
  EXPECT_EQ(box.recorder.logOf(a), (std::vector<std::string>{"ran 1"}));
  EXPECT_EQ(box.recorder.logOf(b), (std::vector<std::string>{"ran 2"}));
  EXPECT_EQ(handedOn, flusherId);
  EXPECT_FALSE(box.recorder.broken);
}

// A removal waits for a hand-over under way on another thread, which may hold reports of
// the connection taken out before, and returns once it ended; from inside a hand-over (a
// delivery that runs its block where it is given) it returns at once.
TEST(ReportOutbox, ARemovalWaitsForAHandOverUnderWayElsewhereButNotFromInsideOne) {
  Outbox box;
  std::atomic<bool> removerWaits{false};
  Conn* other = nullptr;
  // The flusher's delivery of `a` holds its block until the remover is inside its wait:
  // the remover holds the lock from before it drops until its wait lets go of it.
  Conn& a = box.connection("a", [&](Conn&) {
    while (!removerWaits) std::this_thread::yield();
    box.mu.lock();
    box.mu.unlock();
    box.remove(*other);  // from inside this hand-over: no wait for it
  });
  other = &box.connection("other");
  {
    dispatch::MutexLock lock(box.outbox.mutex());
    box.make(a, Report::Kind::Response);
  }
  std::thread flusher([&box] { box.flush(); });
  // Once a hand-over is under way, a's report was taken out before the remover drops.
  while (a.impl.engineBlocksOut.load() == 0) std::this_thread::yield();
  {
    dispatch::MutexLock lock(box.outbox.mutex());
    box.outbox.drop(&a.impl);
    removerWaits = true;
    box.outbox.awaitHandOverElsewhere();
    EXPECT_EQ(box.recorder.logOf(a), (std::vector<std::string>{"ran 1"}))
        << "the removal returned while a hand-over holding its report was under way";
  }
  flusher.join();
  EXPECT_TRUE(other->removed);
  EXPECT_FALSE(box.recorder.broken);
}

// A block for the flushing thread's own loop runs in that pass (returned to the caller)
// only when no earlier block of its connection is still queued there: else it queues
// behind it, so the connection's reports keep their order. Another loop's connection is
// handed to its loop.
TEST(ReportOutbox, GivesTheCallersLoopItsBlocksOnlyWhenNoneOfTheirConnectionIsQueued) {
  Outbox box;
  dispatch::RunLoop here, other;
  Conn& a = box.connection("a");
  Conn& b = box.connection("b");
  a.impl.deliver = RunLoopDelivery{&here};
  b.impl.deliver = RunLoopDelivery{&other};
  // The blocks run on this thread; each loop's hold one connection's.
  Running running(box.recorder, nullptr);
  auto make = [&box](Conn& c) {
    dispatch::MutexLock lock(box.outbox.mutex());
    box.make(c, Report::Kind::Response);
  };
  make(a);  // 1, flushed by another thread: queued on a's loop
  std::thread([&box] { box.flush(); }).join();
  EXPECT_EQ(a.impl.engineBlocksOut.load(), 1);
  make(a);  // 2
  make(b);  // 3
  auto runHere = box.outbox.flush(&here);
  EXPECT_TRUE(runHere.empty()) << "a block ran ahead of its connection's block queued before it";
  tRunning = &a;
  here.drain();
  tRunning = &b;
  other.drain();
  tRunning = nullptr;
  EXPECT_EQ(box.recorder.logOf(a), (std::vector<std::string>{"ran 1", "ran 2"}));
  EXPECT_EQ(box.recorder.logOf(b), (std::vector<std::string>{"ran 3"}));

  make(a);  // 4: nothing of a's out, so the pass that read it runs it
  runHere = box.outbox.flush(&here);
  ASSERT_EQ(runHere.size(), 1u);
  EXPECT_EQ(a.impl.engineBlocksOut.load(), 1);
  tRunning = &a;
  runHere[0]();
  tRunning = nullptr;
  EXPECT_EQ(a.impl.engineBlocksOut.load(), 0);
  EXPECT_EQ(box.recorder.logOf(a), (std::vector<std::string>{"ran 1", "ran 2", "ran 4"}));
  EXPECT_FALSE(box.recorder.broken);
}

// Seeded random sequences of acts from several threads at once, each act as the engine
// makes it: reports made (a body's pieces added to the last report when it is the
// transfer's), flushes, queuings on run loops (an adding thread's, the engine's thread
// flushing what one leaves), a loop's own thread flushing and running at once what it
// may (the pass that read an answer), a transfer's hold let go, the holds let go taken by
// a caller leaving the lock, and connections removed (a new one taking its place). Some
// connections deliver to one of two run loops, each run by a thread of its own, where a
// block now and then runs passes of its loop nested (a handler that drains the loop
// before it answers). Checked right after each act:
// one thread hands over at a time, each connection's reports run in the order made and
// on its loop, nothing reaches a connection whose removal returned, a queuing on run loops
// hands over nothing for a delivery that runs its block where it is given, no hold goes
// with the lock held, the taker hears no more body than ran and nothing of a transfer over.
// Each actor ends with a flush, so once all are done every report made was handed over by
// whichever thread was flushing (one that found another flushing leaves its reports to
// it), and the loops run every one handed to them.
TEST(ReportOutbox, RandomActsFromSeveralThreadsKeepItsRules) {
  constexpr int kSeeds = 24;
  constexpr int kActors = 3;
  constexpr int kActs = 300;
  constexpr int kSlots = 6;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Outbox box;
    // After the outbox, so they end first: a block of theirs left queued refers to it.
    dispatch::RunLoop loops[2];
    std::atomic<bool> stopLoops{false};
    std::vector<std::thread> loopThreads;
    for (auto& loop : loops) {
      loopThreads.emplace_back([&box, &stopLoops, &loop] {
        Running running(box.recorder, nullptr);
        tLoop = &loop;
        while (!stopLoops) loop.runOnce(0.002);
        loop.drain();
        tLoop = nullptr;
      });
    }
    // Slot i delivers where it is given (i % 3 == 0) or to loop i % 3 - 1.
    auto connectionFor = [&](int slot, int number) -> Conn& {
      const std::string name = "c" + std::to_string(number);
      return slot % 3 == 0 ? box.connection(name) : box.connectionOnLoop(name, loops[slot % 3 - 1]);
    };
    std::vector<Conn*> slots;
    for (int i = 0; i < kSlots; ++i) slots.push_back(&connectionFor(i, i));
    int made = kSlots;

    auto act = [&](std::mt19937& random) {
      const int pick = static_cast<int>(random() % kSlots);
      switch (random() % 11) {
        case 0:
        case 1:
        case 2:
        case 3: {  // a report made
          dispatch::MutexLock lock(box.outbox.mutex());
          Conn& c = *slots[pick];
          const unsigned kind = random() % 10;
          const std::size_t bytes = 1 + random() % 64;
          Report* last = box.outbox.last();
          if (kind < 6 && last && last->kind == Report::Kind::Data && last->impl == &c.impl &&
              last->generation == c.generation && random() % 2) {
            last->body.append(kFiller, bytes);
          } else {
            box.make(c, kind < 2 ? Report::Kind::Response : kind < 8 ? Report::Kind::Data : Report::Kind::Finish,
                     kind >= 2 && kind < 8 ? bytes : 0);
          }
          break;
        }
        case 4:
        case 5:
          box.flush();
          break;
        case 6: {  // an adding thread, holding its own report lock, hands over only what
                   // goes to run loops; else the engine's thread, woken
          tQueuingOnRunLoops = true;
          const bool whole = box.outbox.queueOnRunLoops();
          tQueuingOnRunLoops = false;
          if (!whole) box.flush();
          break;
        }
        case 7: {  // a transfer's hold let go, to go with the next hand-over
          dispatch::MutexLock lock(box.outbox.mutex());
          box.outbox.release(slots[pick]->hold);
          break;
        }
        case 8: {  // a caller leaving the lock drops the holds let go
          std::vector<std::shared_ptr<URLConnection>> released;
          dispatch::MutexLock lock(box.outbox.mutex());
          released = box.outbox.takeReleased();
          lock.unlock();
          break;
        }
        case 9: {  // a loop's thread read an answer: it flushes, and runs at once what it
                   // may; or a handler there drains the loop before it answers
          dispatch::RunLoop& loop = loops[random() % 2];
          if (random() % 2) {
            loop.performBlock([&box, &loop] {
              for (auto& run : box.outbox.flush(&loop)) run();
            });
          } else {
            loop.performBlock([&loop] { loop.drain(); });
          }
          break;
        }
        default: {  // a connection removed; a new one takes its slot
          Conn* gone = nullptr;
          {
            dispatch::MutexLock lock(box.outbox.mutex());
            gone = slots[pick];
            slots[pick] = &connectionFor(pick, made++);
          }
          box.remove(*gone, random() % 2);
          break;
        }
      }
    };

    // The connections are made under the outbox's lock, by any actor: their list is read
    // after every act under it too.
    std::vector<std::thread> actors;
    for (int n = 0; n < kActors; ++n) {
      actors.emplace_back([&, n] {
        std::mt19937 random(static_cast<unsigned>(seed * 100 + n));
        for (int i = 0; i < kActs && !box.recorder.broken; ++i) {
          act(random);
          dispatch::MutexLock lock(box.outbox.mutex());
          box.recorder.expectConsistent(box.conns);
        }
        box.flush();
      });
    }
    for (auto& actor : actors) actor.join();
    // The loops run what was handed to them (the bound only keeps a fault from hanging).
    for (int wait = 0; wait < 30000 && !box.recorder.broken; ++wait) {
      bool all = true;
      for (Conn* c : slots) all = all && box.recorder.allRan(*c);
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopLoops = true;
    for (auto& thread : loopThreads) thread.join();
    if (box.recorder.broken) return;

    for (Conn* c : slots) box.recorder.expectAllRan(*c);
    for (Conn* c : slots) box.remove(*c);
    box.flush();
    for (auto& loop : loops) loop.drain();  // what the last flush gave them
    for (const auto& c : box.conns) {
      EXPECT_TRUE(c->letGo) << c->name << ": a hold on it was never let go";
      EXPECT_EQ(c->impl.engineBlocksOut.load(), 0) << c->name;
    }
    EXPECT_FALSE(box.recorder.broken);
  }
}

// A burst of reports for one run loop waits there in one list behind one block; a report
// that runs the loop nested, waiting for another connection's report queued behind it,
// sees that report run in the nested pass.
TEST(ReportOutbox, AReportThatRunsItsLoopNestedSeesTheReportsWaitingBehindIt) {
  Outbox box;
  dispatch::RunLoop loop;
  Conn& waiter = box.connectionOnLoop("waiter", loop);
  Conn& answer = box.connectionOnLoop("answer", loop);
  {
    dispatch::MutexLock lock(box.outbox.mutex());
    box.make(waiter, Report::Kind::Response);  // 1
    box.make(answer, Report::Kind::Finish);    // 2
  }
  std::thread([&box] { box.flush(); }).join();
  EXPECT_EQ(waiter.impl.engineBlocksOut.load(), 1);
  EXPECT_EQ(answer.impl.engineBlocksOut.load(), 1);
  // The waiter's delegate waits for the other's answer by running the loop nested (the
  // bound only keeps a fault from hanging the test).
  bool answeredInside = false;
  Running running(box.recorder, nullptr);
  tLoop = &loop;
  tAfterRan = [&](const Report& r) {
    if (r.impl != &waiter.impl) return;
    answeredInside = loop.runUntil([&] { return box.recorder.allRan(answer); }, 30);
  };
  loop.drain();
  tAfterRan = nullptr;
  tLoop = nullptr;
  EXPECT_TRUE(answeredInside) << "the report behind the one that ran its loop nested was stranded";
  EXPECT_EQ(box.recorder.logOf(answer), (std::vector<std::string>{"ran 2"}));
  EXPECT_EQ(waiter.impl.engineBlocksOut.load(), 0);
  EXPECT_EQ(answer.impl.engineBlocksOut.load(), 0);
  EXPECT_FALSE(box.recorder.broken);
}

// A run loop that ends with reports waiting for it takes them with it: they never run, their
// holds on the connection go, and nothing of their connection counts as queued any more.
TEST(ReportOutbox, ALoopThatEndsTakesTheReportsWaitingForItWithIt) {
  Outbox box;
  auto loop = std::make_unique<dispatch::RunLoop>();
  Conn& a = box.connectionOnLoop("a", *loop);
  {
    dispatch::MutexLock lock(box.outbox.mutex());
    box.make(a, Report::Kind::Response);
    box.make(a, Report::Kind::Data, 3);
  }
  std::thread([&box] { box.flush(); }).join();
  box.remove(a);
  EXPECT_FALSE(a.letGo) << "the reports waiting for the loop hold the connection";
  loop.reset();
  EXPECT_TRUE(a.letGo);
  EXPECT_EQ(a.impl.engineBlocksOut.load(), 0);
  EXPECT_TRUE(box.recorder.logOf(a).empty());
  EXPECT_FALSE(box.recorder.broken);
}

// A loop's owner may end it as soon as the last report it waits for has run, whichever of
// the list's blocks ran it: whoever handed that report over is done with the loop by then.
// Several loops at once, each ended by its own thread the moment its connection's last
// report ran, while one thread hands the reports over one at a time, at seeded random
// moments, so each joins a list whose block may be running and taking what joins it.
// A hand-over still touching an ended loop is a fault the sanitizers see.
TEST(ReportOutbox, ALoopMayEndAsSoonAsTheLastReportItWaitsForHasRun) {
  constexpr int kRounds = 40;
  constexpr int kLoops = 4;
  constexpr int kReports = 8;  // the last a Finish
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mt19937 random(static_cast<std::mt19937::result_type>(round));
    Outbox box;
    struct Owner {
      std::unique_ptr<dispatch::RunLoop> loop = std::make_unique<dispatch::RunLoop>();
      Conn* conn = nullptr;
      std::atomic<bool> finished{false};
      std::atomic<bool> ended{false};
      std::thread thread;
    };
    std::vector<std::unique_ptr<Owner>> owners;
    for (int i = 0; i < kLoops; ++i) {
      auto& o = *owners.emplace_back(std::make_unique<Owner>());
      o.conn = &box.connectionOnLoop("c" + std::to_string(i), *o.loop);
    }
    for (auto& owned : owners) {
      Owner& o = *owned;
      o.thread = std::thread([&box, &o] {
        Running running(box.recorder, nullptr);
        tLoop = o.loop.get();
        tAfterRan = [&o](const Report& r) {
          if (r.kind == Report::Kind::Finish) o.finished = true;
        };
        // The bound only keeps a fault from hanging the test.
        const bool finished = o.loop->runUntil([&o] { return o.finished.load(); }, 30);
        tAfterRan = nullptr;
        tLoop = nullptr;
        o.loop.reset();  // at once: nothing more is waited for
        o.ended = finished;
      });
    }
    for (int k = 0; k < kReports; ++k) {
      for (auto& o : owners) {
        {
          dispatch::MutexLock lock(box.outbox.mutex());
          box.make(*o->conn, k + 1 < kReports ? Report::Kind::Data : Report::Kind::Finish, 1 + random() % 64);
        }
        box.flush();
        // A few microseconds or none, spun, not slept: the hand-overs meet the loops'
        // blocks at every point of their runs.
        const auto spins = random() % 20000;
        for (std::atomic<unsigned> i = 0; i < spins; ++i) {
        }
      }
    }
    for (auto& o : owners) {
      o->thread.join();
      EXPECT_TRUE(o->ended) << o->conn->name << ": its last report never ran";
      EXPECT_TRUE(box.recorder.allRan(*o->conn));
      EXPECT_EQ(o->conn->impl.engineBlocksOut.load(), 0);
    }
    EXPECT_FALSE(box.recorder.broken);
  }
}

}  // namespace
}  // namespace net::detail
