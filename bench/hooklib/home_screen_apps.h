#pragma once
// The home screen both app-list benches ask: apps with icons larger than the list's size
// 59, with grain that does not compress to nothing, so that scaling and encoding cost
// what real icons cost.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/springboard/home_screen.h"
#include "platform/uikit/image.h"

namespace bench {

inline std::vector<springboard::InstalledApp> homeScreenApps(int count) {
  std::vector<springboard::InstalledApp> apps;
  for (int i = 0; i < count; ++i) {
    springboard::InstalledApp a;
    a.bundleIdentifier = "com.example.app" + std::to_string(i);
    a.displayName = "App " + std::to_string(i);
    a.modificationDate = 1.6e9 + i;
    a.dataUsage = i * 1000;
    constexpr std::uint32_t kSide = 120;
    std::vector<std::uint8_t> rgba(std::size_t(kSide) * kSide * 4);
    std::uint32_t noise = 2654435761u * static_cast<std::uint32_t>(i + 1);
    for (std::size_t p = 0; p < rgba.size(); ++p) {
      noise = noise * 1664525u + 1013904223u;
      // A gradient with grain, opaque: about what a photographic icon costs to encode.
      rgba[p] = (p % 4 == 3) ? 255 : static_cast<std::uint8_t>((p / 4 % kSide) + (noise >> 27));
    }
    a.icon = std::make_shared<uikit::Image>(kSide, kSide, std::move(rgba));
    apps.push_back(std::move(a));
  }
  return apps;
}

}  // namespace bench
