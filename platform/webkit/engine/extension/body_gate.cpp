#include "platform/webkit/engine/extension/body_gate.h"

#include <libsoup/soup.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/webkit/engine/extension/body_gate_frames.h"
#include "platform/webkit/engine/extension/cookie_gate.h"
#include "platform/webkit/engine/extension/script_call.h"
#include "platform/webkit/engine/shared/engine_thread.h"
#include "platform/webkit/engine/shared/request_body.h"

// Made by the build from body_gate_senders.js and body_gate_later.js (embed_script.cpp).
#include "body_gate_scripts.h"

namespace wv_extension {
namespace {

// What the senders ask of the gate, the first argument of their `gate`.
enum Ask : int {
  kEnds = 0,     // the innermost frame ends, as the sender's call of the engine returns
  kLetsOne = 1,  // (body, method): whether the body goes as it is; if so, a frame letting it
  kRefuses = 2,  // a frame refusing every request made inside it
  kChecks = 3,   // (body): the same answer as kLetsOne, opening nothing
  // (cache, cacheControl, pragma): what the page asked of the request the sender's call of
  // the engine that follows sends (RequestAsked), until the matching kAskedForEnds
  kAskedFor = 4,
  kAskedForEnds = 5,  // that call returned
};
// What a body asked about with kLetsOne or kChecks is.
enum Answer : int { kOverTheBound = -1, kMustBeMadeBytes = 0, kGoesAsItIs = 1 };

std::string& bodySeal() {
  static auto* seal = new std::string();
  return *seal;
}

std::unordered_map<guint64, BodyGateFrames>& frames() {
  static auto* m = new std::unordered_map<guint64, BodyGateFrames>();
  return *m;
}

// What the senders' calls of the engine now running asked for, innermost last: the page's
// code run inside a call may send through the senders again.
std::unordered_map<guint64, std::vector<RequestAsked>>& asked() {
  static auto* m = new std::unordered_map<guint64, std::vector<RequestAsked>>();
  return *m;
}

struct Gate {
  guint64 page;
};

// The bytes of a body the engine sends as it is, or -1 for any other kind (a Blob, a
// FormData, a stream, URLSearchParams, any object) that must be made bytes first. The
// engine's own types are told apart by the engine, not by anything a page can change.
gssize plainBodySize(JSCValue* body) {
  if (!body || jsc_value_is_undefined(body) || jsc_value_is_null(body)) return 0;
  if (jsc_value_is_string(body)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(body);
    const gsize size = bytes ? g_bytes_get_size(bytes) : 0;
    if (bytes) g_bytes_unref(bytes);
    return static_cast<gssize>(size);
  }
  if (jsc_value_is_array_buffer(body)) return static_cast<gssize>(jsc_value_array_buffer_get_size(body));
  if (jsc_value_is_typed_array(body)) return static_cast<gssize>(jsc_value_typed_array_get_size(body));
  return -1;
}

// The senders' one way to the gate (see Ask and Answer).
int onGate(GPtrArray* arguments, gpointer data) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  const auto* gate = static_cast<const Gate*>(data);
  if (arguments->len < 1) return kMustBeMadeBytes;
  auto argument = [arguments](guint i) {
    return i < arguments->len ? static_cast<JSCValue*>(g_ptr_array_index(arguments, i)) : nullptr;
  };
  const int ask = jsc_value_to_int32(argument(0));
  if (ask == kAskedFor) {
    gchar* cache = argument(1) ? jsc_value_to_string(argument(1)) : nullptr;
    asked()[gate->page].push_back({cache ? cache : "", argument(2) && jsc_value_to_boolean(argument(2)) != FALSE,
                                   argument(3) && jsc_value_to_boolean(argument(3)) != FALSE});
    g_free(cache);
    return kGoesAsItIs;
  }
  if (ask == kAskedForEnds) {
    auto found = asked().find(gate->page);
    if (found == asked().end()) return kGoesAsItIs;
    found->second.pop_back();
    if (found->second.empty()) asked().erase(found);
    return kGoesAsItIs;
  }
  if (ask == kEnds) {
    auto found = frames().find(gate->page);
    if (found == frames().end()) return kGoesAsItIs;
    found->second.close();
    if (found->second.empty()) frames().erase(found);
    return kGoesAsItIs;
  }
  if (ask == kRefuses) {
    frames()[gate->page].open(BodyGateFrames::Frame::kRefuses, "");
    return kGoesAsItIs;
  }
  const gssize size = plainBodySize(argument(1));
  if (size < 0) return kMustBeMadeBytes;
  if (static_cast<gsize>(size) > wv_engine::kMaxRequestBody) return kOverTheBound;
  if (ask != kLetsOne) return kGoesAsItIs;
  // The method the sender checked: only a request of it takes the frame. A page's value
  // that is no string (the sender's fault) names no method, and lets no body through.
  JSCValue* method = argument(2);
  gchar* text = method && jsc_value_is_string(method) ? jsc_value_to_string(method) : nullptr;
  frames()[gate->page].open(BodyGateFrames::Frame::kLetsOne, text ? text : "");
  g_free(text);
  return kGoesAsItIs;
}

void freeGate(gpointer gate) { delete static_cast<Gate*>(gate); }

// The page-side scripts (body_gate_senders.js, body_gate_later.js, which say what they do),
// as the build embedded them: without their comments, checked for their syntax.
// The codes the scripts ask and are answered with are named there as Ask and Answer are
// here; the build holds the two to the same numbers.
constexpr bool scriptSays(std::string_view script, std::string_view text) {
  return script.find(text) != std::string_view::npos;
}
static_assert(scriptSays(kBodyGateSenders, "const ASK_ENDS = 0, ASK_LETS_ONE = 1, ASK_REFUSES = 2;") &&
              scriptSays(kBodyGateSenders, "const OVER_THE_BOUND = -1, MUST_BE_MADE_BYTES = 0;") &&
              scriptSays(kBodyGateSenders, "const ASK_ASKED_FOR = 4, ASK_ASKED_FOR_ENDS = 5;") &&
              scriptSays(kBodyGateLater, "const ASK_CHECKS = 3;") &&
              scriptSays(kBodyGateLater, "const MUST_BE_MADE_BYTES = 0;") && kEnds == 0 && kLetsOne == 1 &&
              kRefuses == 2 && kChecks == 3 && kAskedFor == 4 && kAskedForEnds == 5 && kOverTheBound == -1 &&
              kMustBeMadeBytes == 0);

// The script for the rest of a body's path, as a function of what the senders took, in the
// window whose senders asked for it.
JSCValue* onLater(gpointer) {
  JSCContext* context = jsc_context_get_current();
  if (!context) return nullptr;
  JSCValue* later = jsc_context_evaluate_with_source_uri(context, kBodyGateLater, -1, "body_gate_later.js", 1);
  if (JSCException* exception = jsc_context_get_exception(context))
    g_warning("body_gate_later.js:%u: %s", jsc_exception_get_line_number(exception), jsc_exception_get_message(exception));
  return later;
}

}  // namespace

