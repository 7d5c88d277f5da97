#pragma once
// Freed memory given back to the system a while after pages go, on a thread of its own,
// never on the main thread. Part of the engine library; called on the main thread.

namespace wv_engine {

// Starts the thread that returns freed memory, once, with the engine.
void startTrimmer();
// A page or a view went: freed memory goes back 2 s from now (several share one return).
void trimSoon();

}  // namespace wv_engine
