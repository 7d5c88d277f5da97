#pragma once
// Lines for the host's log (wv_engine_host::log) from any thread of the engine library:
// what the engine's own network stack tried (network_sink.cpp), why the engine's network
// process was ended (web_processes.cpp). Told on the main context, in the order they came,
// from one idle source at a time; at most kWaitingLines wait, and those past it are
// counted and the count told after them, so a page that makes the engine try thousands of
// connections costs the host's log a few lines.

#include <cstddef>
#include <string>

namespace wv_engine {

constexpr std::size_t kWaitingLines = 32;

// Any thread.
void tellHostLog(std::string line);

}  // namespace wv_engine