std::string installBodyGate(JSCContext* context, guint64 page) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  JSCValue* gate = jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(onGate), new Gate{page}, freeGate,
                                                   G_TYPE_INT);
  JSCValue* load = jsc_value_new_function(context, nullptr, G_CALLBACK(onLater), nullptr, nullptr, JSC_TYPE_VALUE, 0);
  JSCValue* cookies = newCookieGate(context);
  std::string why = callScript(context, kBodyGateSenders, "body_gate_senders.js", gate, load, cookies);
  g_object_unref(cookies);
  g_object_unref(load);
  g_object_unref(gate);
  return why;
}

bool refuseRequest(WebKitWebPage* page, WebKitURIRequest* request) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  const char* method = webkit_uri_request_get_http_method(request);
  auto found = frames().find(webkit_web_page_get_id(page));
  const bool admitted = found != frames().end() ? found->second.admit(method) : BodyGateFrames().admit(method);
  if (!admitted) return true;
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    soup_message_headers_remove(headers, wv_engine::kBodySealHeader);
    if (!BodyGateFrames::bodiless(method) && !bodySeal().empty())
      soup_message_headers_replace(headers, wv_engine::kBodySealHeader, bodySeal().c_str());
  }
  return false;
}

void setBodySeal(const char* seal) { bodySeal() = seal ? seal : ""; }

const RequestAsked* askedOfTheCallRunning(guint64 page) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  const auto found = asked().find(page);
  return found == asked().end() ? nullptr : &found->second.back();
}

}  // namespace wv_extension
