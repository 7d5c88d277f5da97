/*
 * Coordinates ad-URL requests made through a shared SDK-core web page, and also holds the page's
 * constants and the pages used for vistrace work. buildAdURL sends a request at once when the page
 * is loaded, fresh and has nobody waiting; otherwise it parks the requester until the page reports
 * a load. Requests get their IDs in order on a serial request queue; their parameters are built
 * either there or on the main thread through a ready list. sendRequest writes the JavaScript call
 * and files the requester under its ID until an answer, a dropped call or the loss of the page
 * takes it back out. Fields shared between threads are read and written only inside blocks on the
 * serial lockQueue_, or under readyMutex_ for the ready list.
 */
#include "ads/render/sdk_core_controller.h"

#include <algorithm>

#include "ads/render/server_constants.h"
#include "ads/services/absolute_time.h"
#include "ads/services/csi.h"
#include "ads/services/logging.h"
#include "ads/services/sdk_version.h"
#include "ads/services/utilities.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/json.h"

namespace {


// A string goes through the server constants' boolean parsing, any other value through its own
// boolValue; a missing key or a value with no boolean reading counts as false.
bool isTrue(const foundation::Value* value) {
  if (!value) return false;
  if (const auto* s = value->asString()) return QMAServerConstants::boolValue(*s);
  return value->boolValue().value_or(false);
}

}  // namespace

// Starts from a copy of the ad's headers; the two keys set here replace any values already under
// those names.
foundation::Dictionary QMASDKCoreMediationHeaders(const std::optional<foundation::Dictionary>& adHeaders) {
  foundation::Dictionary headers = adHeaders.value_or(foundation::Dictionary{});
  headers["x-qvra-mediation"] = 1;
  headers["Content-Type"] = "application/json";
  return headers;
}

// A fetched ad that is not a dictionary is built from an empty description; a requested type other
// than 0, 1 or 2 yields null, and the caller then passes no headers.
std::shared_ptr<QMAAd> QMASDKCoreAdForFetchedAd(long requestedAdType, const foundation::Value& fetchedAd) {
  static const foundation::Dictionary kNoDescription;
  const foundation::Dictionary* description = fetchedAd.asDictionary();
  if (!description) description = &kNoDescription;
  std::shared_ptr<QMAAd> ad;
  switch (requestedAdType) {
    case 0: ad = QMAAd::initWithDictionary(*description); break;
    case 1: ad = QMABannerAd::initWithDictionary(*description); break;
    case 2: ad = QMAInterstitialAd::initWithDictionary(*description); break;
    default: return nullptr;
  }
  if (isTrue(fetchedAd.get("is_mediation"))) {
    ad->setResponseType(QMAAdResponseTypeMediation);
    ad->setResponseHeaders(QMASDKCoreMediationHeaders(ad->responseHeaders()));
  }
  return ad;
}

// The first call creates the controller, so it must come from the main thread, which create
// checks; later calls from any thread get the same pointer.
const std::shared_ptr<QMASDKCoreController>& QMASDKCoreController::sharedInstance() {
  // Never destroyed: blocks still running on other threads while the process exits may reach it.
  static const auto* controller = new std::shared_ptr<QMASDKCoreController>(create());
  return *controller;
}

std::shared_ptr<QMASDKCoreController> QMASDKCoreController::create() {
  WV_DCHECK_MAIN_THREAD();
  auto controller = std::shared_ptr<QMASDKCoreController>(new QMASDKCoreController());
  // Set-up runs only after the shared_ptr exists, because it calls shared_from_this, which cannot
  // work inside the constructor.
  controller->setUp();
  return controller;
}

void QMASDKCoreController::setUp() {
  // Two serial queues: lockQueue_ orders every access to the shared state fields, and
  // requestURLQueue_ orders the giving of request IDs.
  lockQueue_ = dispatch::Queue::createSerial(kStateQueueLabel);
  requestURLQueue_ = dispatch::Queue::createSerial(kRequestURLQueueLabel);
  activeSDKCoreWebView_ = QMASDKCoreWebView::init();
  activeSDKCoreWebView_->SDKCoreQOMBHandler()->setDelegate(
      std::static_pointer_cast<QMASDKCoreQOMBHandlerDelegate>(shared_from_this()));
  activeSDKCoreWebView_->setPageLossObserver(std::static_pointer_cast<QMASDKCoreWebViewNotification>(shared_from_this()));
}

