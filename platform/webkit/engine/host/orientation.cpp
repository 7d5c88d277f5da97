// The page's orientation, as a phone's browser gives it. On the main thread.

#include <webkit2/webkit2.h>

#include <string>

#include "platform/webkit/engine/host/engine_state.h"

namespace wv_engine {

// The engine has no window.orientation of its own (a desktop browser's): it is defined as
// a phone's browser defines it, for every document of the view from its start, so a page
// reads it in its first script and at every later load; the document shown takes a change
// in order with the host's scripts (an event sent after a turn reads the new value) and
// hears "orientationchange", by its listeners and its window.onorientationchange.

void evaluatedUnread(void*, const char*, const char*) {}

void viewSetOrientation(void* opaque, int degrees) {
  auto* v = static_cast<View*>(opaque);
  if (v->orientation.degrees == degrees) return;
  v->orientation.degrees = degrees;
  const std::string value = std::to_string(degrees);
  const std::string define = "Object.defineProperty(window, 'orientation', {configurable: true, enumerable: true, "
                             "get: function () { return " + value + "; }});";
  if (v->orientation.script) {
    webkit_user_content_manager_remove_script(v->content, v->orientation.script);
    webkit_user_script_unref(v->orientation.script);
  }
  v->orientation.script = webkit_user_script_new(define.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(v->content, v->orientation.script);
  if (!v->ping.enabled) return;  // no document shown: the next one starts with it
  const std::string change =
      "(function () { var was = window.orientation; " + define + " if (was === " + value + ") return;"
      " var event = document.createEvent('Events'); event.initEvent('orientationchange', false, false);"
      " window.dispatchEvent(event);"
      " if (!('onorientationchange' in Window.prototype) && typeof window.onorientationchange === 'function')"
      " window.onorientationchange(event); })();";
  viewEvaluate(v, change.data(), change.size(), evaluatedUnread, nullptr);
}

}  // namespace wv_engine
