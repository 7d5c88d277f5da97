#include "platform/net/transfer_table.h"

#include <gtest/gtest.h>

#include <memory>

namespace net::detail {
namespace {

std::unique_ptr<Transfer> transferOf(URLConnection::Impl& impl) {
  auto t = std::make_unique<Transfer>(URLRequest(*URL::fromString("http://127.0.0.1/")));
  t->impl = &impl;
  return t;
}

// A transfer times out at its server's silence or its whole load's deadline, whichever is
// first; one waiting in line, or stopped for its taker, only at the deadline. The table
// gives them back soonest first, and one whose time-out moved is found at its new time,
// never at the old.
TEST(TransferTable, FilesEachTransferByWhenItTimesOutAndRefilesItWhenThatMoves) {
  URLConnection::Impl waitingImpl, sentImpl, pausedImpl;
  auto waiting = transferOf(waitingImpl);
  waiting->deadline = 100;
  auto sent = transferOf(sentImpl);
  sent->inCurl = true;
  sent->lastActivity = 10;
  sent->timeout = 5;
  sent->deadline = 100;
  auto paused = transferOf(pausedImpl);
  paused->inCurl = true;
  paused->pausedForTaker = true;
  paused->timeout = 5;
  paused->deadline = 50;

  TransferTable table;
  EXPECT_FALSE(table.nextExpiry());
  for (Transfer* t : {waiting.get(), sent.get(), paused.get()}) table.setExpiry(*t);
  EXPECT_EQ(table.nextExpiry(), 15.0);
  EXPECT_EQ(table.firstDue(14.5), nullptr);
  EXPECT_EQ(table.firstDue(15), sent.get());
  EXPECT_FALSE(table.dueBefore(15));
  EXPECT_TRUE(table.dueBefore(15.5));

  sent->lastActivity = 40;  // its server spoke again
  table.setExpiry(*sent);
  EXPECT_EQ(table.firstDue(30), nullptr);
  EXPECT_EQ(table.nextExpiry(), 45.0);
  EXPECT_EQ(table.firstDue(60), sent.get());

  table.unfile(*sent);
  table.unfile(*sent);  // a second time changes nothing
  EXPECT_EQ(table.firstDue(60), paused.get());
  table.unfile(*paused);
  EXPECT_EQ(table.firstDue(99.5), nullptr);
  EXPECT_EQ(table.firstDue(100), waiting.get());
  table.unfile(*waiting);
  EXPECT_FALSE(table.nextExpiry());
}

// A transfer is found by its connection, its curl handle and its ticket until it lets go
// of each; what an older transfer lets go of never takes a newer one's entry with it.
TEST(TransferTable, FindsATransferUntilItLetsGoAndNeverTakesAnothersPlace) {
  URLConnection::Impl impl, otherImpl;
  TransferTable table;
  Transfer& held = table.insert(transferOf(impl));
  EXPECT_EQ(table.find(&impl), &held);
  EXPECT_EQ(table.find(&otherImpl), nullptr);

  // One of the same connection the table does not hold is not taken in its place.
  auto notHeld = transferOf(impl);
  EXPECT_EQ(table.take(*notHeld), nullptr);
  EXPECT_EQ(table.find(&impl), &held);

  int handle = 0;
  held.easy = reinterpret_cast<CURL*>(&handle);
  table.addActive(held);
  EXPECT_EQ(table.active(held.easy), &held);
  table.removeActive(held);
  EXPECT_EQ(table.active(held.easy), nullptr);
  held.easy = nullptr;  // no handle of curl's to let go of

  // Tickets name a slot in their low bits; a newer ticket may take an older one's slot.
  const RequestLine::Ticket older = (RequestLine::Ticket{1} << 24) | 3;
  const RequestLine::Ticket newer = (RequestLine::Ticket{2} << 24) | 3;
  held.ticket = older;
  table.addLined(held);
  EXPECT_EQ(table.lined(older), &held);
  EXPECT_EQ(table.lined(newer), nullptr);
  EXPECT_EQ(table.lined((RequestLine::Ticket{1} << 24) | 9), nullptr);  // a slot never held
  Transfer& next = table.insert(transferOf(otherImpl));
  next.ticket = newer;
  table.addLined(next);
  EXPECT_EQ(table.lined(older), nullptr);
  table.removeLined(held);
  EXPECT_EQ(table.lined(newer), &next);
  table.removeLined(next);
  EXPECT_EQ(table.lined(newer), nullptr);

  std::unique_ptr<Transfer> taken = table.take(held);
  EXPECT_EQ(taken.get(), &held);
  EXPECT_EQ(table.find(&impl), nullptr);
  EXPECT_EQ(table.find(&otherImpl), &next);
}

}  // namespace
}  // namespace net::detail
