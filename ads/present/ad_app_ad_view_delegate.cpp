/*
 * Web-view delegate for a full-screen ad app's pages: it pings the slot's click URLs on link
 * clicks, stamps landing-page load times into the ad's statistics, and enables the MRAID
 * interceptor's request hook for each load it sees start. loadsInFlight_ counts those unbalanced
 * enables; endLoad and the destructor give each one back exactly once. When the web process ends,
 * it ends the controller's takeover and passes the report on to the view's own delegate.
 */
#include "ads/present/ad_app_ad_view_delegate.h"

#include "ads/present/ad_app_view_controller.h"
#include "ads/render/ad_app_qomb_handler.h"
#include "ads/render/app_event_qomb_handler.h"
#include "ads/render/mraid_interceptor.h"
#include "ads/services/absolute_time.h"
#include "ads/services/logging.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/user_defaults.h"

namespace {

// Null when the controller, its slot or the slot's ad is missing.
std::shared_ptr<QMAStatisticDictionary> adStatistics(const std::shared_ptr<QMAAdAppViewController>& controller) {
  auto slot = controller ? controller->slot() : nullptr;
  auto ad = slot ? slot->ad() : nullptr;
  return ad ? ad->statistics() : nullptr;
}

}  // namespace

std::shared_ptr<QMAAdAppAdViewDelegate> QMAAdAppAdViewDelegate::initWithAdAppViewController(
    const std::shared_ptr<QMAAdAppViewController>& controller) {
  auto delegate = std::make_shared<QMAAdAppAdViewDelegate>();
  delegate->webAppViewController_ = controller;
  auto slot = controller ? controller->slot() : nullptr;
  auto type = slot ? slot->adType() : nullptr;
  delegate->addQOMBHandler(QMAAdAppQOMBHandler::init());
  // Every delegate gets the ad-app handler; only interstitial slots also get the app-event
  // handler.
  if (type && type->isInterstitial()) delegate->addQOMBHandler(QMAAppEventQOMBHandler::initWithSlot(slot));
  return delegate;
}

QMAAdAppAdViewDelegate::~QMAAdAppAdViewDelegate() {
  // Gives back every enable still held, so the interceptor's count stays balanced when loads never
  // finished.
  for (; loadsInFlight_ > 0; --loadsInFlight_) QMAMRAIDInterceptor::disableCanInitWithRequest();
}

std::optional<bool> QMAAdAppAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(
    QMAAdView& adView, const net::URLRequest& request, webkit::NavigationType type) {
  WV_DCHECK_MAIN_THREAD();
  if (type == webkit::NavigationType::LinkClicked) {
    const auto stored = foundation::UserDefaults::standardUserDefaults()->objectForKey(kDisableClickPingKey);
    const std::string* text = stored.asString();
    // Pinging is off only when the user default holds the string "1"; the ping runs later on the
    // main queue and is skipped if the controller or its slot is gone by then.
    if (!text || *text != "1") {
      std::weak_ptr<QMAAdAppViewController> weak = webAppViewController_;
      dispatch::Queue::main()->async([weak] {
        auto controller = weak.lock();
        if (auto slot = controller ? controller->slot() : nullptr) slot->pingClickURLs();
      });
    }
  }
  return QMAAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(adView, request, type);
}

void QMAAdAppAdViewDelegate::adViewDidStartLoad(QMAAdView& adView) {
  WV_DCHECK_MAIN_THREAD();
  // The start time is stamped only the first time; later loads keep it, while the end time is
  // rewritten on every finish.
  if (auto stats = adStatistics(webAppViewController()); stats && stats->objectForKey("tlanding_page_load_start").isNull())
    stats->setObjectForKeyShouldNotifyDelegate(QMAAbsoluteTime::absoluteTimeInMilliseconds(),
                                               "tlanding_page_load_start", true);
  QMAMRAIDInterceptor::enableCanInitWithRequest();
  ++loadsInFlight_;
  QMAAdViewDelegate::adViewDidStartLoad(adView);
}

void QMAAdAppAdViewDelegate::adViewDidFinishLoad(QMAAdView& adView) {
  WV_DCHECK_MAIN_THREAD();
  if (auto stats = adStatistics(webAppViewController()))
    stats->setObjectForKeyShouldNotifyDelegate(QMAAbsoluteTime::absoluteTimeInMilliseconds(),
                                               "tlanding_page_load_end", true);
  endLoad();
  QMAAdViewDelegate::adViewDidFinishLoad(adView);
}

void QMAAdAppAdViewDelegate::adViewDidFailLoadWithError(QMAAdView& adView, const foundation::Error& error) {
  WV_DCHECK_MAIN_THREAD();
  endLoad();
  QMAAdViewDelegate::adViewDidFailLoadWithError(adView, error);
}

void QMAAdAppAdViewDelegate::endLoad() {
  // A load whose start this delegate did not see (the ad's own page, loaded before it took
  // over) holds no share to give back.
  if (loadsInFlight_ <= 0) return;
  --loadsInFlight_;
  QMAMRAIDInterceptor::disableCanInitWithRequest();
}

void QMAAdAppAdViewDelegate::adViewWebContentProcessDidTerminate(QMAAdView& adView, webkit::ProcessEnd why) {
  WV_DCHECK_MAIN_THREAD();
  auto controller = webAppViewController();
  if (!controller) return;
  // Keeps this delegate and the view alive until the report has been passed on.
  auto keep = shared_from_this();
  auto view = std::static_pointer_cast<QMAAdView>(adView.shared_from_this());
  QMALog("The web process of a full-screen ad ended; its takeover ends.");
  controller->endTakeover();
  // The report goes to the view's current delegate unless that is this object, so it is not
  // handled here twice.
  if (auto banner = view->delegate(); banner && banner.get() != static_cast<QMAAdViewDelegateProtocol*>(this))
    banner->adViewWebContentProcessDidTerminate(*view, why);
}
