/*
 * Tests how the notification centre matches posts by name and object, how it limits posts meant
 * only for an object's observers, and how it delivers through an executor. ManualExecutor queues
 * blocks and runs them only from runAll, and its `current` flag decides whether the centre
 * delivers inline or queues. Observers are registered in a fixed order, and each test checks the
 * exact sequence of handler calls, so the expected lists also prove that delivery follows
 * registration order.
 */
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <deque>

namespace foundation {
namespace {

// Runs blocks only when told, so a test sees exactly when queued delivery happens.
struct ManualExecutor : Executor {
  // Blocks queued by the centre, in order, until runAll.
  std::deque<std::function<void()>> blocks;
  bool current = false;
  void execute(std::function<void()> b) override { blocks.push_back(std::move(b)); }
  bool runsOnCurrentThread() const override { return current; }
  // `current` stays true while the blocks run, as it would on the executor's own thread. The loop
  // drains blocks queued during the run too.
  void runAll() {
    current = true;
    while (!blocks.empty()) {
      // Moved out and popped before running, so a block that queues another does not disturb the
      // deque entry being run.
      auto b = std::move(blocks.front());
      blocks.pop_front();
      b();
    }
    current = false;
  }
};

TEST(NotificationCenter, DeliversByNameAndObjectAndStopsAfterRemoval) {
  NotificationCenter center;
  auto sender = std::make_shared<int>(1);
  auto other = std::make_shared<int>(2);
  std::vector<std::string> got;
  auto byName = center.addObserverForName("A", nullptr, nullptr, [&](const Notification& n) {
    got.push_back("any:" + n.name + ":" + *stringForKey(n.userInfo, "k"));
  });
  auto byObject = center.addObserverForName("A", sender.get(), nullptr, [&](const Notification&) { got.push_back("sender"); });
  auto all = center.addObserverForName("", nullptr, nullptr, [&](const Notification& n) { got.push_back("all:" + n.name); });

  // The sender post reaches all three observers in registration order: byName, byObject, all.
  center.postNotificationName("A", sender, {{"k", Value("v")}});
  // `other` is not the object byObject watches, so only the name-wide and all-names observers hear
  // it.
  center.postNotificationName("A", other, {{"k", Value("w")}});
  // "B" with no object reaches only the observer of every name.
  center.postNotificationName("B");
  EXPECT_EQ(got, (std::vector<std::string>{"any:A:v", "sender", "all:A", "any:A:w", "all:A", "all:B"}));

  got.clear();
  center.removeObserver(byName);
  center.removeObserver(all);
  center.postNotificationName("A", sender, {{"k", Value("v")}});
  // Only byObject remains after the two removals.
  EXPECT_EQ(got, (std::vector<std::string>{"sender"}));
}

// What is posted on an object's behalf reaches only the observers of that very object:
// neither those of any sender (of its name or of every name) nor those of another object.
TEST(NotificationCenter, APostToObserversOfItsObjectReachesThoseAlone) {
  NotificationCenter center;
  auto sender = std::make_shared<int>(1);
  auto other = std::make_shared<int>(2);
  std::vector<std::string> got;
  auto byName = center.addObserverForName("A", nullptr, nullptr, [&](const Notification&) { got.push_back("any"); });
  auto all = center.addObserverForName("", nullptr, nullptr, [&](const Notification&) { got.push_back("all"); });
  auto bySender = center.addObserverForName("A", sender.get(), nullptr, [&](const Notification& n) {
    got.push_back("sender:" + *stringForKey(n.userInfo, "k"));
  });
  auto everyOfSender =
      center.addObserverForName("", sender.get(), nullptr, [&](const Notification& n) { got.push_back("sender-all:" + n.name); });
  auto byOther = center.addObserverForName("A", other.get(), nullptr, [&](const Notification&) { got.push_back("other"); });

  // Only the two observers of `sender` hear it, the name-only and every-name ones included.
  // Observers of any object, or of `other`, are skipped.
  center.postNotificationToObserversOfItsObject({"A", sender, {{"k", Value("v")}}});
  EXPECT_EQ(got, (std::vector<std::string>{"sender:v", "sender-all:A"}));
  got.clear();
  // With no object there is no observer of its object, so nothing is delivered.
  center.postNotificationToObserversOfItsObject({"A", nullptr, {}});
  EXPECT_TRUE(got.empty());
  for (const auto& token : {byName, all, bySender, everyOfSender, byOther}) center.removeObserver(token);
}

TEST(NotificationCenter, ObserversWithAnExecutorRunThereUnlessThePosterAlreadyDoes) {
  NotificationCenter center;
  auto exec = std::make_shared<ManualExecutor>();
  int calls = 0;
  auto token = center.addObserverForName("N", nullptr, exec, [&](const Notification&) { ++calls; });
  // The executor is not current, so the block is queued and the handler has not run yet.
  center.postNotificationName("N");
  EXPECT_EQ(calls, 0);
  exec->runAll();
  EXPECT_EQ(calls, 1);

  // Delivered inline, because runsOnCurrentThread now answers true.
  exec->current = true;  // posting from the executor's own thread runs inline
  center.postNotificationName("N");
  EXPECT_EQ(calls, 2);
  exec->current = false;

  center.postNotificationName("N");  // queued, then the observer goes away
  // Removal comes after queuing but before running, so the queued block finds the flag set and
  // skips the handler.
  center.removeObserver(token);
  exec->runAll();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace foundation
