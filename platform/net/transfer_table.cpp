/*
 * Keeps each transfer reachable four ways: by its connection through the pointer the connection's
 * Impl holds, by curl handle in a hash map, by line ticket in a vector indexed by the ticket's
 * slot, and by time-out in an ordered set. insert and take keep the Impl's pointer and the free
 * slots in step, and setExpiry and unfile keep each transfer's filed iterator in step with the
 * set.
 */
#include "platform/net/transfer_table.h"

namespace net::detail {

Transfer* TransferTable::find(URLConnection::Impl* impl) const { return impl->transfer; }

// The slot freed last is reused first, else the vector grows; either way the connection is then
// pointed at this transfer, over any pointer it held before.
Transfer& TransferTable::insert(std::unique_ptr<Transfer> t) {
  Transfer& added = *t;
  if (freeSlots_.empty()) {
    added.tableSlot = transfers_.size();
    transfers_.push_back(std::move(t));
  } else {
    added.tableSlot = freeSlots_.back();
    freeSlots_.pop_back();
    transfers_[added.tableSlot] = std::move(t);
  }
  added.impl->transfer = &added;
  return added;
}

std::unique_ptr<Transfer> TransferTable::take(Transfer& t) {
  // A transfer its connection no longer points at is turned away, so its tableSlot, which may by
  // now be another transfer's, is never freed or emptied.
  if (t.impl->transfer != &t) return nullptr;
  t.impl->transfer = nullptr;
  freeSlots_.push_back(t.tableSlot);
  // The slot's entry is left null after the move and stays so until insert fills it again.
  return std::move(transfers_[t.tableSlot]);
}

Transfer* TransferTable::active(CURL* easy) const {
  auto found = active_.find(easy);
  return found != active_.end() ? found->second : nullptr;
}

void TransferTable::addActive(Transfer& t) { active_.emplace(t.easy, &t); }

void TransferTable::removeActive(Transfer& t) { active_.erase(t.easy); }

Transfer* TransferTable::lined(RequestLine::Ticket ticket) const {
  const std::size_t slot = RequestLine::slotOf(ticket);
  Transfer* t = slot < lined_.size() ? lined_[slot] : nullptr;
  // The whole ticket is compared, not just its slot: an older ticket whose slot a newer one now
  // holds finds nothing.
  return t && t->ticket == ticket ? t : nullptr;
}

void TransferTable::addLined(Transfer& t) {
  const std::size_t slot = RequestLine::slotOf(t.ticket);
  if (slot >= lined_.size()) lined_.resize(slot + 1, nullptr);
  lined_[slot] = &t;
}

void TransferTable::removeLined(Transfer& t) {
  // The slot is cleared only while it still holds t, so an older transfer never clears a newer
  // one's entry.
  if (lined(t.ticket) == &t) lined_[RequestLine::slotOf(t.ticket)] = nullptr;
}

void TransferTable::setExpiry(Transfer& t) {
  const double key = t.expiry();
  if (t.filed) {
    // An unchanged key keeps its place; erasing it would leave expiryAt dangling until the emplace
    // below.
    if (t.expiryAt->first == key) return;
    expiries_.erase(t.expiryAt);
  }
  // Deadlines come mostly in the order the loads began, so the back is tried first.
  t.expiryAt = expiries_.emplace_hint(expiries_.end(), key, &t);
  t.filed = true;
}

void TransferTable::unfile(Transfer& t) {
  if (t.filed) {
    expiries_.erase(t.expiryAt);
    t.filed = false;
  }
}

Transfer* TransferTable::firstDue(double now) const {
  return !expiries_.empty() && expiries_.begin()->first <= now ? expiries_.begin()->second : nullptr;
}

bool TransferTable::dueBefore(double when) const { return !expiries_.empty() && expiries_.begin()->first < when; }

std::optional<double> TransferTable::nextExpiry() const {
  if (expiries_.empty()) return std::nullopt;
  return expiries_.begin()->first;
}

// The set is sorted by key, so the walk stops at the first entry due after `now`; each visited
// transfer's current expiry() must also be due, not only the key it was filed under.
bool TransferTable::loopReadTransferDue(double now) const {
  bool due = false;
  for (auto it = expiries_.begin(); it != expiries_.end() && it->first <= now && !due; ++it)
    due = it->second->loop && it->second->inCurl && it->second->expiry() <= now;
  return due;
}

}  // namespace net::detail