QMASDKCoreController::~QMASDKCoreController() {
  if (activeSDKCoreWebView_) activeSDKCoreWebView_->removeObserver(this);
}

void QMASDKCoreController::buildAdURL(const std::shared_ptr<QMASDKCoreControllerDelegate>& requester) {
  // Must not run on lockQueue_: this method syncs onto that queue, and a serial queue waiting on
  // itself deadlocks.
  WV_DCHECK_NOT_ON_QUEUE(lockQueue_);
  if (!requester) return;
  if (auto recorder = QMACSI::loadAdRecorder())
    recorder->startTimingVariableWithNameKey("rur_ios", "rur_ios" + std::to_string(requester->CSIIdentifier()));
  // The page is loaded and nothing waits for it (no request, no constants call to go
  // first): the request needs no notice of the load it would wait for.
  if (dispatch::isMainThread()) {
    // The fast path is only tried on the main thread. For example, with nobody parked, no
    // constants reload pending and the last refresh within kStalePageMilliseconds, a page in state
    // 3 gets the request at once.
    bool ready = false;
    lockQueue_->sync([&] {
      ready = pendingActiveWebViewLoadDelegates_.empty() && !SDKConstantsNeedReload_ &&
              QMACurrentAbsoluteTimeInMilliseconds() - lastWebViewRefreshTimestamp_ <= kStalePageMilliseconds;
    });
    if (ready && activeSDKCoreWebView_->state() == 3) return asynchronouslyRequestURLForDelegate(requester);
  }
  auto self = shared_from_this();
  // The push is queued before the sync inside attemptToRefreshActiveWebViewSDKCore, and the serial
  // queue runs them in that order, so the requester is parked before any refresh starts.
  lockQueue_->async([self, requester] { self->pendingActiveWebViewLoadDelegates_.push_back(requester); });
  attemptToRefreshActiveWebViewSDKCore();
}

// A stale page, or one in state 0 or in the failed state 4, is reloaded; any other page is already
// loading or loaded, so the controller only waits once for its next load report.
void QMASDKCoreController::attemptToRefreshActiveWebViewSDKCore() {
  bool stale = false;
  lockQueue_->sync([&] {
    stale = QMACurrentAbsoluteTimeInMilliseconds() - lastWebViewRefreshTimestamp_ > kStalePageMilliseconds;
  });
  const long state = activeSDKCoreWebView_->state();
  if (state == 0 || state == 4 || stale) refreshActiveWebViewSDKCore();
  else observeSDKCoreWebViewForSDKCoreLoadRequestCompleted();
}

void QMASDKCoreController::refreshActiveWebViewSDKCore() {
  activeSDKCoreWebView_->refreshSDKCoreAndNotifyObserver(shared_from_this());
  auto self = shared_from_this();
  // Flags the constants for a fresh fetch and stamps the refresh time; the next load report then
  // sends the constants call ahead of the parked requests.
  lockQueue_->async([self] {
    self->SDKConstantsNeedReload_ = true;
    self->lastWebViewRefreshTimestamp_ = QMACurrentAbsoluteTimeInMilliseconds();
  });
}

void QMASDKCoreController::observeSDKCoreWebViewForSDKCoreLoadRequestCompleted() {
  activeSDKCoreWebView_->addObserverForOneTimeNotification(shared_from_this());
}

// Two distinct empty results: nullopt when there are no parameters, and "" when they cannot be
// written as JSON; sendRequest drops the first silently and tells the requester about the second.
std::optional<std::string> QMASDKCoreController::adRequestParameterJSONFromParameters(
    const std::optional<foundation::Dictionary>& parameters) {
  if (!parameters) return std::nullopt;
  return qma_JSONSafeString(*parameters).value_or("");
}

