#pragma once
// The engine settings every view of ours is made with, header-only so that the benchmarks'
// bare web view (which links WebKitGTK alone, none of our layers) is made with the very same
// and stays a fair floor when they change.

#include <webkit2/webkit2.h>

namespace wv_engine {

// Turns the engine's feature of that identifier on or off; one this engine has not, stays so.
inline void setFeatureEnabled(WebKitSettings* settings, const char* identifier, bool enabled) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0)
      webkit_settings_set_feature_enabled(settings, feature, enabled);
  }
  webkit_feature_list_unref(features);
}

// A new settings object (the caller owns its reference), as our views have it; the user
// agent is the host's to add.
inline WebKitSettings* newViewSettings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);
  // No full screen for an ad: the page reads document.fullscreenEnabled false.
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  // No worker that outlives its page or runs outside it: a service worker or a shared
  // worker is run by the engine in any web process of its site, beyond its page's bounds,
  // and their requests leave through the engine's own network stack, never the host's (as
  // a phone's in-app web view keeps service workers to the app's own domains). The page
  // reads navigator.serviceWorker and SharedWorker undefined. Dedicated workers stay: they
  // run in their page's process, and their requests are the page's.
  setFeatureEnabled(settings, "ServiceWorkers", false);
  setFeatureEnabled(settings, "SharedWorker", false);
  // A page's cookies are kept in its own process's jar, read and written through
  // document.cookie alone (cookie_bound.h): no `cookieStore`, a second way in that would
  // have to be served from that jar too, and whose interface every window would build to
  // do so. A page reads it undefined, as in the browsers that have none, and uses
  // document.cookie.
  setFeatureEnabled(settings, "CookieStoreAPI", false);
  // Nor the engine's own document.cookie: it reads and writes nothing, in the page's
  // process, before anything reaches the network process (whose parser keeps parts of some
  // lines for good). Ours serves every window we install in; a realm we never reach (a
  // frame sandboxed without scripts, whose window its parent takes) meets the engine's,
  // as a browser that blocks cookies, navigator.cookieEnabled false there.
  setFeatureEnabled(settings, "Cookie", false);
  return settings;
}

}  // namespace wv_engine
