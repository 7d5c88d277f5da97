/*
 * Describes and pictures what is on screen for the driver's "screen" and "snapshot" commands.
 * screen first reads every shown ad page in one batch. It then builds one part per hosted ad
 * through adLine, lists the controllers presented over the host and details the top full-screen
 * controller. It ends with any resized overlay and the opened URLs. topFullScreen weighs the
 * deepest presented controller against a transparent overlay laid straight into the window,
 * comparing their places among the window's subviews; frontmostOverlay finds overlays by walking
 * the window's views front to back. snapshot waits for pending drawing, renders every window or
 * one ad's view into a bitmap and writes it as PNG.
 */
#include "tools/adhost/driver_impl.h"

#include <cmath>
#include <cstdint>
#include <fstream>

#include "ads/present/browser_view_controller.h"
#include "ads/present/mraid_resize_overlay_presenter.h"
#include "ads/present/overlay_presenters.h"
#include "platform/eventkit/event_edit_view_controller.h"
#include "platform/foundation/format.h"
#include "platform/uikit/application.h"
#include "platform/uikit/graphics_context.h"
#include "platform/uikit/image.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/window.h"
#include "tools/adhost/native_host.h"
#include "tools/adhost/reward_adapter.h"

namespace adhost {
namespace {

using uikit::Rect;
using uikit::View;

// The most pixels a picture may have on either side.
constexpr double kMaximumPictureSide = 16384;

// A bitmap for `size` points at `scale`, or none when it would be empty or too large.
std::optional<uikit::GraphicsContext> bitmapFor(uikit::Size size, double scale) {
  // The small epsilon stops floating error from adding a pixel: 320 points at scale 3 computed as
  // 960.0000001 still gives 960, while 100.5 points at scale 2 gives 201.
  const double width = std::ceil(size.width * scale - 1e-6), height = std::ceil(size.height * scale - 1e-6);
  // Written as a negated test so that NaN sizes are rejected too, since every comparison with NaN
  // is false; empty views and pictures over the limit on a side give nothing.
  if (!(width >= 1 && height >= 1 && width <= kMaximumPictureSide && height <= kMaximumPictureSide)) return std::nullopt;
  uikit::GraphicsContext context(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  // Scaling the context lets windows and views draw in points while each point covers `scale`
  // pixels.
  context.scaleCTM(scale, scale);
  return context;
}

// What the screen shows, one pixel per device pixel: every shown window, back to front,
// over the black of a screen with nothing on it.
std::shared_ptr<uikit::Image> pictureOfScreen() {
  const auto& screen = uikit::Screen::mainScreen();
  const Rect bounds = screen.bounds();
  auto context = bitmapFor(bounds.size, screen.scale());
  if (!context) return nullptr;
  // The black fill shows wherever no window covers the screen.
  context->fillRect(bounds, uikit::Color{0, 0, 0, 1});
  for (const auto& window : uikit::Window::visibleWindows()) {
    // Each window is drawn at its frame's origin; saving and restoring the state keeps one
    // window's offset from adding to the next one's.
    context->saveGState();
    context->translateCTM(window->frame().minX(), window->frame().minY());
    window->renderInContext(*context);
    context->restoreGState();
  }
  return context->makeImage(screen.scale());
}

// The view and its subviews alone, one pixel per device pixel (transparent where they
// draw nothing).
std::shared_ptr<uikit::Image> pictureOfView(const View& view) {
  // The view's own scale sets the pixel size, and nothing is filled first, so undrawn areas stay
  // transparent.
  const double scale = view.contentScaleFactor();
  auto context = bitmapFor(view.bounds().size, scale);
  if (!context) return nullptr;
  view.renderInContext(*context);
  return context->makeImage(scale);
}

// Writes `image` to `path` as PNG; the reason when it cannot.
std::optional<std::string> writePNG(const std::shared_ptr<uikit::Image>& image, const std::string& path) {
  auto png = uikit::Image::pngRepresentation(image);
  if (!png) return "nothing to draw";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return "cannot write " + path;
  file.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  // The stream is checked again after closing because a failure to flush the last bytes shows only
  // then.
  file.close();
  if (!file) return "cannot write " + path;
  return std::nullopt;
}

}  // namespace

// %g drops trailing zeros and a whole value's fraction: 320 prints "320", 0.5 prints "0.5".
std::string TextDriver::Impl::number(double v) { return foundation::stringWithFormat("%g", v); }
std::string TextDriver::Impl::pointText(uikit::Point p) { return number(p.x) + "," + number(p.y); }
std::string TextDriver::Impl::sizeText(uikit::Size s) { return number(s.width) + "x" + number(s.height); }
std::string TextDriver::Impl::rectText(Rect r) { return "at " + pointText(r.origin) + " " + sizeText(r.size); }
std::string TextDriver::Impl::quoted(const std::string& s) { return "\"" + s + "\""; }

std::shared_ptr<uikit::ViewController> TextDriver::Impl::topFullScreen() {
  auto h = host();
  // Without a host or root controller nothing is presented, and only an overlay can be on top.
  auto top = h && h->rootViewController() ? h->rootViewController()->presentedViewController() : nullptr;
  // The top of the stack: a browser opened from an interstitial is presented by it.
  while (top && top->presentedViewController()) top = top->presentedViewController();
  // A full-screen ad with a transparent background is laid straight into the window over
  // what it covers, not presented: it is on top unless something was presented over it.
  auto overlaid = overlaidFullScreen();
  // The overlay wins when nothing is presented, when the presented controller's view is not
  // loaded, or when the overlay's branch comes later, so in front, among the window's subviews.
  if (overlaid && (!top || !top->isViewLoaded() || placeInWindow(overlaid->view()) > placeInWindow(top->view())))
    return overlaid;
  return top;
}

std::shared_ptr<uikit::ViewController> TextDriver::Impl::overlaidFullScreen() {
  return frontmostOverlay([](const QMAAdAppViewController& vc) {
    // Only a transparent-overlay presenter that is not an MRAID resize overlay, on a controller
    // nobody presented, counts as an overlaid full-screen ad.
    return std::dynamic_pointer_cast<QMATransparentOverlayPresenter>(vc.presenter()) &&
           !std::dynamic_pointer_cast<QMAMRAIDResizeOverlayPresenter>(vc.presenter()) &&
           !vc.presentingViewController();
  });
}

std::shared_ptr<uikit::ViewController> TextDriver::Impl::frontmostOverlay(
    const std::function<bool(const QMAAdAppViewController&)>& wanted) {
  auto h = host();
  auto window = h ? h->window() : nullptr;
  if (!window) return nullptr;
  std::shared_ptr<uikit::ViewController> found;
  // Recursive through std::function: a view is tested before its subviews, and subviews are tried
  // last to first, so the first match is the frontmost and the walk stops there.
  std::function<bool(const std::shared_ptr<View>&)> look = [&](const std::shared_ptr<View>& v) {
    auto vc = std::dynamic_pointer_cast<QMAAdAppViewController>(v->viewController());
    // Only a controller's own root view counts, not deeper views that report the same controller.
    if (vc && vc->view() == v && wanted(*vc)) {
      found = vc;
      return true;
    }
    const auto subs = v->subviews();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it)
      if (look(*it)) return true;
    return false;
  };
  look(window);
  return found;
}

long TextDriver::Impl::placeInWindow(const std::shared_ptr<View>& v) {
  auto window = v ? v->window() : nullptr;
  if (!window) return -1;
  std::shared_ptr<View> branch = v;
  while (branch->superview() && branch->superview() != window) branch = branch->superview();
  const auto& subs = window->subviews();
  // When the branch is not in the list, as when v is the window itself, find yields subs.size(),
  // which ranks above every real subview.
  return static_cast<long>(std::find(subs.begin(), subs.end(), branch) - subs.begin());
}

std::shared_ptr<uikit::ViewController> TextDriver::Impl::resizeOverlay() {
  return frontmostOverlay([](const QMAAdAppViewController& vc) {
    return std::dynamic_pointer_cast<QMAMRAIDResizeOverlayPresenter>(vc.presenter()) != nullptr;
  });
}

// Banners come first in adNames order, then the page of a browser or interstitial on top; other
// tops add nothing. A banner whose root view is not an ad view adds a null entry.
std::vector<std::shared_ptr<QMAAdView>> TextDriver::Impl::pagesOnScreen() {
  std::vector<std::shared_ptr<QMAAdView>> views;
  auto h = host();
  for (const auto& name : h->adNames()) {
    auto* hosted = h->ad(name);
    if (hosted && hosted->banner) views.push_back(std::dynamic_pointer_cast<QMAAdView>(hosted->banner->rootAdView()));
  }
  if (auto browser = std::dynamic_pointer_cast<QMABrowserViewController>(topFullScreen()))
    views.push_back(browser->adView());
  else if (auto vc = std::dynamic_pointer_cast<QMAInterstitialViewController>(topFullScreen()))
    views.push_back(vc->adView());
  return views;
}

std::string TextDriver::Impl::pageShows(const PagesRead& pages, const std::shared_ptr<QMAAdView>& view, bool withLinks) {
  // A missing view or web view prints as empty quotes, not as a page that did not answer.
  if (!view || !view->webView()) return quoted("");
  const auto* read = pages.find(view.get());
  // A view missing from the batch, such as one that came after readPages ran, is read now on its
  // own.
  const auto parts = read ? *read : std::optional<webkit::DocumentParts>(view->webView()->documentParts());
  // An entry holding nothing means the batched read ran out of time for that page.
  if (!parts) return "(the page did not answer)";
  return quoted(visibleText(parts->bodyHTML)) +
         (withLinks ? " links=" + std::to_string(parts->links.size()) : std::string());
}

std::string TextDriver::Impl::adLine(const HostedAd& hosted, const PagesRead& pages) {
  if (hosted.kind == HostedAd::Kind::Native) return nativeScreenLine(hosted);
  std::string s = hosted.name + " " + hosted.kindName();
  if (hosted.banner) {
    auto& b = *hosted.banner;
    // A banner outside any view gets no geometry or content, only "not placed".
    if (!b.superview()) return s + " not placed";
    // Converting to a null view gives the banner's rectangle in its window's coordinates.
    s += " " + rectText(b.convertRectToView(b.bounds(), nullptr)) + " size=" + NSStringFromQMAAdSize(b.adSize());
    if (!b.isEffectivelyVisible()) s += " hidden";
    // A host-drawn label replaces the ad in the answer, so nothing about the ad view follows it.
    if (auto label = std::dynamic_pointer_cast<uikit::Label>(hosted.customView))
      return s + " shows the host's own view " + quoted(label->text());
    auto shown = std::dynamic_pointer_cast<QMAAdView>(b.rootAdView());
    // A root that is some other kind of view prints its class name; no root at all prints "shows
    // nothing".
    if (!shown) return s + (b.rootAdView() ? " shows " + b.rootAdView()->className() : " shows nothing");
    // A hidden ad view prints "shows no ad" without its page being looked up.
    if (shown->isHidden()) return s + " shows no ad";
    return s + " shows " + pageShows(pages, shown, true);
  }
  if (hosted.interstitial) {
    auto& i = *hosted.interstitial;
    return s + (i.isReady() ? " ready" : " not-ready") + (i.hasBeenUsed() ? " used" : "");
  }
  // Anything neither banner nor interstitial reports the shared reward video, whose state comes
  // from the singleton rather than from hosted; ready is checked before loading.
  auto rbv = QMARewardBasedVideoAd::sharedInstance();
  return s + (rbv->isReady() ? " ready" : rbv->requestInProgress() ? " loading" : " not-ready");
}

std::string TextDriver::Impl::screen() {
  auto h = host();
  // The pages are read before any text is built; adLine and the browser and interstitial parts
  // look results up by view pointer.
  const PagesRead pages = readPages(pagesOnScreen());
  const Rect bounds = h->window()->bounds();
  std::string s = "ok screen " + sizeText(bounds.size) + " status-bar=" +
                  (uikit::Application::sharedApplication()->isStatusBarHidden() ? "hidden" : "shown") +
                  " interface=" + interfaceOrientationText(uikit::Application::sharedApplication()->statusBarOrientation()) +
                  " device=" + deviceOrientationText(uikit::Device::currentDevice()->orientation());
  for (const auto& name : h->adNames()) {
    auto* hosted = h->ad(name);
    if (!hosted) continue;
    s += "; " + adLine(*hosted, pages);
    auto label = std::dynamic_pointer_cast<uikit::Label>(hosted->customView);
    // For a banner adLine has already printed the label and returned, so this covers the other
    // kinds and never prints it twice.
    if (label && !hosted->banner) s += " shows the host's own view " + quoted(label->text());
  }
  // Every controller presented over the host, bottom first.
  std::string stack;
  for (auto vc = h->rootViewController() ? h->rootViewController()->presentedViewController() : nullptr; vc;
       vc = vc->presentedViewController())
    stack += (stack.empty() ? "" : " > ") + vc->className();
  // A single presented controller adds no "presented" part; only a stack of two or more does.
  if (stack.find(" > ") != std::string::npos) s += "; presented " + stack;
  if (auto browser = std::dynamic_pointer_cast<QMABrowserViewController>(topFullScreen())) {
    s += "; full screen QMABrowserViewController";
    if (browser->adView()) s += " shows " + pageShows(pages, browser->adView(), false);
    if (browser->toolbar()) {
      s += " toolbar";
      // Items without an accessibility label are skipped; disabled ones are marked "off".
      for (const auto& item : browser->toolbar()->items()) {
        if (item->accessibilityLabel().empty()) continue;
        s += " [" + item->accessibilityLabel() + (item->isEnabled() ? "" : " off") + "]";
      }
    }
  } else if (auto top = topFullScreen()) {
    s += "; full screen " + top->className();
    if (auto vc = std::dynamic_pointer_cast<QMAInterstitialViewController>(top)) {
      // Every hosted interstitial whose slot is this controller's is named, matched by comparing
      // slot pointers.
      for (const auto& name : h->adNames()) {
        auto* hosted = h->ad(name);
        if (hosted && hosted->interstitial &&
            vc->slot() == std::static_pointer_cast<QMAPresentationSlot>(hosted->interstitial->slot()))
          s += " of " + name;
      }
      s += " shows " + pageShows(pages, vc->adView(), false);
      // The close button's frame, in its superview's coordinates, is given only while the button
      // is in a view.
      if (vc->closeButton() && vc->closeButton()->superview())
        s += " close-button " + rectText(vc->closeButton()->frame());
    } else if (auto video = std::dynamic_pointer_cast<RewardVideoViewController>(top)) {
      s += " network " + quoted(video->network) + (video->finished ? " finished" : " playing");
    } else if (auto editor = std::dynamic_pointer_cast<eventkit::EKEventEditViewController>(top)) {
      if (editor->event()) s += " event " + eventText(*editor->event());
    }
  }
  // A resized ad lies over the host without taking the screen.
  if (auto resized = resizeOverlay()) s += "; resized " + resized->className();
  // Other applications the ad opened, oldest first.
  const auto opened = uikit::Application::sharedApplication()->openedURLs();
  if (!opened.empty()) {
    s += "; opened";
    for (const auto& url : opened) s += " " + url;
  }
  return s;
}

std::shared_ptr<View> TextDriver::Impl::viewOfAd(const HostedAd& hosted, std::string* why) {
  if (hosted.kind == HostedAd::Kind::Native) {
    if (!hosted.nativeAd) *why = hosted.name + " has no native ad yet";
    else if (!hosted.nativeView) *why = hosted.name + " has no view: the host lays it out";
    else if (!hosted.nativeView->window()) *why = hosted.name + " is not placed";
    // The reason doubles as the failure flag, so `why` must come in empty: a reason already set
    // makes even a placed native view come back null.
    return why->empty() ? hosted.nativeView : nullptr;
  }
  if (hosted.banner) {
    if (!hosted.banner->window()) *why = hosted.name + " is not placed";
    return hosted.banner->window() ? hosted.banner : nullptr;
  }
  // A host-drawn view in a window is taken before any controller on top is consulted.
  if (hosted.customView && hosted.customView->window()) return hosted.customView;
  auto top = topFullScreen();
  if (hosted.interstitial) {
    auto vc = std::dynamic_pointer_cast<QMAInterstitialViewController>(top);
    // An interstitial counts only when the controller on top shows this ad's slot; another ad's
    // interstitial on top leaves this one off screen.
    if (vc && vc->slot() == std::static_pointer_cast<QMAPresentationSlot>(hosted.interstitial->slot())) return vc->adView();
  } else if (auto video = std::dynamic_pointer_cast<RewardVideoViewController>(top)) {
    return video->videoView;
  }
  *why = hosted.name + " is not on screen";
  return nullptr;
}

void TextDriver::Impl::bringDrawingsUpToDate(const std::vector<std::shared_ptr<View>>& views) {
  // Each completion shares the counter, so it stays alive if a drawing finishes after the wait;
  // the loop stops when every view has reported or at the drawing bound.
  auto waiting = std::make_shared<std::size_t>(views.size());
  for (const auto& view : views) view->updateDrawingThen([waiting] { --*waiting; });
  dispatch::RunLoop::main().runUntil([waiting] { return *waiting == 0; }, View::kDrawingUpdateBound);
}

std::string TextDriver::Impl::snapshot(const Command& c) {
  std::shared_ptr<uikit::Image> picture;
  // Without a name the whole screen is pictured, after every visible window's drawing is brought
  // up to date.
  if (c.name.empty()) {
    const auto windows = uikit::Window::visibleWindows();
    bringDrawingsUpToDate(std::vector<std::shared_ptr<View>>(windows.begin(), windows.end()));
    picture = pictureOfScreen();
  } else {
    auto* hosted = host()->ad(c.name);
    if (!hosted) return "error: no ad named " + c.name;
    std::string why;
    auto view = viewOfAd(*hosted, &why);
    if (!view) return "error: " + why;
    bringDrawingsUpToDate({view});
    picture = pictureOfView(*view);
  }
  // The command must carry a file; it is used here without a check.
  if (auto error = writePNG(picture, *c.file)) return "error: " + *error;
  // The pixel size printed is the image's own: a 320x50-point banner at scale 2 gives 640x100.
  return "ok snapshot " + (c.name.empty() ? std::string("screen") : c.name) + " " +
         std::to_string(picture->pixelWidth()) + "x" + std::to_string(picture->pixelHeight()) + " " + *c.file;
}

}  // namespace adhost