void QMASDKCoreController::didFinishLoadingSDKCoreInSDKCoreWebView(const std::shared_ptr<QMASDKCoreWebView>&) {
  WV_DCHECK_MAIN_THREAD();
  auto self = shared_from_this();
  bool stillWaiting = false;
  // Requested outside the state queue: a request may be given its ID and sent from this
  // thread at once, and sending takes the state queue's turn.
  std::vector<std::shared_ptr<QMASDKCoreControllerDelegate>> ready;
  lockQueue_->sync([&] {
    const auto& page = activeSDKCoreWebView_;
    // The constants call is only enqueued when the page is loaded and a reload is flagged; being
    // queued before the ready requests are sent keeps it ahead of them.
    if (SDKConstantsNeedReload_ && page->state() == 3) {
      foundation::Dictionary argument;
      argument["js"] = kQMASDKVersion;
      page->enqueueJavaScriptCommand("QVRA_getSdkConstants(" + foundation::jsonSerialize(argument) + ");");
    }
    const long state = page->state();
    // In state 3 all parked requesters move to the ready list; in state 4 each one is told of the
    // failure on the main queue, held weakly so that a requester freed in the meantime hears
    // nothing. In any other state they stay parked.
    if (state == 3) {
      ready.swap(pendingActiveWebViewLoadDelegates_);
    } else if (state == 4) {
      for (const auto& requester : pendingActiveWebViewLoadDelegates_) {
        std::weak_ptr<QMASDKCoreControllerDelegate> weak = requester;
        dispatch::Queue::main()->async([weak] {
          if (auto r = weak.lock()) r->failedJavaScriptFile();
        });
      }
      pendingActiveWebViewLoadDelegates_.clear();
    }
    // A page that has never loaded has its timestamp reset to 0, so later staleness checks measure
    // from 0 and call for a fresh load.
    if (!page->hasSDKCoreLoadedAtLeastOnce()) lastWebViewRefreshTimestamp_ = 0;
    stillWaiting = !pendingActiveWebViewLoadDelegates_.empty();
  });
  for (const auto& requester : ready) asynchronouslyRequestURLForDelegate(requester);
  // The observation is for one notification only, so it is renewed for as long as requesters
  // remain parked.
  if (stillWaiting) observeSDKCoreWebViewForSDKCoreLoadRequestCompleted();
}

void QMASDKCoreController::asynchronouslyRequestURLForDelegate(
    const std::shared_ptr<QMASDKCoreControllerDelegate>& requester) {
  auto self = shared_from_this();
  // The block keeps the requester only until the ready list or the main queue has it: a
  // requester is a main-thread object whose owner may let go meanwhile, and its last
  // reference must never be dropped on this queue's thread.
  auto gather = [self, requester]() mutable { self->gatherRequest(std::move(requester)); };
  // Off the main thread, or for a requester that cannot build its parameters without waiting, ID
  // assignment always goes through the queue.
  if (!dispatch::isMainThread() || !requester->gathersRequestParametersWithoutWaiting()) {
    requestURLQueue_->async(std::move(gather));
    return;
  }
  // The main thread gives the ID itself when the queue is idle (every earlier request has
  // its ID), and need not wake a pool thread, then a wake of its own loop, for a block of
  // microseconds that waits on nothing. The block runs in the queue's scope alone, so the
  // queue's order holds against requests from other threads.
  callerSendsReady_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{callerSendsReady_};
  requestURLQueue_->asyncOrRunIfIdle(std::move(gather));
  // Cleared before sending, so the flag covers only the inline run above and not any request made
  // from inside the send pass.
  callerSendsReady_ = false;
  sendReadyRequests();
}

void QMASDKCoreController::gatherRequest(std::shared_ptr<QMASDKCoreControllerDelegate> requester) {
  // IDs are taken in queue order, which fixes the order in which requests enter the ready list.
  const std::string requestID = nextRequestID();
  requester->setRequestID(requestID);
  // A requester that gives a builder has its parameters built on the main thread through the ready
  // list; otherwise they are built here and sent from this thread.
  if (auto build = requester->requestParametersForMainThread()) {
    bool post = false;
    {
      dispatch::MutexLock lock(readyMutex_);
      readyRequests_.push_back({std::move(requester), requestID, std::move(build)});
      // The main thread that runs this block in its own call sends right after it.
      if (!readySendQueued_ && !(dispatch::isMainThread() && callerSendsReady_)) post = readySendQueued_ = true;
    }
    if (post) {
      dispatch::Queue::main()->async([self = shared_from_this()] {
        {
          dispatch::MutexLock lock(self->readyMutex_);
          // Cleared before draining, so a request added after the drain's last empty check posts a
          // drain of its own instead of waiting for one that has already passed.
          self->readySendQueued_ = false;
        }
        self->sendReadyRequests();
      });
    }
    return;
  }
  const auto parameters = requester->requestParameters();
  sendRequest(std::move(requester), requestID, parameters);
}

