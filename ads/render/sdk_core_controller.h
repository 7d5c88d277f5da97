#pragma once
// The process-wide way from an ad request to the hidden SDK-core page and back. A
// requester (the slot, the reward-based video ad, the ad-URL adapter) adopts
// QMASDKCoreControllerDelegate and calls buildAdURL. The controller makes sure the page
// is loaded (the first time, after a failure, and when the last refresh is more than an
// hour old), gives the request a decimal request ID ("1", "2", ...), calls the page's
// QVRA_getAd (or QVRA_getAdapterLessMediationAd) with the parameters as JSON, and hands
// the page's answer to the requester on the main queue. After each reload it asks the
// page for the server constants and applies and stores them. It also hands out SDK-core
// pages for viewability reporting and keeps the ones given back while still reporting.
//
// Threads: buildAdURL from any thread but the state queue (the main thread in practice);
// viewability pages on the main thread. Its state lives on the serial queue
// "com.quillon.pelmark.sdk-core-controller"; requests are built on
// "com.quillon.pelmark.sdk-core-controller-url" (which waits on the state queue, which
// may wait on a page's queue, never the reverse; the main thread runs its block itself when
// it is idle); a requester's parameters read on the main thread are built and sent there.
// Every request takes that queue, so requests reach the page in the order made. A request
// made on the main thread while the page is loaded and nothing waits for it goes on at
// once, without waiting for a load notice. Every other call into a requester comes from a
// block queued on the main queue (the page's answers from the bridge handler's own), never
// from inside a page's callback.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/model/ad.h"
#include "ads/render/sdk_core_qomb_handler.h"
#include "ads/render/sdk_core_web_view.h"
#include "platform/dispatch/queue.h"
#include "platform/sync/annotated_mutex.h"

// The requester's side of one ad request.
class QMASDKCoreControllerDelegate {
 public:
  virtual ~QMASDKCoreControllerDelegate() = default;
  // The requester's timing identifier (any thread).
  virtual long CSIIdentifier() = 0;
  // On the request-building queue, before requestParameters: the ID the page answers under.
  virtual void setRequestID(const std::string& requestID) = 0;
  // On the request-building queue: the request's parameters, holding "request_id";
  // nullopt sends nothing.
  virtual std::optional<foundation::Dictionary> requestParameters() = 0;
  // On the request-building queue, after setRequestID, in place of requestParameters for a
  // requester whose parameters are mostly read on the main thread: it gathers here what
  // must not be read there, and the block it returns builds the parameters on the main
  // thread, where the request is then sent from. None (the default): requestParameters.
  using MainThreadParameters = std::function<std::optional<foundation::Dictionary>()>;
  virtual MainThreadParameters requestParametersForMainThread() { return nullptr; }
  // Any thread: whether setRequestID and the gathering half of requestParametersForMainThread
  // only read values kept under short locks of their own (no other queue's turn, no other
  // library's code), so that the main thread may run them itself while the request-building
  // queue is idle. No (the default): they run on that queue.
  virtual bool gathersRequestParametersWithoutWaiting() { return false; }
  // Main queue: 0 QMAAd, 1 QMABannerAd, 2 QMAInterstitialAd; other values make no ad.
  virtual long requestedAdType() = 0;
  // Main queue, before the answer to the request with this ID is delivered: whether it is
  // still wanted. A requester that keeps one request at a time (the slot) has moved on
  // from an earlier one; its late answer is dropped, with its timing.
  virtual bool wantsAnswerForRequestID(const std::string& requestID) { return true; }
  // Main queue: the page's answers.
  virtual void loadAdURLWithParameters(const foundation::Dictionary& parameters) = 0;
  virtual void loadAdHeaders(const std::shared_ptr<QMAAd>& ad, const std::optional<foundation::Dictionary>& headers) = 0;
  virtual void invalidJavaScriptRequest() = 0;
  virtual void failedJavaScriptFile() = 0;
  // Main queue: the page was given the request with this ID but will never answer it (its
  // web process ended, or the call was dropped before it ran). The same as a page that
  // failed to load unless the requester tells its requests apart.
  virtual void failedJavaScriptFileForRequestID(const std::string& requestID) { failedJavaScriptFile(); }
};

