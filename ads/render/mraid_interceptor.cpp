/*
 * Serves the MRAID script to ad pages. A registered URL-protocol class claims a page's request for
 * a file named mraid.js only when interception is allowed, at least one counter share is held, and
 * the request's referer maps to a live ad view in the URL stash. It then downloads the banner,
 * interstitial or expanded-banner script, chosen from that view's delegate and slot, and hands it
 * to the page as JavaScript. State lives in two process-wide, lock-guarded singletons: the flag,
 * counter and script URLs, and the stash of canonical page URLs to the views showing them.
 */
#include "ads/render/mraid_interceptor.h"

#include <atomic>
#include <map>
#include <vector>

#include "ads/model/ad_type.h"
#include "ads/render/ad_view.h"
#include "ads/render/banner_ad_view_delegate.h"
#include "ads/services/application.h"
#include "platform/dispatch/queue.h"
#include "platform/net/ad_network.h"
#include "platform/net/connection.h"
#include "platform/sync/annotated_mutex.h"

namespace {

struct InterceptorState {
  dispatch::Mutex lock;
  bool allowed WV_GUARDED_BY(lock) = false;
  // Each enableCanInitWithRequest adds one share and each disableCanInitWithRequest gives one
  // back, never below zero, so an extra disable is ignored.
  long counter WV_GUARDED_BY(lock) = 0;
  std::optional<std::string> banner WV_GUARDED_BY(lock);
  std::optional<std::string> interstitial WV_GUARDED_BY(lock);
  std::optional<std::string> expanded WV_GUARDED_BY(lock);
  // The three script URLs as one set, so urlIsAnImplementationPath needs a single lookup.
  std::set<std::string> paths WV_GUARDED_BY(lock);
};

// Replaces the set only when all three URLs are present; if any is nullopt the set keeps its
// previous contents.
void rebuildPaths(InterceptorState& s) WV_REQUIRES(s.lock) {
  if (s.banner && s.interstitial && s.expanded) s.paths = {*s.banner, *s.interstitial, *s.expanded};
}

// The class comes to life on its first use: the default script URLs and its place in the
// URL protocol registry for the rest of the process. The flag waits for the first allow
// (the start-up's early activities, a preset ad's load).
InterceptorState& state() {
  // Built once, as a function-local static, and never freed, so late callers at process exit still
  // find it. The registry entry is added after the lock is released, because its predicate reaches
  // canInitWithRequest, which takes the same lock.
  static InterceptorState* s = [] {
    auto* fresh = new InterceptorState;
    {
      dispatch::MutexLock lock(fresh->lock);
      fresh->banner = net::adNetworkURL("/qads/static/sdk/native/mraid/v2/mraid_app_banner.js");
      fresh->expanded = net::adNetworkURL("/qads/static/sdk/native/mraid/v2/mraid_app_expanded_banner.js");
      fresh->interstitial = net::adNetworkURL("/qads/static/sdk/native/mraid/v2/mraid_app_interstitial.js");
      rebuildPaths(*fresh);
    }
    net::URLProtocolRegistry::registerClass(
        net::URLProtocolClass{[](const net::URLRequest& request) { return QMAMRAIDInterceptor::canInitWithRequest(request); },
                              [] { return std::make_shared<QMAMRAIDInterceptor>(); }});
    return fresh;
  }();
  return *s;
}

// identity keeps the view's address so an entry can still be matched for removal after the weak
// pointer has expired; it is only compared, never dereferenced.
struct StashEntry {
  std::weak_ptr<QMAAdView> view;
  const QMAAdView* identity = nullptr;
};

struct StashState {
  dispatch::Mutex lock;
  // Every ad view that shows the page, newest last: two views of one creative share a key.
  std::map<std::string, std::vector<StashEntry>> entries WV_GUARDED_BY(lock);
};

StashState& stash() {
  static StashState s;
  return s;
}

}  // namespace

