// The roster one timer ticks its members from, with members joining and leaving from
// inside the very ticks that go through it (a page ended from its tick has its view
// released at once, and maybe others with it).

#include "platform/webkit/engine/host/tick_roster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace wv_engine {
namespace {

struct Member {
  int id = 0;
};

// Several members each doing something to the roster from inside their own tick; over
// seeded sequences of such passes every pass ticks, in joining order, exactly the members
// there at its start that no tick before theirs removed, each once, and leaves the roster
// holding exactly the members still in.
TEST(TickRoster, EveryMemberThereAtAPassIsTickedOnceInOrderWhateverTheTicksAddOrRemove) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<std::unique_ptr<Member>> made;
    std::vector<Member*> in;  // the model: the members in joining order
    TickRoster<Member> roster;
    auto join = [&] {
      made.push_back(std::make_unique<Member>(Member{static_cast<int>(made.size())}));
      roster.add(made.back().get());
      in.push_back(made.back().get());
    };
    auto leave = [&](Member* m) {
      roster.remove(m);
      in.erase(std::remove(in.begin(), in.end(), m), in.end());
    };
    const int start = static_cast<int>(random() % 8);
    for (int i = 0; i < start; ++i) join();
    for (int pass = 0; pass < 12; ++pass) {
      const std::vector<Member*> atStart = in;
      std::set<Member*> removedUnticked;
      std::vector<Member*> ticked;
      roster.tick([&](Member* m) {
        ASSERT_NE(std::find(atStart.begin(), atStart.end(), m), atStart.end()) << "joined during the pass";
        ASSERT_EQ(removedUnticked.count(m), 0u) << "ticked after it left";
        ASSERT_EQ(std::find(ticked.begin(), ticked.end(), m), ticked.end()) << "ticked twice";
        ticked.push_back(m);
        // What a tick does: nothing, join, remove itself (perhaps again), remove another
        // (ticked already or not yet), or several at once.
        const int acts = static_cast<int>(random() % 3);
        for (int a = 0; a < acts; ++a) {
          switch (random() % 4) {
            case 0:
              join();
              break;
            case 1:
              leave(m);  // again, perhaps: one no longer in changes nothing
              break;
            default:
              if (!in.empty()) {
                Member* other = in[random() % in.size()];
                if (std::find(ticked.begin(), ticked.end(), other) == ticked.end()) removedUnticked.insert(other);
                leave(other);
              }
          }
        }
      });
      std::vector<Member*> expected;
      for (Member* m : atStart)
        if (!removedUnticked.count(m)) expected.push_back(m);
      EXPECT_EQ(ticked, expected);
      // The roster holds what the model holds, in order: the next pass shows it.
      std::vector<Member*> next;
      roster.tick([&](Member* m) { next.push_back(m); });
      EXPECT_EQ(next, in);
      EXPECT_EQ(roster.size(), in.size());
      // Now and then a quiet spell of joins and leaves between passes.
      if (random() % 3 == 0) join();
      if (!in.empty() && random() % 3 == 0) leave(in[random() % in.size()]);
    }
  }
}

}  // namespace
}  // namespace wv_engine
