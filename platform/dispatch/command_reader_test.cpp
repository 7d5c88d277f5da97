#include "platform/dispatch/command_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace dispatch {
namespace {

// A pipe standing in for standard input: the test writes the commands, the reader reads them.
class CommandReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void send(const std::string& text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

  RunLoop& loop_ = RunLoop::current();
  int fds_[2] = {-1, -1};
  std::vector<std::string> lines_;
  int ended_ = 0;
};

// Lines in order; a line that grows past the bound is dropped and told once, however many
// pieces the rest of it arrives in, and the reading goes on after its line break; at the
// end the last line without its line break, then the end, once.
TEST_F(CommandReaderTest, ReadsLinesInOrderBoundsThemAndEndsWithTheInput) {
  int tooLong = 0;
  CommandReader::Options options;
  options.maximumLineLength = 8;
  options.onTooLong = [&] { ++tooLong; };
  CommandReader reader(
      loop_, [&](const std::string& line) { lines_.push_back(line); }, [&] { ++ended_; }, options);
  reader.attach(fds_[0]);
  send("one\ntwo\n" + std::string(20, 'x'));
  ASSERT_TRUE(loop_.runUntil([&] { return tooLong == 1; }, 30));
  EXPECT_EQ(lines_, (std::vector<std::string>{"one", "two"}));
  send(std::string(20, 'x'));
  send(std::string(20, 'x') + "\nthree\nlast");
  closeInput();
  ASSERT_TRUE(loop_.runUntil([&] { return ended_ > 0; }, 30));
  EXPECT_EQ(lines_, (std::vector<std::string>{"one", "two", "three", "last"}));
  EXPECT_EQ(tooLong, 1);
  loop_.runOnce(0);
  EXPECT_EQ(ended_, 1);
}

// A stop lets the line under way finish and reads none after it; a program's own end (a
// quit) reads none after it either and is not ended a second time.
TEST_F(CommandReaderTest, AStopOrAQuitEndsTheReadingAfterTheLineUnderWay) {
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "stop");
    lines_.clear();
    ended_ = 0;
    CommandReader* self = nullptr;
    CommandReader reader(
        loop_,
        [&](const std::string& line) {
          lines_.push_back(line);
          if (quit) self->finish();
          else self->stop();
          EXPECT_EQ(ended_, 0) << "the line under way is answered first";
        },
        [&] { ++ended_; }, {});
    self = &reader;
    reader.attach(fds_[0]);
    send("first\nsecond\n");
    ASSERT_TRUE(loop_.runUntil([&] { return !lines_.empty(); }, 30));
    if (!quit) {
      ASSERT_TRUE(loop_.runUntil([&] { return ended_ > 0; }, 30));
      EXPECT_TRUE(reader.stopping());
    }
    send("third\n");
    loop_.runOnce(0);
    EXPECT_EQ(lines_, std::vector<std::string>{"first"});
    EXPECT_EQ(ended_, quit ? 0 : 1);
    // What the reader left unread goes before the next round.
    char buf[64];
    while (::read(fds_[0], buf, sizeof buf) == sizeof buf) {
    }
  }
}

// With betweenPassesOnly, a line that arrives while a block of the loop runs a pass of its
// own is read after the outer pass, not inside the block.
TEST_F(CommandReaderTest, BetweenPassesOnlyReadsNoLineInsideABlockOfTheLoop) {
  CommandReader::Options options;
  options.betweenPassesOnly = true;
  CommandReader reader(
      loop_, [&](const std::string& line) { lines_.push_back(line); }, [&] { ++ended_; }, options);
  reader.attach(fds_[0]);
  std::size_t readInsideTheBlock = 99;
  bool blockDone = false;
  loop_.performBlock([&] {
    send("inner\n");
    loop_.runOnce(1);  // the input is readable: returns at once
    readInsideTheBlock = lines_.size();
    blockDone = true;
  });
  ASSERT_TRUE(loop_.runUntil([&] { return lines_.size() == 1; }, 30));
  EXPECT_TRUE(blockDone);
  EXPECT_EQ(readInsideTheBlock, 0u);
  EXPECT_EQ(lines_, std::vector<std::string>{"inner"});
}

// A reader gone before the blocks it queued run leaves them nothing to do.
TEST_F(CommandReaderTest, BlocksQueuedByAReaderThatIsGoneDoNothing) {
  {
    CommandReader reader(loop_, [&](const std::string& line) { lines_.push_back(line); }, [&] { ++ended_; }, {});
    reader.attach(fds_[0]);
    reader.stop();
  }
  send("late\n");
  loop_.runOnce(0);
  loop_.runOnce(0);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(ended_, 0);
}

}  // namespace
}  // namespace dispatch
