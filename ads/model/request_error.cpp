/*
 * Builds the SDK's request errors: each code maps to a fixed message, and the constructor fills
 * the user info with that message, an optional underlying error, an HTTP status line and, for
 * invalid requests, the request's parameters. The OS-minimum message depends on the system version
 * and is built lazily, then cached under a mutex.
 */
#include "ads/model/request_error.h"


#include "ads/model/request.h"
#include "ads/services/device.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/format.h"
#include "platform/net/http_status.h"
#include "platform/sync/annotated_mutex.h"
#include "platform/system/device_facts.h"

using foundation::Dictionary;

namespace {

// Indexed by error code; the OS-minimum code is answered by defaultMessageForCode before any
// indexing.
constexpr const char* kMessages[] = {
    "Request Error: Invalid ad request parameter(s). Check the Xcode console for details.",
    "Request Error: No ad to show.",
    "Request Error: A network error occurred.",
    "Request Error: Server error processing the request.",
    nullptr,  // the OS-minimum message, built from the device
    "Request Error: The Quillon Ad request was unable to be fulfilled before a timeout occurred.",
    "Request Error: Will not send request because interstitial object has been used.",
    "Request Error: The mediation response was invalid.",
    "Request Error: Cannot find an ad network adapter for mediation.",
    "Request Error: No ad to show from all configured ad networks.",
    "Request Error: Incompatible ad type requested.",
    "Request Error: Internal error.",
    "Request Error: Invalid argument.",
    "Request Error: Received invalid response.",
};

// The OS-minimum message, built once the system version is known and then kept.
std::optional<std::string> OSMinimumMessage() {
  static dispatch::Mutex* mu = new dispatch::Mutex();
  static std::optional<std::string>* kept WV_PT_GUARDED_BY(*mu) = new std::optional<std::string>();
  dispatch::MutexLock lock(*mu);
  // Once built, the message comes from the cache without asking the device again.
  if (*kept) return *kept;
  // The device facts are cached on the main thread; elsewhere, and before the early
  // activities cache them, the platform knows the version.
  std::optional<std::string> version;
  if (dispatch::isMainThread()) version = QMADevice::sharedInstance()->systemVersion();
  if (!version || version->empty()) version = system_facts::device().systemVersion;
  // With no version found nothing is kept, so a later call tries again; the caller then falls back
  // to the first message.
  if (!version || version->empty()) return std::nullopt;
  *kept = QMARequestError::OSMinimumMessageForVersion(*version);
  return *kept;
}

// The keys the constructor writes itself; request parameters with these names are dropped.
bool isOwnKey(const std::string& key) {
  return key == foundation::kLocalizedDescriptionKey || key == foundation::kLocalizedFailureReasonErrorKey ||
         key == foundation::kUnderlyingErrorKey || key == kQMAHTTPStatusKey;
}

}  // namespace

// The minimum is fixed at 6.0 in the format: "...OS is <version>. It is below the minimum of 6.0."
std::string QMARequestError::OSMinimumMessageForVersion(const std::string& systemVersion) {
  return foundation::stringWithFormat("Request Error: This device's OS is %@. It is below the minimum of %ld.%ld.",
                                      systemVersion, 6L, 0L);
}

std::string QMARequestError::defaultMessageForCode(long code) {
  if (code == QMARequestErrorCodeOSVersionTooLow) return OSMinimumMessage().value_or(kMessages[0]);
  // Negative and out-of-range codes get the invalid-parameters message.
  if (code < 0 || code > QMARequestErrorCodeInvalidResponse) return kMessages[0];
  return kMessages[code];
}

QMARequestError::QMARequestError(long errorCode, const std::shared_ptr<QMARequest>& request, long httpStatusCode,
                                 const std::optional<std::string>& customMessage,
                                 const std::optional<foundation::Error>& underlyingError) {
  Dictionary info;
  // The request's parameters first: hosts choose their names, so none of them may stand
  // in for the message, the underlying error or the status that this error reports.
  if (errorCode == QMARequestErrorCodeInvalidRequest && request) {
    for (auto& [key, value] : request->parameters())
      if (!isOwnKey(key)) info[key] = std::move(value);
  }
  // A custom message replaces the default and serves as both the description and the failure
  // reason.
  std::string message = customMessage ? *customMessage : defaultMessageForCode(errorCode);
  info[foundation::kLocalizedDescriptionKey] = message;
  info[foundation::kLocalizedFailureReasonErrorKey] = message;
  if (underlyingError) info[foundation::kUnderlyingErrorKey] = foundation::errorValue(*underlyingError);
  // A status of 0, meaning none, or a negative one adds no status entry; 404 gives "HTTP status
  // 404: " followed by the platform's text for that status.
  if (httpStatusCode >= 1) {
    info[kQMAHTTPStatusKey] = foundation::stringWithFormat("HTTP status %ld: %@", httpStatusCode,
                                                           net::localizedStringForStatusCode(httpStatusCode));
  }
  domain = kQMAErrorDomain;
  code = errorCode;
  userInfo = std::move(info);
}

QMARequestError QMARequestError::errorWithCodeUnderlyingError(long code,
                                                              const std::optional<foundation::Error>& underlying) {
  std::optional<std::string> message;
  // The underlying error's own description becomes the message; without one the code's default
  // message is used.
  if (underlying) message = underlying->localizedDescription();
  return QMARequestError(code, nullptr, 0, message, underlying);
}

QMARequestError QMARequestError::initWithDomainCodeUserInfo(const std::string& domain, long code,
                                                            const Dictionary& userInfo) {
  // The given domain, code and info become the underlying error; the result always carries the
  // internal-error code.
  return QMARequestError(QMARequestErrorCodeInternalError, nullptr, 0, std::nullopt,
                         foundation::Error{domain, code, userInfo});
}
