#pragma once
// The transfers the engine holds (internal to platform/net): each transfer's state, and
// the table that finds one by its connection, by its curl handle once it went out, by its
// ticket while it has a place in the pages' line, and by when it times out next.
//
// Threads: not synchronised. The table is a member of the engine that the engine's lock
// guards (the checker sees every call into it), and a transfer is reached only through
// the table or from curl's callbacks, which run inside calls made under that lock: every
// method and each transfer's fields but those set before the engine is handed it run
// under that lock, on whichever thread holds it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net/curl_library.h"
#include "platform/net/request_line.h"
#include "platform/net/transfer_engine.h"
#include "platform/sync/annotated_mutex.h"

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
  dispatch::RunLoop* loop = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};
  double timeout = 60;
  double lastActivity = 0;
  // Its place in the pages' line, if it takes one.
  RequestLine::Ticket ticket = 0;
  bool inCurl = false;  // gone out (else waiting in the line)
  // Where it sits in the table's time-outs, if filed: taken out by its place, as a
  // search among every transfer held would cost more the more are held.
  Expiries::iterator expiryAt{};
  bool filed = false;

  int status = 0;
  // The fields of the answer arriving, until they are whole (then they are its response's).
  HTTPHeaders headers;
  std::size_t headerBytes = 0;  // of the answer now arriving
  std::int64_t received = 0;    // body bytes of the final answer
  // The answer went over the request's bound: the transfer was cut.
  bool tooLarge = false;
  bool headersDone = false;
  bool redirect = false;
  Bytes redirectBody;
  URLResponsePtr response;
  std::size_t undelivered = 0;  // body bytes handed over, not yet taken
  bool pausedForTaker = false;  // reading stopped until the taker catches up
  // Its answer was read whole and taken (libcurl's transfer ended without an error).
  bool endedWhole = false;

  explicit Transfer(URLRequest r) : request(std::move(r)) {}
  // When the transfer fails as timed out: once the server was silent for the request's
  // time-out, or at the whole load's deadline, whichever comes first. A request waiting
  // in line asked no server yet: only the deadline counts for it.
  // One stopped for its taker is not silent: it waits for us, not for its server.
  double expiry() const {
    return inCurl && !pausedForTaker ? std::min(lastActivity + timeout, deadline) : deadline;
  }
  // Its place among the table's transfers while the table holds it.
  std::size_t tableSlot = 0;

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
// Every method: under the engine's lock, any thread.
class TransferTable {
 public:
  // The connection's transfer, if it has one.
  Transfer* find(URLConnection::Impl* impl) const;
  // Holds the transfer (its connection has none held).
  Transfer& insert(std::unique_ptr<Transfer> t);
  // Takes the transfer out of the table by its connection, if the table holds it; null
  // when it does not (an older transfer of the connection, already replaced).
  std::unique_ptr<Transfer> take(Transfer& t);

  // The transfer that went out on the curl handle, if any.
  Transfer* active(CURL* easy) const;
  // The transfer went out on its handle / came back out of curl.
  void addActive(Transfer& t);
  void removeActive(Transfer& t);

  // The transfer holding the ticket's place in the pages' line, if any.
  Transfer* lined(RequestLine::Ticket ticket) const;
  // The transfer holds its ticket's slot (RequestLine::slotOf) / gives it up.
  void addLined(Transfer& t);
  void removeLined(Transfer& t);

  // Files the transfer under when it times out next.
  void setExpiry(Transfer& t);
  // Takes it out of the time-outs, if it was filed.
  void unfile(Transfer& t);
  // The transfer filed soonest, when its key is `now` or earlier; else null.
  Transfer* firstDue(double now) const;
  // Whether a transfer is filed to time out before `when`.
  bool dueBefore(double when) const;
  // When the soonest filed transfer times out, if any is filed.
  std::optional<double> nextExpiry() const;
  // Whether a transfer that went out and whose answer a run loop reads is silent by
  // `now`: what came for it must be read before it is called silent.
  bool loopReadTransferDue(double now) const;

 private:
  // Every transfer held, by its tableSlot (a free slot is the next taken); each connection
  // names its own (URLConnection::Impl::transfer), so none is searched for.
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::vector<std::size_t> freeSlots_;
  std::unordered_map<CURL*, Transfer*> active_;
  // Transfers with a place in the pages' line, waiting or gone out, by their tickets'
  // slots (RequestLine::slotOf): found without a search among all those held.
  std::vector<Transfer*> lined_;
  Expiries expiries_;
};

}  // namespace net::detail
