// The web process extension: every http(s) request a page makes (scripts, images, style
// sheets, XHR, fetch, frames) leaves on our scheme, "wardvane-" before the page's own URL,
// so the host answers it through its own network stack. The main frame's document never
// comes here: the host fetches it and loads it with its true URL. Each page also tells
// the host which process it runs in, and tells it when its main frame's document leaves.

#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

namespace {

WebKitWebExtension* theExtension = nullptr;
// Pages whose next leaving the host started itself (by page id): the host loads the next
// document and has closed the page in its line already, so that leaving is not told.
GHashTable* hostLeaves = nullptr;

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  // The main frame's document the host loaded itself (from its bytes, under its true URL)
  // carries no Referer; one the page navigated to does, and goes to the host like the
  // rest, which then loads it itself.
  const char* pageURI = webkit_web_page_get_uri(page);
  if (pageURI && std::strcmp(uri, pageURI) == 0) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    if (!headers || !soup_message_headers_get_one(headers, "Referer")) return FALSE;
  }
  if (g_ascii_strncasecmp(uri, "http://", 7) == 0 || g_ascii_strncasecmp(uri, "https://", 8) == 0) {
    gchar* ours = g_strconcat("wardvane-", uri, nullptr);
    webkit_uri_request_set_uri(request, ours);
    g_free(ours);
  }
  return FALSE;
}

// The main frame's document leaves (its beforeunload): the engine stops its loads next, so
// the host hears of it first, in order with the requests it took, and closes the page in
// its line. Said from here, not from a script of the page's: a message a page's script
// posts while its document leaves holds up the next document's load by a round trip.
void onLeaving(gpointer data) {
  const guint64 id = GPOINTER_TO_SIZE(data);
  if (g_hash_table_remove(hostLeaves, data)) return;
  WebKitWebPage* page = theExtension ? webkit_web_extension_get_page(theExtension, id) : nullptr;
  if (!page) return;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("wardvane-leaving", nullptr), nullptr, nullptr,
                                       nullptr);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  gpointer key = GSIZE_TO_POINTER(webkit_web_page_get_id(page));
  // A new document: whatever the host said of the one before is over.
  g_hash_table_remove(hostLeaves, key);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* window = jsc_context_get_global_object(context);
  JSCValue* listener = jsc_value_new_function(context, nullptr, G_CALLBACK(onLeaving), key, nullptr, G_TYPE_NONE, 0);
  JSCValue* result = jsc_value_object_invoke_method(window, "addEventListener", G_TYPE_STRING, "beforeunload",
                                                    JSC_TYPE_VALUE, listener, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(listener);
  g_object_unref(window);
  g_object_unref(context);
}

// The host loads the next document itself ("wardvane-host-leaves", true), or gave that
// load up (false).
gboolean onPageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "wardvane-host-leaves") != 0) return FALSE;
  GVariant* value = webkit_user_message_get_parameters(message);
  gpointer key = GSIZE_TO_POINTER(webkit_web_page_get_id(page));
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value))
    g_hash_table_add(hostLeaves, key);
  else
    g_hash_table_remove(hostLeaves, key);
  return TRUE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), nullptr);
  // The host holds this process to its memory bound from a thread of its own, which needs
  // to know the process; it checks the claim (a child of its own, a web process).
  WebKitUserMessage* message =
      webkit_user_message_new("wardvane-process", g_variant_new_int32(static_cast<gint32>(getpid())));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  theExtension = extension;
  hostLeaves = g_hash_table_new(g_direct_hash, g_direct_equal);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
