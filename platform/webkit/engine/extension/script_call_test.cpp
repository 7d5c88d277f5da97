// Our scripts as a window runs them: one that does not parse, does not make a function or
// throws as it runs is told with its name and line, and leaves the context without an
// exception for the page's first script to see.

#include "platform/webkit/engine/extension/script_call.h"

#include <gtest/gtest.h>

#include <string>

#include "body_gate_scripts.h"

namespace wv_extension {
namespace {

struct Context {
  JSCContext* context = jsc_context_new();
  ~Context() { g_object_unref(context); }
  std::string call(const char* script, JSCValue* first, JSCValue* second) {
    const std::string why = callScript(context, script, "gate.js", first, second);
    EXPECT_EQ(jsc_context_get_exception(context), nullptr) << script;
    return why;
  }
};

TEST(ScriptCallTest, WhatWentWrongIsToldWithTheScriptsNameAndLine) {
  Context c;
  JSCValue* one = jsc_value_new_number(c.context, 1);
  EXPECT_EQ(c.call("(function (a, b) { globalThis.sum = a + b; })", one, one), "");
  JSCValue* sum = jsc_context_evaluate(c.context, "sum", -1);
  EXPECT_EQ(jsc_value_to_int32(sum), 2);
  g_object_unref(sum);

  const struct {
    const char* script;
    const char* told;  // its beginning
  } cases[] = {
      {"(function (a, b) {\n  return a +;\n})", "gate.js:2: "},
      {"\n\n42", "gate.js: not a function"},
      {"(function () {\n\n  throw new Error('broken');\n})", "gate.js:3: broken"},
      {"(function () {\n  undefinedName();\n})", "gate.js:2: "},
  };
  for (const auto& k : cases) {
    const std::string why = c.call(k.script, one, one);
    EXPECT_EQ(why.rfind(k.told, 0), 0u) << k.script << " told " << why;
  }
  g_object_unref(one);
}

// The body gate's own scripts, as the build embedded them, evaluate and run in a context
// without the engine's interfaces (where the senders put nothing in place).
TEST(ScriptCallTest, TheBodyGatesScriptsRunAsEmbedded) {
  Context c;
  JSCValue* nothing = jsc_value_new_function_variadic(c.context, nullptr, G_CALLBACK(+[](GPtrArray*, gpointer) {
                                                        return 0;
                                                      }),
                                                      nullptr, nullptr, G_TYPE_INT);
  EXPECT_EQ(c.call(kBodyGateSenders, nothing, nothing), "");
  // What the senders hand it (all it calls as it is made is their `lazy`).
  JSCValue* taken = jsc_context_evaluate(c.context, "({lazy: (make) => make})", -1);
  EXPECT_EQ(c.call(kBodyGateLater, taken, taken), "");
  g_object_unref(taken);
  g_object_unref(nothing);
}

}  // namespace
}  // namespace wv_extension
