/*
 * Loads native ads of the requested classes through one slot and hands them to a delegate.
 * Creation turns the requested ad types into class names and keeps at most one options object per
 * class. loadRequest builds per-class request parameters, stores them on a serial queue and sends
 * a native request through the slot, or through an app-event loader when a user default is on. A
 * received ad goes to a preprocessor, whose configuration builds a native ad that loads its assets
 * and is delivered after its delegate conformance is checked again. Slot failures reach the
 * delegate once per load through the settled flag.
 */
#include "ads/slots/native/ad_loader.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "ads/services/logging.h"
#include "ads/services/utilities.h"
#include "ads/model/ad.h"
#include "ads/model/ad_size.h"
#include "ads/model/ad_type.h"
#include "ads/slots/native/native_content_ads.h"
#include "ads/slots/native/native_custom_template_ad.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "platform/foundation/user_defaults.h"

std::string QMAAdLoaderDelegate::delegateClassName() const {
  // typeid on *this gives the dynamic type, so the name is that of the delegate's most derived
  // class.
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // If demangling fails, the mangled name is used. __cxa_demangle returns a malloc'd buffer, which
  // is released with free; free on null does nothing.
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

namespace {

void logLoaderMessage(const std::string& message) { QMALogger::sharedInstance()->logPublicMessage(message); }

template <class Protocol>
bool conformsTo(const QMAAdLoaderDelegate* delegate) {
  // A delegate conforms when its dynamic type derives from Protocol.
  return dynamic_cast<const Protocol*>(delegate) != nullptr;
}

template <class Ad>
std::shared_ptr<QMANativeAd> make(foundation::Dictionary adObject,
                                  const std::optional<QMAAdLoaderOptionsByClass>& options) {
  return Ad::initWithDictionaryOptions(std::move(adObject), options);
}

// One entry per native ad class: its name, the name of its delegate protocol, the conformance
// test, its request-parameter builder and its constructor. QMANativeAdClassNamed searches this
// table by name.
const QMANativeAdClass kClasses[] = {
    {QMANativeAppInstallAd::kClassName, kQMANativeAppInstallAdLoaderDelegateProtocol,
     conformsTo<QMANativeAppInstallAdLoaderDelegate>, QMANativeAppInstallAd::requestParametersForAdLoader,
     make<QMANativeAppInstallAd>},
    {QMANativeContentAd::kClassName, kQMANativeContentAdLoaderDelegateProtocol,
     conformsTo<QMANativeContentAdLoaderDelegate>, QMANativeContentAd::requestParametersForAdLoader,
     make<QMANativeContentAd>},
    {QMANativeCustomTemplateAd::kClassName, kQMANativeCustomTemplateAdLoaderDelegateProtocol,
     conformsTo<QMANativeCustomTemplateAdLoaderDelegate>, QMANativeCustomTemplateAd::requestParametersForAdLoader,
     make<QMANativeCustomTemplateAd>},
};

// How an object of the options array reads in a log line.
std::string describeOption(const std::any& object) {
  // any_cast matches only the exact stored type. A null const char* reads "(null)", and a type not
  // listed here shows as its type name in angle brackets.
  if (const auto* s = std::any_cast<std::string>(&object)) return *s;
  if (const auto* s = std::any_cast<const char*>(&object)) return *s ? *s : "(null)";
  if (const auto* v = std::any_cast<foundation::Value>(&object)) return foundation::jsonSerialize(*v);
  if (!object.has_value()) return "(null)";
  return std::string("<") + object.type().name() + ">";
}

std::shared_ptr<QMAAdLoaderOptions> optionFrom(const std::any& object) {
  // Only these two exact shared_ptr types are accepted; an any holding a pointer to some other
  // type yields null, and that option is ignored.
  if (const auto* o = std::any_cast<std::shared_ptr<QMAAdLoaderOptions>>(&object)) return *o;
  if (const auto* o = std::any_cast<std::shared_ptr<QMANativeAdImageAdLoaderOptions>>(&object)) return *o;
  return nullptr;
}

std::string adTypeText(const foundation::Value& v) {
  // Strings pass through unchanged; any other value is shown as its JSON text in the error
  // message.
  if (const std::string* s = v.asString()) return *s;
  return foundation::jsonSerialize(v);
}

}  // namespace

const QMANativeAdClass* QMANativeAdClassNamed(std::string_view name) {
  for (const auto& cls : kClasses)
    if (name == cls.name) return &cls;
  return nullptr;
}

foundation::Error QMAAdLoaderConformanceError(const QMANativeAdClass& cls, const QMAAdLoaderDelegate& delegate) {
  // Error code 3 names the missing protocol twice and the delegate's demangled class name.
  return qma_errorWithCodeDescription(
      3, foundation::stringWithFormat("Delegate does not conform to the required protocol, %@. Add %@ to %@'s protocol list.",
                                      cls.requiredDelegateProtocol, cls.requiredDelegateProtocol,
                                      delegate.delegateClassName()));
}

// ---- creation

std::shared_ptr<QMAAdLoader> QMAAdLoader::initWithAdUnitIDRootViewControllerAdTypesOptions(
    const std::optional<std::string>& adUnitID, const std::shared_ptr<uikit::ViewController>& rootViewController,
    const foundation::Array& adTypes, const std::optional<std::vector<std::any>>& options) {
  WV_DCHECK_MAIN_THREAD();
  std::set<std::string> classes;
  for (const auto& type : adTypes) {
    foundation::Error error;
    const std::string text = adTypeText(type);
    // Only string entries are looked up; any other value leaves cls empty and gets the
    // invalid-argument error below. A number 5, for example, is reported as "Invalid ad format
    // requested: \"5\".".
    auto cls = type.asString() ? QMANativeAdClassForAdLoaderAdType(text, &error) : std::nullopt;
    if (!cls) {
      if (!type.asString())
        error = qma_errorWithDomainCodeDescription(
            kQMAErrorDomain, QMARequestErrorCodeInvalidArgument,
            foundation::stringWithFormat("Invalid ad format requested: \"%@\".", text));
      logLoaderMessage(foundation::stringWithFormat("Error: %@", error.localizedDescription()));
      // One bad type rejects the whole creation: the error is logged and no loader is returned.
      return nullptr;
    }
    // Class names are kept in a set, so two types that map to the same class count once.
    classes.insert(*cls);
  }
  // An empty adTypes array ends here.
  if (classes.empty()) {
    logLoaderMessage("Error: Must specify at least one ad type to load.");
    return nullptr;
  }
  std::shared_ptr<QMAAdLoader> loader(new QMAAdLoader());
  loader->adTypes_ = std::move(classes);
  QMAAdLoaderOptionsByClass stored;
  if (options) {
    for (const auto& object : *options) {
      auto option = optionFrom(object);
      if (!option) {
        logLoaderMessage(foundation::stringWithFormat("Error: Invalid ad loader option will be ignored (%@).",
                                               describeOption(object)));
        continue;
      }
      // The first option given for a class wins; each later option for that class is logged and
      // dropped.
      if (stored.count(option->className())) {
        logLoaderMessage(foundation::stringWithFormat("Error: Options already provided for %@. Ignoring option object (%@).",
                                               option->className(), option->description()));
        continue;
      }
      // What is stored is option->copy(), not the caller's object.
      stored[option->className()] = option->copy();
    }
  }
  // With no usable options, adLoaderOptions_ is left unset rather than set to an empty map.
  if (!stored.empty()) loader->adLoaderOptions_ = std::move(stored);
  // This serial queue orders every read and write of adClassRequestParameters_.
  loader->lockQueue_ = dispatch::Queue::createSerial("com.quillon.pelmark.adloader");
  loader->adUnitID_ = adUnitID;
  loader->rootViewController_ = rootViewController;

  loader->slot_ = QMASlot::init();
  // The loader registers as the slot's delegate and its ad response delegate, so slot callbacks
  // come back to the methods below.
  loader->slot_->setSlotDelegate(std::static_pointer_cast<QMASlotDelegate>(loader));
  loader->slot_->setAdResponseDelegate(std::static_pointer_cast<QMASlotAdResponseDelegate>(loader));
  // The slot's own failures (its SDK core, an invalid request) come as ad events.
  loader->slot_->setAdEventDelegate(std::static_pointer_cast<QMASlotAdEventDelegate>(loader));
  loader->slot_->setAdUnitID(adUnitID);
  if (auto view = loader->slot_->adView()) view->configureAsBannerAdView();
  // The slot's ad type is set from the banner size, and frame() reports that size.
  loader->slot_->setAdTypeAndReloadRequest(QMAAdType::bannerAdTypeForSize(kQMAAdSizeBanner), false);
  return loader;
}

QMAAdLoader::~QMAAdLoader() {
  // Cancelling the slot's pending and future actions keeps it from starting new work for a loader
  // that is being destroyed.
  if (slot_) slot_->cancelPendingAndFutureActions();
}

std::optional<uikit::Rect> QMAAdLoader::frame() {
  auto type = slot_ ? slot_->adType() : nullptr;
  // With no slot or no ad type, the size is zero, so the frame is an empty rectangle at the
  // origin.
  const uikit::Size size = type ? CGSizeFromQMAAdSize(type->adSize()) : uikit::Size{};
  return uikit::Rect{{0, 0}, size};
}

// ---- the delegate

void QMAAdLoader::setDelegate(const std::shared_ptr<QMAAdLoaderDelegate>& delegate) {
  // Setting the same delegate again changes nothing; null clears the delegate.
  if (delegate && delegate == delegate_.lock()) return;
  if (!delegate) {
    delegate_.reset();
    return;
  }
  for (const auto& name : adTypes_) {
    const QMANativeAdClass* cls = QMANativeAdClassNamed(name);
    // At the first requested class whose protocol the delegate lacks, the error is logged and the
    // previous delegate stays.
    if (cls && !cls->conformsToRequiredDelegateProtocol(delegate.get())) {
      logLoaderMessage(QMAAdLoaderConformanceError(*cls, *delegate).localizedDescription());
      return;
    }
  }
  delegate_ = delegate;
}

std::map<std::string, foundation::Dictionary> QMAAdLoader::adClassRequestParameters() const {
  std::map<std::string, foundation::Dictionary> copy;
  // The read waits on the serial queue, so it sees every write queued before it, and it returns a
  // copy.
  lockQueue_->sync([&] { copy = *adClassRequestParameters_; });
  return copy;
}

void QMAAdLoader::setAdClassRequestParameters(std::map<std::string, foundation::Dictionary> parameters) {
  // The write is queued asynchronously and captures the storage pointer rather than this.
  lockQueue_->async([stored = adClassRequestParameters_, parameters = std::move(parameters)]() mutable {
    *stored = std::move(parameters);
  });
}

// ---- loading

void QMAAdLoader::loadRequest(const std::shared_ptr<QMARequest>& request) {
  WV_DCHECK_MAIN_THREAD();
  // When the user default is on, each load goes to a new app-event loader. That loader stays in
  // appEventAdLoaders_ until it reports success or failure.
  if (foundation::UserDefaults::standardUserDefaults()->boolForKey(kAppEventsSwitchKey)) {
    auto loader = QMAAppEventAdLoader::initWithAdUnitIDRootViewControllerAdTypesAdLoaderOptions(
        adUnitID_, rootViewController_.lock(), adTypes_, adLoaderOptions_);
    loader->setDelegate(std::static_pointer_cast<QMAAppEventAdLoaderDelegate>(shared_from_this()));
    appEventAdLoaders_.push_back(loader);
    loader->loadRequest(request);
    return;
  }
  if (slot_->isMakingRequest()) {
    // The slot takes one request at a time: a second one while the first is under way is
    // refused, and says so, so that every load has its answer.
    auto self = shared_from_this();
    // The error is posted to the main queue, so the delegate hears of it after loadRequest
    // returns; capturing self keeps the loader alive until then.
    dispatch::Queue::main()->async([self] {
      self->reportError(QMARequestError::errorWithCodeCustomMessage(
          QMARequestErrorCodeInvalidRequest,
          std::string("Request Error: An ad request is already in progress on this ad loader.")));
    });
    return;
  }
  foundation::Array formatParameters;
  std::map<std::string, foundation::Dictionary> byClass;
  for (const auto& name : adTypes_) {
    const QMANativeAdClass* cls = QMANativeAdClassNamed(name);
    // Classes with no table entry, or with empty parameters, add nothing to the request.
    if (!cls) continue;
    foundation::Dictionary parameters = cls->requestParametersForAdLoader(*this);
    if (parameters.empty()) continue;
    formatParameters.emplace_back(parameters);
    byClass[name] = std::move(parameters);
  }
  // The parameters are stored before the slot load starts, so preprocessorDidComplete can look
  // them up by class name.
  setAdClassRequestParameters(byClass);
  // The caller's request is copied before format parameters are set on it; a null request becomes
  // a default one.
  auto copy = request ? request->copy() : QMARequest::request();
  copy->setFormatParameters(std::move(formatParameters));
  copy->setResponseType(QMAAdResponseTypeNative);
  // Both flags are reset for this load. slotWillLoadAdWithRequest sets slotTookLoad_, and the
  // check after the call relies on that callback arriving during slot_->loadRequest.
  slotLoadSettled_ = false;
  slotTookLoad_ = false;
  slot_->loadRequest(copy);
  if (!slotTookLoad_) {
    // The slot refused the load without a word (an inactive application, for one).
    reportSlotFailure(QMARequestError::errorWithCodeRequest(QMARequestErrorCodeInvalidRequest, copy));
  }
}

void QMAAdLoader::slotWillLoadAdWithRequest(QMASlot& slot, const std::shared_ptr<QMARequest>&) {
  // Callbacks from any other slot are ignored.
  if (&slot == slot_.get()) slotTookLoad_ = true;
}

void QMAAdLoader::reportError(const QMARequestError& error) {
  // The loader holds a reference to itself for the callback, so a delegate that releases it during
  // the call does not destroy it mid-call.
  auto keep = shared_from_this();
  if (auto d = delegate()) d->adLoaderDidFailToReceiveAdWithError(*this, error);
}

void QMAAdLoader::reportSlotFailure(const QMARequestError& error) {
  // Only the first failure of a load is reported. Once slotDidReceiveAd has settled the load,
  // later slot failures are dropped too.
  if (slotLoadSettled_) return;
  slotLoadSettled_ = true;
  reportError(error);
}

void QMAAdLoader::slotDidFailToLoadAdContentWithError(QMASlot& slot, const QMARequestError& error) {
  if (&slot != slot_.get()) return;
  reportSlotFailure(error);
}

void QMAAdLoader::slotDidFailToReceiveAdWithError(QMASlot& slot, const std::optional<QMARequestError>& error) {
  if (&slot != slot_.get()) return;
  // A failure that carries no error is reported as an internal error.
  reportSlotFailure(error.value_or(QMARequestError::errorWithCode(QMARequestErrorCodeInternalError)));
}

bool QMAAdLoader::slotDidReceiveAd(QMASlot& slot, const std::shared_ptr<QMAAd>& ad) {
  WV_DCHECK_MAIN_THREAD();
  // A missing or non-native ad is declined by returning false, and the load stays unsettled.
  if (!ad || ad->responseType() != QMAAdResponseTypeNative) return false;
  // From here the preprocessor and the native ad give the load its outcome.
  slotLoadSettled_ = true;
  auto preprocessor = QMAAdPreprocessor::initWithAdUnitID(adUnitID_);
  std::weak_ptr<QMAAdLoader> weak = weak_from_this();
  // The preprocessor is kept in adPreprocessors_ until its completion removes it. The completion
  // captures the loader weakly, so a loader already released ignores the result.
  adPreprocessors_.push_back(preprocessor);
  preprocessor->preprocessNativeAdJSONCompletionHandler(
      ad->adHTML().value_or(std::string()),
      [weak, preprocessor](const std::optional<foundation::Value>& configuration,
                           const std::shared_ptr<QMASlot>& preprocessedSlot, const std::optional<foundation::Error>&) {
        if (auto self = weak.lock()) self->preprocessorDidComplete(preprocessor, configuration, preprocessedSlot);
      });
  slot.didReceiveValidAd();
  return true;
}

void QMAAdLoader::preprocessorDidComplete(const std::shared_ptr<QMAAdPreprocessor>& preprocessor,
                                          const std::optional<foundation::Value>& configuration,
                                          const std::shared_ptr<QMASlot>& slot) {
  WV_DCHECK_MAIN_THREAD();
  auto keep = shared_from_this();
  std::shared_ptr<QMANativeAd> ad;
  auto className = QMANativeAd::classFromAdConfigurationDictionary(configuration);
  // The configuration's class must be one this loader asked for; any other class leaves ad null,
  // and the load ends with an invalid-response error.
  const QMANativeAdClass* cls = className && adTypes_.count(*className) ? QMANativeAdClassNamed(*className) : nullptr;
  if (cls) {
    if (auto adObject = QMANativeAd::firstAdObjectInAdConfigurationDictionary(configuration))
      ad = cls->initWithDictionaryOptions(std::move(*adObject), adLoaderOptions_);
  }
  std::optional<foundation::Dictionary> parameters;
  if (className) {
    auto all = adClassRequestParameters();
    // A class with no stored parameters passes an empty optional to the validity check.
    if (auto it = all.find(*className); it != all.end()) parameters = it->second;
  }
  adPreprocessors_.erase(std::remove(adPreprocessors_.begin(), adPreprocessors_.end(), preprocessor),
                         adPreprocessors_.end());
  // An ad is loaded only when it was built, the preprocessor returned a slot and its configuration
  // fits the request parameters; otherwise the delegate gets InvalidResponse.
  if (ad && slot && ad->hasValidConfigurationForRequestParameters(parameters)) {
    // nativeAds_ holds the ad while its assets load; finishing or failing removes it.
    nativeAds_.push_back(ad);
    ad->setAdUnitID(adUnitID_);
    ad->setRootViewController(rootViewController_);
    ad->setLoadingDelegate(std::static_pointer_cast<QMANativeAdLoadDelegate>(shared_from_this()));
    ad->setSlot(slot);
    if (auto view = slot->adView()) view->setViewController(rootViewController_);
    ad->loadAssets();
  } else {
    reportError(QMARequestError::errorWithCode(QMARequestErrorCodeInvalidResponse));
  }
}

void QMAAdLoader::removeNativeAd(const QMANativeAd& ad) {
  // Ads are matched by address, not by value.
  nativeAds_.erase(std::remove_if(nativeAds_.begin(), nativeAds_.end(),
                                  [&](const std::shared_ptr<QMANativeAd>& a) { return a.get() == &ad; }),
                   nativeAds_.end());
}

void QMAAdLoader::deliverAd(QMANativeAd& ad) {
  auto keep = shared_from_this();
  auto keepAd = ad.shared_from_this();
  auto d = delegate();
  // With no delegate, the ad is dropped without any message.
  if (!d) return;
  const QMANativeAdClass* cls = QMANativeAdClassNamed(ad.className());
  // The delegate is checked again against the ad's own class. An unknown class gives
  // InvalidRequest with no underlying error; a known class that fails the check gives it with the
  // conformance error attached.
  if (!cls || !cls->conformsToRequiredDelegateProtocol(d.get())) {
    std::optional<foundation::Error> underlying;
    if (cls) underlying = QMAAdLoaderConformanceError(*cls, *d);
    d->adLoaderDidFailToReceiveAdWithError(
        *this, QMARequestError::errorWithCodeUnderlyingError(QMARequestErrorCodeInvalidRequest, underlying));
    return;
  }
  ad.adLoaderDidReceiveAd(*this);
}

void QMAAdLoader::nativeAdDidFinishLoadingAssets(QMANativeAd& ad) {
  // keepAd keeps the ad alive while it is removed from nativeAds_, which may hold the last other
  // reference, and then delivered.
  auto keepAd = ad.shared_from_this();
  removeNativeAd(ad);
  deliverAd(ad);
}

void QMAAdLoader::nativeAdDidFailToLoadRequiredAssets(QMANativeAd& ad) {
  auto keepAd = ad.shared_from_this();
  removeNativeAd(ad);
  // An ad whose required assets fail to load reaches the delegate as a network error.
  reportError(QMARequestError::errorWithCode(QMARequestErrorCodeNetworkError));
}

void QMAAdLoader::appEventAdLoaderDidReceiveAd(QMAAppEventAdLoader& loader, const std::shared_ptr<QMANativeAd>& ad) {
  // keep holds the app-event loader alive after it is erased from the list, through the rest of
  // this callback.
  auto keep = loader.shared_from_this();
  appEventAdLoaders_.erase(std::remove(appEventAdLoaders_.begin(), appEventAdLoaders_.end(), keep),
                           appEventAdLoaders_.end());
  // A null ad delivers nothing and reports no error.
  if (ad) deliverAd(*ad);
}

void QMAAdLoader::appEventAdLoaderDidFailToReceiveAdWithError(QMAAppEventAdLoader& loader,
                                                               const QMARequestError& error) {
  auto keep = loader.shared_from_this();
  appEventAdLoaders_.erase(std::remove(appEventAdLoaders_.begin(), appEventAdLoaders_.end(), keep),
                           appEventAdLoaders_.end());
  reportError(error);
}
