#include "platform/dispatch/command_reader.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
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
  options.onTooLong = [&](const std::string&) { ++tooLong; };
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

// The bytes of a pipe not read yet.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A long line of one letter as its length and letter, so a failure reads.
std::string shown(const std::string& line) {
  return line.size() <= 100 ? line : std::to_string(line.size()) + " x " + line.front();
}

// A line past the bound gets one answer in its place among the lines, however it arrives:
// whole in one write (which takes the reader more than one read), in pieces the reader
// reads one at a time, or among other lines in one write; a line at the bound is a
// command. Each case's writes are read one after the other, then the input ends.
TEST_F(CommandReaderTest, EveryLinePastTheBoundIsAnsweredOnceHoweverItArrives) {
  const std::string kTooLong = "error: the line is longer than 4096 bytes";
  ASSERT_EQ(CommandReader::kMaximumLineLength, 4096u);
  const std::string atBound(4096, 'a'), justPast(4097, 'b'), long5000(5000, 'c'), twoReads(8191, 'd'),
      manyReads(20000, 'e');
  const struct {
    const char* shape;
    std::vector<std::string> writes;
    std::vector<std::string> heard;
  } cases[] = {
      {"5,000 bytes in one write", {long5000 + "\nnext\n"}, {kTooLong, "next"}},
      {"one byte past the bound in one write", {justPast + "\nnext\n"}, {kTooLong, "next"}},
      {"8,191 bytes in one write", {twoReads + "\nnext\n"}, {kTooLong, "next"}},
      {"20,000 bytes in one write", {manyReads + "\nnext\n"}, {kTooLong, "next"}},
      {"at the bound in one write", {atBound + "\nnext\n"}, {shown(atBound), "next"}},
      {"5,000 bytes in pieces",
       {long5000.substr(0, 1000), long5000.substr(1000, 3500), long5000.substr(4500), "\nnext\n"},
       {kTooLong, "next"}},
      {"the bound, then one byte more with the line break", {atBound, "x\nnext\n"}, {kTooLong, "next"}},
      {"the bound, then the line break", {atBound, "\nnext\n"}, {shown(atBound), "next"}},
      {"the end of a long line with the next lines", {long5000.substr(0, 2000), long5000.substr(2000) + "\nnext\nthen\n"},
       {kTooLong, "next", "then"}},
      {"among lines in one write",
       {"first\n" + long5000 + "\nsecond\n" + justPast + "\n" + atBound + "\n\n" + twoReads + "\nlast\n"},
       {"first", kTooLong, "second", kTooLong, shown(atBound), "", kTooLong, "last"}},
      {"unfinished at the end of the input", {"first\n" + long5000}, {"first", kTooLong}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<std::string> heard;
    int ended = 0;
    {
      CommandReader reader(
          loop_, [&](const std::string& line) { heard.push_back(shown(line)); }, [&] { ++ended; },
          {.onTooLong = [&](const std::string& answer) { heard.push_back(answer); }});
      reader.attach(fds[0]);
      for (const auto& w : c.writes) {
        ASSERT_EQ(::write(fds[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
        ASSERT_TRUE(loop_.runUntil([&] { return unread(fds[0]) == 0; }, 30));
      }
      ::close(fds[1]);
      ASSERT_TRUE(loop_.runUntil([&] { return ended > 0; }, 30));
      loop_.runOnce(0);
    }
    ::close(fds[0]);
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(ended, 1);
  }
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
