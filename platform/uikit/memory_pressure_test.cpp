#include "platform/uikit/memory_pressure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"

namespace uikit {
namespace {

struct CountingDelegate : ApplicationDelegate {
  std::vector<std::string>* log;
  explicit CountingDelegate(std::vector<std::string>* l) : log(l) {}
  void applicationDidReceiveMemoryWarning(const std::shared_ptr<Application>&) override {
    log->push_back(dispatch::isMainThread() ? "delegate" : "delegate:off the main thread");
  }
};

// An application of its own, its delegate and a memory-warning observer, a pipe in
// place of the kernel's trigger, and the clock driven by hand.
class MemoryPressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::Clock::useManual(1'000'000);
    app = std::make_shared<Application>();
    app->setDelegate(std::make_shared<CountingDelegate>(&log));
    token = foundation::NotificationCenter::defaultCenter().addObserverForName(
        kUIApplicationDidReceiveMemoryWarningNotification, app.get(), nullptr,
        [this](const foundation::Notification&) { log.push_back("observer"); });
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    readEnd = fds[0];
    writeEnd = fds[1];
  }
  void TearDown() override {
    source.reset();
    if (writeEnd >= 0) ::close(writeEnd);
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
    foundation::Clock::useSystem();
  }
  void watch() { source = std::make_unique<MemoryPressureSource>(readEnd, POLLIN, app, 30); }
  void event() { ASSERT_EQ(::write(writeEnd, "!", 1), 1); }
  // Serves what is ready: the event, then the warning's block queued by it.
  void serve() {
    auto& loop = dispatch::RunLoop::main();
    for (int i = 0; i < 4; ++i) loop.runOnce(0);
  }
  int warnings() const {
    int n = 0;
    for (const auto& entry : log) n += entry == "delegate";
    return n;
  }

  std::shared_ptr<Application> app;
  std::vector<std::string> log;
  foundation::NotificationCenter::ObserverToken token;
  int readEnd = -1;
  int writeEnd = -1;
  std::unique_ptr<MemoryPressureSource> source;
};

TEST_F(MemoryPressureTest, AnEventWarnsOnceOnTheMainThreadAndEventsWithinTheGapAreDropped) {
  watch();
  serve();
  EXPECT_TRUE(log.empty()) << "no event, no warning";

  event();
  serve();
  EXPECT_EQ(log, (std::vector<std::string>{"delegate", "observer"}));

  // Pressure that lasts: the kernel fires every window, the application hears none.
  foundation::Clock::advance(2);
  event();
  serve();
  foundation::Clock::advance(27);
  event();
  serve();
  EXPECT_EQ(warnings(), 1);

  // Past the gap since the warning, the next event warns again.
  foundation::Clock::advance(2);
  event();
  serve();
  EXPECT_EQ(warnings(), 2);
  EXPECT_EQ(log.size(), 4u);
  EXPECT_TRUE(source->isWatching());

  source.reset();
  EXPECT_EQ(::fcntl(readEnd, F_GETFD), -1) << "the descriptor is closed with the source";
}

TEST_F(MemoryPressureTest, AHangUpEndsTheWatchAndTheLoopNoLongerWakesForIt) {
  watch();
  ::close(writeEnd);
  writeEnd = -1;
  auto& loop = dispatch::RunLoop::main();
  EXPECT_TRUE(loop.runOnce(0)) << "the hang-up is seen";
  EXPECT_FALSE(source->isWatching());
  EXPECT_EQ(::fcntl(readEnd, F_GETFD), -1) << "the descriptor is closed at the hang-up";
  // Nothing is left in the wait: a pass finds nothing to run, where a descriptor left
  // hung up would end every wait at once.
  EXPECT_FALSE(loop.runOnce(0));
  EXPECT_TRUE(log.empty());
}

TEST_F(MemoryPressureTest, WhereTheSystemRefusesTheWatchNoWarningsCome) {
  ::close(readEnd);
  readEnd = -1;
  struct Case {
    const char* path;
    const char* trigger;
  };
  // No such file (no pressure information), a file that cannot be opened for writing,
  // and triggers the kernel refuses (or no pressure information at all).
  const Case cases[] = {
      {"/nonexistent/pressure/memory", MemoryPressureSource::kTrigger},
      {"/proc/self/stat", MemoryPressureSource::kTrigger},
      {MemoryPressureSource::kPressurePath, "some 0 0"},
      {MemoryPressureSource::kPressurePath, "none of it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with \"" + c.trigger + "\"");
    EXPECT_EQ(MemoryPressureSource::watchSystem(app, c.path, c.trigger), nullptr);
  }
  serve();
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace uikit
