#pragma once
// SIGINT and SIGTERM as a source of a run loop: a program that ends on its own (its input
// closed, a quit command) ends the same way when either signal asks it to, with what it
// does at its end done (files written, children ended), rather than being cut off where
// it stands.
//
// The handlers only write a byte to a pipe the loop watches, so nothing but that write
// runs inside a signal, and the signals stay deliverable to every thread and to children
// (no signal mask is changed, and an exec restores the default action). They restart
// what they interrupt (SA_RESTART): the loop's own wait is woken by the pipe.
//
// One at a time in a process; made, and destroyed, on the loop's thread.

#include "platform/dispatch/run_loop.h"

namespace dispatch {

class StopSignals {
 public:
  // From now on `onStop` runs on `loop`'s thread, at a pass of the loop, for each burst
  // of SIGINT or SIGTERM.
  StopSignals(RunLoop& loop, Block onStop);
  // Puts back the actions the signals had before.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  RunLoop& loop_;
  RunLoop::Id source_ = 0;
  int pipe_[2] = {-1, -1};
};

}  // namespace dispatch
