/*
 * Connects the transfer table to the pages' request line. add() gives a page's transfer a ticket
 * and a place in the line, or refuses it, and hand() carries out the moves the line reports.
 * Refused tickets fail, and stopped ones leave curl and then either wait to go again or fail as a
 * lost connection. Started ones are sent out. remove() takes a ticket out of the table and the
 * line and gathers its moves for the caller to hand.
 */
#include "platform/net/line_hand_over.h"

#include <cctype>

namespace net::detail {

// A request with no page never waits, and neither does one whose page has any other policy.
bool LineHandOver::waitsInLine(const URLRequest& request) {
  const auto& page = request.pagesLine.page;
  return page && page->policy() == PagesLinePage::Policy::WaitsInLine;
}

LineHandOver::Admission LineHandOver::add(Transfer& t, bool& moved) {
  // The place kept on the transfer from an earlier turn wins over the one its request names; 0 in
  // both puts it at the back.
  RequestLine::Ticket place = t.impl->linePlace;
  if (place == 0) place = t.request.pagesLine.place;
  // A 1000-byte body with pagesLine.bodyBytes at 500 counts 1500 against the page's bound of
  // bodies in flight.
  const std::size_t bodyBytes = (t.request.body ? t.request.body->size() : 0) + t.request.pagesLine.bodyBytes;
  RequestLine::Moves moves;
  // The page is dereferenced here, so add() expects a request that names a page.
  auto [ticket, now] = line_.add(t.request.pagesLine.page->group(), lineKey(t.request.url), place, moves, bodyBytes);
  if (ticket == 0) {
    // It fails at once, in the page, as a browser's fails for want of resources.
    transfers_.refuse(t, "The page has too many requests outstanding.");
    return Admission::Refused;
  }
  t.ticket = ticket;
  // The ticket's place is kept on the transfer, so a later add() of the same transfer keeps its
  // place in the line.
  t.impl->linePlace = line_.placeOf(ticket);
  table_.addLined(t);
  // Its slot may be another page's, taken back first, and its place another page's
  // request refused: curl is driven when that one was out.
  bool refusedOut = false;
  for (RequestLine::Ticket refused : moves.refused)
    if (const Transfer* other = table_.lined(refused); other && other->inCurl) refusedOut = true;
  // The flag is ORed into the caller's value and never cleared here, so one flag can gather
  // several calls.
  moved = moved || !moves.stopped.empty() || !moves.started.empty() || refusedOut;
  hand(moves);
  return now ? Admission::GoesNow : Admission::Waits;
}

void LineHandOver::remove(Transfer& t, RequestLine::Moves& moves) {
  // A transfer that was never lined has ticket 0 and leaves the table and the line untouched.
  if (!t.ticket) return;
  table_.removeLined(t);
  line_.remove(t.ticket, moves);
}

// Tickets are handled as refused, then stopped, then started. A ticket that is no longer in the
// table is skipped.
void LineHandOver::hand(const RequestLine::Moves& moves) {
  for (RequestLine::Ticket ticket : moves.refused) {
    if (Transfer* found = table_.lined(ticket))
      transfers_.refuse(*found, "The pages have too many requests outstanding.");
  }
  for (RequestLine::Ticket ticket : moves.stopped) {
    Transfer* found = table_.lined(ticket);
    // Only a transfer still in curl is stopped; one that is not in curl needs nothing.
    if (!found || !found->inCurl) continue;
    Transfer& t = *found;
    transfers_.takeOutOfCurl(t);
    if (maySendAgain(t)) {
      table_.setExpiry(t);  // while it waits, only its whole load's deadline counts
      continue;
    }
    transfers_.fail(t, makeLoadError(kErrorNetworkConnectionLost, "The network connection was lost."));
  }
  for (RequestLine::Ticket ticket : moves.started) {
    Transfer* next = table_.lined(ticket);
    // A started ticket that is already in curl is not sent out a second time.
    if (!next || next->inCurl) continue;
    transfers_.sendOut(*next);
  }
}

void LineHandOver::releasePages(const std::vector<RequestLine::Page>& pages) {
  for (RequestLine::Page page : pages) line_.releasePage(page);
}

PagesLineState LineHandOver::state() const {
  return {line_.running(), line_.waiting(), line_.added(), line_.ended()};
}

// Only a bodiless GET, HEAD or OPTIONS with no response yet, no bytes received and not over its
// size limit may go again. Anything else that is stopped fails.
bool LineHandOver::maySendAgain(const Transfer& t) {
  const std::string& method = t.request.method;
  return !t.response && t.received == 0 && !t.tooLarge && !t.request.body &&
         (method == "GET" || method == "HEAD" || method == "OPTIONS");
}

std::string LineHandOver::lineKey(const URL& url) {
  std::string key = url.scheme().value_or("") + "://" + url.host().value_or("");
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const int port = url.port().value_or(key.rfind("https:", 0) == 0 ? 443 : 80);
  return key + ":" + std::to_string(port);
}

}  // namespace net::detail
