#pragma once
// The commands of a program driven by text, read from a file descriptor (standard input or
// a script file) one a line on a run loop. Each complete line goes to the handler, in
// order and one at a time: the handler may run the loop (to settle what a command started),
// and the lines read meanwhile wait for it. At the end of the input the last line, even
// without its line break, goes too, and then the program is ended (`onEnd`).
//
// SIGINT and SIGTERM end such a program as the end of its input does (dispatch::StopSignals
// calls stop): once the line under way, if any, is answered, at the end of a pass of the
// loop's outermost run, and no line is read after it.
//
// Made, used and destroyed on the loop's thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/run_loop.h"

namespace dispatch {

class CommandReader {
 public:
  // No command is longer than this many bytes (its line break not counted). A line past it
  // is no command, however it arrives (whole in one read, in pieces, among other lines in
  // one read): it gets one answer, `onTooLong`'s, in its place among the lines, and the
  // rest of it up to its line break is read and dropped, so a line that never ends holds
  // no more than the bound.
  static constexpr std::size_t kMaximumLineLength = 4096;
  // Why a line past `bound` bytes is no command: "the line is longer than 4096 bytes". The
  // reader answers such a line with "error: " and this; a parser of the same lines given
  // one by another way refuses it with this.
  static std::string lineTooLong(std::size_t bound = kMaximumLineLength);

  struct Options {
    // Lines are read only at the end of a pass of the loop's outermost run. What the
    // program is in the middle of may run the loop itself (a page's script evaluated to
    // its answer inside a block of the loop): a line read on such an inner pass would run
    // inside that block, and a command waiting there would wait for work of the loop that
    // cannot start until the block returns. So the source stands down and the reading
    // waits for the end of the pass.
    bool betweenPassesOnly = false;
    // The bound on a line (a test's own, smaller one).
    std::size_t maximumLineLength = kMaximumLineLength;
    // Writes the answer to a line past the bound ("error: " and lineTooLong) where the
    // program writes its answers.
    std::function<void(const std::string&)> onTooLong;
  };

  // `onLine` gets each line read, without its line break. `onEnd` ends the program: it
  // runs once, at the end of the input or when a stop takes effect, unless the program
  // ended itself before (finish).
  CommandReader(RunLoop& loop, std::function<void(const std::string&)> onLine, Block onEnd, Options options);
  // Stops watching the input.
  ~CommandReader();
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

  // Reads commands from `fd` from now on.
  void attach(int fd);
  // SIGINT or SIGTERM came: the program ends once the line under way, if any, is answered.
  void stop();
  // Whether a stop came (a command under way may give up its waiting).
  bool stopping() const;
  // The program ends by a command of its own (a quit): no line is read after the one under
  // way, and `onEnd` is not run (the program ends itself).
  void finish();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dispatch
