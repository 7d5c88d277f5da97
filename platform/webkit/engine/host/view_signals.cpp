// What a view's engine view tells, handed to the host (engine_state.h).

#include <algorithm>
#include <string>

#include "platform/webkit/engine/host/engine_state.h"
#include "platform/webkit/engine/host/web_processes.h"
#include "platform/webkit/engine/shared/engine_thread.h"

namespace wv_engine {

// What a page tells the host (engine_api.h): the texts valid UTF-8.
void tellHost(View* v, int kind, const char* text, const char* level = "", const char* source = "", long line = 0) {
  if (!engine().host.message) return;
  const wv_page_message message{kind, level ? level : "", text ? text : "", source ? source : "", line};
  engine().host.message(v->host, &message);
}

// ---- signals of a view

gboolean onDecidePolicy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  View* v = viewOf(web);
  if (!v) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri) {
    // One of the host's own loads (an earlier one the engine asks about although a later
    // one superseded it, too): the host asked for it already.
    const auto own = std::find(v->navigation.ownLoadsUndecided.begin(), v->navigation.ownLoadsUndecided.end(), uri);
    if (own != v->navigation.ownLoadsUndecided.end()) {
      v->navigation.ownLoadsUndecided.erase(v->navigation.ownLoadsUndecided.begin(), own + 1);
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  const int navType = static_cast<int>(webkit_navigation_action_get_navigation_type(action));
  const int policy = engine().host.navigation(v->host, uri ? uri : "", navType,
                                              type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                              webkit_navigation_action_is_user_gesture(action));
  if (policy == WV_POLICY_USE && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (isHttp(uri)) v->navigation.lastAllowed = uri;
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void onLoadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer) {
  View* v = viewOf(web);
  if (!v) return;
  const char* uri = webkit_web_view_get_uri(web);
  const bool own = !v->navigation.ownLoad.empty() && v->navigation.ownLoadsUndecided.empty();
  if (event == WEBKIT_LOAD_STARTED && !own && !v->navigation.lastAllowed.empty()) {
    // The page's main frame leaves for an http(s) page it was allowed to: the host loads
    // it itself, so its bytes come through the host's stack and its origin stays true.
    v->navigation.handedOver = v->navigation.lastAllowed.empty() ? std::string(uri) : v->navigation.lastAllowed;
    v->navigation.lastAllowed.clear();
    v->navigation.loading = false;
    webkit_web_view_stop_loading(web);
    creditsNavigationFetched(v, true);  // a request of the page's as the host fetches it
    engine().host.load(v->host, WV_LOAD_STARTED, v->navigation.handedOver.c_str(), 1, "handed over");
    return;
  }
  if (event == WEBKIT_LOAD_STARTED) v->navigation.loading = true;
  if (event == WEBKIT_LOAD_COMMITTED) {
    v->navigation.ownLoad.clear();
    v->ping.enabled = true;
  }
  if (event == WEBKIT_LOAD_FINISHED) v->navigation.loading = false;
  if (event == WEBKIT_LOAD_REDIRECTED) return;
  engine().host.load(v->host, event == WEBKIT_LOAD_STARTED     ? WV_LOAD_STARTED
                              : event == WEBKIT_LOAD_COMMITTED ? WV_LOAD_COMMITTED
                                                               : WV_LOAD_FINISHED,
                     uri ? uri : "", 0, nullptr);
}

gboolean onLoadFailed(WebKitWebView* web, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  View* v = viewOf(web);
  if (!v) return TRUE;
  v->navigation.loading = false;
  engine().host.load(v->host, WV_LOAD_FAILED, uri ? uri : "", error ? error->code : -1,
                     error ? error->message : "failed");
  return TRUE;
}

void onProcessTerminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer) {
  View* v = viewOf(web);
  if (!v) return;
  v->ping.out = false;
  v->ping.enabled = false;
  v->ping.unansweredMs = 0;
  v->navigation.loading = false;
  int why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? WV_PROCESS_CRASHED
            : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? WV_PROCESS_MEMORY
                                                                   : WV_PROCESS_BY_HOST;
  creditsProcessEnded(v);
  switch (letGoOfWebProcess(v)) {
    case EndedBy::Memory: why = WV_PROCESS_MEMORY; break;
    case EndedBy::ProcessorTime: why = WV_PROCESS_PROCESSOR_TIME; break;
    case EndedBy::Nothing: break;
  }
  if (g_object_get_data(G_OBJECT(web), "wardvane-unresponsive")) {
    g_object_set_data(G_OBJECT(web), "wardvane-unresponsive", nullptr);
    why = WV_PROCESS_UNRESPONSIVE;
  }
  engine().host.process_ended(v->host, why);
}

// A bridge message: a URL the page wants the host to hear of, offered like a navigation
// of type "other" and, like a window.open, never loaded here whatever the answer. One
// message, one question, in the order the page posted them: unlike assignments to
// location.href, several in one turn are not coalesced, and no frame is made for each.
// A message the host never hears of still leaves one line in the page's log saying why,
// quoting no more than the message's start (printable ASCII only: one line, valid UTF-8).
void tellBridgeMessageDropped(View* v, const std::string& why, const char* url) {
  std::string text = "bridge message dropped: " + why;
  if (url && *url) {
    text += ": ";
    constexpr std::size_t kQuoted = 120;
    std::size_t i = 0;
    for (; url[i] && i < kQuoted; ++i) {
      const unsigned char c = static_cast<unsigned char>(url[i]);
      text += c < 0x20 || c >= 0x7f || c == '"' || c == '\\' ? '?' : static_cast<char>(c);
    }
    if (url[i]) text += "...";
  }
  tellHost(v, WV_PAGE_ERROR, text.c_str());
}

// This API version hands the message over as a script result.
void onBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v || !result) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) {
    tellBridgeMessageDropped(v, "not a string", nullptr);
    return;
  }
  char* url = jsc_value_to_string(value);
  const std::size_t size = url ? std::strlen(url) : 0;
  if (size == 0) {
    tellBridgeMessageDropped(v, "empty", nullptr);
  } else if (size > kMaxBridgeMessage) {
    tellBridgeMessageDropped(v, std::to_string(size) + " bytes, over the bound of " + std::to_string(kMaxBridgeMessage), url);
  } else {
    engine().host.navigation(v->host, url, WEBKIT_NAVIGATION_TYPE_OTHER, 1, 0);
  }
  g_free(url);
}

