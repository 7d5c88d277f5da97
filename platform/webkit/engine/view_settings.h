#pragma once
// The engine settings every view of ours is made with, header-only so that the benchmarks'
// bare web view (which links WebKitGTK alone, none of our layers) is made with the very same
// and stays a fair floor when they change.

#include <webkit2/webkit2.h>

namespace wv_engine {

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
  return settings;
}

}  // namespace wv_engine
