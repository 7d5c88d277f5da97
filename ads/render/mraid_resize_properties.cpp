/*
 * Reads a creative's resize request from a dictionary of texts and judges it against screen
 * bounds. MRAIDResizePropertiesWithDictionary fetches all six keys through resizeText, turns the
 * four numeric ones into doubles through resizeNumber, and maps the close position name to its
 * index in kPositionNames. A missing key or an unreadable number yields null. areValidInBounds
 * then checks the size, then the frame as asked, and, when the content must stay on screen, the
 * frame slid inside the bounds by adjustedContentFrameInBounds. The close area rectangle and the
 * autoresizing mask use the same seven position codes.
 */
#include "ads/render/mraid_resize_properties.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <sstream>

#include "ads/model/string_values.h"

namespace {

// The order matches the QMAMRAIDCustomClosePosition codes 0-6. A name's index is its code, so
// closePositionForName and description both depend on this order.
constexpr std::array<std::string_view, 7> kPositionNames = {"top-right",    "top-center",    "top-left",   "center",
                                                            "bottom-right", "bottom-center", "bottom-left"};

// An absent key gives none, which fails the whole request. A present value that is not a string
// gives an empty text: resizeNumber refuses it for the four numbers, and an empty position name
// falls to top-right.
std::optional<std::string> resizeText(const foundation::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto* s = it->second.asString()) return *s;
  return std::string();
}

