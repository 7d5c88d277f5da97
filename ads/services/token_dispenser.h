#pragma once
// Signed-in ads: the user the optional sign-in library reports, and the dispenser that
// turns the user's refresh token into OAuth 2.0 access tokens, caches them per user,
// renews them before they expire and drops them when the ad server calls them stale.
//
// The sign-in library is never linked; it is found by name in the runtime registry:
//   "RZISignIn"         class: sharedInstance -> Id, supportsCurrentUserKVO -> bool
//                       instances: clientID -> optional<string>, currentUser -> Id,
//                       addObserverForKeyPath(keyPath, onChange) -> int64 token,
//                       removeObserverForKeyPath(token) (its key-value observation)
//   "RZIQuillonUser"    instances: authentication -> Id
//   "RZIAuthentication" instances: idToken, refreshToken -> optional<string>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/services/scheduler.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/value.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/annotated_mutex.h"

// The sign-in object, or null when no class of the library qualifies. The search runs
// once per process.
runtime::Id QMARZISignInInstance();
// Makes the next call search again (tests register and drop the library).
void QMAForgetRZISignInLookup();

class QMASignedInUser {
 public:
  // The user now signed in, or null when signed-in ads cannot be served for anyone.
  static std::shared_ptr<const QMASignedInUser> init();
  QMASignedInUser(std::string issuer, std::string userID, std::string applicationID, std::string refreshToken)
      : issuer_(std::move(issuer)), userID_(std::move(userID)), applicationID_(std::move(applicationID)),
        refreshToken_(std::move(refreshToken)) {}

  const std::string& issuer() const { return issuer_; }
  const std::string& userID() const { return userID_; }
  const std::string& applicationID() const { return applicationID_; }
  const std::string& refreshToken() const { return refreshToken_; }

  // The same person: issuer and user id.
  bool isEqual(const QMASignedInUser& other) const { return issuer_ == other.issuer_ && userID_ == other.userID_; }
  std::size_t hash() const { return std::hash<std::string>()(issuer_) ^ std::hash<std::string>()(userID_); }

 private:
  std::string issuer_, userID_, applicationID_, refreshToken_;
};
using QMASignedInUserPtr = std::shared_ptr<const QMASignedInUser>;

struct QMATokenCacheEntry {
  std::string token;
  foundation::Date lastAccess;
  foundation::Date expiration;
  double lifespanInSeconds = 0;
};

class QMATokenDispenser : public std::enable_shared_from_this<QMATokenDispenser> {
 public:
  static constexpr const char* kEnableKey = "/quillon/ads/enable_signed_in_ads";
  static constexpr const char* kMinimumLifespanKey = "/quillon/ads/minimum_signed_in_ads_token_lifespan";

  static std::shared_ptr<QMATokenDispenser> sharedInstance();
  // A dispenser of its own (the shared one is made this way); it follows the sign-in
  // library from the main thread.
  static std::shared_ptr<QMATokenDispenser> create();
  ~QMATokenDispenser();

  // The current user's access token (any thread, the dispenser's queue included). It
  // takes no turn on the queue: it reads what the queue's operations published, and
  // answers as a call made once the queue is idle would. A sign-in change or a stale
  // report made before it counts even while its operation is still queued: until that
  // operation publishes, the answer is nullopt, as it would be after it (a new person has
  // no token yet; a stale token is dropped). The first call for a user answers nullopt and
  // asks for one.
  std::optional<std::string> token();
  // The ad server called the token stale: ask again for its user.
  void refreshToken(const std::string& token);

  // The token endpoint and the scope the tokens are for.
  static std::string tokenEndpointURL();
  static std::string displayAdsScope();
  // The form body of a token request.
  static std::string tokenRequestBody(const QMASignedInUser& user);

  // Read on the dispenser's queue (for tests and diagnostics). `lastAccess` counts the
  // last time `token` handed the entry's token out.
  std::optional<QMATokenCacheEntry> cacheEntryForUser(const QMASignedInUser& user);
  double minLifespan();
  std::shared_ptr<QMATimer> refreshTimer();
  QMASignedInUserPtr currentUser();

  // The internal steps; each runs as an operation of the dispenser's queue. The user
  // counts for `token` from this call on.
  void setCurrentUser(QMASignedInUserPtr user);

 private:
  QMATokenDispenser();
  void registerObservers();

  // Called on the queue only.
  struct Cached {
    QMASignedInUserPtr user;
    QMATokenCacheEntry entry;
  };
  Cached* findEntry(const QMASignedInUser& user);
  // The current user's token, asked for when there is none (an operation of the queue).
  std::optional<std::string> currentToken();
  void setCacheEntryForUser(QMATokenCacheEntry entry, const QMASignedInUserPtr& user);
  void removeCacheEntryForUser(const QMASignedInUser& user);
  void requestTokenForUser(const QMASignedInUserPtr& user);
  void cacheTokenFromResponseData(const foundation::Bytes& data, const QMASignedInUserPtr& user, bool connectionError);
  void refreshTokens();
  void rescheduleRefreshes();
  void rescheduleNow();
  // On the queue, after an operation that may change the current user's token: what
  // `token` answers from now on, with the last announcement the queue has applied.
  void publish();

  // What `token` reads. An announcement is a call (a sign-in change to another person or
  // none, a stale report of the token handed out) that may change the answer; each has a
  // number, given under the lock as its operation is queued, so the numbers follow the
  // queue's order. The published token counts only once the queue has applied every
  // announcement made so far.
  mutable dispatch::Mutex publishedMutex_;
  std::uint64_t announced_ WV_GUARDED_BY(publishedMutex_) = 0;
  // The user as the last call to setCurrentUser said.
  QMASignedInUserPtr announcedUser_ WV_GUARDED_BY(publishedMutex_);
  std::uint64_t publishedAnnouncement_ WV_GUARDED_BY(publishedMutex_) = 0;
  std::optional<std::string> publishedToken_ WV_GUARDED_BY(publishedMutex_);
  // An operation asking for the current user's token is queued: callers meanwhile add
  // no other, so a caller reading in a loop cannot fill the queue.
  bool askQueued_ WV_GUARDED_BY(publishedMutex_) = false;
  // The token `token` last handed out, and when (the entry's lastAccess lives here, as
  // the queue's entry is not `token`'s to write).
  std::string handedOutToken_ WV_GUARDED_BY(publishedMutex_);
  double handedOutAt_ WV_GUARDED_BY(publishedMutex_) = 0;
  // Queue-owned: the last announcement an operation applied.
  std::uint64_t applied_ = 0;

  std::vector<Cached> cachedTokens_;
  std::map<std::string, QMASignedInUserPtr> cachedTokenUsers_;
  std::shared_ptr<dispatch::OperationQueue> tokenRequestQueue_;
  QMASignedInUserPtr currentUser_;
  bool fullyInitialized_ = false;
  std::shared_ptr<QMATimer> refreshTimer_;
  double minLifespan_ = 3600;
  runtime::Id observedSignIn_;
  std::vector<std::int64_t> observations_;
};