// The page's web process names itself (web_extension.cpp): its memory is watched from now.
// Its pages say when their document leaves, and what their documents write to the console
// or throw uncaught.
gboolean onUserMessage(WebKitWebView* web, WebKitUserMessage* message, gpointer) {
  WV_ENGINE_DCHECK_MAIN_CONTEXT();  // what the extension sends arrives here
  View* v = viewOf(web);
  if (!v) return FALSE;
  // The main frame's document leaves by the page's own doing (web_extension.cpp).
  if (g_strcmp0(webkit_user_message_get_name(message), "wardvane-leaving") == 0) {
    tellHost(v, WV_PAGE_LEAVING, "");
    return TRUE;
  }
  // A console line or an uncaught error of one of its documents (web_extension.cpp): its
  // kind ("console", "error" or "info"), level, text, source and line. The answer lets the
  // page send one more.
  if (g_strcmp0(webkit_user_message_get_name(message), "wardvane-console") == 0) {
    GVariant* line = webkit_user_message_get_parameters(message);
    if (line && g_variant_is_of_type(line, G_VARIANT_TYPE("(ssssx)"))) {
      const char *kind = nullptr, *level = nullptr, *text = nullptr, *source = nullptr;
      gint64 lineNo = 0;
      g_variant_get(line, "(&s&s&s&sx)", &kind, &level, &text, &source, &lineNo);
      const int k = g_strcmp0(kind, "console") == 0 ? WV_PAGE_CONSOLE
                    : g_strcmp0(kind, "info") == 0  ? WV_PAGE_INFO
                                                    : WV_PAGE_ERROR;
      tellHost(v, k, text, level, source, lineNo > 0 && lineNo < 1000000000 ? static_cast<long>(lineNo) : 0);
    }
    webkit_user_message_send_reply(message, webkit_user_message_new("wardvane-console-read", nullptr));
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), "wardvane-process") != 0) return FALSE;
  GVariant* pid = webkit_user_message_get_parameters(message);
  if (pid && g_variant_is_of_type(pid, G_VARIANT_TYPE_INT32)) {
    registerWebProcess(v, static_cast<pid_t>(g_variant_get_int32(pid)), v->bounds.memoryBytes, v->bounds.processorTime);
    // Its page's extension numbers its requests from the start, and hears its grant now.
    creditsProcessNamed(v, static_cast<pid_t>(g_variant_get_int32(pid)));
  }
  return TRUE;
}

// window.open: offered to the host like any navigation; no second window ever opens.
GtkWidget* onCreate(WebKitWebView* web, WebKitNavigationAction* action, gpointer) {
  View* v = viewOf(web);
  if (!v) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && *uri)
    engine().host.navigation(v->host, uri, static_cast<int>(webkit_navigation_action_get_navigation_type(action)), 1,
                             webkit_navigation_action_is_user_gesture(action));
  return nullptr;
}

// ---- what a browser with no user at the screen answers
//
// The engine's default handlers act as a desktop browser's would for the user before it:
// a modal print dialog run under our main loop (which then never returns), a file written
// to the user's folders, GTK dialogs and popups, the toplevel window made full screen. A
// view of ours has nobody before it: every such signal is answered here, at once, as "no",
// and the page's log has a line saying what was refused (docs/webkit.md has the table).

void tellRefused(View* v, const char* what) {
  if (v) tellHost(v, WV_PAGE_INFO, (std::string("refused: ") + what).c_str());
}

