#include "platform/net/request_line.h"

#include <algorithm>

namespace net {

namespace {
constexpr std::pair<std::uint64_t, std::uint64_t> kNoKey{0, 0};
}

std::pair<RequestLine::Ticket, bool> RequestLine::add(Page pageId, const std::string& name, Ticket place,
                                                      Moves& moves, std::size_t bodyBytes) {
  const std::size_t heldBytes = bodyBytesOf(pageId);
  if (bodyBytes > limits_.bodyBytes || heldBytes > limits_.bodyBytes - bodyBytes) return {0, false};
  const auto found = pages_.find(pageId);
  const std::size_t entries = found == pages_.end() ? 0 : found->second.entries;
  if (entries >= limits_.outstanding) return {0, false};
  // The line full, a page holding its share of it or more has no more; one under its
  // share (a page new to the line always is) gets in.
  if (held_ >= limits_.outstandingInAll && entries >= shareInAll()) return {0, false};
  std::size_t slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  } else if (entries_.size() <= kSlotMask) {
    slot = entries_.size();
    entries_.emplace_back();
  } else {
    return {0, false};  // every slot held: more than any process could have in line
  }
  const Ticket ticket = (sequence_++ << kSlotBits) | slot;
  ++held_;
  auto [pageAt, newPage] = pages_.try_emplace(pageId);
  PageState& page = pageAt->second;
  if (newPage) {
    page.id = pageId;
    page.closed = closed_.contains(pageId);
  }
  auto [it, inserted] = page.hosts.try_emplace(name);
  PageHost& host = it->second;
  if (inserted) {
    host.page = &page;
    host.name = name;
  }
  Entry& entry = entries_[slot];
  entry = Entry{};
  entry.ticket = ticket;
  entry.host = &host;
  entry.place = place != 0 && place < ticket ? place : ticket;
  entry.bodyBytes = bodyBytes;
  countEntries(page, page.entries + 1);
  entry.older = page.newest;  // the greatest ticket yet: its page's newest
  if (page.newest != kNoSlot) entries_[page.newest].newer = static_cast<std::uint32_t>(slot);
  page.newest = static_cast<std::uint32_t>(slot);
  page.bodyBytes += bodyBytes;
  const Key key{entry.place, ticket};
  // Whoever of the page waits for the host with an earlier place goes first; others wait
  // only for lack of room.
  const bool earlier = !host.waiting.empty() && *host.waiting.begin() < key;
  // Past `outstandingInAll`, another page's request gives way first; one that ran frees a
  // slot, which goes to whoever's turn it is.
  const bool freed = makeRoom(moves);
  if (!freed && !page.closed && !earlier && host.running < limits_.perHost && page.running < limits_.perPage &&
      hasRoomFor(page)) {
    start(ticket, entry);
    refresh(host);
    return {ticket, true};
  }
  // At the back, where a new request waits (its place its own ticket, the greatest yet);
  // one that follows an earlier request finds its place from there.
  entry.waitingAt = host.waiting.emplace_hint(host.waiting.end(), key);
  refresh(host);
  // A page under its share finds its slot in another page's, at the ceiling.
  const std::size_t before = moves.started.size();
  promote(moves);
  auto self = std::find(moves.started.begin() + static_cast<std::ptrdiff_t>(before), moves.started.end(), ticket);
  if (self == moves.started.end()) return {ticket, false};
  moves.started.erase(self);
  return {ticket, true};
}

void RequestLine::remove(Ticket ticket, Moves& moves) {
  Entry* found = find(ticket);
  if (!found) return;
  erase(*found);
  promote(moves);
}

bool RequestLine::makeRoom(Moves& moves) {
  if (held_ <= limits_.outstandingInAll || byEntries_.empty()) return false;
  // The page holding the most holds more than its share whenever some page holds more
  // than one (held_ is over `outstandingInAll`), so it is never the page under its share
  // that just added; with as many pages as requests, each holding one, none gives way.
  const auto [most, pageId] = *byEntries_.rbegin();
  if (most <= shareInAll()) return false;
  PageState& page = pages_.at(pageId);
  Entry& entry = entries_[page.newest];
  const Ticket ticket = entry.ticket;
  const bool wasRunning = entry.running;
  erase(entry);
  moves.refused.push_back(ticket);
  return wasRunning;
}

void RequestLine::countEntries(PageState& page, std::size_t entries) {
  // A page that holds requests before and after keeps its node, under its new count: an
  // add that throws another page's request out changes two pages' counts, and each would
  // otherwise free a node and allocate one.
  if (page.entries > 0 && entries > 0) {
    auto node = byEntries_.extract({page.entries, page.id});
    node.value().first = entries;
    byEntries_.insert(std::move(node));
  } else if (page.entries > 0) {
    byEntries_.erase({page.entries, page.id});
  } else if (entries > 0) {
    byEntries_.insert({entries, page.id});
  }
  page.entries = entries;
}

void RequestLine::erase(Entry& entry) {
  Entry* found = &entry;
  const Ticket ticket = entry.ticket;
  PageHost& host = *found->host;
  PageState& page = *host.page;
  if (found->running) {
    unhold(page);
    page.runningByStart.erase(found->runningAt);
    --host.running;
    --page.running;
    --running_;
    hold(page);
  } else {
    host.waiting.erase(found->waitingAt);
  }
  countEntries(page, page.entries - 1);
  if (found->older != kNoSlot) entries_[found->older].newer = found->newer;
  if (found->newer != kNoSlot) {
    entries_[found->newer].older = found->older;
  } else {
    page.newest = found->older;
  }
  page.bodyBytes -= found->bodyBytes;
  *found = Entry{};
  freeSlots_.push_back(slotOf(ticket));
  --held_;
  ++ended_;
  refresh(host);
  forget(host);  // a page that holds nothing more no longer counts in the shares
}

