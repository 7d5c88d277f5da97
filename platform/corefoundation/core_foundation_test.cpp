/*
 * Checks that CFLog keeps its lines in order with their levels and that clearing empties them. It
 * then walks the version number through its sources: the default, a set value, a numeric
 * environment value, and a non-number that falls back and is logged once.
 */
#include "platform/corefoundation/core_foundation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/log.h"

namespace corefoundation {
namespace {

TEST(CoreFoundation, LogSinkKeepsLinesInOrderWithLevels) {
  clearLoggedLines();
  CFLog(kCFLogLevelError, "first");
  CFLog(kCFLogLevelNotice, "second");
  auto lines = loggedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[1].level, 5);
  clearLoggedLines();
  EXPECT_TRUE(loggedLines().empty());
}

TEST(CoreFoundation, VersionNumberFromEnvironmentThenSetting) {
  ::unsetenv("WARDVANE_CF_VERSION");
  EXPECT_EQ(kCFCoreFoundationVersionNumber(), kDefaultCoreFoundationVersionNumber);
  setCoreFoundationVersionNumber(1240.1);
  EXPECT_EQ(kCFCoreFoundationVersionNumber(), 1240.1);
  ::setenv("WARDVANE_CF_VERSION", "1348.22", 1);
  EXPECT_EQ(kCFCoreFoundationVersionNumber(), 1348.22);
  // A value that is no number is ignored, and said so once, naming it.
  std::vector<std::string> logged;
  // Captures the system log lines; the previous sink is put back before they are compared.
  auto previous = foundation::setLogSink([&](const std::string& line) { logged.push_back(line); });
  ::setenv("WARDVANE_CF_VERSION", "abc", 1);
  // The same "abc" twice checks that the warning is not repeated, and the fallback is the set
  // 1240.1, not the default.
  EXPECT_EQ(kCFCoreFoundationVersionNumber(), 1240.1);
  EXPECT_EQ(kCFCoreFoundationVersionNumber(), 1240.1);
  foundation::setLogSink(previous);
  EXPECT_EQ(logged, std::vector<std::string>{"WARDVANE_CF_VERSION=\"abc\" is not a number and is ignored"});
  ::unsetenv("WARDVANE_CF_VERSION");
  // Puts the default back for later tests.
  setCoreFoundationVersionNumber(kDefaultCoreFoundationVersionNumber);
}

}  // namespace
}  // namespace corefoundation
