/*
 * Drives one reward-based video ad through a load and a presentation, with requestInProgress_ and
 * ready_ as its state. A load runs from loadRequestWithAdUnitIDUserID into
 * fetchAdForRequestWithAdUnitIDUserID. That step either takes an ad URL from the request's extras
 * or asks the SDK core for one while a timer runs. The core's answer or the timer leads to
 * fetchAdURLWithParameters or failedToLoadAdWithError, and a fetched ad goes to the mediation
 * through loadAd. The mediation reports back through adLoadedSuccessfully,
 * failedToLoadAdWithError, presentationFailedWithError and the send methods, which all reach the
 * host through sendToDelegate.
 */
#include "ads/slots/reward_based_video_ad.h"

#include "ads/present/intermission.h"
#include "ads/services/logging.h"
#include "ads/services/url_utilities.h"
#include "ads/slots/slot.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/sync/annotated_mutex.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

// A function-local static, so the mutex exists on first use whatever order other files' statics
// are set up in.
dispatch::Mutex& rewardMediationFactoryMutex() {
  static dispatch::Mutex m;
  return m;
}
// Empty until setMediationFactory installs one; the annotation requires the mutex above to be held
// when reading or writing it.
QMARewardBasedVideoAd::MediationFactory& rewardMediationFactory() WV_REQUIRES(rewardMediationFactoryMutex()) {
  static QMARewardBasedVideoAd::MediationFactory factory;
  return factory;
}

}  // namespace

// Only ads made afterwards see the new factory: create copies it once, and an existing ad keeps
// the mediation it got, or none.
void QMARewardBasedVideoAd::setMediationFactory(MediationFactory factory) {
  dispatch::MutexLock lock(rewardMediationFactoryMutex());
  rewardMediationFactory() = std::move(factory);
}

// Made on the first call, so only a factory installed before that call gives the shared ad a
// mediation.
const std::shared_ptr<QMARewardBasedVideoAd>& QMARewardBasedVideoAd::sharedInstance() {
  WV_DCHECK_MAIN_THREAD();
  // Never destroyed: blocks still running on other threads while the process exits may reach it.
  static const auto* shared = new std::shared_ptr<QMARewardBasedVideoAd>(create());
  return *shared;
}

std::shared_ptr<QMARewardBasedVideoAd> QMARewardBasedVideoAd::create() {
  std::shared_ptr<QMARewardBasedVideoAd> ad(new QMARewardBasedVideoAd());
  // The factory is copied under the lock and called after the lock is released, so the lock is
  // never held while the factory runs.
  MediationFactory makeMediation;
  {
    dispatch::MutexLock lock(rewardMediationFactoryMutex());
    makeMediation = rewardMediationFactory();
  }
  // The factory receives the ad as a weak host, so the mediation does not keep the ad alive. With
  // no factory, mediation_ stays null and loadAd fails every fetched ad.
  if (makeMediation) ad->mediation_ = makeMediation(std::static_pointer_cast<QMARewardBasedVideoAdMediationHost>(ad));
  return ad;
}

std::string QMARewardBasedVideoAd::requestID() const {
  dispatch::MutexLock lock(requestIDMutex_);
  return requestID_;
}

void QMARewardBasedVideoAd::setRequestID(const std::string& requestID) {
  dispatch::MutexLock lock(requestIDMutex_);
  requestID_ = requestID;
}

// ---- the host's side

void QMARewardBasedVideoAd::loadRequestWithAdUnitIDUserID(const std::shared_ptr<QMARequest>& request,
                                                          const std::optional<std::string>& adUnitID,
                                                          const std::optional<std::string>& userID) {
  WV_DCHECK_MAIN_THREAD();
  // The running load keeps its single outcome: this call sends nothing to the delegate.
  if (requestInProgress_) {
    QMALogger::sharedInstance()->logPublicMessage("Ignoring request. Another request is already in progress.");
    return;
  }
  requestInProgress_ = true;
  // An ad that loaded earlier cannot be presented while this load runs, and if this load fails,
  // nothing is left ready.
  ready_ = false;
  fetchAdForRequestWithAdUnitIDUserID(request, adUnitID, userID);
}

