#pragma once
// The transfers the engine holds (internal to platform/net): each transfer's state, and
// the table that finds one by its connection, by its curl handle once it went out, by its
// ticket while it has a place in the pages' line, and by when it times out next.
//
// Threads: every method runs on whichever thread holds the engine's lock (engineMu, which
// guards the table and each transfer's fields); the table takes no lock of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/annotated_mutex.h"
#include "platform/net/curl_library.h"
#include "platform/net/request_line.h"
#include "platform/net/transfer_engine.h"

namespace net::detail {

struct Transfer;
// Transfers by when they time out next, soonest first (TransferTable's expiries).
using Expiries = std::set<std::pair<double, Transfer*>>;

// What is set before the engine is handed a transfer (its connection, request, generation
// and deadline) is only read after; the rest is the engine's, under its lock.
struct Transfer {
  std::shared_ptr<URLConnection> connection;
  URLConnection::Impl* impl = nullptr;
  std::uint64_t generation = 0;
  URLRequest request;
  double deadline = 0;  // the whole load's end, however the server keeps it busy
  // The run loop the connection reports to, if any.
  dispatch::RunLoop* loop WV_GUARDED_BY(engineMu) = nullptr;
  CURL* easy WV_GUARDED_BY(engineMu) = nullptr;
  curl_slist* headerList WV_GUARDED_BY(engineMu) = nullptr;
  char errorText[CURL_ERROR_SIZE] WV_GUARDED_BY(engineMu) = {};
  double timeout WV_GUARDED_BY(engineMu) = 60;
  double lastActivity WV_GUARDED_BY(engineMu) = 0;
  // Its place in the pages' line, if it takes one.
  RequestLine::Ticket ticket WV_GUARDED_BY(engineMu) = 0;
  bool inCurl WV_GUARDED_BY(engineMu) = false;       // gone out (else waiting in the line)
  // Where it sits in the table's time-outs, if filed: taken out by its place, as a
  // search among every transfer held would cost more the more are held.
  Expiries::iterator expiryAt WV_GUARDED_BY(engineMu){};
  bool filed WV_GUARDED_BY(engineMu) = false;

  int status WV_GUARDED_BY(engineMu) = 0;
  // The fields of the answer arriving, until they are whole (then they are its response's).
  HTTPHeaders headers WV_GUARDED_BY(engineMu);
  std::size_t headerBytes WV_GUARDED_BY(engineMu) = 0;  // of the answer now arriving
  std::int64_t received WV_GUARDED_BY(engineMu) = 0;    // body bytes of the final answer
  // The answer went over the request's bound: the transfer was cut.
  bool tooLarge WV_GUARDED_BY(engineMu) = false;
  bool headersDone WV_GUARDED_BY(engineMu) = false;
  bool redirect WV_GUARDED_BY(engineMu) = false;
  Bytes redirectBody WV_GUARDED_BY(engineMu);
  URLResponsePtr response WV_GUARDED_BY(engineMu);
  std::size_t undelivered WV_GUARDED_BY(engineMu) = 0;  // body bytes handed over, not yet taken
  bool pausedForTaker WV_GUARDED_BY(engineMu) = false;  // reading stopped until the taker catches up
  // Its answer was read whole and taken (libcurl's transfer ended without an error).
  bool endedWhole WV_GUARDED_BY(engineMu) = false;

  explicit Transfer(URLRequest r) : request(std::move(r)) {}
  // When the transfer fails as timed out: once the server was silent for the request's
  // time-out, or at the whole load's deadline, whichever comes first. A request waiting
  // in line asked no server yet: only the deadline counts for it.
  // One stopped for its taker is not silent: it waits for us, not for its server.
  double expiry() const WV_REQUIRES(engineMu) {
    return inCurl && !pausedForTaker ? std::min(lastActivity + timeout, deadline) : deadline;
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (headerList) curl().slist_free_all(headerList);
    if (easy) curl().easy_cleanup(easy);
  }

  Report report(Report::Kind kind) const { return Report{kind, connection, impl, generation, {}, {}, {}, {}, {}, nullptr}; }
};

// Every transfer, by its connection (which has one at a time); those gone out by their
// curl handle, those in line by their ticket; all filed by when they time out.
// Every method: under engineMu, any thread.
class TransferTable {
 public:
  // The connection's transfer, if it has one.
  Transfer* find(URLConnection::Impl* impl) const WV_REQUIRES(engineMu);
  // Holds the transfer (its connection has none held).
  Transfer& insert(std::unique_ptr<Transfer> t) WV_REQUIRES(engineMu);
  // Takes the transfer out of the table by its connection, if the table holds it; null
  // when it does not (an older transfer of the connection, already replaced).
  std::unique_ptr<Transfer> take(Transfer& t) WV_REQUIRES(engineMu);

  // The transfer that went out on the curl handle, if any.
  Transfer* active(CURL* easy) const WV_REQUIRES(engineMu);
  // The transfer went out on its handle / came back out of curl.
  void addActive(Transfer& t) WV_REQUIRES(engineMu);
  void removeActive(Transfer& t) WV_REQUIRES(engineMu);

  // The transfer holding the ticket's place in the pages' line, if any.
  Transfer* lined(RequestLine::Ticket ticket) const WV_REQUIRES(engineMu);
  // The transfer holds its ticket's slot (RequestLine::slotOf) / gives it up.
  void addLined(Transfer& t) WV_REQUIRES(engineMu);
  void removeLined(Transfer& t) WV_REQUIRES(engineMu);

  // Files the transfer under when it times out next.
  void setExpiry(Transfer& t) WV_REQUIRES(engineMu);
  // Takes it out of the time-outs, if it was filed.
  void unfile(Transfer& t) WV_REQUIRES(engineMu);
  // The transfer filed soonest, when its key is `now` or earlier; else null.
  Transfer* firstDue(double now) const WV_REQUIRES(engineMu);
  // Whether a transfer is filed to time out before `when`.
  bool dueBefore(double when) const WV_REQUIRES(engineMu);
  // When the soonest filed transfer times out, if any is filed.
  std::optional<double> nextExpiry() const WV_REQUIRES(engineMu);
  // Whether a transfer that went out and whose answer a run loop reads is silent by
  // `now`: what came for it must be read before it is called silent.
  bool loopReadTransferDue(double now) const WV_REQUIRES(engineMu);

 private:
  std::unordered_map<URLConnection::Impl*, std::unique_ptr<Transfer>> transfers_ WV_GUARDED_BY(engineMu);
  std::unordered_map<CURL*, Transfer*> active_ WV_GUARDED_BY(engineMu);
  // Transfers with a place in the pages' line, waiting or gone out, by their tickets'
  // slots (RequestLine::slotOf): found without a search among all those held.
  std::vector<Transfer*> lined_ WV_GUARDED_BY(engineMu);
  Expiries expiries_ WV_GUARDED_BY(engineMu);
};

}  // namespace net::detail