void QMASDKCoreController::sendReadyRequests() {
  WV_DCHECK_MAIN_THREAD();
  // A requester's parameters may run its owner's code, which may make another request from
  // inside: that one waits for the pass under way, which sends it after this one.
  if (sendingReadyRequests_) return;
  sendingReadyRequests_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{sendingReadyRequests_};
  // The mutex is held only to pop the next entry, so the builder runs unlocked and may itself
  // start requests that lock the ready list.
  for (;;) {
    ReadyRequest next;
    {
      dispatch::MutexLock lock(readyMutex_);
      if (readyRequests_.empty()) return;
      next = std::move(readyRequests_.front());
      readyRequests_.pop_front();
    }
    const auto parameters = next.build();
    // The builder is released here on the main thread, before the send, rather than with the entry
    // at the end of the iteration.
    next.build = nullptr;
    sendRequest(std::move(next.requester), next.requestID, parameters);
  }
}

void QMASDKCoreController::sendRequest(std::shared_ptr<QMASDKCoreControllerDelegate> requester,
                                       const std::string& requestID,
                                       const std::optional<foundation::Dictionary>& parameters) {
  const bool onMain = dispatch::isMainThread();
  // Off the main thread, the requester's last reference is moved into an empty main-queue block so
  // that it is released there; on the main thread it is simply dropped on return. It is used only
  // on the early returns, before the requester is filed.
  auto release = [&requester, onMain] {
    if (!onMain) dispatch::Queue::main()->async([r = std::move(requester)] {});
  };
  auto json = adRequestParameterJSONFromParameters(parameters);
  if (!json) return release();
  if (json->empty()) {
    // A call without its parameters could never be answered: tell the requester now.
    QMALog("Ad request %@ not sent: its parameters cannot be written as JSON.", requestID);
    std::weak_ptr<QMASDKCoreControllerDelegate> weak = requester;
    dispatch::Queue::main()->async([weak] {
      if (auto r = weak.lock()) r->invalidJavaScriptRequest();
    });
    return release();
  }
  // Parameters exist here because the JSON had a value; the presence of that key alone picks the
  // mediation function.
  const char* function = parameters->count("quillon-ad-url-mediation") ? "QVRA_getAdapterLessMediationAd" : "QVRA_getAd";
  std::string command = std::string(function) + "(" + QMAScriptSafeJSON(std::move(*json)) + ");";
  // Filed under its ID before the call goes out, so an answer or a dropped-call report for that ID
  // always finds it.
  lockQueue_->sync([&] { pendingBuildAdURLDelegates_[requestID] = std::move(requester); });
  // A call the page never runs (it failed or was lost before the call reached it) would
  // leave the requester waiting for an answer that cannot come.
  std::weak_ptr<QMASDKCoreController> weakSelf = shared_from_this();
  // The drop report goes to the main queue and holds the controller weakly, so a controller that
  // has gone does nothing.
  auto dropped = [weakSelf, requestID] {
    dispatch::Queue::main()->async([weakSelf, requestID] {
      if (auto controller = weakSelf.lock()) controller->failSentRequest(requestID);
    });
  };
  // The main thread sends the call now; other threads put it in the page's queue.
  if (onMain) activeSDKCoreWebView_->sendJavaScriptCommand(std::move(command), std::move(dropped));
  else activeSDKCoreWebView_->enqueueJavaScriptCommand(std::move(command), std::move(dropped));
}

void QMASDKCoreController::failSentRequest(const std::string& requestID) {
  WV_DCHECK_MAIN_THREAD();
  abandonRequest(requestID, [](QMASDKCoreControllerDelegate& r, const std::string& id) {
    r.failedJavaScriptFileForRequestID(id);
  });
}

