/*
 * Fetches one ad: it turns an HTTP response's headers into properties of a QMAAd, takes the body
 * as the ad's HTML, and reports success or failure once to a weakly held delegate. All three fetch
 * entry points lead to the one that marks the fetcher used, so each fetcher fetches at most once.
 * The URL connection then reports redirects, cached responses, a finished body or a failed status
 * through the callbacks at the end. Each callback routes headers through QMAReadResponseHeaders
 * and processHTTPHeaders. adConnectionHasCompleted_ gates the final report, and
 * hasNotifiedDelegate_ keeps it to one. A bearer token goes only to https hosts in the domain
 * list; a "clear" token-status header hands that same token back to the token source.
 */
#include "ads/model/ad_fetcher.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "ads/model/string_values.h"
#include "ads/services/content_hashing.h"
#include "ads/services/logging.h"
#include "ads/services/token_dispenser.h"
#include "ads/services/url_utilities.h"
#include "ads/services/utilities.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/format.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/ad_network.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

// Each byte goes through unsigned char, so bytes above 127 never reach tolower as negative values.
std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Null means the header is absent as text; every caller below treats it that way.
const std::string* textHeader(const Dictionary& headers, std::string_view name) {
  return foundation::stringForKey(headers, name);
}

// A Boolean header: text as the platform's string class reads it, or a Boolean or number.
std::optional<bool> boolHeader(const Dictionary& headers, std::string_view name) {
  auto it = headers.find(name);
  // Only a missing name gives nullopt; callers pick the default for that case with value_or.
  if (it == headers.end()) return std::nullopt;
  if (const std::string* s = it->second.asString()) return QMAStringBoolValue(*s);
  return it->second.boolValue();
}

std::optional<Dictionary> jsonDictionaryHeader(const Dictionary& headers, std::string_view name) {
  const std::string* text = textHeader(headers, name);
  if (!text) return std::nullopt;
  auto decoded = qma_decodedJSONObjectError(*text);
  // Text that fails to decode, or decodes to something other than an object (an array, say),
  // counts as no header.
  if (!decoded || !decoded->asDictionary()) return std::nullopt;
  return *decoded->asDictionary();
}

std::optional<std::vector<net::URL>> urlListHeader(const Dictionary& headers, std::string_view name) {
  const std::string* text = textHeader(headers, name);
  if (!text) return std::nullopt;
  return QMAURLArrayFromWhitespaceSeparatedString(*text);
}

// Asks the shared dispenser on every call rather than keeping a token, so each fetch sees the
// dispenser's current token.
class DispenserTokenSource : public QMAAdFetcherTokenSource {
 public:
  std::optional<std::string> token() override { return QMATokenDispenser::sharedInstance()->token(); }
  void refreshToken(const std::string& token) override { QMATokenDispenser::sharedInstance()->refreshToken(token); }
};

}  // namespace

std::shared_ptr<QMAAdFetcherTokenSource> QMAAdFetcherTokenSource::sharedTokenDispenser() {
  // Never destroyed: blocks still running on other threads while the process exits may reach it.
  static const auto* source = new std::shared_ptr<QMAAdFetcherTokenSource>(std::make_shared<DispenserTokenSource>());
  // Every caller gets the same source, so all fetchers read and refresh tokens through one object.
  return *source;
}

// ---- reading headers

Dictionary QMAHeaderDictionary(const net::HTTPHeaders& headers) {
  Dictionary d;
  // Names keep the case they arrived in; lowering is left to QMAReadResponseHeaders.
  for (const auto& [name, value] : headers.fields()) d[name] = value;
  return d;
}