// The function-local static registers the early activity at most once, however often this is
// called.
void QMAMRAIDInterceptor::allowAtStartUp() {
  static const bool added = (QMAApplication::addEarlyActivity([] { allow(); }), true);
  (void)added;
}

void QMAMRAIDInterceptor::allow() {
  dispatch::MutexLock l(state().lock);
  state().allowed = true;
}
void QMAMRAIDInterceptor::disallow() {
  dispatch::MutexLock l(state().lock);
  state().allowed = false;
}
bool QMAMRAIDInterceptor::isAllowed() {
  dispatch::MutexLock l(state().lock);
  return state().allowed;
}
void QMAMRAIDInterceptor::setBannerImplementationPath(const std::optional<std::string>& path) {
  dispatch::MutexLock l(state().lock);
  state().banner = path;
  rebuildPaths(state());
}
void QMAMRAIDInterceptor::setInterstitialImplementationPath(const std::optional<std::string>& path) {
  dispatch::MutexLock l(state().lock);
  state().interstitial = path;
  rebuildPaths(state());
}
void QMAMRAIDInterceptor::setExpandedBannerImplementationPath(const std::optional<std::string>& path) {
  dispatch::MutexLock l(state().lock);
  state().expanded = path;
  rebuildPaths(state());
}
std::optional<std::string> QMAMRAIDInterceptor::bannerImplementationPath() {
  dispatch::MutexLock l(state().lock);
  return state().banner;
}
std::optional<std::string> QMAMRAIDInterceptor::interstitialImplementationPath() {
  dispatch::MutexLock l(state().lock);
  return state().interstitial;
}
std::optional<std::string> QMAMRAIDInterceptor::expandedBannerImplementationPath() {
  dispatch::MutexLock l(state().lock);
  return state().expanded;
}
std::set<std::string> QMAMRAIDInterceptor::implementationPaths() {
  dispatch::MutexLock l(state().lock);
  return state().paths;
}
void QMAMRAIDInterceptor::resetToDefaultPaths() {
  dispatch::MutexLock l(state().lock);
  state().banner = net::adNetworkURL("/qads/static/sdk/native/mraid/v2/mraid_app_banner.js");
  state().expanded = net::adNetworkURL("/qads/static/sdk/native/mraid/v2/mraid_app_expanded_banner.js");
  state().interstitial = net::adNetworkURL("/qads/static/sdk/native/mraid/v2/mraid_app_interstitial.js");
  rebuildPaths(state());
}
void QMAMRAIDInterceptor::enableCanInitWithRequest() {
  dispatch::MutexLock l(state().lock);
  ++state().counter;
}
void QMAMRAIDInterceptor::disableCanInitWithRequest() {
  dispatch::MutexLock l(state().lock);
  if (state().counter > 0) --state().counter;
}
// Drops every share at once, whoever holds it; a holder's later disable then finds zero and does
// nothing.
void QMAMRAIDInterceptor::resetCanInitWithRequestCounter() {
  dispatch::MutexLock l(state().lock);
  state().counter = 0;
}
long QMAMRAIDInterceptor::canInitWithRequestCounter() {
  dispatch::MutexLock l(state().lock);
  return state().counter;
}

std::optional<std::string> QMAAdURLStash::canonicalURLString(const net::URL& url) {
  const std::string& text = url.absoluteString();
  auto host = url.host();
  // With an explicit port, or no host, the text is returned unchanged, fragment and trailing slash
  // included.
  if (url.port() || !host || host->empty()) return text;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    // Each occurrence of the host string in the whole text is rewritten, wherever it appears.
    const std::size_t at = text.find(*host, pos);
    if (at == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, at - pos);
    out += *host + ":80";
    pos = at + host->size();
  }
  const std::size_t hash = out.rfind('#');
  if (hash != std::string::npos) out.resize(hash);
  if (!out.empty() && out.back() == '/') out.pop_back();
  // A result that no longer parses gives nullopt, and every stash call then does nothing for that
  // URL.
  if (!net::URL::fromString(out)) return std::nullopt;
  return out;
}