void QMARewardBasedVideoAd::presentFromRootViewController(const std::shared_ptr<uikit::ViewController>& root) {
  WV_DCHECK_MAIN_THREAD();
  if (requestInProgress_ || !ready_) return;
  // Keeps the ad alive through the delegate and mediation calls below, in case they drop the last
  // other reference to it.
  auto keep = shared_from_this();
  // One takeover on the screen at a time: over another ad's, the host hears why (error
  // code 11, as for any presentation that could not be made) and the ad stays ready for
  // a later presentation.
  if (QMAIntermission::screenIsTakenByAnotherThan(nullptr)) {
    const foundation::Error refused =
        QMARequestError::errorWithCodeCustomMessage(QMARequestErrorCodeInternalError, kQMAScreenTakenByAnotherAd).error();
    QMALogger::sharedInstance()->logPublicMessage(kQMAScreenTakenByAnotherAd);
    // The refusal goes out as the load-failure message because the delegate has no message of its
    // own for a failed presentation.
    sendToDelegate(QMARewardBasedVideoAdDelegate::kDidFailToLoadwithError,
                   [this, refused](QMARewardBasedVideoAdDelegate& d) { d.rewardBasedVideoAdDidFailToLoadwithError(*this, refused); });
    return;
  }
  // Not ready while its adapter presents it: an adapter that cannot show it makes it ready
  // again, from inside this call or later.
  ready_ = false;
  // With no mediation nothing is shown, and ready_ stays false until a later load succeeds.
  if (mediation_) mediation_->presentMediatedRewardBasedVideoAdFromViewController(root);
}

// ---- the two ends of a load

void QMARewardBasedVideoAd::adLoadedSuccessfully() {
  WV_DCHECK_MAIN_THREAD();
  if (!requestInProgress_) return;  // the load has already ended
  requestInProgress_ = false;
  // Setting ready_ is what lets presentFromRootViewController go ahead.
  ready_ = true;
  sendToDelegate(QMARewardBasedVideoAdDelegate::kDidReceiveAd,
                 [this](QMARewardBasedVideoAdDelegate& d) { d.rewardBasedVideoAdDidReceiveAd(*this); });
}

void QMARewardBasedVideoAd::failedToLoadAdWithError(const foundation::Error& error) {
  WV_DCHECK_MAIN_THREAD();
  // A fetch that cannot start has told its delegate already: one load, one outcome.
  if (!requestInProgress_) return;
  requestInProgress_ = false;
  ready_ = false;
  // Dropping the fetcher means any later report from it fails the identity check in the fetcher
  // callbacks and is ignored.
  adFetcher_.reset();
  sendToDelegate(QMARewardBasedVideoAdDelegate::kDidFailToLoadwithError,
                 [this, error](QMARewardBasedVideoAdDelegate& d) { d.rewardBasedVideoAdDidFailToLoadwithError(*this, error); });
}

void QMARewardBasedVideoAd::presentationFailedWithError(const foundation::Error& error) {
  WV_DCHECK_MAIN_THREAD();
  if (requestInProgress_) return;
  auto keep = shared_from_this();
  // The same mediated ad can be presented again; requestInProgress_ is already known to be false
  // here.
  ready_ = true;
  sendToDelegate(QMARewardBasedVideoAdDelegate::kDidFailToLoadwithError,
                 [this, error](QMARewardBasedVideoAdDelegate& d) { d.rewardBasedVideoAdDidFailToLoadwithError(*this, error); });
}

void QMARewardBasedVideoAd::loadAd(const std::shared_ptr<QMAAd>& ad) {
  WV_DCHECK_MAIN_THREAD();
  if (!mediation_) {
    // Goes through failedToLoadAdWithError, so it ends the load like any other failure.
    failedToLoadAdWithError(QMARequestError::errorWithCodeRequest(QMARequestErrorCodeNoAdapter, request()));
    return;
  }
  mediation_->processMediationAd(ad);
}

