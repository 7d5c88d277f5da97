// Where a page's cookies are read and written (cookie_gate.h).

#include "platform/webkit/engine/extension/cookie_gate.h"

#include <glib.h>

#include <string>

#include "platform/webkit/engine/extension/cookie_bound.h"
#include "platform/webkit/engine/shared/engine_thread.h"

namespace wv_extension {
namespace {

CookieBound& bound() {
  static auto* b = new CookieBound();
  return *b;
}

// A string argument as UTF-8; null for any other value (the page's script never calls
// the gate: our getter and setter hand it strings).
gchar* stringOf(GPtrArray* arguments, guint i) {
  auto* value = i < arguments->len ? static_cast<JSCValue*>(g_ptr_array_index(arguments, i)) : nullptr;
  return value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
}

JSCValue* onCookie(GPtrArray* arguments, gpointer) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  JSCContext* context = jsc_context_get_current();
  if (!context) return nullptr;
  gchar* url = stringOf(arguments, 0);
  JSCValue* answer = nullptr;
  if (arguments->len >= 2) {
    gchar* text = stringOf(arguments, 1);
    if (text) bound().write(url, text);
    g_free(text);
    answer = jsc_value_new_undefined(context);
  } else {
    answer = jsc_value_new_string(context, bound().read(url).c_str());
  }
  g_free(url);
  return answer;
}

}  // namespace

JSCValue* newCookieGate(JSCContext* context) {
  return jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(onCookie), nullptr, nullptr, JSC_TYPE_VALUE);
}

}  // namespace wv_extension
