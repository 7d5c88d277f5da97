#pragma once
// Freed memory given back to the system a while after pages go, on the main thread when its
// loop is idle. Part of the engine library; called on the main thread.

namespace wv_engine {

// A page or a view went: freed memory goes back 2 s from now, in the first pass of the main
// loop with nothing else to do (several going at once share one return).
void trimSoon();

}  // namespace wv_engine