void QMARewardBasedVideoAd::fetchAdForRequestWithAdUnitIDUserID(const std::shared_ptr<QMARequest>& request,
                                                                const std::optional<std::string>& adUnitID,
                                                                const std::optional<std::string>& userID) {
  WV_DCHECK_MAIN_THREAD();
  // Held because the ad passes itself as the SDK core's delegate below.
  auto keep = shared_from_this();
  {
    // The SDK core reads these on its own queue while a new load may set them here.
    dispatch::MutexLock lock(parametersMutex_);
    request_ = request;
    userID_ = userID;
    adUnitID_ = adUnitID;
  }
  // For example, extras with an "_ad" dictionary that builds an ad with an adURL skip the SDK core
  // and fetch that URL. A missing key, an ad that cannot be built, or an ad with no adURL all fall
  // through to the SDK core path.
  const auto extras = request ? request->networkExtrasAdditionalParameters() : std::nullopt;
  if (extras) {
    if (const Dictionary* described = foundation::dictionaryForKey(*extras, "_ad")) {
      auto ad = QMAAd::initWithDictionary(*described);
      if (ad && ad->adURL()) {
        fetchAdURLWithParameters(Dictionary{{"url", ad->adURL()->absoluteString()}});
        return;
      }
    }
  }
  // Armed before buildAdURL, so an answer delivered from inside that call already finds
  // awaitingSDKCoreAnswer_ set.
  armSDKCoreAnswerTimer();
  QMASDKCoreController::sharedInstance()->buildAdURL(std::static_pointer_cast<QMASDKCoreControllerDelegate>(keep));
}

void QMARewardBasedVideoAd::armSDKCoreAnswerTimer() {
  // Stops the previous load's timer; the generation check in SDKCoreAnswerTimedOut also catches a
  // timer that still fires.
  if (SDKCoreAnswerTimer_) SDKCoreAnswerTimer_->invalidate();
  awaitingSDKCoreAnswer_ = true;
  // For example, a timer armed at generation 3 that fires after a new load has armed generation 4
  // is ignored.
  const std::uint64_t generation = ++loadGeneration_;
  // The timer holds only a weak pointer, so a pending timeout never keeps the ad alive.
  std::weak_ptr<QMARewardBasedVideoAd> weak = shared_from_this();
  SDKCoreAnswerTimer_ = QMATimer::qma_scheduledTimerWithTimeIntervalRepeatsToleranceBlock(
      QMASlot::kSDKCoreAnswerTimeout, false, 0.0, [weak, generation](const std::shared_ptr<QMATimer>&) {
        if (auto ad = weak.lock()) ad->SDKCoreAnswerTimedOut(generation);
      });
}

// Claims the pending answer at most once per armed timer: the first answer or the timeout gets
// true, and every later caller gets false and drops what it carries.
bool QMARewardBasedVideoAd::takeSDKCoreAnswer() {
  if (!awaitingSDKCoreAnswer_) return false;
  awaitingSDKCoreAnswer_ = false;
  if (SDKCoreAnswerTimer_) SDKCoreAnswerTimer_->invalidate();
  SDKCoreAnswerTimer_.reset();
  return true;
}

void QMARewardBasedVideoAd::SDKCoreAnswerTimedOut(std::uint64_t generation) {
  WV_DCHECK_MAIN_THREAD();
  // Besides stale generations, this also drops a timeout that arrives after an answer has already
  // claimed the slot.
  if (generation != loadGeneration_ || !takeSDKCoreAnswer()) return;
  // The page lost the request: the load ends, and the next load is taken.
  auto keep = shared_from_this();
  failedToLoadAdWithError(QMARequestError::errorWithCodeRequest(QMARequestErrorCodeTimeout, request()));
}

// ---- the SDK core's side

