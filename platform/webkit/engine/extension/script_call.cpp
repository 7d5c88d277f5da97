/*
 * Evaluates a script that should make a function and calls it with two values, or three when a
 * third is given. It returns "" or a "source:line: message" text. Any exception is cleared before
 * and after, so none is left in the context.
 */
#include "platform/webkit/engine/extension/script_call.h"

namespace wv_extension {
namespace {

// Uses the exception's own source URI when it is non-empty, else the script's name, giving for
// example "gate.js:2: ...".
std::string described(JSCException* exception, const char* name) {
  const char* uri = jsc_exception_get_source_uri(exception);
  const char* message = jsc_exception_get_message(exception);
  return std::string(uri && *uri ? uri : name) + ":" + std::to_string(jsc_exception_get_line_number(exception)) + ": " +
         (message ? message : "an exception");
}

}  // namespace

std::string callScript(JSCContext* context, const char* script, const char* name, JSCValue* first, JSCValue* second,
                       JSCValue* third) {
  // Cleared first, so an exception left by earlier code is not taken for this script's.
  jsc_context_clear_exception(context);
  JSCValue* made = jsc_context_evaluate_with_source_uri(context, script, -1, name, 1);
  std::string why;
  if (JSCException* exception = jsc_context_get_exception(context)) {
    why = described(exception, name);
  } else if (!made || !jsc_value_is_function(made)) {
    why = std::string(name) + ": not a function";
  } else {
    // With no third value, only two arguments are passed, so the function's arguments.length is 2,
    // not 3.
    JSCValue* result = third ? jsc_value_function_call(made, JSC_TYPE_VALUE, first, JSC_TYPE_VALUE, second,
                                                       JSC_TYPE_VALUE, third, G_TYPE_NONE)
                             : jsc_value_function_call(made, JSC_TYPE_VALUE, first, JSC_TYPE_VALUE, second, G_TYPE_NONE);
    if (JSCException* thrown = jsc_context_get_exception(context)) why = described(thrown, name);
    if (result) g_object_unref(result);
  }
  if (made) g_object_unref(made);
  // Cleared last, so the page's next script never sees an exception of ours.
  jsc_context_clear_exception(context);
  return why;
}

}  // namespace wv_extension
