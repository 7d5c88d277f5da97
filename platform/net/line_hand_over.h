#pragma once
// The pages' line as the transfer engine uses it (internal to platform/net): a page's
// request takes its place in the line (RequestLine) as its transfer is added, and what the
// line decides is handed to the transfers: which waiting request goes out next, which
// running one goes back to wait or fails, which is refused (the rules: docs/ad-networking.md,
// "The pages' line"). How a transfer goes out, fails or leaves curl is the engine's
// (Transfers). Not synchronised: a member of the engine that the engine's lock guards, as
// is the table it files the lined transfers in; every method runs under that lock.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/connection.h"
#include "platform/net/request_line.h"
#include "platform/net/transfer_table.h"

namespace net::detail {

class LineHandOver {
 public:
  // What the engine does to a transfer for the line.
  class Transfers {
   public:
    // The transfer fails with `error` (unless its connection was cancelled) and ends:
    // it leaves curl and the line, which may move others.
    virtual void fail(Transfer& t, Error error) = 0;
    // The same for a request the line refused, `because` saying why: its error is made
    // where its failure is told (Report::refusedBecause).
    virtual void refuse(Transfer& t, const char* because) = 0;
    // The transfer leaves curl as if it had never gone: its connection closed, its handle
    // given back, what came of its answer forgotten; its request stays as it was.
    virtual void takeOutOfCurl(Transfer& t) = 0;
    // The transfer goes out.
    virtual void sendOut(Transfer& t) = 0;

   protected:
    ~Transfers() = default;
  };

  // Whether a transfer added to the line waits its turn or goes now; a refused one was
  // failed already (the page has its bound of requests, or of request bodies, in the
  // line, or the pages theirs in all and it its share).
  enum class Admission { Refused, Waits, GoesNow };

  // `table` holds the transfers with a place in the line by their tickets; both outlive it.
  LineHandOver(RequestLine::Limits limits, TransferTable& table, Transfers& transfers)
      : line_(limits), table_(table), transfers_(transfers) {}

  // Whether the request takes a place in the line (a page's request whose page has it wait
  // its turn), as its policy is now.
  static bool waitsInLine(const URLRequest& request);
  // The transfer of a request that waits in line takes its place: a redirect keeps its first
  // request's place, a request after its preflight the preflight's. Whatever the line moved
  // for it is handed over (`moved` set when that touched curl: a transfer stopped or
  // started, or one refused that was out; a refused one that waited leaves nothing in curl).
  Admission add(Transfer& t, bool& moved);
  // The transfer ended (done, failed, timed out or cancelled): it leaves the line. What that
  // moved is appended to `moves`, for hand() once the transfer has gone.
  void remove(Transfer& t, RequestLine::Moves& moves);
  // Hands over what the line moved: refusals fail, requests stopped for a page under its
  // share wait again or fail, then those let go go out.
  void hand(const RequestLine::Moves& moves);

  void closePage(RequestLine::Page page) { line_.closePage(page); }
  // The pages whose last holder went: the line forgets that they were closed.
  void releasePages(const std::vector<RequestLine::Page>& pages);
  PagesLineState state() const;

 private:
  // Whether the request may be sent again after it was taken out of curl: nothing of its
  // answer came and its method may be sent twice without changing what the server did.
  static bool maySendAgain(const Transfer& t);
  // The host a page's request counts against: scheme, host and port.
  static std::string lineKey(const URL& url);

  RequestLine line_;
  TransferTable& table_;
  Transfers& transfers_;
};

}  // namespace net::detail
