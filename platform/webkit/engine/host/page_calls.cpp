// What the host does in a view's page: a script evaluated, a snapshot of what it shows, a
// click. On the main thread.

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/webkit/engine/host/engine_state.h"

namespace wv_engine {

struct Evaluation {
  void (*done)(void*, const char*, const char*);
  void* context;
};

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* ev = static_cast<Evaluation*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
      ev->done(ev->context, "", nullptr);
    } else {
      char* text = jsc_value_to_string(value);
      ev->done(ev->context, text ? text : "", nullptr);
      g_free(text);
    }
    g_object_unref(value);
  } else {
    ev->done(ev->context, nullptr, error ? error->message : "failed");
  }
  if (error) g_error_free(error);
  delete ev;
}

void viewEvaluate(void* opaque, const char* script, size_t size, void (*done)(void*, const char*, const char*),
                  void* context) {
  auto* v = static_cast<View*>(opaque);
  if (v->size.awaited) {
    v->size.waiting.push_back({false, 0, 0, std::string(script, size), done, context});
    return;
  }
  evaluateNow(v, script, static_cast<gssize>(size), done, context);
}

void evaluateNow(View* v, const char* script, gssize size, void (*done)(void*, const char*, const char*),
                 void* context) {
  webkit_web_view_evaluate_javascript(v->web, script, size, nullptr, nullptr, v->cancellable, onEvaluated,
                                      new Evaluation{done, context});
}

struct Snapshot {
  void (*done)(void*, const unsigned char*, int, int);
  void* context;
};

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* s = static_cast<Snapshot*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) g_error_free(error);
  if (!surface) {
    s->done(s->context, nullptr, 0, 0);
    delete s;
    return;
  }
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* src = cairo_image_surface_get_data(image);
  std::vector<unsigned char> rgba(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const guint32*>(src + static_cast<std::ptrdiff_t>(y) * stride);
    unsigned char* out = rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
    for (int x = 0; x < w; ++x) {
      const guint32 p = row[x];
      out[4 * x + 0] = static_cast<unsigned char>((p >> 16) & 0xFF);
      out[4 * x + 1] = static_cast<unsigned char>((p >> 8) & 0xFF);
      out[4 * x + 2] = static_cast<unsigned char>(p & 0xFF);
      out[4 * x + 3] = static_cast<unsigned char>((p >> 24) & 0xFF);
    }
  }
  cairo_surface_destroy(image);
  cairo_surface_destroy(surface);
  s->done(s->context, rgba.data(), w, h);
  delete s;
}

void viewSnapshot(void* opaque, void (*done)(void*, const unsigned char*, int, int), void* context) {
  auto* v = static_cast<View*>(opaque);
  webkit_web_view_get_snapshot(v->web, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               v->transparent ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND : WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               v->cancellable,
                               onSnapshot, new Snapshot{done, context});
}

void sendButton(View* v, GdkEventType type, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(v->web));
  if (!window) return;
  GdkEvent* ev = gdk_event_new(type);
  GdkDisplay* display = gdk_window_get_display(window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (type == GDK_MOTION_NOTIFY) {
    ev->motion.window = GDK_WINDOW(g_object_ref(window));
    ev->motion.send_event = TRUE;
    ev->motion.time = GDK_CURRENT_TIME;
    ev->motion.x = x;
    ev->motion.y = y;
    ev->motion.x_root = x;
    ev->motion.y_root = y;
  } else {
    ev->button.window = GDK_WINDOW(g_object_ref(window));
    ev->button.send_event = TRUE;
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.x = x;
    ev->button.y = y;
    ev->button.x_root = x;
    ev->button.y_root = y;
    ev->button.button = 1;
    if (type == GDK_BUTTON_RELEASE) ev->button.state = GDK_BUTTON1_MASK;
  }
  gdk_event_set_device(ev, pointer);
  gtk_widget_event(GTK_WIDGET(v->web), ev);
  gdk_event_free(ev);
}

void viewClick(void* opaque, double x, double y) {
  auto* v = static_cast<View*>(opaque);
  sendButton(v, GDK_MOTION_NOTIFY, x, y);
  sendButton(v, GDK_BUTTON_PRESS, x, y);
  sendButton(v, GDK_BUTTON_RELEASE, x, y);
}

}  // namespace wv_engine
