// What pages keep for their sites in the engine's network process: IndexedDB, the Cache
// API, local and session storage, the engine's caches. Every view has a store of
// its own, which nothing else ever uses: a data manager keeping its data in a folder of its
// own under the host's (SiteData/<host pid>/<n>, no n used twice), which the engine serves
// from a network process of its own. As the view goes, that process is ended with its web
// process and the folder removed once both have exited (web_processes.h); at exit every
// engine process is ended and waited for before the host's folder goes. So whatever order
// the engine's processes and threads take, what a view's pages stored never reaches
// another view's (each has its own store, process and folder), and nothing of it stays on
// disk after the host quits. The pages one view shows in turn share its store, as those of
// a browser's tab do: a slot's ads in its one view, the component's own page while it
// shows, the pages of a view the component's reuse cache hands on to another ad.
//
// The store is bounded where the engine bounds it, in a folder: an origin's IndexedDB and
// Cache API together at the host's bound, the store's origins in all at the host's total
// (the engine's quota is a session's, so the total is each view's), the page seeing
// QuotaExceededError past them; local and session storage at the engine's own 5 MB an
// origin. Its network process is held to the network processes' bound (web_processes.h).
//
// Cookies are not here: the store takes none, and each page's are kept and bounded in its
// own process (cookie_bound.h), going with it.

#include <glib/gstdio.h>
#include <sys/statvfs.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

#include "platform/webkit/engine/host/engine_state.h"
#include "platform/webkit/engine/host/network_sink.h"
#include "platform/webkit/engine/host/web_processes.h"

namespace wv_engine {

namespace {

struct SiteData {
  std::string folder;  // the host's; empty: none, every store ephemeral
  double originShare = 0;
  double totalShare = 0;
  unsigned long long next = 0;  // the number of the next view's folder
};

SiteData& siteData() {
  static SiteData* s = new SiteData();
  return *s;
}

// The engine's own network stack reaches no server (network_sink.h): the store's one proxy,
// for every address and scheme with none left out, is the sink. What runs in its network
// process for pages is untouched: cookies and storage are no connections, and our scheme
// is served by the host. Setting it starts the store's network process.
void cutOffOwnNetwork(WebKitWebsiteDataManager* data) {
  const std::string sink = startNetworkSink();
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(sink.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
}

}  // namespace

// The engine bounds IndexedDB and the Cache API of an origin (together) only for data kept
// in a folder, where a page past its bound gets QuotaExceededError, and past the total it
// evicts the origins used least lately. Its bounds are shares of the capacity of the
// folder's volume, so they are the shares that make our bounds in bytes. An ephemeral
// store is bounded by nothing, its data held in its network process's memory: it is the
// way only when the host has no folder for us.
bool siteDataStart(const wv_engine_config* config) {
  auto& s = siteData();
  const char* folder = config->site_data_dir;
  struct statvfs volume {};
  if (!folder || !*folder || !config->origin_storage_bytes || !config->total_storage_bytes ||
      statvfs(folder, &volume) != 0 || !volume.f_blocks || !volume.f_frsize)
    return false;
  const double capacity = static_cast<double>(volume.f_blocks) * static_cast<double>(volume.f_frsize);
  const auto share = [&](unsigned long long bytes) { return std::min(1.0, static_cast<double>(bytes) / capacity); };
  s.folder = folder;
  s.originShare = share(config->origin_storage_bytes);
  s.totalShare = share(config->total_storage_bytes);
  return true;
}

WebKitWebsiteDataManager* siteDataOf(View* v) {
  auto& s = siteData();
  WebKitWebsiteDataManager* data = nullptr;
  if (!s.folder.empty()) {
    v->siteDataFolder = s.folder + "/" + std::to_string(s.next++);
    if (g_mkdir(v->siteDataFolder.c_str(), 0700) != 0) v->siteDataFolder.clear();
  }
  // The store's network process starts inside this, on this thread: it is the one the
  // kernel gives an id to since.
  const pid_t before = lastProcessId();
  if (v->siteDataFolder.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", v->siteDataFolder.c_str(), "base-cache-directory",
        v->siteDataFolder.c_str(), "origin-storage-ratio", s.originShare, "total-storage-ratio", s.totalShare, nullptr));
    // A store kept in a folder would also keep sign-in credentials in the user's keyring.
    webkit_website_data_manager_set_persistent_credential_storage_enabled(data, FALSE);
  }
  cutOffOwnNetwork(data);
  // Should any way of the engine's reach the store with a page's cookie, it is refused.
  webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(data),
                                          WEBKIT_COOKIE_POLICY_ACCEPT_NEVER);
  holdNetworkProcessOf(v, before);
  return data;
}

void siteDataViewWent(View* v) { endProcessesOf(v, v->siteDataFolder); }

}  // namespace wv_engine
