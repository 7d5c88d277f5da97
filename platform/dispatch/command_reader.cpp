#include "platform/dispatch/command_reader.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dispatch/thread_checks.h"

namespace dispatch {

// What the reader keeps, shared with the blocks it queues on the loop: one that runs after
// the reader is gone finds nothing to do.
struct CommandReader::State : std::enable_shared_from_this<State> {
  RunLoop& loop;
  std::function<void(const std::string&)> onLine;
  Block onEnd;
  Options options;
  int in = -1;
  RunLoop::Id source = 0;
  std::string pending;  // the line under way, never longer than the bound
  // A line found too long to be a command: the rest of it, up to its line break, is read
  // and dropped, so it gets one answer, not another for each piece of it.
  bool dropping = false;
  bool busy = false;
  bool readScheduled = false;
  bool quitting = false;
  bool stopping = false;  // SIGINT or SIGTERM came: no command after the one under way

  State(RunLoop& l, std::function<void(const std::string&)> line, Block end, Options o)
      : loop(l), onLine(std::move(line)), onEnd(std::move(end)), options(std::move(o)) {}

  void checkThread() const {
#ifndef NDEBUG
    if (&RunLoop::current() != &loop) detail::threadCheckFailed("must run on the reader's loop", __FILE__, __LINE__);
#endif
  }

  // Runs `f` on this state if it is still there.
  template <class F>
  Block weakly(F f) {
    return [weak = weak_from_this(), f] {
      if (auto self = weak.lock()) f(*self);
    };
  }

  void watch() { source = loop.addFileDescriptorSource(in, weakly([](State& s) { s.onReadable(); })); }

  void onReadable() {
    if (!options.betweenPassesOnly) return readCommands();
    if (source) loop.removeFileDescriptorSource(source);
    source = 0;
    if (readScheduled) return;
    readScheduled = true;
    loop.performBlockAfterPass(weakly([](State& s) {
      s.readScheduled = false;
      s.readCommands();
    }));
  }

  void readCommands() {
    // Handling a line may run the loop, which may call here again: the lines already read
    // run first, in order.
    if (busy || quitting) return;
    if (stopping) return endIfStopping();
    busy = true;
    if (source) loop.removeFileDescriptorSource(source);
    source = 0;
    if (readAvailable()) watch();
    busy = false;
    endIfStopping();
  }

  void stop() {
    stopping = true;
    loop.performBlockAfterPass(weakly([](State& s) { s.endIfStopping(); }));
  }

  void endIfStopping() {
    if (!stopping || quitting || busy) return;
    quitting = true;
    if (source) loop.removeFileDescriptorSource(source);
    source = 0;
    onEnd();
  }

  // Runs the complete lines that can be read now; answers false at the end of the input.
  bool readAvailable() {
    char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n > 0) {
      std::string_view got(buf, std::size_t(n));
      while (!got.empty()) {
        const std::size_t end = got.find('\n');
        const std::string_view piece = got.substr(0, end);
        // The bound holds for every line, the rest of one already read or all of it in
        // this read: one past it is answered once it is known to be, and dropped.
        if (!dropping && pending.size() + piece.size() > options.maximumLineLength) {
          pending.clear();
          dropping = true;
          if (options.onTooLong) options.onTooLong("error: " + lineTooLong(options.maximumLineLength));
          if (quitting || stopping) return false;
        }
        if (!dropping) pending.append(piece);
        if (end == std::string_view::npos) break;
        got.remove_prefix(end + 1);
        if (std::exchange(dropping, false)) continue;
        onLine(std::exchange(pending, std::string()));
        if (quitting || stopping) return false;
      }
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // The end of the commands: the last unfinished line, then the program ends.
    if (!pending.empty()) onLine(std::exchange(pending, ""));
    if (!quitting) {
      quitting = true;
      onEnd();
    }
    return false;
  }
};

std::string CommandReader::lineTooLong(std::size_t bound) {
  return "the line is longer than " + std::to_string(bound) + " bytes";
}

CommandReader::CommandReader(RunLoop& loop, std::function<void(const std::string&)> onLine, Block onEnd,
                             Options options)
    : state_(std::make_shared<State>(loop, std::move(onLine), std::move(onEnd), std::move(options))) {}

CommandReader::~CommandReader() {
  if (state_->source) state_->loop.removeFileDescriptorSource(state_->source);
}

void CommandReader::attach(int fd) {
  state_->checkThread();
  state_->in = fd;
  state_->watch();
}

void CommandReader::stop() {
  state_->checkThread();
  state_->stop();
}

bool CommandReader::stopping() const { return state_->stopping; }

void CommandReader::finish() { state_->quitting = true; }

}  // namespace dispatch