void QMAAdURLStash::addURLForView(const net::URL& url, const std::shared_ptr<QMAAdView>& view) {
  auto key = canonicalURLString(url);
  if (!key || !view) return;
  dispatch::MutexLock l(stash().lock);
  auto& views = stash().entries[*key];
  // Adding a view again moves it to the back instead of duplicating it; expired entries are pruned
  // on the way.
  std::erase_if(views, [&](const StashEntry& e) { return e.identity == view.get() || e.view.expired(); });
  views.push_back(StashEntry{view, view.get()});
}

void QMAAdURLStash::removeURLForView(const net::URL& url, const QMAAdView* view) {
  auto key = canonicalURLString(url);
  if (!key) return;
  dispatch::MutexLock l(stash().lock);
  auto it = stash().entries.find(*key);
  if (it == stash().entries.end()) return;
  // Matches by address, so a view can be removed after it is gone; an emptied key is erased so
  // hasStashedURLs turns false once no page remains.
  std::erase_if(it->second, [&](const StashEntry& e) { return e.identity == view || e.view.expired(); });
  if (it->second.empty()) stash().entries.erase(it);
}

std::shared_ptr<QMAAdView> QMAAdURLStash::viewForURL(const net::URL& url) {
  auto key = canonicalURLString(url);
  if (!key) return nullptr;
  dispatch::MutexLock l(stash().lock);
  auto it = stash().entries.find(*key);
  if (it == stash().entries.end()) return nullptr;
  // The newest live view wins; expired entries are skipped here and pruned by the next add or
  // remove for that key.
  for (auto e = it->second.rbegin(); e != it->second.rend(); ++e)
    if (auto view = e->view.lock()) return view;
  return nullptr;
}

bool QMAAdURLStash::hasStashedURLs() {
  dispatch::MutexLock l(stash().lock);
  return !stash().entries.empty();
}

void QMAAdURLStash::removeAll() {
  dispatch::MutexLock l(stash().lock);
  stash().entries.clear();
}

bool QMAMRAIDInterceptor::canInitWithRequestIsEnabled() {
  {
    // The state lock is released before hasStashedURLs takes the stash lock, so the two are never
    // held together.
    dispatch::MutexLock l(state().lock);
    if (!state().allowed || state().counter == 0) return false;
  }
  return QMAAdURLStash::hasStashedURLs();
}

bool QMAMRAIDInterceptor::urlIsAnImplementationPath(const net::URL& url) {
  dispatch::MutexLock l(state().lock);
  return state().paths.count(url.absoluteString()) != 0;
}

std::optional<net::URL> QMAMRAIDInterceptor::refererURLFromRequest(const net::URLRequest& request) {
  auto referer = request.headers.get("referer");
  if (!referer || referer->empty()) return std::nullopt;
  return net::URL::fromString(*referer);
}

bool QMAMRAIDInterceptor::shouldRedirectForMRAID(const net::URLRequest& request) {
  // A configured script is never claimed, so the interceptor's own download of it cannot be
  // claimed in turn if its file name is mraid.js.
  if (urlIsAnImplementationPath(request.url)) return false;
  const std::string path = request.url.path();
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string::npos ? 0 : slash + 1) == "mraid.js";
}

bool QMAMRAIDInterceptor::canInitWithRequest(const net::URLRequest& request) {
  if (!canInitWithRequestIsEnabled()) return false;
  if (!shouldRedirectForMRAID(request)) return false;
  auto referer = refererURLFromRequest(request);
  // Every gate must pass: allowed, a held share, a non-empty stash, a mraid.js request, and a
  // referer stashed for a live view.
  return referer && QMAAdURLStash::viewForURL(*referer) != nullptr;
}

QMAMRAIDInterceptor::QMAMRAIDInterceptor(const net::URLRequest& request) { chooseScript(request); }