void RequestLine::closePage(Page pageId) {
  closed_.insert(pageId);
  auto found = pages_.find(pageId);
  if (found == pages_.end()) return;
  found->second.closed = true;
  refresh(found->second);
}

void RequestLine::releasePage(Page pageId) { closed_.erase(pageId); }

std::size_t RequestLine::bodyBytesOf(Page pageId) const {
  auto found = pages_.find(pageId);
  return found == pages_.end() ? 0 : found->second.bodyBytes;
}

bool RequestLine::isRunning(Ticket ticket) const {
  const Entry* found = find(ticket);
  return found && found->running;
}

RequestLine::Ticket RequestLine::placeOf(Ticket ticket) const {
  const Entry* found = find(ticket);
  return found ? found->place : 0;
}

RequestLine::Entry* RequestLine::find(Ticket ticket) {
  const std::size_t slot = slotOf(ticket);
  return ticket != 0 && slot < entries_.size() && entries_[slot].ticket == ticket ? &entries_[slot] : nullptr;
}

const RequestLine::Entry* RequestLine::find(Ticket ticket) const {
  const std::size_t slot = slotOf(ticket);
  return ticket != 0 && slot < entries_.size() && entries_[slot].ticket == ticket ? &entries_[slot] : nullptr;
}

std::size_t RequestLine::share() const {
  return std::max<std::size_t>(1, limits_.ceiling / std::max<std::size_t>(1, pages_.size()));
}

void RequestLine::unhold(PageState& page) {
  if (page.running > 0) spareHolder_ = holders_.extract({page.running, page.served, &page});
}

void RequestLine::hold(PageState& page) {
  if (page.running == 0) return;
  if (spareHolder_.empty()) {
    holders_.insert({page.running, page.served, &page});
    return;
  }
  spareHolder_.value() = {page.running, page.served, &page};
  holders_.insert(std::move(spareHolder_));
}

void RequestLine::start(Ticket ticket, Entry& entry) {
  PageState& page = *entry.host->page;
  unhold(page);
  entry.running = true;
  ++entry.host->running;
  ++page.running;
  page.served = ++serves_;
  entry.startedAt = serves_;
  entry.runningAt = page.runningByStart.emplace_hint(page.runningByStart.end(), entry.startedAt, ticket);  // the latest
  ++running_;
  hold(page);
}

void RequestLine::stopLatest(PageState& page, std::vector<Ticket>& stopped) {
  const Ticket ticket = page.runningByStart.rbegin()->second;
  Entry& entry = *find(ticket);
  unhold(page);
  page.runningByStart.erase(std::prev(page.runningByStart.end()));
  entry.running = false;
  entry.startedAt = 0;
  --entry.host->running;
  --page.running;
  --running_;
  hold(page);
  entry.waitingAt = entry.host->waiting.insert({entry.place, ticket}).first;
  refresh(*entry.host);
  stopped.push_back(ticket);
}

void RequestLine::refresh(PageHost& host) {
  const Key key = !host.waiting.empty() && host.running < limits_.perHost ? *host.waiting.begin() : kNoKey;
  PageState& page = *host.page;
  if (key != host.readyKey) {
    if (host.readyKey != kNoKey) page.ready.erase({host.readyKey, &host});
    if (key != kNoKey) page.ready.insert({key, &host});
    host.readyKey = key;
  }
  refresh(page);
}

void RequestLine::refresh(PageState& page) {
  const bool ready = !page.closed && !page.ready.empty() && page.running < limits_.perPage;
  const PageKey key = ready ? PageKey{page.running, page.served, page.ready.begin()->first} : PageKey{};
  if (ready == page.inReady && key == page.readyKey) return;
  if (page.inReady) ready_.erase({page.readyKey, &page});
  if (ready) ready_.insert({key, &page});
  page.inReady = ready;
  page.readyKey = key;
}

bool RequestLine::hasRoomFor(const PageState& page) const {
  return running_ < limits_.total || (page.running < share() && running_ < limits_.ceiling);
}

void RequestLine::promote(Moves& moves) {
  while (!ready_.empty()) {
    // The page holding the fewest goes first (ready_ is in that order, the least lately
    // served first among equals); beyond `total`, only if it is under its share, and at
    // the ceiling by taking the place of the latest request of the page holding the most,
    // when that page is over its share. (Each such move brings the two nearer: it ends.)
    PageState* page = ready_.begin()->second;
    if (running_ >= limits_.total) {
      const std::size_t fair = share();
      if (page->running >= fair) return;
      if (running_ >= limits_.ceiling) {
        if (holders_.empty()) return;
        PageState& most = *std::get<2>(*holders_.rbegin());
        if (most.running <= fair) return;
        stopLatest(most, moves.stopped);
      }
    }
    PageHost& host = *page->ready.begin()->second;
    const Ticket ticket = host.waiting.begin()->second;
    host.waiting.erase(host.waiting.begin());
    start(ticket, *find(ticket));
    refresh(host);
    moves.started.push_back(ticket);
  }
}

void RequestLine::forget(PageHost& host) {
  PageState& page = *host.page;
  if (host.running == 0 && host.waiting.empty()) {
    const std::string name = std::move(host.name);  // not a key that goes with its element
    page.hosts.erase(name);
  }
  if (page.entries == 0) {
    if (page.inReady) ready_.erase({page.readyKey, &page});
    const Page id = page.id;
    pages_.erase(id);
  }
}

}  // namespace net
