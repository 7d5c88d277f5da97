#include "platform/dispatch/stop_signals.h"

#include <gtest/gtest.h>

#include <signal.h>


namespace dispatch {
namespace {

// Either signal reaches the loop as a call on its thread, and the actions the signals had
// before come back with the source's end.
TEST(StopSignals, EachSignalRunsTheBlockOnTheLoopAndTheFormerActionsComeBack) {
  struct sigaction before[2] {};
  ::sigaction(SIGINT, nullptr, &before[0]);
  ::sigaction(SIGTERM, nullptr, &before[1]);
  RunLoop& loop = RunLoop::current();
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    int heard = 0;
    {
      StopSignals stop(loop, [&] { ++heard; });
      ASSERT_EQ(::raise(signal), 0);
      EXPECT_TRUE(loop.runUntil([&] { return heard == 1; }, 30));
      // A second signal is heard again, not lost to the first.
      ASSERT_EQ(::raise(signal), 0);
      EXPECT_TRUE(loop.runUntil([&] { return heard == 2; }, 30));
    }
    struct sigaction after {};
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before[0].sa_handler);
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before[1].sa_handler);
  }
}

}  // namespace
}  // namespace dispatch