void QMAMRAIDInterceptor::chooseScript(const net::URLRequest& request) {
  // Marked chosen even without a referer; mraidLocationToLoad_ then stays empty and startLoading
  // fails the load.
  chosen_ = true;
  auto referer = refererURLFromRequest(request);
  if (!referer) return;
  std::shared_ptr<QMAAdView> view = QMAAdURLStash::viewForURL(*referer);
  auto delegate = view ? view->delegate() : nullptr;
  // A missing view or delegate, or any other delegate, gets the expanded-banner script; under the
  // banner delegate the slot's ad type picks interstitial, and a missing slot or type falls back
  // to banner.
  if (auto* banner = dynamic_cast<QMABannerAdViewDelegate*>(delegate.get())) {
    auto slot = banner->slot();
    auto type = slot ? slot->adType() : nullptr;
    mraidLocationToLoad_ = type && type->isInterstitial() ? interstitialImplementationPath() : bannerImplementationPath();
  } else {
    mraidLocationToLoad_ = expandedBannerImplementationPath();
  }
}

struct QMAMRAIDInterceptor::Load {
  // Shared by the interceptor and its download's completion, which runs on a global queue, hence
  // atomic.
  std::atomic<bool> stopped{false};
};

void QMAMRAIDInterceptor::startLoading(const net::URLRequest& request, std::shared_ptr<net::URLProtocolClient> client) {
  // An interceptor made without a request chooses here, from the request it is asked to load.
  if (!chosen_) chooseScript(request);
  std::optional<net::URL> script;
  if (mraidLocationToLoad_) script = net::URL::fromString(*mraidLocationToLoad_);
  if (!script) {
    // No script URL, or one that does not parse, fails at once without any download.
    client->protocolDidFail(foundation::Error{"NSCocoaErrorDomain", -1000, {}});
    return;
  }
  auto load = std::make_shared<Load>();
  // Only the newest load is kept, so stopLoading marks that one.
  load_ = load;
  net::URLRequest download(*script);
  download.timeoutInterval = kScriptDownloadTimeout;
  // The download runs on the loading machinery's threads: neither the page's thread nor
  // the main thread waits for it.
  net::sendAsynchronousRequest(
      std::move(download), net::deliverOn(dispatch::Queue::global()),
      [load, client, url = *script](net::URLResponsePtr response, net::Bytes data, std::optional<foundation::Error> error) {
        // The flag is read once, on arrival: a stop after this point does not hold back delivery.
        if (load->stopped) return;
        // A non-2xx HTTP answer becomes a failure naming its status, e.g. 404 gives code -1011
        // with the message "...HTTP status 404".
        if (!error && response && response->isHTTP && (response->statusCode < 200 || response->statusCode >= 300)) {
          foundation::Dictionary info;
          info[foundation::kLocalizedDescriptionKey] =
              "The MRAID script answered with HTTP status " + std::to_string(response->statusCode);
          error = foundation::Error{"NSURLErrorDomain", -1011, std::move(info)};
        }
        // Neither error nor response still fails, with code -1.
        if (error || !response) {
          client->protocolDidFail(error ? *error : foundation::Error{"NSURLErrorDomain", -1, {}});
          return;
        }
        // The page gets a fresh non-HTTP response typed as JavaScript, carrying the script's URL
        // and the received byte count instead of the server's headers.
        auto answer = std::make_shared<net::URLResponse>();
        answer->url = url;
        answer->isHTTP = false;
        answer->mimeType = "application/javascript";
        answer->expectedContentLength = static_cast<std::int64_t>(data.size());
        client->protocolDidReceiveResponse(std::move(answer));
        client->protocolDidLoadData(std::move(data));
        client->protocolDidFinishLoading();
      });
}

void QMAMRAIDInterceptor::stopLoading() {
  // Only sets the flag; the download runs on and its result is dropped on arrival.
  if (load_) load_->stopped = true;
}
