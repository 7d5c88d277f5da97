#include "platform/foundation/uncaught_exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace foundation_uncaught_exception_test {

struct TimingsUnsaved : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct NotAnException {
  int code;
};

// Throws `thrown` where nothing catches it: on a thread of its own, with the terminate path
// hooked as every program with a crash reporter has it.
template <class E>
void throwUncaught(E thrown) {
  foundation::setUncaughtExceptionHandler(nullptr);
  std::thread([thrown] { throw thrown; }).join();
}

// An exception nobody catches ends the process, and standard error says first what it was:
// its type as written in the source and its text.
TEST(UncaughtExceptionDeathTest, TheTypeAndTextReachStandardErrorBeforeTheEnd) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh: no threads of ours in it yet
  EXPECT_DEATH(throwUncaught(std::out_of_range("index 7 past 3")),
               "uncaught exception std::out_of_range: index 7 past 3");
  EXPECT_DEATH(throwUncaught(TimingsUnsaved("the timings' folder went away")),
               "uncaught exception foundation_uncaught_exception_test::TimingsUnsaved: the timings' folder went away");
  EXPECT_DEATH(throwUncaught(NotAnException{3}),
               "uncaught exception of type foundation_uncaught_exception_test::NotAnException");
  EXPECT_DEATH(
      {
        foundation::setUncaughtExceptionHandler(nullptr);
        std::thread([] { foundation::raiseException("NSRangeException", "index 9 beyond bounds"); }).join();
      },
      "uncaught exception NSRangeException: index 9 beyond bounds");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace foundation_uncaught_exception_test
