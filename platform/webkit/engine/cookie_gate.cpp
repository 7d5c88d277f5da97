// Where a page's cookies enter (cookie_gate.h).

#include "platform/webkit/engine/cookie_gate.h"

#include <glib.h>

#include <string>
#include <vector>

#include "platform/webkit/engine/cookie_bound.h"
#include "platform/webkit/engine/engine_thread.h"

namespace wv_extension {
namespace {

CookieBound& bound() {
  static auto* b = new CookieBound();
  return *b;
}

// Null when the write is dropped; else the endings to write before it, often none.
JSCValue* onCookieWrite(const char* text, const char* url, gpointer) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  JSCContext* context = jsc_context_get_current();
  if (!context) return nullptr;
  static auto* endings = new std::vector<std::string>();
  if (!bound().write(url, text, g_get_real_time() / G_USEC_PER_SEC, *endings)) return jsc_value_new_null(context);
  std::vector<const char*> strings;
  for (const auto& e : *endings) strings.push_back(e.c_str());
  strings.push_back(nullptr);
  return jsc_value_new_array_from_strv(context, const_cast<char**>(strings.data()));
}

}  // namespace

JSCValue* newCookieGate(JSCContext* context) {
  return jsc_value_new_function(context, nullptr, G_CALLBACK(onCookieWrite), nullptr, nullptr, JSC_TYPE_VALUE, 2,
                                G_TYPE_STRING, G_TYPE_STRING);
}

}  // namespace wv_extension
