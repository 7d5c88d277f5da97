#pragma once
// The engine's own network stack reaches no server. Every request of a page goes through
// the host's stack (web_extension.cpp sends it on our scheme), but the engine's network
// process can still open connections of its own: a preconnection (a `<link
// rel=preconnect>`, one a script adds, a `Link` header of an answer, an early hint), and
// whatever path nobody has found yet. So its one proxy, with no host left out, is this
// sink: a socket of ours on 127.0.0.1, served by a thread of its own, that takes each
// connection, reads where it was going (sink_ask.h, as a SOCKS5 proxy is told it, by name:
// nothing is looked up), refuses it, and tells the host's log what was tried
// (engine_log.h). A proxy set also keeps the engine from looking names up ahead (its DNS
// prefetch is skipped whenever a proxy is in use). Nothing of a request reaches the sink
// but its address: it is refused before the engine sends anything else.
//
// Not "nowhere" (a port nothing listens on): another program could listen there, and the
// host's log could not say what the engine tried. The sink is bounded: at most
// kSinkConnections open at once (one past them is closed at once), each read to
// kMaxSinkAskBytes and closed within kSinkAskSeconds; it never touches the host's main
// thread but for the lines it hands the log: kSinkLogBurst at once, then one each
// kSinkLogRefillSeconds, the rest told as a count.

#include <chrono>
#include <string>

namespace wv_engine {

constexpr int kSinkConnections = 32;
constexpr int kSinkAskSeconds = 2;
constexpr int kSinkLogBurst = 40;
constexpr int kSinkLogRefillSeconds = 10;

using SinkClock = std::chrono::steady_clock;

// Starts the sink (once; called on the main context as the engine starts): the proxy URI
// the engine's network is given ("socks5://127.0.0.1:PORT"). Should no socket listen, a
// proxy at a port no one can listen on (0), where every connection fails at once, and the
// host's log says so.
std::string startNetworkSink();

// What the sink's own thread runs: serves the connections that come to `listener` (a
// listening socket, non-blocking, now the sink's) until it is shut down or cannot be
// polled, then closes it and every connection open. Its bounds are read against `now`
// (null: the steady clock); a test drives its own.
void serveNetworkSink(int listener, SinkClock::time_point (*now)());

}  // namespace wv_engine
