#pragma once
// Tests and drivers at their top level only (never inside a phase of anything): brings the
// drawing of `view`'s tree up to date (View::updateDrawingThen), running the main loop
// until it is, at most `seconds` of real time. Whether it completed.

#include "platform/dispatch/run_loop.h"
#include "platform/uikit/view.h"

namespace uikit {

inline bool bringDrawingUpToDate(View& view, double seconds = 30) {
  auto done = std::make_shared<bool>(false);
  view.updateDrawingThen([done] { *done = true; });
  return dispatch::RunLoop::main().runUntil([done] { return *done; }, seconds);
}

}  // namespace uikit
