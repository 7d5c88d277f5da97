// What pages keep for their sites in the engine's network process: IndexedDB, the Cache
// API, local and session storage, cookies, the engine's caches. It is kept on disk, in a
// folder of our process's own (gtk_engine.cpp's data manager), and bounded there: an
// origin's IndexedDB and Cache API together at the host's bound, its local and session
// storage at the engine's own, the page seeing QuotaExceededError past them; the folder is
// empty as the engine starts. It goes as views go, through the engine's own removal: as a
// view goes, the data of the site its page was on goes, and that of every site no
// remaining view's page is on (what the page's frames of other sites stored); with the
// last view everything goes. What an ad stored so never outlives it, a site's
// next ad starts with nothing of an earlier one's, and the network process gives back
// what was stored. Views of one site share its data while they show, as in a browser; an
// ad's data goes with it even while another view of its site shows (the ad network's own
// hidden page is one, for the host's life), which finds that site's data gone, as after
// a user cleared it.
//
// A site is as the engine names it (its registrable domain, or the host for an address):
// a view's page counts for the site its host is in.
//
// Cookies are not here: the engine's store takes none, and each page's are kept and
// bounded in its own process (cookie_bound.h), going with it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/webkit/engine/engine_state.h"

namespace wv_engine {

namespace {

struct SiteData {
  std::vector<View*> views;  // those alive, in the order they came
  std::vector<std::string> gone;  // hosts of the pages of views gone since the last fetch
  bool fetching = false;     // a fetch of the records is out
  bool again = false;        // a view went while it was out: look again once it is in
};

SiteData& siteData() {
  static SiteData* s = new SiteData();
  return *s;
}

WebKitWebsiteDataManager* dataManager() { return webkit_web_context_get_website_data_manager(engine().context); }

// The host of the page a view shows now, lowercased; empty for none (about:blank, data:).
std::string pageHostOf(View* v) {
  const char* uri = webkit_web_view_get_uri(v->web);
  if (!uri || !isHttp(uri)) return "";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "";
  const char* host = g_uri_get_host(parsed);
  gchar* lower = host ? g_ascii_strdown(host, -1) : nullptr;
  std::string out = lower ? lower : "";
  g_free(lower);
  g_uri_unref(parsed);
  return out;
}

// Whether the engine's record named `site` holds what the page on `host` keeps.
bool siteHolds(const std::string& site, const std::string& host) {
  if (site.empty() || host.empty()) return false;
  if (host == site) return true;
  return host.size() > site.size() && host.compare(host.size() - site.size(), site.size(), site) == 0 &&
         host[host.size() - site.size() - 1] == '.';
}

void lookAgain();

void onRemoved(GObject* source, GAsyncResult* result, gpointer) {
  webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
}

void onCleared(GObject* source, GAsyncResult* result, gpointer) {
  webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
}

void onFetched(GObject* source, GAsyncResult* result, gpointer) {
  auto& s = siteData();
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GList* records = webkit_website_data_manager_fetch_finish(manager, result, nullptr);
  s.fetching = false;
  std::vector<std::string> hosts;
  for (View* v : s.views) hosts.push_back(pageHostOf(v));
  const std::vector<std::string> gone = std::move(s.gone);
  s.gone.clear();
  GList* orphaned = nullptr;
  for (GList* at = records; at; at = at->next) {
    auto* record = static_cast<WebKitWebsiteData*>(at->data);
    const char* name = webkit_website_data_get_name(record);
    std::string site = name ? name : "";
    std::transform(site.begin(), site.end(), site.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
    const auto holds = [&](const std::string& h) { return siteHolds(site, h); };
    if (std::any_of(gone.begin(), gone.end(), holds) || std::none_of(hosts.begin(), hosts.end(), holds))
      orphaned = g_list_prepend(orphaned, record);
  }
  if (orphaned) {
    webkit_website_data_manager_remove(manager, WEBKIT_WEBSITE_DATA_ALL, orphaned, nullptr, onRemoved, nullptr);
    g_list_free(orphaned);
  }
  g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
  if (s.again) lookAgain();
}

// Removes the data of the sites of pages gone and of every site no view's page is on; with
// no view left, all of it. One fetch at a time: views that go meanwhile are seen to once
// it is in.
void lookAgain() {
  auto& s = siteData();
  s.again = false;
  if (!engine().context) return;
  if (s.views.empty()) {
    s.gone.clear();
    webkit_website_data_manager_clear(dataManager(), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, onCleared, nullptr);
    return;
  }
  if (s.fetching) {
    s.again = true;
    return;
  }
  s.fetching = true;
  webkit_website_data_manager_fetch(dataManager(), WEBKIT_WEBSITE_DATA_ALL, nullptr, onFetched, nullptr);
}

}  // namespace

void siteDataViewCame(View* v) { siteData().views.push_back(v); }

void siteDataViewWent(View* v) {
  auto& s = siteData();
  s.views.erase(std::remove(s.views.begin(), s.views.end(), v), s.views.end());
  if (std::string host = pageHostOf(v); !host.empty()) s.gone.push_back(std::move(host));
  lookAgain();
}

}  // namespace wv_engine