// The text's number: the whole text (spaces around it aside) one finite decimal number.
// Anything else (empty, "abc", "12px", "nan", "inf", a number beyond a double) is none:
// read as 0 it would make a resize to nothing, whose close area no finger reaches.
std::optional<double> resizeNumber(std::string_view t) {
  // Only ASCII whitespace at the ends is trimmed. Inner spaces, as in "1 2", leave text that
  // from_chars does not consume, so the number is refused.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  // One sign at most: "+" is the reader's to drop, "-" its own.
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    // from_chars accepts a leading "-" but never "+". Without this check, "+-5" would pass as -5
    // once the "+" is dropped.
    if (t.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  // from_chars ignores the process locale. "1e400" ends with an error, and "0x10" stops after the
  // "0" so end falls short. "nan" and "inf" do parse, and isfinite rejects them on the next line.
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (error != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Uses default stream formatting with six significant digits: 320 prints "320", 0.5 prints "0.5"
// and 1234567 prints "1.23457e+06".
std::string resizeFormatNumber(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

// Linear, exact and case-sensitive matching: "Top-Right" or " center" give the top-right code 0.
std::int64_t QMAMRAIDResizeProperties::closePositionForName(std::string_view name) {
  for (std::size_t i = 0; i < kPositionNames.size(); ++i)
    if (kPositionNames[i] == name) return static_cast<std::int64_t>(i);
  return QMAMRAIDCustomClosePositionTopRight;
}

std::shared_ptr<QMAMRAIDResizeProperties> QMAMRAIDResizeProperties::MRAIDResizePropertiesWithDictionary(
    const foundation::Dictionary& dictionary) {
  auto width = resizeText(dictionary, "width"), height = resizeText(dictionary, "height");
  auto offsetX = resizeText(dictionary, "offsetX"), offsetY = resizeText(dictionary, "offsetY");
  auto position = resizeText(dictionary, "customClosePosition"), offscreen = resizeText(dictionary, "allowOffscreen");
  // All six keys must be present, though the position and offscreen texts are never refused for
  // their content.
  if (!width || !height || !offsetX || !offsetY || !position || !offscreen) return nullptr;
  auto w = resizeNumber(*width), h = resizeNumber(*height), x = resizeNumber(*offsetX), y = resizeNumber(*offsetY);
  if (!w || !h || !x || !y) return nullptr;
  // The object is built only after every check passes, so no partly filled properties are
  // returned.
  auto p = std::make_shared<QMAMRAIDResizeProperties>();
  p->size_ = {*w, *h};
  p->offset_ = {*x, *y};
  p->customClosePosition_ = closePositionForName(*position);
  p->allowOffscreen_ = QMAStringBoolValue(*offscreen);
  return p;
}

uikit::Rect QMAMRAIDResizeProperties::closeButtonRectForPositionContentFrame(std::int64_t position,
                                                                             const uikit::Rect& f) {
  // Example: frame {0, 20, 375, 647} with bottom-center gives the origin (187.5 - 25, 667 - 50) =
  // (162.5, 617).
  const double side = kCloseAreaSide, half = side / 2;
  uikit::Point o;
  switch (position) {
    case QMAMRAIDCustomClosePositionTopRight: o = {f.maxX() - side, f.minY()}; break;
    case QMAMRAIDCustomClosePositionTopCenter: o = {f.midX() - half, f.minY()}; break;
    case QMAMRAIDCustomClosePositionTopLeft: o = {f.minX(), f.minY()}; break;
    case QMAMRAIDCustomClosePositionCenter: o = {f.midX() - half, f.midY() - half}; break;
    case QMAMRAIDCustomClosePositionBottomRight: o = {f.maxX() - side, f.maxY() - side}; break;
    case QMAMRAIDCustomClosePositionBottomCenter: o = {f.midX() - half, f.maxY() - side}; break;
    case QMAMRAIDCustomClosePositionBottomLeft: o = {f.minX(), f.maxY() - side}; break;
    default: o = {f.minX(), f.minY()}; break;
  }
  return {o, {side, side}};
}

// The margins away from the close area's edges are flexible, so the area stays pinned to the edges
// it sits against. Codes outside 0-6 get 0, no flexible margin.
std::uint64_t QMAMRAIDResizeProperties::autoresizingMaskForClosePosition(std::int64_t position) {
  switch (position) {
    case QMAMRAIDCustomClosePositionTopRight: return kQMAFlexibleLeftMargin | kQMAFlexibleBottomMargin;
    case QMAMRAIDCustomClosePositionTopCenter:
      return kQMAFlexibleLeftMargin | kQMAFlexibleRightMargin | kQMAFlexibleBottomMargin;
    case QMAMRAIDCustomClosePositionTopLeft: return kQMAFlexibleRightMargin | kQMAFlexibleBottomMargin;
    case QMAMRAIDCustomClosePositionCenter:
      return kQMAFlexibleLeftMargin | kQMAFlexibleRightMargin | kQMAFlexibleTopMargin | kQMAFlexibleBottomMargin;
    case QMAMRAIDCustomClosePositionBottomRight: return kQMAFlexibleLeftMargin | kQMAFlexibleTopMargin;
    case QMAMRAIDCustomClosePositionBottomCenter:
      return kQMAFlexibleLeftMargin | kQMAFlexibleRightMargin | kQMAFlexibleTopMargin;
    case QMAMRAIDCustomClosePositionBottomLeft: return kQMAFlexibleRightMargin | kQMAFlexibleTopMargin;
    default: return 0;
  }
}

bool QMAMRAIDResizeProperties::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(
    const uikit::Rect& contentFrame, const uikit::Rect& bounds, bool allowOffscreen, std::int64_t position) {
  // "Inside" by the edges, so that a frame exactly filling the bounds is inside and an
  // empty one is judged by where it is.
  auto inside = [&](const uikit::Rect& r) {
    return r.minX() >= bounds.minX() && r.maxX() <= bounds.maxX() && r.minY() >= bounds.minY() &&
           r.maxY() <= bounds.maxY();
  };
  // With offscreen allowed only the close area counts. The content may hang past any edge as long
  // as the 50 x 50 area stays within the bounds.
  if (allowOffscreen) return inside(closeButtonRectForPositionContentFrame(position, contentFrame));
  return inside(contentFrame);
}

uikit::Rect QMAMRAIDResizeProperties::adjustedContentFrameInBounds(const uikit::Rect& contentFrame,
                                                                   const uikit::Rect& bounds) {
  // Each axis moves at most once, and the low edge is tested first. With bounds 0-375, a frame at
  // x -10 and 400 wide moves to x 0 and still overhangs to 400.
  uikit::Rect f = contentFrame.standardized();
  if (f.minX() < bounds.minX())
    f = f.offsetBy(bounds.minX() - f.minX(), 0);
  else if (f.maxX() > bounds.maxX())
    f = f.offsetBy(bounds.maxX() - f.maxX(), 0);
  if (f.minY() < bounds.minY())
    f = f.offsetBy(0, bounds.minY() - f.minY());
  else if (f.maxY() > bounds.maxY())
    f = f.offsetBy(0, bounds.maxY() - f.maxY());
  return f;
}

// The offset is the origin and the size the extent. Offset (10, 30) with size 320 x 50 spans x
// 10-330 and y 30-80.
uikit::Rect QMAMRAIDResizeProperties::requestedContentFrame() const { return {offset_, size_}; }

bool QMAMRAIDResizeProperties::isSizeValidInBounds(const uikit::Size& size, const uikit::Rect& bounds) {
  // fabs keeps a negative-sided bounds usable. For 375 x 647 bounds the longest side is 647, so
  // the limit is 1294.
  const double longest = std::max(std::fabs(bounds.width()), std::fabs(bounds.height()));
  const double most = kMaximumSideInScreenSides * longest;
  return size.width >= kCloseAreaSide && size.height >= kCloseAreaSide && size.width <= most && size.height <= most;
}

bool QMAMRAIDResizeProperties::areValidInBounds(const uikit::Rect& bounds) const {
  if (!isSizeValidInBounds(size_, bounds)) return false;
  const uikit::Rect f = requestedContentFrame();
  if (isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(f, bounds, allowOffscreen_, customClosePosition_))
    return true;
  // With offscreen allowed, moving the frame would not change the verdict on where its close area
  // sits, so a failure is final.
  if (allowOffscreen_) return false;
  // The content must stay on screen, but a frame that merely hangs off it is accepted if sliding
  // it fits it wholly inside. That needs each side no longer than the bounds' side.
  return isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(adjustedContentFrameInBounds(f, bounds), bounds,
                                                                       false, customClosePosition_);
}

std::string QMAMRAIDResizeProperties::description() const {
  // A negative code becomes a huge size_t after the cast, so it also fails the range check and
  // prints as top-right.
  const auto position = static_cast<std::size_t>(customClosePosition_);
  return "{width: " + resizeFormatNumber(size_.width) + ", height: " + resizeFormatNumber(size_.height) +
         ", offsetX: " + resizeFormatNumber(offset_.x) + ", offsetY: " + resizeFormatNumber(offset_.y) +
         ", customClosePosition: " + std::string(position < kPositionNames.size() ? kPositionNames[position] : "top-right") +
         ", allowOffscreen: " + (allowOffscreen_ ? "true" : "false") + "}";
}