void QMASDKCoreController::SDKCoreWebViewDidLosePage(const std::shared_ptr<QMASDKCoreWebView>& page) {
  WV_DCHECK_MAIN_THREAD();
  // Loss reports from any page but the active one, such as a vistrace page, are ignored.
  if (page != activeSDKCoreWebView_) return;
  std::vector<std::string> lost;
  // IDs are copied inside the sync and failed outside it, because failSentRequest syncs onto
  // lockQueue_ again and the serial queue cannot re-enter itself.
  lockQueue_->sync([&] {
    for (const auto& [requestID, requester] : pendingBuildAdURLDelegates_) lost.push_back(requestID);
  });
  if (!lost.empty()) QMALog("%lu ad requests were lost with the SDK-core page.", static_cast<unsigned long>(lost.size()));
  for (const auto& requestID : lost) failSentRequest(requestID);
}

void QMASDKCoreController::abandonRequest(const std::optional<std::string>& requestID,
                                          std::function<void(QMASDKCoreControllerDelegate&, const std::string&)> tell) {
  // Taking the requester removes it from the map, so a second failure or answer for the same ID
  // finds nothing and does nothing.
  auto requester = takePendingRequester(requestID);
  if (!requester) return;
  if (auto recorder = QMACSI::loadAdRecorder())
    recorder->cancelTimingVariableWithNameKey("rur_ios", "rur_ios" + std::to_string(requester->CSIIdentifier()));
  std::weak_ptr<QMASDKCoreControllerDelegate> weak = requester;
  // The strong reference is dropped here; the main-queue block tells the requester only if it is
  // still alive and still wants an answer for this ID.
  requester.reset();
  // Dereferencing the ID is sound: takePendingRequester returns a requester only when an ID was
  // given.
  dispatch::Queue::main()->async([weak, id = *requestID, tell = std::move(tell)] {
    if (auto r = weak.lock(); r && r->wantsAnswerForRequestID(id)) tell(*r, id);
  });
}

std::shared_ptr<QMASDKCoreControllerDelegate> QMASDKCoreController::heldRequester(
    std::shared_ptr<QMASDKCoreControllerDelegate> taken) {
  // A requester whose owner let it go lived on in its request alone: it ends here, and the
  // answer (an ad to fetch) is for no one.
  std::weak_ptr<QMASDKCoreControllerDelegate> weak = taken;
  taken.reset();
  // Null when the pending map held the only reference.
  return weak.lock();
}

std::shared_ptr<QMASDKCoreControllerDelegate> QMASDKCoreController::takePendingRequester(
    const std::optional<std::string>& requestID) {
  std::shared_ptr<QMASDKCoreControllerDelegate> requester;
  // Without an ID nothing is looked up and null is returned.
  if (!requestID) return requester;
  lockQueue_->sync([&] {
    auto it = pendingBuildAdURLDelegates_.find(*requestID);
    if (it == pendingBuildAdURLDelegates_.end()) return;
    requester = it->second;
    pendingBuildAdURLDelegates_.erase(it);
  });
  return requester;
}

void QMASDKCoreController::SDKCoreQOMBHandlerLoadAdURLWithRequestIDParameters(QMASDKCoreQOMBHandler&,
                                                                              const std::optional<std::string>& requestID,
                                                                              const foundation::Dictionary& parameters) {
  WV_DCHECK_MAIN_THREAD();
  auto requester = takePendingRequester(requestID);
  // An answer for no waiting request (never issued, or answered already) reaches no one
  // and times nothing.
  if (!requester) return;
  // The same identifier keys both timers: the one begun in buildAdURL ends here, and the next
  // starts only if the answer is actually delivered.
  const std::string id = std::to_string(requester->CSIIdentifier());
  if (auto recorder = QMACSI::loadAdRecorder()) recorder->endTimingVariableWithNameKey("rur_ios", "rur_ios" + id);
  // The handler queued this on the main queue, out of the page's message callback: the
  // requester hears it here, without a second round through the queue.
  requester = heldRequester(std::move(requester));
  if (!requester || !requester->wantsAnswerForRequestID(*requestID)) return;
  if (auto recorder = QMACSI::loadAdRecorder()) recorder->startTimingVariableWithNameKey("nwl_ios", "nwl_ios" + id);
  requester->loadAdURLWithParameters(parameters);
}

