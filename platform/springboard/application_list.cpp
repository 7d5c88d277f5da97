/*
 * Holds one shared list of installed applications, plus a cache of icons scaled per bundle
 * identifier and size, both behind one mutex. setApplications replaces the list and empties the
 * cache, so icons scaled for an earlier list are not served again.
 */
#include "platform/springboard/application_list.h"

#include "platform/sync/annotated_mutex.h"

namespace springboard {

ALApplicationList& ALApplicationList::sharedApplicationList() {
  static ALApplicationList list;
  return list;
}

std::vector<std::pair<std::string, std::string>> ALApplicationList::applications() const {
  dispatch::MutexLock lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.emplace_back(e.bundleIdentifier, e.displayName);
  return out;
}

std::shared_ptr<uikit::Image> ALApplicationList::iconOfSizeForDisplayIdentifier(int size,
                                                                               const std::string& bundleIdentifier) {
  dispatch::MutexLock lock(mu_);
  auto key = std::make_pair(bundleIdentifier, size);
  // The cache key is (identifier, size); a hit skips both the scan and the scaling.
  if (auto it = scaled_.find(key); it != scaled_.end()) return it->second;
  for (const auto& e : entries_) {
    if (e.bundleIdentifier != bundleIdentifier) continue;
    // A missing icon or a size of zero or less gives null, and that null is not cached.
    if (!e.icon || size <= 0) return nullptr;
    auto side = static_cast<std::uint32_t>(size);
    // An icon already size by size is kept as it is. A 120-pixel icon asked for at 60 is scaled to
    // 60x60.
    auto icon = (e.icon->pixelWidth() == side && e.icon->pixelHeight() == side)
                    ? e.icon
                    : uikit::Image::imageScaledToPixelSize(e.icon, side, side);
    scaled_[key] = icon;
    return icon;
  }
  return nullptr;
}

void ALApplicationList::setApplications(std::vector<Entry> entries) {
  dispatch::MutexLock lock(mu_);
  entries_ = std::move(entries);
  scaled_.clear();
}

}  // namespace springboard
