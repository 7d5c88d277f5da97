// The decision on a request line, on the cases a socket test cannot easily send: the edges
// of both bounds, lines the library must see as sent, and refused lines of odd shapes.
#include "tools/adserver/first_line_decision.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using adserver::kLibraryRequestLineBound;
using adserver::kLongTargetPath;
using adserver::kMaximumRequestLine;
using adserver::FirstLineDecision;
using Outcome = adserver::FirstLineDecision::Outcome;

// A line of exactly `length` bytes: `head`, then 'a' up to where `tail` ends it.
std::string lineOf(std::size_t length, const std::string& head, const std::string& tail) {
  return head + std::string(length - head.size() - tail.size(), 'a') + tail;
}

TEST(AdServerFirstLineDecision, TakenLinesGoToTheLibraryAsSentOrWithTheirLongTargetKeptAside) {
  const std::string version = " HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string line;
    bool rewritten;
  } cases[] = {
      {"short", "GET /qads/ad?slotname=a HTTP/1.1\r\n", false},
      {"at the library's bound", lineOf(kLibraryRequestLineBound, "GET /q?d=", version), false},
      {"one over it", lineOf(kLibraryRequestLineBound + 1, "GET /q?d=", version), true},
      {"at ours, ending in its newline", lineOf(kMaximumRequestLine, "POST /m?d=", version), true},
      {"only LF", lineOf(9000, "GET /q?d=", " HTTP/1.1\n"), true},
      // Without two spaces there is no target to take out: the library refuses the line.
      {"no space", lineOf(9000, "GET/q?d=", "\r\n"), false},
      {"one space, no version", lineOf(9000, "GET /q?d=", "\r\n"), false},
      // A method or version that alone fills the library's bound is not rewritten either.
      {"method fills the bound", lineOf(9000, "", " /q HTTP/1.1\r\n"), false},
      {"version fills the bound", "GET /q " + lineOf(8500, "HTTP/1.1", "\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FirstLineDecision r = adserver::decideFirstLine(c.line);
    ASSERT_EQ(r.outcome, Outcome::Taken);
    EXPECT_TRUE(r.method.empty() && r.path.empty() && r.query.empty());
    if (!c.rewritten) {
      EXPECT_EQ(r.line, c.line);
      EXPECT_TRUE(r.longTarget.empty());
      continue;
    }
    const auto first = c.line.find(' ');
    const auto last = c.line.rfind(' ');
    EXPECT_EQ(r.longTarget, c.line.substr(first + 1, last - first - 1));
    EXPECT_EQ(r.line, c.line.substr(0, first + 1) + std::string(kLongTargetPath) + c.line.substr(last));
    EXPECT_LE(r.line.size(), kLibraryRequestLineBound);
  }
}

TEST(AdServerFirstLineDecision, ALineWithoutItsNewlineIsDroppedOrAtOurBoundRefusedWithWhatItNames) {
  EXPECT_EQ(adserver::decideFirstLine("").outcome, Outcome::Incomplete);
  EXPECT_EQ(adserver::decideFirstLine("GET /qads/ad?slot").outcome, Outcome::Incomplete);
  EXPECT_EQ(adserver::decideFirstLine("GET /qads/ad HTTP/1.1\r").outcome, Outcome::Incomplete);
  EXPECT_EQ(adserver::decideFirstLine(lineOf(kMaximumRequestLine - 1, "GET /q?d=", "")).outcome,
            Outcome::Incomplete);
  struct Case {
    const char* name;
    std::string line;
    const char* method;
    std::string path;
    std::string query;
  } cases[] = {
      {"path and query", lineOf(kMaximumRequestLine, "GET /qads/ad?d=", ""), "GET", "/qads/ad",
       "d=" + std::string(1024 - 11, 'a')},
      {"no query", lineOf(kMaximumRequestLine, "GET /qads/ad", ""), "GET", "/qads/ad" + std::string(1024 - 8, 'a'),
       ""},
      {"\"?\" past the target's cut", lineOf(kMaximumRequestLine, "GET /p", "?x"), "GET", "/p" + std::string(1022, 'a'),
       ""},
      {"the cut runs past the target", "GET /p?" + std::string(kMaximumRequestLine - 7, ' '), "GET", "/p", std::string(1021, ' ')},
      {"no space", lineOf(kMaximumRequestLine, "GET", ""), "GETaaaaaaaaaaaaa", "", ""},
      {"long method", lineOf(kMaximumRequestLine, "", " /p?q"), "aaaaaaaaaaaaaaaa", "/p", "q"},
      {"with its CR", lineOf(kMaximumRequestLine, "GET /p?", "\r"), "GET", "/p", std::string(1021, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FirstLineDecision r = adserver::decideFirstLine(c.line);
    ASSERT_EQ(r.outcome, Outcome::Refused);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_TRUE(r.line.empty() && r.longTarget.empty());
  }
}

}  // namespace