// The headers of a mediation answer: the ad's own, with "x-qvra-mediation" 1 and
// "Content-Type" "application/json".
foundation::Dictionary QMASDKCoreMediationHeaders(const std::optional<foundation::Dictionary>& adHeaders);
// The ad of a "loadAd" answer: QMAAd, QMABannerAd or QMAInterstitialAd (requested types 0,
// 1, 2; none for another) from the page's "fetched_ad" description (anything but a
// dictionary reads as an empty one). A mediation answer ("is_mediation" true) gets
// response type 2 and the mediation headers as its response headers.
std::shared_ptr<QMAAd> QMASDKCoreAdForFetchedAd(long requestedAdType, const foundation::Value& fetchedAd);

class QMASDKCoreController : public QMASDKCoreWebViewNotification,
                             public QMASDKCoreQOMBHandlerDelegate,
                             public std::enable_shared_from_this<QMASDKCoreController> {
 public:
  static constexpr const char* kStateQueueLabel = "com.quillon.pelmark.sdk-core-controller";
  static constexpr const char* kRequestURLQueueLabel = "com.quillon.pelmark.sdk-core-controller-url";
  static constexpr std::uint64_t kStalePageMilliseconds = 3'600'000;
  static constexpr std::uint64_t kMaximumUnloadCacheSize = 20;

  // Main thread (the first use makes the active page).
  static const std::shared_ptr<QMASDKCoreController>& sharedInstance();
  // A controller as a new process makes it (tests).
  static std::shared_ptr<QMASDKCoreController> create();
  ~QMASDKCoreController() override;

  void buildAdURL(const std::shared_ptr<QMASDKCoreControllerDelegate>& requester);
  void attemptToRefreshActiveWebViewSDKCore();
  void refreshActiveWebViewSDKCore();
  void observeSDKCoreWebViewForSDKCoreLoadRequestCompleted();
  // Compact JSON of the parameters' JSON-safe copy; nullopt for none; "" when it cannot
  // be written (a text that is not UTF-8).
  static std::optional<std::string> adRequestParameterJSONFromParameters(
      const std::optional<foundation::Dictionary>& parameters);
  // Any thread. The request-building queue gives the request its ID, in the order requests
  // reach it, and gathers what is not read on the main thread; a requester that builds its
  // parameters there is then built and sent on the main thread, in the order of the IDs.
  // From the main thread, for a requester that gathers without waiting, the main thread
  // runs the queue's block itself when the queue is idle, and sends at once when no earlier
  // request waits to be sent.
  void asynchronouslyRequestURLForDelegate(const std::shared_ptr<QMASDKCoreControllerDelegate>& requester);

  double vistraceSamplingInterval();
  double swipeToViewSamplingInterval();
  void setVistraceSamplingInterval(double seconds);
  void setSwipeToViewSamplingInterval(double seconds);
  std::uint64_t vistraceUnloadCacheMaxSize();
  bool useNewWebViewsForVistraceProcessing();
  bool SDKConstantsNeedReload();
  std::uint64_t lastWebViewRefreshTimestamp();
  std::size_t pendingRequestCount();
  std::size_t waitingRequestCount();

  const std::shared_ptr<QMASDKCoreWebView>& activeSDKCoreWebView() const { return activeSDKCoreWebView_; }

  std::shared_ptr<QMASDKCoreWebView> SDKCoreWebViewForVistraceProcessing();
  void finishedUsingSDKCoreWebViewForVistraceProcessing(const std::shared_ptr<QMASDKCoreWebView>& page);
  void cacheRunningVistraceWebView(const std::shared_ptr<QMASDKCoreWebView>& page);
  void removeFinishedVistraceWebViews();
  std::vector<std::shared_ptr<QMASDKCoreWebView>> vistraceSDKCoreWebViews();

  // The page's notices and answers (main queue).
  void didFinishLoadingSDKCoreInSDKCoreWebView(const std::shared_ptr<QMASDKCoreWebView>& page) override;
  // The active page's web process ended: the requests it was given fail now, and the next
  // request loads the page again.
  void SDKCoreWebViewDidLosePage(const std::shared_ptr<QMASDKCoreWebView>& page) override;
  void SDKCoreQOMBHandlerLoadAdURLWithRequestIDParameters(QMASDKCoreQOMBHandler&, const std::optional<std::string>& requestID,
                                                          const foundation::Dictionary& parameters) override;
  void SDKCoreQOMBHandlerLoadAdWithRequestIDParameters(QMASDKCoreQOMBHandler&, const std::optional<std::string>& requestID,
                                                       const foundation::Value& fetchedAd) override;
  void SDKCoreQOMBHandlerDidReceiveInvalidAdWithRequestIDParameters(QMASDKCoreQOMBHandler&,
                                                                    const std::optional<std::string>& requestID,
                                                                    const foundation::Dictionary& parameters) override;
  void SDKCoreQOMBHandlerDidLoadSDKConstants(QMASDKCoreQOMBHandler&, const foundation::Dictionary& constants) override;
  void SDKCoreQOMBHandlerDidReceiveSDKCoreUpdateNotification(QMASDKCoreQOMBHandler&) override;

 private:
  QMASDKCoreController() = default;
  void setUp();
  // The request's call to the page, with its parameters (on the request-building queue,
  // or on the main thread for a requester that builds them there).
  void sendRequest(std::shared_ptr<QMASDKCoreControllerDelegate> requester, const std::string& requestID,
                   const std::optional<foundation::Dictionary>& parameters);
  std::string nextRequestID() { return std::to_string(requestID_.fetch_add(1)); }
  // On the request-building queue: the ID given, the requester's values gathered; then the
  // request is sent, or left for the main thread to build and send.
  void gatherRequest(std::shared_ptr<QMASDKCoreControllerDelegate> requester);
  // Main thread: builds and sends the requests left for it, in the order of their IDs.
  void sendReadyRequests();
  std::shared_ptr<QMASDKCoreControllerDelegate> takePendingRequester(const std::optional<std::string>& requestID);
  // The requester the page's answer is for: null when the request alone held it.
  static std::shared_ptr<QMASDKCoreControllerDelegate> heldRequester(
      std::shared_ptr<QMASDKCoreControllerDelegate> taken);
  // Main thread: the request gets no answer. Its requester, if one waits, has its timing
  // cancelled and hears `tell` from the main queue, while it still wants this request's answer.
  void abandonRequest(const std::optional<std::string>& requestID,
                      std::function<void(QMASDKCoreControllerDelegate&, const std::string&)> tell);
  // Main thread: the request will get no answer from the page; its requester hears so.
  void failSentRequest(const std::string& requestID);
  void applySDKConstants(const foundation::Dictionary& constants);

  dispatch::QueuePtr lockQueue_;
  dispatch::QueuePtr requestURLQueue_;
  // Requests given their IDs whose parameters the main thread builds, in the order of
  // their IDs: the request-building queue adds, the main thread takes.
  struct ReadyRequest {
    std::shared_ptr<QMASDKCoreControllerDelegate> requester;
    std::string requestID;
    QMASDKCoreControllerDelegate::MainThreadParameters build;
  };
  dispatch::Mutex readyMutex_;
  std::deque<ReadyRequest> readyRequests_ WV_GUARDED_BY(readyMutex_);
  // A main-queue block that sends the ready requests is on its way.
  bool readySendQueued_ WV_GUARDED_BY(readyMutex_) = false;
  // Main thread only: a caller that sends the ready requests itself right after the
  // request-building block it runs; a pass of sendReadyRequests is under way.
  bool callerSendsReady_ = false;
  bool sendingReadyRequests_ = false;
  std::vector<std::shared_ptr<QMASDKCoreControllerDelegate>> pendingActiveWebViewLoadDelegates_;
  std::vector<std::shared_ptr<QMASDKCoreWebView>> vistraceSDKCoreWebViews_;
  std::uint64_t lastWebViewRefreshTimestamp_ = 0;
  std::atomic<std::uint64_t> requestID_{1};
  std::uint64_t vistraceUnloadCacheMaxSize_ = 3;
  bool SDKCoreUpdateHandled_ = false;
  std::shared_ptr<QMASDKCoreWebView> vistraceSDKCoreWebView_;
  bool useNewWebViewsForVistraceProcessing_ = false;
  double vistraceSamplingInterval_ = 0.4;
  double swipeToViewSamplingInterval_ = 0;
  bool SDKConstantsNeedReload_ = true;
  std::shared_ptr<QMASDKCoreWebView> activeSDKCoreWebView_;
  std::map<std::string, std::shared_ptr<QMASDKCoreControllerDelegate>> pendingBuildAdURLDelegates_;
};
