#pragma once
// Runs a script of ours in a window's context: the script is a function expression, called
// with the values given. What went wrong, if anything, is told as a line of text (the
// script's name, the line and the engine's message), and the context is left without an
// exception, so the page's first script sees nothing of ours. Only the engine's script
// library (no web process): called on the thread the context is used on.

#include <jsc/jsc.h>

#include <string>

namespace wv_extension {

// "" once `script` evaluated to a function and the call returned; else why not.
std::string callScript(JSCContext* context, const char* script, const char* name, JSCValue* first, JSCValue* second,
                       JSCValue* third = nullptr);

}  // namespace wv_extension
