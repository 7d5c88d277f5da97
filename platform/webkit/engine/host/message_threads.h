#pragma once
// The engine's message threads run as ordinary threads, not under real-time scheduling.
// Part of the engine library; called on the main thread once the engine is up.

namespace wv_engine {

// Turns the engine's real-time scheduling of its threads off; false where this engine
// has no switch for it.
bool scheduleMessageThreadsAsOurs();

}  // namespace wv_engine