gboolean onContextMenu(WebKitWebView* web, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  tellRefused(viewOf(web), "context menu");
  return TRUE;  // no menus on an ad
}

gboolean onScriptDialog(WebKitWebView* web, WebKitScriptDialog* dialog, gpointer) {
  // alert/confirm/prompt must never block the host's main thread on a modal loop: a
  // confirm is answered "no". A page always leaves when asked to: the host's next load or
  // the view's release replaces it, whatever its beforeunload wants.
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      tellRefused(viewOf(web), "staying on the page (beforeunload)");
      break;
    default:
      break;
  }
  return TRUE;
}

const char* permissionName(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return "geolocation";
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return "notifications";
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return "media capture";
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return "media devices";
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return "pointer lock";
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return "clipboard";
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return "media key system";
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return "storage access";
  return "other";
}

// Every permission, pointer lock too (the engine's own handler grants that one).
gboolean onPermission(WebKitWebView* web, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  tellRefused(viewOf(web), (std::string("permission for ") + permissionName(request)).c_str());
  return TRUE;
}

// navigator.permissions.query: what a request would get (the engine's own says "prompt").
gboolean onPermissionQuery(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

// window.print(): the engine's own handler runs the print dialog modally.
gboolean onPrint(WebKitWebView* web, WebKitPrintOperation*, gpointer) {
  tellRefused(viewOf(web), "print");
  return TRUE;
}

gboolean onFileChooser(WebKitWebView* web, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  tellRefused(viewOf(web), "file chooser");
  return TRUE;
}

gboolean onColorChooser(WebKitWebView* web, WebKitColorChooserRequest* request, gpointer) {
  webkit_color_chooser_request_cancel(request);
  tellRefused(viewOf(web), "colour chooser");
  return TRUE;
}

// A <select>'s popup: closed at once, its value unchanged.
gboolean onOptionMenu(WebKitWebView* web, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle*, gpointer) {
  webkit_option_menu_close(menu);
  tellRefused(viewOf(web), "option menu");
  return TRUE;
}

gboolean onAuthenticate(WebKitWebView* web, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_cancel(request);
  tellRefused(viewOf(web), "authentication");
  return TRUE;
}

gboolean onNotification(WebKitWebView* web, WebKitNotification* notification, gpointer) {
  webkit_notification_close(notification);
  tellRefused(viewOf(web), "notification");
  return TRUE;
}

// Full screen is off in the view's settings (the page reads document.fullscreenEnabled
// false); were it asked anyway, the toplevel window stays as it is.
gboolean onFullScreen(WebKitWebView* web, gpointer) {
  tellRefused(viewOf(web), "full screen");
  return TRUE;
}

gboolean onLeaveFullScreen(WebKitWebView*, gpointer) { return TRUE; }

// window.close(): the view is the host's, and stays until the host releases it.
void onClose(WebKitWebView* web, gpointer) { tellRefused(viewOf(web), "window close"); }

// A form's submission goes on, to be asked about as the navigation it is.
void onSubmitForm(WebKitWebView*, WebKitFormSubmissionRequest* request, gpointer) {
  webkit_form_submission_request_submit(request);
}

void answerAsNoUser(WebKitWebView* web) {
  g_signal_connect(web, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(web, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
  g_signal_connect(web, "permission-request", G_CALLBACK(onPermission), nullptr);
  g_signal_connect(web, "query-permission-state", G_CALLBACK(onPermissionQuery), nullptr);
  g_signal_connect(web, "print", G_CALLBACK(onPrint), nullptr);
  g_signal_connect(web, "run-file-chooser", G_CALLBACK(onFileChooser), nullptr);
  g_signal_connect(web, "run-color-chooser", G_CALLBACK(onColorChooser), nullptr);
  g_signal_connect(web, "show-option-menu", G_CALLBACK(onOptionMenu), nullptr);
  g_signal_connect(web, "authenticate", G_CALLBACK(onAuthenticate), nullptr);
  g_signal_connect(web, "show-notification", G_CALLBACK(onNotification), nullptr);
  g_signal_connect(web, "enter-fullscreen", G_CALLBACK(onFullScreen), nullptr);
  g_signal_connect(web, "leave-fullscreen", G_CALLBACK(onLeaveFullScreen), nullptr);
  g_signal_connect(web, "close", G_CALLBACK(onClose), nullptr);
  g_signal_connect(web, "submit-form", G_CALLBACK(onSubmitForm), nullptr);
}

// ---- downloads
//
// A page's download (<a download>, a response the engine cannot show, of any URL) is
// cancelled as it starts, before the engine's own handler picks a file in the user's
// folders: nothing is written anywhere.

gboolean onDownloadDestination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDownloadDestination), nullptr);
  WebKitWebView* web = webkit_download_get_web_view(download);
  webkit_download_cancel(download);
  if (web) tellRefused(viewOf(web), "download");
}

void refuseDownloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
}

}  // namespace wv_engine
