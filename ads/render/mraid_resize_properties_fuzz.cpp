// Fuzzes the reading of a creative's resize properties, as the bridge hands them over
// (the query of a raw "mraid" message, which a page may write as it likes), and the
// geometry that judges them: every number read is finite, and what is judged showable
// holds its close area where a finger reaches it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ads/render/mraid_resize_properties.h"
#include "ads/render/qomb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string query(reinterpret_cast<const char*>(data), size);
  auto note = QMANotification::initWithNotificationURL(net::URL::fromString("qomb://mraid/mraid?" + query));
  if (!note) return 0;
  auto p = QMAMRAIDResizeProperties::MRAIDResizePropertiesWithDictionary(note->parameters());
  if (!p) return 0;
  if (!std::isfinite(p->size().width) || !std::isfinite(p->size().height) || !std::isfinite(p->offset().x) ||
      !std::isfinite(p->offset().y))
    __builtin_trap();
  if (p->customClosePosition() < 0 || p->customClosePosition() > 6) __builtin_trap();
  const uikit::Rect screen{0, 20, 375, 647};
  const uikit::Rect frame = p->requestedContentFrame();
  const uikit::Rect close = QMAMRAIDResizeProperties::closeButtonRectForPositionContentFrame(p->customClosePosition(), frame);
  if (close.size.width != 50 || close.size.height != 50) __builtin_trap();
  const uikit::Rect moved = QMAMRAIDResizeProperties::adjustedContentFrameInBounds(frame, screen);
  if (moved.width() != frame.width() || moved.height() != frame.height()) __builtin_trap();
  const bool valid = p->areValidInBounds(screen);
  // What is valid without leaving the screen fits the screen once moved.
  if (valid && !p->allowOffscreen() && (frame.width() > screen.width() || frame.height() > screen.height()))
    __builtin_trap();
  if (valid) {
    // Never smaller than its close area nor longer than two screen sides.
    const double most = QMAMRAIDResizeProperties::kMaximumSideInScreenSides * screen.height();
    if (frame.width() < 50 || frame.height() < 50 || frame.width() > most || frame.height() > most) __builtin_trap();
    // The close area where it is shown lies on the screen.
    const uikit::Rect shown = p->allowOffscreen() ? frame : moved;
    const uikit::Rect area =
        QMAMRAIDResizeProperties::closeButtonRectForPositionContentFrame(p->customClosePosition(), shown);
    if (area.minX() < screen.minX() || area.maxX() > screen.maxX() || area.minY() < screen.minY() ||
        area.maxY() > screen.maxY())
      __builtin_trap();
  }
  (void)QMAMRAIDResizeProperties::autoresizingMaskForClosePosition(p->customClosePosition());
  (void)p->description();
  return 0;
}