QMAResponseHeaderReading QMAReadResponseHeaders(Dictionary headers) {
  QMAResponseHeaderReading r;
  // Each field moves over whole, its name lowered in place: nothing is copied. Of names
  // that differ only in case, the last in order wins.
  while (!headers.empty()) {
    auto field = headers.extract(headers.begin());
    std::transform(field.key().begin(), field.key().end(), field.key().begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto placed = r.headers.insert(std::move(field));
    // Inserting a node handle whose key already exists leaves the node in placed.node; moving its
    // value over the earlier one is what makes the later field win.
    if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
  }
  const Dictionary& h = r.headers;

  // The mediation flag outranks every other type header, and it needs a JSON body. For example,
  // mediation "true" with content-type "text/html" gives Invalid, even when x-qvra-ad-format says
  // native.
  if (boolHeader(h, "x-qvra-mediation").value_or(false)) {
    const std::string* type = textHeader(h, "content-type");
    r.responseType =
        type && type->starts_with("application/json") ? QMAAdResponseTypeMediation : QMAAdResponseTypeInvalid;
  } else if (const std::string* format = textHeader(h, "x-qvra-ad-format"); format && lowercase(*format) == "native") {
    r.responseType = QMAAdResponseTypeNative;
  } else if (boolHeader(h, "x-qvra-custom-rendering-allowed").value_or(false)) {
    r.responseType = QMAAdResponseTypeCustomRendering;
  } else {
    r.responseType = QMAAdResponseTypeHTML;
  }

  r.clickURLs = urlListHeader(h, "x-qvra-click-tracking-urls");
  r.impressionURLs = urlListHeader(h, "x-qvra-tracking-urls");
  r.manualImpressionURLs = urlListHeader(h, "x-qvra-manual-tracking-urls");
  const std::string* optedOut = textHeader(h, "x-qvra-content-url-opted-out");
  // Only the exact text "false" turns hashing on; a missing header, "False" or any other text
  // leaves it off.
  r.contentHashingWanted = optedOut && *optedOut == "false";
  r.vistraceConfigurations = jsonDictionaryHeader(h, "x-qvra-vistrace");
  if (const std::string* orientation = textHeader(h, "x-qvra-orientation")) {
    // A mask of 0, meaning no orientation was read, leaves the field unset rather than allowing no
    // orientation.
    if (std::uint64_t mask = QMAInterfaceOrientationMaskFromString(*orientation)) r.supportedOrientations = mask;
  }
  if (const std::string* rate = textHeader(h, "x-qvra-refresh-rate"); rate && !rate->empty()) {
    // Negative or unparsable rates are dropped; "0" is kept as a zero interval.
    if (auto seconds = QMAStringDoubleValue(*rate); seconds && *seconds >= 0) r.reloadInterval = *seconds;
  }
  if (const std::string* dialog = textHeader(h, "x-qvra-debug-dialog")) r.debugDialog = *dialog;
  if (const std::string* size = textHeader(h, "x-qvra-ad-size")) r.customAdSizeString = *size;
  // Set only when the header is present, and inverted: a disable of true gives scrolling false.
  if (auto disable = boolHeader(h, "x-qvra-disable-activation-and-scroll")) r.scrollEnabled = !*disable;
  // Stays nullopt when the header is absent; processHTTPHeaders relies on that to tell absent from
  // false.
  r.useHTTPS = boolHeader(h, "x-qvra-use-https");
  const std::string* tokenStatus = textHeader(h, "x-qvra-oauth-token-status");
  r.clearOAuthToken = tokenStatus && lowercase(*tokenStatus) == "clear";
  // An empty object counts as no swipe configuration.
  if (auto swipe = jsonDictionaryHeader(h, "x-qvra-swipe-to-view-controller"); swipe && !swipe->empty())
    r.swipeConfigurations = std::move(swipe);
  return r;
}

// ---- the fetcher

std::shared_ptr<QMAAdFetcher> QMAAdFetcher::init() {
  std::shared_ptr<QMAAdFetcher> fetcher(new QMAAdFetcher());
  fetcher->adConnection_ = QMAURLConnection::create();
  // Written directly: the general formatter's parsing and boxing cost more than the fetch's
  // own bookkeeping, once per fetch.
  char category[48];
  // 48 bytes hold the fixed text plus a pointer in %p form; snprintf would truncate rather than
  // overrun if it didn't fit.
  std::snprintf(category, sizeof category, "QMAAdFetcher (%p)", static_cast<const void*>(fetcher.get()));
  fetcher->timer_ = QMATiming::initWithCategory(std::string(category));
  fetcher->tokenSource_ = QMAAdFetcherTokenSource::sharedTokenDispenser();
  return fetcher;
}

QMAAdFetcher::~QMAAdFetcher() {
  // The delegate is dropped first, so nothing that stopping the connection sets off can report to
  // it.
  delegate_.reset();
  stopConnection();
}

void QMAAdFetcher::stopConnection() {
  if (adConnection_) adConnection_->cancel();
  // Marking the connection completed lets an already queued completedURLConnection pass its gate,
  // but with the delegate gone it reports nothing.
  adConnectionHasCompleted_ = true;
}

void QMAAdFetcher::cancel() {
  WV_DCHECK_MAIN_THREAD();
  delegate_.reset();
  stopConnection();
}

bool QMAAdFetcher::fetchRemainingContentForAdHeadersDelegateRequestError(const std::shared_ptr<QMAAd>& ad,
                                                                         const std::optional<Dictionary>& headers,
                                                                         std::weak_ptr<QMAAdFetcherDelegate> delegate,
                                                                         const std::shared_ptr<QMARequest>& request,
                                                                         foundation::Error* error) {
  WV_DCHECK_MAIN_THREAD();
  request_ = request;
  // A null ad is replaced by a fresh one, so the code below always has an ad to read.
  std::shared_ptr<QMAAd> target = ad ? ad : QMAAd::init();
  std::optional<net::URLRequest> urlRequest;
  bool hasHTML = target->adHTML() && !target->adHTML()->empty();
  // A URL is fetched only when the ad has no HTML. An ad that already carries HTML passes no
  // request, starts no connection and completes from the queued call.
  if (!hasHTML && target->adURL()) {
    urlRequest = qma_requestForURLDataHeadersType(target->adURL(), std::nullopt, requestHeadersForURL(*target->adURL()),
                                                  std::nullopt);
  }
  return fetchRequestURLDelegateResponseHeadersResponseAdError(urlRequest, std::move(delegate), headers, target, error);
}

bool QMAAdFetcher::fetchRequestURLDelegateError(const std::optional<net::URLRequest>& request,
                                                std::weak_ptr<QMAAdFetcherDelegate> delegate,
                                                foundation::Error* error) {
  WV_DCHECK_MAIN_THREAD();
  return fetchRequestURLDelegateResponseHeadersResponseAdError(request, std::move(delegate), std::nullopt,
                                                               QMAAd::init(), error);
}

bool QMAAdFetcher::fetchRequestURLDelegateResponseHeadersResponseAdError(const std::optional<net::URLRequest>& request,
                                                                         std::weak_ptr<QMAAdFetcherDelegate> delegate,
                                                                         const std::optional<Dictionary>& headers,
                                                                         const std::shared_ptr<QMAAd>& ad,
                                                                         foundation::Error* error) {
  WV_DCHECK_MAIN_THREAD();
  // A second fetch fails at once with a network error and changes nothing else.
  if (hasStartedFetch_) {
    if (error) {
      *error = QMARequestError::errorWithCodeRequestHTTPStatusCodeCustomMessage(
          QMARequestErrorCodeNetworkError, request_, 0,
          "Could not start fetch. This object has already been used to fetch.");
    }
    return false;
  }
  hasStartedFetch_ = true;
  // The timer runs from here until completedURLConnection.
  timer_->start();
  delegate_ = std::move(delegate);
  ad_ = ad ? ad : QMAAd::init();
  return startFetchWithRequestURLResponseHeadersError(request, headers, error);
}

bool QMAAdFetcher::startFetchWithRequestURLResponseHeadersError(const std::optional<net::URLRequest>& request,
                                                                const std::optional<Dictionary>& headers,
                                                                foundation::Error* error) {
  // Holding self keeps the fetcher alive even if a callback below drops the last outside
  // reference.
  auto self = shared_from_this();
  std::optional<foundation::Error> heldError;
  if (request) {
    foundation::Error connectionError;
    if (!adConnection_->startWithRequestURLDelegateError(*request, weak_from_this(), &connectionError)) {
      if (error) {
        *error = QMARequestError::errorWithCodeRequestHTTPStatusCodeCustomMessage(
            QMARequestErrorCodeNetworkError, request_, 0, "Failed to start ad connection.");
      }
      adConnectionHasCompleted_ = true;
      // Only a connection error that has a domain is reported through the delegate. Without one,
      // the fetch completes through the queued call, which finds no HTML and reports NoAd.
      if (!connectionError.domain.empty()) heldError = connectionError;
    }
  } else {
    adConnectionHasCompleted_ = true;
  }

  // HTML is the default type, so a fetch with no headers at all can still succeed with its body.
  ad_->setResponseType(QMAAdResponseTypeHTML);
  // Headers supplied up front are applied before any response arrives, and response headers merge
  // over them later.
  if (headers) processHTTPHeaders(*headers);

  if (heldError) {
    resourceFailedToLoadWithErrorResponseCode(
        QMARequestError::errorWithCodeRequestHTTPStatusCodeCustomMessage(QMARequestErrorCodeNetworkError, request_, 0,
                                                                         heldError->localizedDescription()),
        0);
    return false;
  }
  // When no connection is running, completion is queued on the main queue rather than run now, so
  // the caller gets this return value before the delegate hears anything. The weak capture skips a
  // fetcher that has been destroyed by then.
  if (adConnectionHasCompleted_) {
    std::weak_ptr<QMAAdFetcher> weak = weak_from_this();
    dispatch::OperationQueue::mainQueue()->addOperationWithBlock([weak] {
      if (auto fetcher = weak.lock()) fetcher->completedURLConnection();
    });
  }
  return true;
}

void QMAAdFetcher::completedURLConnection() {
  WV_DCHECK_MAIN_THREAD();
  // Runs at most once, and does nothing until the connection has completed.
  if (hasNotifiedDelegate_ || !adConnectionHasCompleted_) return;
  auto self = shared_from_this();
  timer_->end();
  hasNotifiedDelegate_ = true;
  auto delegate = delegate_.lock();
  if (!delegate) return;
  bool hasHTML = ad_->adHTML() && !ad_->adHTML()->empty();
  if (ad_->responseType() != QMAAdResponseTypeInvalid && hasHTML) {
    delegate->adFetcherDidFetchAd(*this, ad_);
  } else {
    // An invalid type reports InternalError; a valid type with no or empty HTML reports NoAd.
    long code =
        ad_->responseType() != QMAAdResponseTypeInvalid ? QMARequestErrorCodeNoAd : QMARequestErrorCodeInternalError;
    delegate->adFetcherDidFailToFetchAdWithErrorResponseCode(*this, ad_,
                                                             QMARequestError::errorWithCodeRequest(code, request_), 0);
  }
}

void QMAAdFetcher::resourceFailedToLoadWithErrorResponseCode(const QMARequestError& error, long httpStatusCode) {
  auto self = shared_from_this();
  // Only the first failure or completion reaches the delegate, but cancel runs every time,
  // stopping the connection.
  if (!hasNotifiedDelegate_) {
    hasNotifiedDelegate_ = true;
    if (auto delegate = delegate_.lock()) {
      delegate->adFetcherDidFailToFetchAdWithErrorResponseCode(
          *this, ad_, error, httpStatusCode > 0 ? static_cast<std::uint64_t>(httpStatusCode) : 0);
    }
  }
  cancel();
}

// ---- request headers

std::set<std::string> QMAAdFetcher::whitelistedDomainsFromStoredValue(const Value& stored) {
  std::set<std::string> domains;
  // A stored array, even an empty one, replaces the default. An empty stored list therefore sends
  // a token to no host at all.
  if (const foundation::Array* hosts = stored.asArray()) {
    // An empty entry would match any URL whose host reads as empty: never a listed host.
    for (const auto& host : *hosts)
      if (const std::string* s = host.asString(); s && !s->empty()) domains.insert(lowercase(*s));
    return domains;
  }
  // With no stored array, the only listed host is the ad network base URL's host, in lower case.
  if (auto base = net::URL::fromString(net::adNetworkBaseURL())) {
    if (auto host = base->host(); host && !host->empty()) domains.insert(lowercase(*host));
  }
  return domains;
}

const std::set<std::string>& QMAAdFetcher::whitelistedDomains() {
  // Read once per process; a later change to the stored value isn't seen.
  static const std::set<std::string> domains = whitelistedDomainsFromStoredValue(
      foundation::UserDefaults::standardUserDefaults()->objectForKey(kWhitelistedDomainsKey));
  return domains;
}

std::optional<net::HTTPHeaders> QMAAdFetcher::requestHeadersForURL(const net::URL& url) {
  WV_DCHECK_MAIN_THREAD();
  auto scheme = url.scheme();
  auto host = url.host();
  // The scheme and host are compared in lower case, so a token goes only over https to a listed
  // host.
  if (!scheme || lowercase(*scheme) != "https" || !host || host->empty()) return std::nullopt;
  if (!whitelistedDomains().contains(lowercase(*host))) return std::nullopt;
  if (!tokenSource_) return std::nullopt;
  auto token = tokenSource_->token();
  if (!token || token->empty()) return std::nullopt;
  // Remembered so that a "clear" status can refresh exactly the token this fetcher sent.
  signedInAdsToken_ = *token;
  return net::HTTPHeaders{{"Authorization", "Bearer " + *token}};
}

// ---- headers to properties

std::uint64_t QMAAdFetcher::adResponseTypeFromHeadersRequestError(const Dictionary& headers,
                                                                  std::optional<QMARequestError>* error) {
  // Reads the type only; none of the other headers are applied to the ad.
  std::uint64_t type = QMAReadResponseHeaders(headers).responseType;
  if (type == QMAAdResponseTypeInvalid && error)
    *error = QMARequestError::errorWithCodeRequest(QMARequestErrorCodeServerError, request_);
  return type;
}

void QMAAdFetcher::processHTTPHeaders(Dictionary headers) {
  WV_DCHECK_MAIN_THREAD();
  auto self = shared_from_this();
  if (!ad_) ad_ = QMAAd::init();
  QMAResponseHeaderReading r = QMAReadResponseHeaders(std::move(headers));

  // The headers were read: they move into the ad's, or become them.
  Dictionary seen = ad_->responseHeaders().value_or(Dictionary{});
  if (seen.empty()) {
    seen = std::move(r.headers);
  } else {
    // When the ad already has headers, a later response overwrites the names it shares with them
    // and keeps the rest.
    for (auto& [name, value] : r.headers) seen.insert_or_assign(name, std::move(value));
  }
  ad_->setResponseHeaders(std::move(seen));

  ad_->setResponseType(r.responseType);
  // An invalid type reports failure and cancels, yet the remaining headers are still applied to
  // the ad below.
  if (r.responseType == QMAAdResponseTypeInvalid)
    resourceFailedToLoadWithErrorResponseCode(
        QMARequestError::errorWithCodeRequest(QMARequestErrorCodeServerError, request_), 0);

  if (r.clickURLs) ad_->addClickURLsFromArray(*r.clickURLs);
  if (r.impressionURLs) ad_->addImpressionURLsFromArray(*r.impressionURLs);
  if (r.manualImpressionURLs) ad_->addManualImpressionURLsFromArray(*r.manualImpressionURLs);
  // Content hashing is switched for the whole process on every processed response, not only for
  // this ad.
  if (r.contentHashingWanted) {
    QMAContentHashing::sharedInstance().startContentHashing();
  } else {
    QMAContentHashing::sharedInstance().stopContentHashing();
  }
  ad_->setVistraceConfigurations(r.vistraceConfigurations);
  if (r.supportedOrientations) ad_->setSupportedOrientations(*r.supportedOrientations);
  if (r.reloadInterval) ad_->setReloadInterval(*r.reloadInterval);
  ad_->setDebugDialog(r.debugDialog);
  ad_->setCustomAdSizeString(r.customAdSizeString);
  ad_->setScrollEnabled(r.scrollEnabled);

  auto defaults = foundation::UserDefaults::standardUserDefaults();
  // A present header is always stored. An absent one stores false only if nothing has been stored
  // yet.
  if (r.useHTTPS) {
    defaults->setObjectForKey(Value(*r.useHTTPS), kUseHTTPSKey);
  } else if (defaults->objectForKey(kUseHTTPSKey).isNull()) {
    defaults->setObjectForKey(Value(false), kUseHTTPSKey);
  }

  if (r.clearOAuthToken) {
    if (signedInAdsToken_ && tokenSource_) tokenSource_->refreshToken(*signedInAdsToken_);
    // The token is forgotten after its refresh, so a second "clear" (say on a redirect and then
    // the final response) refreshes it only once.
    signedInAdsToken_.reset();
  }
  if (r.swipeConfigurations)
    ad_->setSwipeToViewControllerConfigurations(
        QMASwipeToViewControllerConfigurations::initWithSwipeConfigurations(*r.swipeConfigurations));
}

void QMAAdFetcher::processResponseHeaders(const net::URLResponsePtr& response, bool isFinal) {
  // Non-HTTP responses carry no headers to read and are skipped.
  if (!response || !response->isHTTP) return;
  // Only final responses set the status, so a 302 followed by a 200 leaves 200.
  if (isFinal) lastResponseStatus_ = response->statusCode;
  processHTTPHeaders(QMAHeaderDictionary(response->headers));
}

// ---- connection reports

std::optional<foundation::Error> QMAAdFetcher::connectionShouldRedirectToURL(QMAURLConnection&, const net::URL&) {
  WV_DCHECK_MAIN_THREAD();
  // Returning no error lets every redirect go ahead; its headers arrive through the next callback.
  return std::nullopt;
}

void QMAAdFetcher::connectionLoadDidReceiveRedirectResponse(QMAURLConnection&, const net::URLResponsePtr& response) {
  WV_DCHECK_MAIN_THREAD();
  processResponseHeaders(response, false);
}

bool QMAAdFetcher::connectionLoadShouldUseCachedResponse(QMAURLConnection&, const net::URLResponsePtr& response) {
  WV_DCHECK_MAIN_THREAD();
  auto self = shared_from_this();
  // Headers are applied first, so the ad's type is known when deciding about the cache.
  processResponseHeaders(response, true);
  // Only mediation configurations may come from (and go into) the memory cache.
  return ad_ && ad_->responseType() == QMAAdResponseTypeMediation;
}

void QMAAdFetcher::connectionLoadDidReceiveCachedResponse(QMAURLConnection&, const net::URLResponsePtr& response) {
  WV_DCHECK_MAIN_THREAD();
  processResponseHeaders(response, true);
}

void QMAAdFetcher::connectionLoadDidFinishBaseURL(QMAURLConnection& connection, const std::optional<std::string>& body,
                                                  const std::optional<net::URL>& baseURL) {
  WV_DCHECK_MAIN_THREAD();
  auto self = shared_from_this();
  // The URL layer hands error statuses over as finished loads: the body of a 404 or 500 is
  // an error page, not an ad.
  if (lastResponseStatus_ >= 400) {
    connectionLoadDidFailHttpStatusCode(connection, std::nullopt, lastResponseStatus_);
    return;
  }
  // The body and base URL are taken as they come, even when empty; completedURLConnection then
  // reports an empty body as NoAd.
  ad_->setAdHTML(body);
  ad_->setAdBaseURL(baseURL);
  adConnectionHasCompleted_ = true;
  completedURLConnection();
}

void QMAAdFetcher::connectionLoadDidFailHttpStatusCode(QMAURLConnection&, const std::optional<foundation::Error>&,
                                                       long httpStatusCode) {
  WV_DCHECK_MAIN_THREAD();
  auto self = shared_from_this();
  ad_->setAdHTML(std::nullopt);
  ad_->setAdBaseURL(std::nullopt);
  long code;
  // 400 is tested first, so the later comparison only catches statuses below 400. For example, 400
  // gives InvalidRequest, -1 gives InvalidResponse, 0 or 399 gives NetworkError, and 404 or 500
  // gives ServerError.
  if (httpStatusCode == 400) {
    QMALogger::sharedInstance()->logPublicMessage(
        "Server rejected ad parameters. Typically this is because the ad unit ID is incorrect.");
    code = QMARequestErrorCodeInvalidRequest;
  } else if (httpStatusCode == -1) {
    code = QMARequestErrorCodeInvalidResponse;
  } else if (httpStatusCode <= 400) {
    code = QMARequestErrorCodeNetworkError;
  } else {
    code = QMARequestErrorCodeServerError;
  }
  resourceFailedToLoadWithErrorResponseCode(
      QMARequestError::errorWithCodeRequestHTTPStatusCode(code, request_, httpStatusCode), httpStatusCode);
}
