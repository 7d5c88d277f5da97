#pragma once
// The server under AdServer (internal to tools/adserver): cpp-httplib's server, serving
// each connection on a thread of its own through a stream of ours, so that the request
// line is read and decided on here (first_line_decision.h) and a hanging answer sees its
// client hang up.
//
// Threads: the factories run on any thread; the thread-locals name what the connection
// served on the calling thread holds, for the handler running there.

#include <functional>
#include <memory>
#include <string>

#include "tools/adserver/ad_server.h"

namespace httplib {
class TaskQueue;
}  // namespace httplib

namespace adserver {

// The library's server, told of each request it refuses for a request line over
// kMaximumRequestLine (on the connection's thread).
std::unique_ptr<httplib::Server> makeHttpServer(std::function<void(RecordedRequest)> onRefused);
// The pool the server's connections are served on, as the library's new_task_queue makes
// it (the library owns it).
httplib::TaskQueue* makeConnectionThreads();

// The connection whose request is being answered on this thread: a hanging answer watches
// it, so that its thread goes back as soon as the client hangs up.
extern thread_local int connectionSocket;
// The request target of a line too long for the library, for the handler: the library is
// handed kLongTargetPath in its place.
extern thread_local std::string longTarget;

// Whether the client of a connection has hung up: it closed its end (a read finds the end
// of the stream) or the connection broke. Bytes still unread (a pipelined request) are not
// a hang-up.
bool clientHungUp(int fd);

}  // namespace adserver
