/*
 * Finds the optional sign-in library by class name, builds the signed-in user from the issuer and
 * subject claims of its ID token, and runs a dispenser that trades that user's refresh token for
 * access tokens. All cache state (cachedTokens_, cachedTokenUsers_, currentUser_, minLifespan_,
 * refreshTimer_, applied_) is read and written by operations on tokenRequestQueue_. Other threads
 * only queue operations, or read the published answer under publishedMutex_. setCurrentUser and
 * refreshToken number each announcement under that lock before queuing it, and publish records the
 * number the queue has applied, so token answers only once the queue has caught up. Token
 * responses and the repeating refresh timer both route their work back onto the same queue.
 */
#include "ads/services/token_dispenser.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "ads/services/string_encoding.h"
#include "ads/services/utilities.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/ad_network.h"
#include "platform/net/connection.h"
#include "platform/sync/annotated_mutex.h"
#include "platform/system/device_facts.h"

namespace {

// An empty optional means no search has run yet; a held null ClassRef means a search ran and no
// class qualified, and that result is kept until QMAForgetRZISignInLookup.
dispatch::Mutex signInLock;
std::optional<runtime::ClassRef> signInClass WV_GUARDED_BY(signInLock);

// All three classes must exist and answer every selector the dispenser later sends, and the class
// must also report that currentUser can be observed; a throw from that last send counts as no.
runtime::ClassRef findSignInClass() {
  auto signIn = runtime::objc_getClass("RZISignIn");
  auto user = runtime::objc_getClass("RZIQuillonUser");
  auto auth = runtime::objc_getClass("RZIAuthentication");
  if (!signIn || !user || !auth) return nullptr;
  if (!signIn->respondsToClassSelector("sharedInstance") || !signIn->respondsToClassSelector("supportsCurrentUserKVO") ||
      !signIn->instancesRespondToSelector("clientID") || !signIn->instancesRespondToSelector("currentUser") ||
      !user->instancesRespondToSelector("authentication") || !auth->instancesRespondToSelector("idToken") ||
      !auth->instancesRespondToSelector("refreshToken")) {
    return nullptr;
  }
  try {
    return runtime::msgSendClass<bool()>(signIn, "supportsCurrentUserKVO") ? signIn : nullptr;
  } catch (const runtime::UnrecognizedSelector&) {
    return nullptr;
  }
}

// Turns an unrecognized selector into nullopt, so each step of the sign-in chain can fail without
// throwing out of init.
std::optional<std::string> stringMessage(const runtime::Id& object, std::string_view selector) {
  try {
    return runtime::msgSend<std::optional<std::string>()>(object, selector);
  } catch (const runtime::UnrecognizedSelector&) {
    return std::nullopt;
  }
}

runtime::Id objectMessage(const runtime::Id& object, std::string_view selector) {
  try {
    return runtime::msgSend<runtime::Id()>(object, selector);
  } catch (const runtime::UnrecognizedSelector&) {
    return nullptr;
  }
}

double now() { return foundation::Clock::now(); }

// "expires_in" as a number of seconds: a number, or text that is wholly a number.
std::optional<double> secondsOf(const foundation::Value* v) {
  if (!v) return std::nullopt;
  if (v->isNumber()) return v->doubleValue();
  if (const auto* s = v->asString()) {
    if (s->empty()) return std::nullopt;
    char* end = nullptr;
    // The whole text must be the number: "3600" gives 3600, "3600s" stops before 's' and is
    // rejected, and "inf" or "nan" parse but fail isfinite.
    const double d = std::strtod(s->c_str(), &end);
    if (end && *end == '\0' && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

}  // namespace

// Only the lookup runs under the lock; the sharedInstance send happens after it is released.
runtime::Id QMARZISignInInstance() {
  runtime::ClassRef cls;
  {
    dispatch::MutexLock lock(signInLock);
    if (!signInClass) signInClass = findSignInClass();
    cls = *signInClass;
  }
  if (!cls) return nullptr;
  try {
    return runtime::msgSendClass<runtime::Id()>(cls, "sharedInstance");
  } catch (const runtime::UnrecognizedSelector&) {
    return nullptr;
  }
}

void QMAForgetRZISignInLookup() {
  dispatch::MutexLock lock(signInLock);
  signInClass.reset();
}

// Each gate returns null (no signed-in ads): ad tracking off, the defaults switch off, no
// qualifying library, no client id, no ID token, a malformed token, or missing claims.
QMASignedInUserPtr QMASignedInUser::init() {
  if (!system_facts::device().advertisingTrackingEnabled) return nullptr;
  if (!foundation::UserDefaults::standardUserDefaults()->boolForKey(QMATokenDispenser::kEnableKey)) return nullptr;
  auto signIn = QMARZISignInInstance();
  if (!signIn) return nullptr;
  auto clientID = stringMessage(signIn, "clientID");
  if (!clientID) return nullptr;
  auto authentication = objectMessage(objectMessage(signIn, "currentUser"), "authentication");
  auto idToken = stringMessage(authentication, "idToken");
  if (!idToken) return nullptr;
  // Splits on every dot, keeping empty pieces: "a.b.c" gives three parts, while "a.b.c." gives
  // four (the last empty) and "a.b" gives two, and both of those are rejected.
  std::vector<std::string_view> parts;
  std::string_view rest(*idToken);
  for (;;) {
    const size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return nullptr;
  static const auto websafe = QMA_KLVStringEncoding::rfc4648Base64WebsafeStringEncoding();
  // The middle part is the JSON claims, in web-safe base64; only "iss" and "sub" are read, and
  // these two alone decide isEqual.
  auto payload = websafe->stringByDecoding(parts[1]);
  if (!payload) return nullptr;
  auto claims = qma_decodedJSONObjectError(*payload);
  const foundation::Dictionary* dict = claims ? claims->asDictionary() : nullptr;
  if (!dict) return nullptr;
  const std::string* issuer = foundation::stringForKey(*dict, "iss");
  const std::string* subject = foundation::stringForKey(*dict, "sub");
  if (!issuer || !subject) return nullptr;
  auto refreshToken = stringMessage(authentication, "refreshToken");
  if (!refreshToken) return nullptr;
  return std::make_shared<const QMASignedInUser>(*issuer, *subject, *clientID, *refreshToken);
}

// ---- QMATokenDispenser

QMATokenDispenser::QMATokenDispenser()
    : tokenRequestQueue_(dispatch::OperationQueue::create("com.quillon.pelmark.token-dispenser", 1)) {}

// A function-local static, so creation runs once even when several threads call this at the same
// time.
std::shared_ptr<QMATokenDispenser> QMATokenDispenser::sharedInstance() {
  // Never destroyed: blocks still running on other threads while the process exits may reach it.
  static const auto* dispenser = new std::shared_ptr<QMATokenDispenser>(create());
  return *dispenser;
}

std::shared_ptr<QMATokenDispenser> QMATokenDispenser::create() {
  auto dispenser = std::shared_ptr<QMATokenDispenser>(new QMATokenDispenser());
  std::weak_ptr<QMATokenDispenser> weak = dispenser;
  // The user and the observers are set later on the main thread; until then announcedUser_ is null
  // and token answers nullopt. The weak capture keeps a dispenser released first from being
  // revived.
  QMARunOnMainThread([weak] {
    if (auto self = weak.lock()) {
      self->setCurrentUser(QMASignedInUser::init());
      self->registerObservers();
    }
  });
  return dispenser;
}

// Observations are removed only after registerObservers has run; it sets fullyInitialized_ even
// when no sign-in object was found, so observations_ is empty then.
QMATokenDispenser::~QMATokenDispenser() {
  if (fullyInitialized_ && observedSignIn_) {
    for (auto token : observations_) {
      try {
        runtime::msgSend<void(std::int64_t)>(observedSignIn_, "removeObserverForKeyPath", token);
      } catch (const runtime::UnrecognizedSelector&) {
      }
    }
  }
  if (refreshTimer_) refreshTimer_->invalidate();
}

// A change to either key path reads the user again on the main thread; the int64 tokens returned
// are kept so the destructor can remove the observations.
void QMATokenDispenser::registerObservers() {
  observedSignIn_ = QMARZISignInInstance();
  if (observedSignIn_) {
    std::weak_ptr<QMATokenDispenser> weak = weak_from_this();
    auto onChange = std::function<void()>([weak] {
      QMARunOnMainThread([weak] {
        if (auto self = weak.lock()) self->setCurrentUser(QMASignedInUser::init());
      });
    });
    for (const char* keyPath : {"currentUser", "clientID"}) {
      try {
        observations_.push_back(runtime::msgSend<std::int64_t(std::string, std::function<void()>)>(
            observedSignIn_, "addObserverForKeyPath", std::string(keyPath), onChange));
      } catch (const runtime::UnrecognizedSelector&) {
      }
    }
  }
  fullyInitialized_ = true;
}

void QMATokenDispenser::setCurrentUser(QMASignedInUserPtr user) {
  std::weak_ptr<QMATokenDispenser> weak = weak_from_this();
  dispatch::MutexLock lock(publishedMutex_);
  // Another person, or none: the token in hand is not theirs. The same person signed in
  // again keeps it (the operation keeps their entry).
  const bool samePerson = user && announcedUser_ && user->isEqual(*announcedUser_);
  // A new number only when the answer may change: A to B, or A to none, bumps it; A to A with a
  // new refresh token, or none to none, does not, so token keeps answering A's published token
  // meanwhile.
  if (!samePerson && (user || announcedUser_)) ++announced_;
  announcedUser_ = user;
  // Queued under the lock, so announcements are applied in the order they are numbered.
  tokenRequestQueue_->addOperationWithBlock([weak, user, announcement = announced_] {
    auto self = weak.lock();
    if (!self) return;
    self->currentUser_ = user;
    // The same person signed in again (a new refresh token, or a new client id): the
    // token in hand stays theirs, and its renewals use what they signed in with now.
    if (user) {
      // The same person signed in again: the entry and the reverse map now point to the new user
      // object, so renewals send the new refresh token and client id.
      if (auto* c = self->findEntry(*user)) {
        c->user = user;
        self->cachedTokenUsers_[c->entry.token] = user;
      }
    }
    // Tokens of anyone but the current user are dropped, so nobody who signed out keeps
    // being renewed at the token endpoint.
    std::vector<QMASignedInUserPtr> others;
    // Users are collected first because removeCacheEntryForUser erases from cachedTokens_, which
    // would break this loop.
    for (const auto& c : self->cachedTokens_) {
      if (!user || !c.user->isEqual(*user)) others.push_back(c.user);
    }
    for (const auto& other : others) self->removeCacheEntryForUser(*other);
    // Once the cache is empty, rescheduleNow only invalidates the timer, so nobody is renewed.
    if (others.size() && self->cachedTokens_.empty()) self->rescheduleRefreshes();
    if (user && !self->findEntry(*user)) self->requestTokenForUser(user);
    // Set before publish, so publishedAnnouncement_ reaches the number this operation was queued
    // with.
    self->applied_ = announcement;
    self->publish();
  });
}

// The cache is read outside the lock because only queue operations touch it; only the published
// pair is written under the lock.
void QMATokenDispenser::publish() {
  std::optional<std::string> token;
  if (currentUser_) {
    if (auto* c = findEntry(*currentUser_)) token = c->entry.token;
  }
  dispatch::MutexLock lock(publishedMutex_);
  publishedAnnouncement_ = applied_;
  publishedToken_ = std::move(token);
}

// Stamps lastAccess on a hit; on a miss it sends a request and returns nullopt, and the answer
// arrives later through cacheTokenFromResponseData.
std::optional<std::string> QMATokenDispenser::currentToken() {
  if (!currentUser_) return std::nullopt;
  std::optional<std::string> result;
  if (auto* c = findEntry(*currentUser_)) {
    c->entry.lastAccess = foundation::Date{now()};
    result = c->entry.token;
  }
  if (!result) requestTokenForUser(currentUser_);
  return result;
}

std::optional<std::string> QMATokenDispenser::token() {
  {
    dispatch::MutexLock lock(publishedMutex_);
    // For example, with announced_ at 3 and publishedAnnouncement_ at 2, the third announcement's
    // operation has not run yet, so the published token is not handed out.
    if (publishedAnnouncement_ == announced_ && publishedToken_) {
      handedOutToken_ = *publishedToken_;
      handedOutAt_ = now();
      return publishedToken_;
    }
    // Nobody signed in: nothing to hand out and nothing to ask for.
    if (!announcedUser_ || askQueued_) return std::nullopt;
    askQueued_ = true;
  }
  // Someone is signed in and has no token (or one that is going): ask for one. The
  // operation looks again, as an answer may have come meanwhile; the caller does not wait
  // for it, since what the queue holds now would not make it a token either.
  std::weak_ptr<QMATokenDispenser> weak = weak_from_this();
  tokenRequestQueue_->addOperationWithBlock([weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      dispatch::MutexLock lock(self->publishedMutex_);
      // Cleared before looking, so a caller after this point may queue a fresh ask if this one
      // finds nothing.
      self->askQueued_ = false;
    }
    self->currentToken();
  });
  return std::nullopt;
}

void QMATokenDispenser::refreshToken(const std::string& token) {
  std::weak_ptr<QMATokenDispenser> weak = weak_from_this();
  dispatch::MutexLock lock(publishedMutex_);
  // The token handed out is going: `token` stops answering it now, not when the operation runs.
  if (publishedToken_ == token) ++announced_;
  tokenRequestQueue_->addOperationWithBlock([weak, token, announcement = announced_] {
    auto self = weak.lock();
    if (!self) return;
    // An unknown token is ignored, but applied_ still advances so token does not wait on this
    // announcement forever.
    auto it = self->cachedTokenUsers_.find(token);
    if (it != self->cachedTokenUsers_.end()) {
      auto user = it->second;
      self->removeCacheEntryForUser(*user);
      self->requestTokenForUser(user);
    }
    self->applied_ = announcement;
    self->publish();
  });
}

// Linear search; the cache holds at most one entry per person. The pointer stays valid only until
// cachedTokens_ is next changed.
QMATokenDispenser::Cached* QMATokenDispenser::findEntry(const QMASignedInUser& user) {
  for (auto& c : cachedTokens_) {
    if (c.user->isEqual(user)) return &c;
  }
  return nullptr;
}

void QMATokenDispenser::setCacheEntryForUser(QMATokenCacheEntry entry, const QMASignedInUserPtr& user) {
  // A null user or an empty token is dropped, so the reverse map never gains an empty key.
  if (!user || entry.token.empty()) return;
  cachedTokenUsers_[entry.token] = user;
  if (auto* c = findEntry(*user)) {
    c->entry = std::move(entry);
  } else {
    cachedTokens_.push_back({user, std::move(entry)});
  }
}

void QMATokenDispenser::removeCacheEntryForUser(const QMASignedInUser& user) {
  for (auto it = cachedTokens_.begin(); it != cachedTokens_.end(); ++it) {
    if (it->user->isEqual(user)) {
      cachedTokenUsers_.erase(it->entry.token);
      cachedTokens_.erase(it);
      return;
    }
  }
}

std::string QMATokenDispenser::tokenEndpointURL() { return net::adNetworkURL("/oauth2/v3/token"); }
std::string QMATokenDispenser::displayAdsScope() { return net::adNetworkURL("/auth/display_ads"); }

// Gives "client_id=…&grant_type=refresh_token&refresh_token=…&scope=…", with each key and value
// percent-escaped.
std::string QMATokenDispenser::tokenRequestBody(const QMASignedInUser& user) {
  // Keys in case-insensitive order.
  const std::pair<const char*, std::string> pairs[] = {
      {"client_id", user.applicationID()},
      {"grant_type", "refresh_token"},
      {"refresh_token", user.refreshToken()},
      {"scope", displayAdsScope()},
  };
  std::string body;
  for (const auto& [key, value] : pairs) {
    body += (body.empty() ? "" : "&") + net::percentEscape(key) + "=" + net::percentEscape(value);
  }
  return body;
}

// Without a client id or a refresh token no request is sent. The second callback hands the
// completion to tokenRequestQueue_, so cacheTokenFromResponseData runs where the cache may be
// touched.
void QMATokenDispenser::requestTokenForUser(const QMASignedInUserPtr& user) {
  if (!user || user->applicationID().empty() || user->refreshToken().empty()) return;
  auto url = net::URL::fromString(tokenEndpointURL());
  if (!url) return;
  net::URLRequest request(*url);
  request.method = "POST";
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  const std::string body = tokenRequestBody(*user);
  request.body = foundation::Bytes(body.begin(), body.end());
  std::weak_ptr<QMATokenDispenser> weak = weak_from_this();
  auto queue = tokenRequestQueue_;
  net::sendAsynchronousRequest(
      std::move(request), [queue](std::function<void()> block) { queue->addOperationWithBlock(std::move(block)); },
      [weak, user](net::URLResponsePtr, net::Bytes data, std::optional<foundation::Error> error) {
        if (auto self = weak.lock()) self->cacheTokenFromResponseData(data, user, error.has_value());
      });
}

void QMATokenDispenser::cacheTokenFromResponseData(const foundation::Bytes& data, const QMASignedInUserPtr& user,
                                                   bool connectionError) {
  // A connection error leaves the existing entry and the published token as they were.
  if (connectionError) return;
  // An answer for someone who is no longer signed in is not kept.
  if (!currentUser_ || !currentUser_->isEqual(*user)) return;
  // The token being replaced goes from the reverse map too: a stale report of it later
  // must not drop the token that replaced it, and renewals must not pile up lines.
  removeCacheEntryForUser(*user);
  auto json = qma_decodedJSONObjectError(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  const foundation::Dictionary* dict = json ? json->asDictionary() : nullptr;
  const std::string* accessToken = dict ? foundation::stringForKey(*dict, "access_token") : nullptr;
  if (!accessToken) return publish();

  QMATokenCacheEntry entry;
  entry.token = *accessToken;
  entry.lastAccess = foundation::Date{now()};
  double lifespan;
  // With "expires_in", the lifespan is that number, raised to the defaults minimum (60 when unset
  // or not positive): 30 becomes 60, and "3600" stays 3600. Without it, the lifespan is 3600 for
  // an empty cache, otherwise the current minLifespan_.
  if (auto expiresIn = secondsOf(dict->count("expires_in") ? &dict->at("expires_in") : nullptr)) {
    double minimum = foundation::UserDefaults::standardUserDefaults()->doubleForKey(kMinimumLifespanKey);
    if (!(minimum > 0)) minimum = 60;
    lifespan = std::max(*expiresIn, minimum);
  } else {
    lifespan = cachedTokens_.empty() ? 3600 : minLifespan_;
  }
  entry.lifespanInSeconds = lifespan;
  entry.expiration = foundation::Date{now() + lifespan};
  // A shorter token first renews entries due under the old minimum, then lowers it. For example,
  // with minLifespan_ 3600 and a new lifespan of 600, entries expiring within 3240 s are asked for
  // again, and the timer is set from 600.
  if (lifespan < minLifespan_) {
    refreshTokens();
    minLifespan_ = lifespan;
    rescheduleRefreshes();
  } else if (!refreshTimer_ || !refreshTimer_->isValid()) {
    // A cache that is about to hold a token always has a refresh schedule, set by the
    // shortest lifespan in it.
    minLifespan_ = lifespan;
    rescheduleRefreshes();
  }
  // Kept for the user as now signed in (the request may have gone out under an older
  // sign-in of the same person).
  setCacheEntryForUser(std::move(entry), currentUser_);
  publish();
}

// An entry is due when it expires before now plus 90% of minLifespan_. With 3600, an entry
// expiring in 3000 s is due (3000 < 3240). Due entries stay in the cache until their responses
// replace them.
void QMATokenDispenser::refreshTokens() {
  if (cachedTokens_.empty()) return;
  const double threshold = now() + 0.9 * minLifespan_;
  double smallest = std::numeric_limits<double>::infinity();
  std::vector<QMASignedInUserPtr> due;
  for (const auto& c : cachedTokens_) {
    smallest = std::min(smallest, c.entry.lifespanInSeconds);
    if (threshold > c.entry.expiration.timeIntervalSince1970) due.push_back(c.user);
  }
  for (const auto& user : due) requestTokenForUser(user);
  // Raises the minimum once the short-lived token is gone, for example from 600 back to 3600 when
  // only 3600 s tokens remain.
  if (smallest > minLifespan_ && std::isfinite(smallest)) {
    minLifespan_ = smallest;
    rescheduleRefreshes();
  }
}

void QMATokenDispenser::rescheduleRefreshes() {
  // Queued behind the operation that asks for it, so it sees the cache that operation leaves.
  std::weak_ptr<QMATokenDispenser> weakSelf = weak_from_this();
  tokenRequestQueue_->addOperationWithBlock([weakSelf] {
    if (auto self = weakSelf.lock()) self->rescheduleNow();
  });
}

void QMATokenDispenser::rescheduleNow() {
  if (refreshTimer_) refreshTimer_->invalidate();
  refreshTimer_.reset();
  if (cachedTokens_.empty()) return;
  // The interval is 72% of the shortest lifespan: 3600 gives 2592 s, and a tolerance of 3240 −
  // 2592 = 648 s, so even a late firing falls within 90% of the lifespan.
  const double interval = minLifespan_ * 90 / 100 * 80 / 100;
  const double tolerance = 0.9 * minLifespan_ - interval;
  std::weak_ptr<QMATokenDispenser> weak = weak_from_this();
  refreshTimer_ = QMATimer::qma_scheduledTimerWithTimeIntervalRepeatsToleranceBlock(
      interval, true, tolerance, [weak](const std::shared_ptr<QMATimer>&) {
        auto self = weak.lock();
        if (!self) return;
        self->tokenRequestQueue_->addOperationWithBlock([weak] {
          if (auto s = weak.lock()) s->refreshTokens();
        });
      });
}

std::optional<QMATokenCacheEntry> QMATokenDispenser::cacheEntryForUser(const QMASignedInUser& user) {
  std::optional<QMATokenCacheEntry> entry;
  // The reference capture is sound only because the wait below keeps this frame alive until the
  // operation has run.
  tokenRequestQueue_->addOperationWithBlock([&] {
    if (auto* c = findEntry(user)) entry = c->entry;
  });
  tokenRequestQueue_->waitUntilAllOperationsAreFinished();
  if (entry) {
    dispatch::MutexLock lock(publishedMutex_);
    // lastAccess is moved forward to the last time token handed out this same token, when that
    // time is later.
    if (handedOutToken_ == entry->token && handedOutAt_ > entry->lastAccess.timeIntervalSince1970)
      entry->lastAccess = foundation::Date{handedOutAt_};
  }
  return entry;
}

double QMATokenDispenser::minLifespan() {
  double value = 0;
  // Same pattern: read on the queue, then wait for it to drain.
  tokenRequestQueue_->addOperationWithBlock([&] { value = minLifespan_; });
  tokenRequestQueue_->waitUntilAllOperationsAreFinished();
  return value;
}

std::shared_ptr<QMATimer> QMATokenDispenser::refreshTimer() {
  std::shared_ptr<QMATimer> timer;
  tokenRequestQueue_->addOperationWithBlock([&] { timer = refreshTimer_; });
  tokenRequestQueue_->waitUntilAllOperationsAreFinished();
  return timer;
}

QMASignedInUserPtr QMATokenDispenser::currentUser() {
  QMASignedInUserPtr user;
  tokenRequestQueue_->addOperationWithBlock([&] { user = currentUser_; });
  tokenRequestQueue_->waitUntilAllOperationsAreFinished();
  return user;
}
