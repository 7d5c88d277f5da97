#include "platform/net/body_pieces.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace net {
namespace {

BodyPieces::Piece bytes(std::size_t n, std::uint8_t from) {
  BodyPieces::Piece p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(from + i);
  return p;
}

TEST(BodyPiecesTest, SmallPiecesJoinUpToTheBoundAndLargeOnesAreTakenOverAsTheyAre) {
  BodyPieces body(100);
  for (int i = 0; i < 10; ++i) body.append(bytes(30, 0));
  EXPECT_EQ(body.size(), 300u);
  EXPECT_EQ(body.pieceCount(), 4u);  // 90, 90, 90, 30: no piece grows past the bound

  auto large = bytes(1000, 7);
  const auto* where = large.data();
  body.append(std::move(large));
  EXPECT_EQ(body.pieceCount(), 5u);
  // Handed on by value: the large piece is the same block all the way, never copied.
  for (int i = 0; i < 4; ++i) body.takeFront();
  auto front = body.takeFront();
  EXPECT_EQ(front.data(), where);
  EXPECT_TRUE(body.empty());

  BodyPieces one;
  auto only = bytes(BodyPieces::kMaxPieceBytes + 1, 1);
  where = only.data();
  one.append(std::move(only));
  EXPECT_EQ(one.join().data(), where);  // a body of one piece is joined without a copy
}

// A move hands the pieces over as they are (no byte copied) and leaves the source empty
// and usable; what was read of the front stays read.
TEST(BodyPiecesTest, AMoveHandsThePiecesOverAndLeavesTheSourceEmpty) {
  BodyPieces body(100);
  auto large = bytes(1000, 3);
  const auto* where = large.data();
  body.append(std::move(large));
  body.append(bytes(10, 0));
  std::uint8_t first[4];
  ASSERT_EQ(body.read(first, 4), 4u);

  BodyPieces moved(std::move(body));
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(body.pieceCount(), 0u);
  EXPECT_EQ(moved.size(), 1006u);
  body.append(bytes(5, 0));  // the source takes a body anew
  EXPECT_EQ(body.size(), 5u);

  BodyPieces assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());
  auto front = assigned.takeFront();
  EXPECT_EQ(front.size(), 996u);
  EXPECT_EQ(front.data(), where);  // the same block all the way
  EXPECT_EQ(front.front(), static_cast<std::uint8_t>(3 + 4));
  EXPECT_EQ(assigned.takeFront().size(), 10u);
  EXPECT_TRUE(assigned.empty());
}

// Any mix of appends (copied and handed over), reads, pieces taken and joins gives back
// the body in order, every byte once, and keeps its size right after each step.
TEST(BodyPiecesTest, AnySequenceGivesTheBodyBackInOrder) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    const std::size_t bound = 1 + random() % 300;
    BodyPieces body(bound);
    std::string written, taken;
    std::uint8_t next = 0;
    auto write = [&](std::size_t n) {
      auto p = bytes(n, next);
      next = static_cast<std::uint8_t>(next + n);
      written.append(p.begin(), p.end());
      return p;
    };
    for (int step = 0; step < 400; ++step) {
      switch (random() % 6) {
        case 0: {
          auto p = write(random() % 700);
          body.append(p.data(), p.size(), random() % 1000);
          break;
        }
        case 1:
          body.append(write(random() % 700));
          break;
        case 2: {
          std::string buffer(random() % 500, '\0');
          buffer.resize(body.read(buffer.data(), buffer.size()));
          taken += buffer;
          break;
        }
        case 3:
          if (!body.empty()) {
            auto p = body.takeFront();
            EXPECT_FALSE(p.empty());
            taken.append(p.begin(), p.end());
          }
          break;
        case 4: {
          auto all = body.join();
          taken.append(all.begin(), all.end());
          EXPECT_TRUE(body.empty());
          break;
        }
        case 5:
          if (random() % 20 == 0) {  // dropped: what it held is not taken
            written.resize(taken.size());
            body.clear();
          }
          break;
      }
      ASSERT_EQ(body.size(), written.size() - taken.size()) << "seed " << seed << " step " << step;
    }
    auto rest = body.join();
    taken.append(rest.begin(), rest.end());
    EXPECT_EQ(taken, written) << "seed " << seed;
  }
}

}  // namespace
}  // namespace net
