// The turns the pages' requests reach the host in: a page that sends one request among
// pages that sent thousands is served at the next turn, and each page's requests keep the
// order they came in.

#include "platform/webkit/engine/request_turns.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

namespace wv_engine {
namespace {

// A page with a thousand requests waiting, then a second page with one, then a third with
// three: the second's is taken second, the third's come one a round, and the first's
// come in their order around them.
TEST(RequestTurns, APageWithOneRequestIsServedAtTheNextTurnBesideABurst) {
  RequestTurns<int, std::pair<int, int>> turns;  // (page, its request's number)
  for (int i = 0; i < 1000; ++i) turns.push(1, {1, i});
  turns.push(2, {2, 0});
  for (int i = 0; i < 3; ++i) turns.push(3, {3, i});
  EXPECT_EQ(turns.size(), 1004u);
  const std::vector<std::pair<int, int>> first = {{1, 0}, {2, 0}, {3, 0}, {1, 1}, {3, 1}, {1, 2}, {3, 2}, {1, 3}};
  for (const auto& expected : first) EXPECT_EQ(turns.take(), expected);
  for (int i = 4; i < 1000; ++i) EXPECT_EQ(turns.take(), std::make_pair(1, i));
  EXPECT_TRUE(turns.empty());
  // A page served to its end and coming back joins the round at its end.
  turns.push(2, {2, 1});
  turns.push(1, {1, 1000});
  EXPECT_EQ(turns.take(), std::make_pair(2, 1));
  EXPECT_EQ(turns.take(), std::make_pair(1, 1000));
}

// Seeded sequences of pushes and takes by several pages: every item comes out once, each
// page's in the order pushed, and between two takes of one page every other page that had
// items waiting all along is taken once at most (no page waits more than a round).
TEST(RequestTurns, EachPageKeepsItsOrderAndWaitsNoMoreThanARound) {
  for (unsigned seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    RequestTurns<int, std::pair<int, int>> turns;
    std::map<int, int> pushed, taken;
    std::map<int, int> takesOfOthersSince;  // since the page's own last take
    for (int step = 0; step < 2000; ++step) {
      if (turns.empty() || random() % 3 != 0) {
        const int page = static_cast<int>(random() % 6);
        if (!pushed.count(page) || pushed[page] == taken[page]) takesOfOthersSince[page] = 0;
        turns.push(page, {page, pushed[page]++});
        continue;
      }
      const auto [page, number] = turns.take();
      ASSERT_EQ(number, taken[page]++);
      // Six pages: at most the five others between two of its own.
      EXPECT_LE(takesOfOthersSince[page], 5);
      takesOfOthersSince[page] = 0;
      for (auto& [other, count] : takesOfOthersSince)
        if (other != page) ++count;
    }
    while (!turns.empty()) {
      const auto [page, number] = turns.take();
      ASSERT_EQ(number, taken[page]++);
    }
    EXPECT_EQ(pushed, taken);
  }
}

}  // namespace
}  // namespace wv_engine
