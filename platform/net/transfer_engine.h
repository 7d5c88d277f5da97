#pragma once
// The transfer engine behind URLConnection, internal to platform/net: the state a
// connection shares with it, the reports it makes for a connection, and its door.
// transfer_engine.cpp owns the engine's one lock and, as members working under it, the
// transfers (transfer_table.h), the reports on their way (report_outbox.h), curl's driving
// (curl_driver.h) and the pages' line's hand-over (line_hand_over.h). Who sends, who reads
// and why: docs/ad-networking.md, "Who sends a request, who reads its answer" and "The
// engine's lock". What each lock guards is marked in the type (clang checks it,
// platform/sync/annotated_mutex.h).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/sync/annotated_mutex.h"

#include "platform/net/body_pieces.h"
#include "platform/net/connection.h"

namespace net {

namespace detail {
struct Transfer;
}

struct URLConnection::Impl {
  std::weak_ptr<URLConnectionDelegate> delegate;
  Deliver deliver;
  // Held while a report runs (the delegate is called with it held), by start and by
  // cancel, always through a dispatch::ReentryLock: a delegate may cancel from inside its
  // report, and a report that runs its loop nested may see the next report run there.
  dispatch::Mutex reportMu;
  std::atomic<bool> cancelled{false};
  bool finished WV_GUARDED_BY(reportMu) = false;  // the last report has run
  bool started WV_GUARDED_BY(reportMu) = false;
  // One per request sent; reports of older ones are dropped.
  std::uint64_t generation WV_GUARDED_BY(reportMu) = 0;
  int redirects WV_GUARDED_BY(reportMu) = 0;
  // Process clock, when the first request went out.
  double loadStarted WV_GUARDED_BY(reportMu) = 0;
  std::shared_ptr<URLProtocol> protocol WV_GUARDED_BY(reportMu);
  // Its place in the pages' line, kept by the requests that follow its first (redirects).
  std::atomic<std::uint64_t> linePlace{0};
  mutable dispatch::Mutex stateMu;
  // The request sent last when it is not the original one as it was made.
  std::optional<URLRequest> current WV_GUARDED_BY(stateMu);
  // Blocks of the transfer's reports queued to the delivery thread or running there: a
  // report may run at once on its run loop only when none is.
  std::atomic<int> engineBlocksOut{0};
  // Its transfer in the engine's table, if it has one: the table's, under the engine's
  // lock (transfer_table.h), as the transfer's own fields are. The connection leads to its
  // transfer without a search among all held: a request thrown out of the line is of a
  // page the adding thread has not touched for long, whose search would miss the cache
  // at every step.
  detail::Transfer* transfer = nullptr;
};

namespace detail {

// A named type, so the transfers can tell which run loop a connection reports to.
struct RunLoopDelivery {
  dispatch::RunLoop* loop;
  void operator()(std::function<void()> block) const { loop->performBlock(std::move(block)); }
};

// What the transfer thread has to tell a connection, kept as data until it is handed to
// the connection's delivery thread: one block a connection for all it has to say.
struct Report {
  enum class Kind { Response, Data, Finish, Fail, Redirect };
  Kind kind;
  std::shared_ptr<URLConnection> connection;
  URLConnection::Impl* impl = nullptr;
  std::uint64_t generation = 0;
  URLResponsePtr response;
  BodyPieces body;  // a Data report's pieces
  Bytes data;       // a Redirect's body
  std::optional<Error> error;
  // Where a redirect goes. Apart, as only a redirect has one: every report is moved
  // several times on its way (into the outbox, into its batch), a failure of a request
  // thrown out of the line on the adding thread, and a request held inline would more
  // than double the bytes each move copies.
  std::unique_ptr<URLRequest> next;
  // A Fail report of a request the pages' line refused: why, and its error is made where
  // the report runs. A page refused tens of thousands of requests in a burst would
  // otherwise hold as many errors until they go out and give all their small blocks back
  // to the C library together, which sorts them all at its next large block: about 10 ms
  // of the main thread's at once, beside a hundred hostile pages.
  const char* refusedBecause = nullptr;
};
// The reports wait in vectors that grow as a transfer goes on: one that could not be moved
// without a chance of throwing would be copied at each growth, its body with it.
static_assert(std::is_nothrow_move_constructible_v<Report>);

// Runs one report on the connection's delivery thread (connection.cpp).
void runReport(Report& r);
// The failure of an answer longer than its request allows.
Error tooLargeError(const URLRequest& request);

// The engine's door; any thread, holding the connection's report lock (reports made here
// are queued from this thread when each goes to a run loop, else they go out from the
// engine's thread). Sends the request before it returns when the
// connection allows and, for a page's request, when the pages' line lets it go; else it
// waits its turn there.
void startTransfer(std::shared_ptr<URLConnection> connection, URLConnection::Impl* impl, std::uint64_t generation,
                   URLRequest request) WV_REQUIRES(impl->reportMu);
// No report of the connection's transfers is made after this; its place in the pages'
// line goes to the next in turn.
void stopTransfer(URLConnection::Impl* impl);
PagesLineState pagesLine();
void closePage(std::uint64_t page);
// The page's last holder went (any thread, under the engine's lock or not): the line
// forgets that it was closed.
void releasePage(std::uint64_t page);

}  // namespace detail
}  // namespace net