std::optional<Dictionary> QMARewardBasedVideoAd::requestParameters() {
  // Copies are taken under the lock and the dictionary is built outside it, so the main thread's
  // writes are not held up while parameters are built.
  std::shared_ptr<QMARequest> request;
  std::optional<std::string> userID, adUnitID;
  {
    dispatch::MutexLock lock(parametersMutex_);
    request = request_;
    userID = userID_;
    adUnitID = adUnitID_;
  }
  // The keys set below overwrite same-named keys from the request's own parameters; for example, a
  // request's "format" becomes "reward_mb".
  Dictionary parameters = request ? request->parameters() : Dictionary{};
  if (userID) parameters["rbv_user_id"] = *userID;
  if (adUnitID) parameters["slotname"] = *adUnitID;
  parameters["rbv"] = "1";
  // "request_id" is added only after the SDK core has set a non-empty ID through setRequestID.
  if (const std::string id = requestID(); !id.empty()) parameters["request_id"] = id;
  parameters["format"] = "reward_mb";
  return parameters;
}

void QMARewardBasedVideoAd::loadAdURLWithParameters(const Dictionary& parameters) {
  WV_DCHECK_MAIN_THREAD();
  // An answer that arrives after the timeout, or when no SDK core request is pending, is dropped
  // before any fetch starts.
  if (!takeSDKCoreAnswer()) return;
  fetchAdURLWithParameters(parameters);
}

void QMARewardBasedVideoAd::fetchAdURLWithParameters(const Dictionary& parameters) {
  WV_DCHECK_MAIN_THREAD();
  auto keep = shared_from_this();
  // The key's presence alone fails the load, whatever its value.
  if (parameters.count("errors")) {
    failedToLoadAdWithError(QMARequestError::errorWithCodeRequest(QMARequestErrorCodeInvalidRequest, request()));
    return;
  }
  // A "url" that is no text counts as none: the fetch then finds nothing to show.
  const std::string* text = foundation::stringForKey(parameters, "url");
  const auto url = text ? net::URL::fromString(*text) : std::nullopt;
  const auto urlRequest = qma_requestForURLDataHeadersType(url, std::nullopt, std::nullopt, std::nullopt);
  // A new fetcher replaces any earlier one, so the earlier fetcher's reports no longer match
  // adFetcher_ and are ignored.
  adFetcher_ = QMAAdFetcher::init();
  foundation::Error error;
  // The local copy keeps the fetcher alive through the call even if a report made during the call
  // resets adFetcher_.
  auto fetcher = adFetcher_;
  if (!fetcher->fetchRequestURLDelegateError(urlRequest, std::static_pointer_cast<QMAAdFetcherDelegate>(keep), &error))
    failedToLoadAdWithError(error);
}

void QMARewardBasedVideoAd::loadAdHeaders(const std::shared_ptr<QMAAd>&, const std::optional<Dictionary>&) {
  WV_DCHECK_MAIN_THREAD();
  if (!takeSDKCoreAnswer()) return;
  // Ads the page delivers itself are not taken here.
  failedToLoadAdWithError(QMARequestError::errorWithCodeCustomMessage(
                              QMARequestErrorCodeInternalError,
                              "Error loading ad. Check with QuillonPelmarkAdSDK support team.")
                              .error());
}

void QMARewardBasedVideoAd::invalidJavaScriptRequest() {
  WV_DCHECK_MAIN_THREAD();
  if (!takeSDKCoreAnswer()) return;
  failedToLoadAdWithError(
      QMARequestError::errorWithCodeCustomMessage(QMARequestErrorCodeInvalidRequest, "Request object configured wrong.")
          .error());
}

void QMARewardBasedVideoAd::failedJavaScriptFile() {
  WV_DCHECK_MAIN_THREAD();
  if (!takeSDKCoreAnswer()) return;
  failedToLoadAdWithError(
      QMARequestError::errorWithCodeCustomMessage(QMARequestErrorCodeNetworkError, "No network connection.").error());
}

// ---- the fetcher's side