void QMASDKCoreController::SDKCoreQOMBHandlerLoadAdWithRequestIDParameters(QMASDKCoreQOMBHandler&,
                                                                           const std::optional<std::string>& requestID,
                                                                           const foundation::Value& fetchedAd) {
  WV_DCHECK_MAIN_THREAD();
  auto requester = heldRequester(takePendingRequester(requestID));
  // The ID is present whenever a requester was found; the requester decides whether this ID is
  // still the one it waits for.
  if (!requester || !requester->wantsAnswerForRequestID(*requestID)) return;
  auto ad = QMASDKCoreAdForFetchedAd(requester->requestedAdType(), fetchedAd);
  // A null ad, from an unknown requested type, is passed on with no headers.
  requester->loadAdHeaders(ad, ad ? ad->responseHeaders() : std::nullopt);
}

void QMASDKCoreController::SDKCoreQOMBHandlerDidReceiveInvalidAdWithRequestIDParameters(
    QMASDKCoreQOMBHandler&, const std::optional<std::string>& requestID, const foundation::Dictionary& parameters) {
  WV_DCHECK_MAIN_THREAD();
  // The page's parameters are logged in full as JSON before the requester is told.
  QMALogger::sharedInstance()->logPublicMessage("Invalid Request: " + foundation::jsonSerialize(parameters));
  abandonRequest(requestID, [](QMASDKCoreControllerDelegate& r, const std::string&) { r.invalidJavaScriptRequest(); });
}

void QMASDKCoreController::SDKCoreQOMBHandlerDidLoadSDKConstants(QMASDKCoreQOMBHandler&,
                                                                 const foundation::Dictionary& constants) {
  WV_DCHECK_MAIN_THREAD();
  applySDKConstants(constants);
}

void QMASDKCoreController::SDKCoreQOMBHandlerDidReceiveSDKCoreUpdateNotification(QMASDKCoreQOMBHandler&) {
  auto self = shared_from_this();
  // Marks the shared vistrace page as out of date, so the next request for one builds and loads a
  // new page.
  lockQueue_->async([self] { self->SDKCoreUpdateHandled_ = false; });
}

// Getters read through sync and setters write through async on the same serial queue, so a value
// set earlier from any thread is the one a later getter sees.
double QMASDKCoreController::vistraceSamplingInterval() {
  double v = 0;
  lockQueue_->sync([&] { v = vistraceSamplingInterval_; });
  return v;
}
double QMASDKCoreController::swipeToViewSamplingInterval() {
  double v = 0;
  lockQueue_->sync([&] { v = swipeToViewSamplingInterval_; });
  return v;
}
void QMASDKCoreController::setVistraceSamplingInterval(double seconds) {
  auto self = shared_from_this();
  lockQueue_->async([self, seconds] { self->vistraceSamplingInterval_ = seconds; });
}
void QMASDKCoreController::setSwipeToViewSamplingInterval(double seconds) {
  auto self = shared_from_this();
  lockQueue_->async([self, seconds] { self->swipeToViewSamplingInterval_ = seconds; });
}
std::uint64_t QMASDKCoreController::vistraceUnloadCacheMaxSize() {
  std::uint64_t v = 0;
  lockQueue_->sync([&] { v = vistraceUnloadCacheMaxSize_; });
  return v;
}
bool QMASDKCoreController::useNewWebViewsForVistraceProcessing() {
  bool v = false;
  lockQueue_->sync([&] { v = useNewWebViewsForVistraceProcessing_; });
  return v;
}
bool QMASDKCoreController::SDKConstantsNeedReload() {
  bool v = false;
  lockQueue_->sync([&] { v = SDKConstantsNeedReload_; });
  return v;
}
std::uint64_t QMASDKCoreController::lastWebViewRefreshTimestamp() {
  std::uint64_t v = 0;
  lockQueue_->sync([&] { v = lastWebViewRefreshTimestamp_; });
  return v;
}
std::size_t QMASDKCoreController::pendingRequestCount() {
  std::size_t n = 0;
  lockQueue_->sync([&] { n = pendingBuildAdURLDelegates_.size(); });
  return n;
}
std::size_t QMASDKCoreController::waitingRequestCount() {
  std::size_t n = 0;
  lockQueue_->sync([&] { n = pendingActiveWebViewLoadDelegates_.size(); });
  return n;
}

