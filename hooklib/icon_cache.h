#pragma once
// The PNG data of the app icons in the app-list reply. Encoding the icons was most of
// what a reply cost, and the settings application asks at every appearance of its list,
// so each app's encoding is kept together with the icon image it was made from, and made
// again only when the application-list library hands out another image for the app (a
// new install, a changed icon). An image never changes once made, so the same image
// object means the same PNG; holding the image keeps its address from being reused by
// another while the encoding is kept.
//
// Main thread only: the app-list server answers there.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace uikit {
class Image;
class PNGEncoder;
}

namespace wardvane {

class IconPNGCache {
 public:
  // The PNG of `icon`, the image the list library gives for `bundleIdentifier` now; null
  // when there is no icon or it does not encode. `encoder` makes the ones not kept: one
  // encoder for a whole reply's icons.
  std::shared_ptr<const foundation::Bytes> pngForIcon(const std::string& bundleIdentifier,
                                                      const std::shared_ptr<uikit::Image>& icon,
                                                      uikit::PNGEncoder& encoder);
  // Forgets every app but those in `bundleIdentifiers` (the apps installed now), which
  // hold every app asked for since the last call (a reply asks for installed apps only):
  // only the others are looked up there, so a reply that asked for every app the cache
  // holds costs one pass.
  void keepOnly(const std::vector<std::string_view>& bundleIdentifiers);

  // How many icons it has encoded so far, and how many apps it holds.
  std::size_t encodeCount() const { return encodes_; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<uikit::Image> icon;
    std::shared_ptr<const foundation::Bytes> png;  // null: the icon did not encode
    std::uint64_t asked = 0;                       // the round it was last asked for in
  };
  std::map<std::string, Entry, std::less<>> entries_;
  std::size_t encodes_ = 0;
  std::uint64_t round_ = 1;  // rounds end at keepOnly
};

}  // namespace wardvane
