/*
 * Keeps each app's PNG encoding, keyed by bundle identifier, together with the image object it was
 * made from. A lookup returns the kept bytes while the same image object comes back, and encodes
 * again when it does not. Every lookup stamps its entry with the current round. keepOnly closes
 * the round and drops entries that were neither asked for in it nor listed.
 */
#include "hooklib/icon_cache.h"

#include <algorithm>
#include <set>

#include "platform/dispatch/thread_checks.h"
#include "platform/uikit/image.h"

namespace wardvane {

std::shared_ptr<const foundation::Bytes> IconPNGCache::pngForIcon(const std::string& bundleIdentifier,
                                                                  const std::shared_ptr<uikit::Image>& icon,
                                                                  uikit::PNGEncoder& encoder) {
  WV_DCHECK_MAIN_THREAD();
  if (!icon) {
    entries_.erase(bundleIdentifier);
    return nullptr;
  }
  auto it = entries_.find(bundleIdentifier);
  if (it != entries_.end() && it->second.icon == icon) {
    it->second.asked = round_;
    return it->second.png;
  }
  std::shared_ptr<const foundation::Bytes> png;
  if (auto bytes = encoder.encode(icon))
    png = std::make_shared<const foundation::Bytes>(std::move(*bytes));
  ++encodes_;
  // An icon that fails to encode is stored with a null PNG, so it is not retried until another
  // image arrives. encodes_ counts failed attempts too.
  entries_.insert_or_assign(bundleIdentifier, Entry{icon, png, round_});
  return png;
}

void IconPNGCache::keepOnly(const std::vector<std::string_view>& bundleIdentifiers) {
  WV_DCHECK_MAIN_THREAD();
  const std::uint64_t round = round_++;
  // When every entry was asked for in the closing round, none can be dropped, so building the set
  // is skipped.
  if (std::all_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.asked == round; })) return;
  const std::set<std::string_view> keep(bundleIdentifiers.begin(), bundleIdentifiers.end());
  std::erase_if(entries_, [&](const auto& e) { return e.second.asked != round && !keep.count(e.first); });
}

}  // namespace wardvane