std::shared_ptr<QMASDKCoreWebView> QMASDKCoreController::SDKCoreWebViewForVistraceProcessing() {
  WV_DCHECK_MAIN_THREAD();
  removeFinishedVistraceWebViews();
  // A shared page whose load failed runs nothing it is sent: every later report would be
  // dropped for the rest of the process, so a new page takes its place.
  std::shared_ptr<QMASDKCoreWebView> shared;
  // The shared page is read in one sync and its state is checked outside; the second sync then
  // compares identity, so a page swapped in between is not replaced for another page's failure.
  lockQueue_->sync([&] { shared = vistraceSDKCoreWebView_; });
  const bool sharedFailed = shared && shared->state() == 4;
  std::shared_ptr<QMASDKCoreWebView> page;
  lockQueue_->sync([&] {
    // With the flag set, each caller gets a new page that is never stored, and the shared one is
    // left alone.
    if (useNewWebViewsForVistraceProcessing_) {
      page = QMASDKCoreWebView::init();
    } else if (SDKCoreUpdateHandled_ && vistraceSDKCoreWebView_ &&
               !(sharedFailed && vistraceSDKCoreWebView_ == shared)) {
      page = vistraceSDKCoreWebView_;
      SDKCoreUpdateHandled_ = true;
      return;
    } else {
      page = QMASDKCoreWebView::init();
      vistraceSDKCoreWebView_ = page;
    }
    SDKCoreUpdateHandled_ = true;
    // Every new page starts loading before it is returned, with no observer for its load.
    page->refreshSDKCoreAndNotifyObserver(nullptr);
  });
  return page;
}

void QMASDKCoreController::finishedUsingSDKCoreWebViewForVistraceProcessing(const std::shared_ptr<QMASDKCoreWebView>& page) {
  // Only pages still running vistrace work are kept; any other page is simply let go.
  if (page && page->isVistraceRunning()) cacheRunningVistraceWebView(page);
}

void QMASDKCoreController::cacheRunningVistraceWebView(const std::shared_ptr<QMASDKCoreWebView>& page) {
  auto self = shared_from_this();
  lockQueue_->async([self, page] {
    auto& cache = self->vistraceSDKCoreWebViews_;
    // Duplicates are skipped, so handing back the same page twice keeps one entry.
    if (std::find(cache.begin(), cache.end(), page) == cache.end()) cache.push_back(page);
  });
  // The removal's sync queues behind the push above, so the newly cached page is counted.
  removeFinishedVistraceWebViews();
}

void QMASDKCoreController::removeFinishedVistraceWebViews() {
  std::vector<std::shared_ptr<QMASDKCoreWebView>> evicted;
  lockQueue_->sync([&] {
    std::vector<std::shared_ptr<QMASDKCoreWebView>> kept;
    // Walks newest first and keeps running pages up to the size limit, inserting at the front to
    // keep their order: with a limit of 2 and four running pages [A,B,C,D], it keeps [C,D] and
    // evicts D's elders B and A.
    for (auto it = vistraceSDKCoreWebViews_.rbegin(); it != vistraceSDKCoreWebViews_.rend(); ++it) {
      if ((*it)->isVistraceRunning() && kept.size() < vistraceUnloadCacheMaxSize_) kept.insert(kept.begin(), *it);
      else evicted.push_back(*it);
    }
    vistraceSDKCoreWebViews_ = std::move(kept);
  });
  // Evicted pages are cleared outside the queue, since those calls reach into the pages and the
  // controller's own methods.
  for (const auto& page : evicted) {
    page->clearAllVistraceInstances();
    finishedUsingSDKCoreWebViewForVistraceProcessing(page);
  }
}

std::vector<std::shared_ptr<QMASDKCoreWebView>> QMASDKCoreController::vistraceSDKCoreWebViews() {
  std::vector<std::shared_ptr<QMASDKCoreWebView>> copy;
  // Returns a copy taken inside the queue, so callers never iterate the live list.
  lockQueue_->sync([&] { copy = vistraceSDKCoreWebViews_; });
  return copy;
}