void QMARewardBasedVideoAd::adFetcherDidFetchAd(QMAAdFetcher& fetcher, const std::shared_ptr<QMAAd>& ad) {
  WV_DCHECK_MAIN_THREAD();
  // Reports from a fetcher that has been replaced or dropped are ignored.
  if (&fetcher != adFetcher_.get()) return;
  auto keep = shared_from_this();
  // Cleared before loadAd, so the load's outcome is reached without a fetcher still recorded.
  adFetcher_.reset();
  loadAd(ad);
}

void QMARewardBasedVideoAd::adFetcherDidFailToFetchAdWithErrorResponseCode(QMAAdFetcher& fetcher,
                                                                           const std::shared_ptr<QMAAd>&,
                                                                           const std::optional<QMARequestError>& error,
                                                                           std::uint64_t) {
  WV_DCHECK_MAIN_THREAD();
  if (&fetcher != adFetcher_.get()) return;
  auto keep = shared_from_this();
  adFetcher_.reset();
  // A report with no error becomes an internal error, so the host always receives a non-empty
  // failure.
  failedToLoadAdWithError(error ? static_cast<const foundation::Error&>(*error)
                                : static_cast<const foundation::Error&>(
                                      QMARequestError::errorWithCode(QMARequestErrorCodeInternalError)));
}

// ---- the host's delegate

void QMARewardBasedVideoAd::sendToDelegate(const char* selector,
                                           const std::function<void(QMARewardBasedVideoAdDelegate&)>& message) {
  // The delegate is held weakly, so once the host releases it every message is skipped without
  // error.
  auto d = delegate();
  if (d && d->respondsToSelector(selector)) message(*d);
}

// Lets the mediation find out ahead of time whether a reward message would reach anyone.
bool QMARewardBasedVideoAd::delegateRespondsToDidRewardUserWithReward() const {
  auto d = delegate();
  return d && d->respondsToSelector(QMARewardBasedVideoAdDelegate::kDidRewardUserWithReward);
}

void QMARewardBasedVideoAd::sendRewardBasedVideoAdDidRewardUserWithReward(const std::shared_ptr<QMAAdReward>& reward) {
  WV_DCHECK_MAIN_THREAD();
  sendToDelegate(QMARewardBasedVideoAdDelegate::kDidRewardUserWithReward, [this, reward](QMARewardBasedVideoAdDelegate& d) {
    d.rewardBasedVideoAdDidRewardUserWithReward(*this, reward);
  });
}

void QMARewardBasedVideoAd::sendRewardBasedVideoAdDidOpen() {
  WV_DCHECK_MAIN_THREAD();
  sendToDelegate(QMARewardBasedVideoAdDelegate::kDidOpen,
                 [this](QMARewardBasedVideoAdDelegate& d) { d.rewardBasedVideoAdDidOpen(*this); });
}

void QMARewardBasedVideoAd::sendRewardBasedVideoAdDidStartPlaying() {
  WV_DCHECK_MAIN_THREAD();
  sendToDelegate(QMARewardBasedVideoAdDelegate::kDidStartPlaying,
                 [this](QMARewardBasedVideoAdDelegate& d) { d.rewardBasedVideoAdDidStartPlaying(*this); });
}

void QMARewardBasedVideoAd::sendRewardBasedVideoAdDidClose() {
  WV_DCHECK_MAIN_THREAD();
  sendToDelegate(QMARewardBasedVideoAdDelegate::kDidClose,
                 [this](QMARewardBasedVideoAdDelegate& d) { d.rewardBasedVideoAdDidClose(*this); });
}

void QMARewardBasedVideoAd::sendRewardBasedVideoAdWillLeaveApplication() {
  WV_DCHECK_MAIN_THREAD();
  sendToDelegate(QMARewardBasedVideoAdDelegate::kWillLeaveApplication,
                 [this](QMARewardBasedVideoAdDelegate& d) { d.rewardBasedVideoAdWillLeaveApplication(*this); });
}
