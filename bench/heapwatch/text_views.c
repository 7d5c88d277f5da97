// Whether a bare WebKitWebView, made in an offscreen window, given a page and destroyed,
// leaves its GtkTextView (the one the engine makes to read key bindings) behind: counts
// the web views and text views made and finalized, through counting wrappers put in their
// classes (a diagnostic's liberty, never the product's). No code of ours is in it.
//
//   built with the benches: build/bench/heapwatch/heapwatch_text_views
//   xvfb-run -a build/bench/heapwatch/heapwatch_text_views [VIEWS (5)]
//
// With WebKitGTK 2.50.6 (GTK 3), 6 views: "web views made 6 finalized 6; their text views
// made 6 finalized 0". The text view is an internal child of its web view, which the
// view's destruction passes by; the engine library takes it off before it destroys a view
// (releaseKeyBindingReader in platform/webkit/engine/host/views.cpp).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static int made[2], finalized[2];
static void (*origFinalize[2])(GObject*);
static void (*origConstructed[2])(GObject*);
static void fin0(GObject* o) { finalized[0]++; origFinalize[0](o); }
static void fin1(GObject* o) { finalized[1]++; origFinalize[1](o); }
static void con0(GObject* o) { made[0]++; if (origConstructed[0]) origConstructed[0](o); }
static void con1(GObject* o) { made[1]++; if (origConstructed[1]) origConstructed[1](o); }

static gboolean quit(gpointer loop) { g_main_loop_quit(loop); return G_SOURCE_REMOVE; }
static void spin(int ms) {
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_timeout_add(ms, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

/* The same layout as the benches' help (bench/options); a C program of its own, so it
   cannot share their library. */
static const char kUsage[] = "usage: heapwatch_text_views [VIEWS (5)]\n";
static const char kHelp[] =
    "Measures: whether a bare WebKitWebView, made in an offscreen window, given a page and destroyed,\n"
    "          leaves its GtkTextView behind: the web views and text views made and finalized.\n"
    "Floor:    none: no code of ours runs in it; it is the bare engine alone.\n"
    "Target:   none of its own: a diagnostic; the engine library releases each view's text view with\n"
    "          the view (bench/reload_soak holds it to memory that stops growing).\n"
    "Options:\n"
    "  VIEWS (5)   web views made and destroyed one after another, 1 to 1000\n"
    "  -h, --help  this text, and nothing made\n";

/* Read before GTK starts, so a wrong line or --help needs no display. */
static int viewsOrExit(int argc, char** argv) {
  int n = 5;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
      exit(0);
    }
  }
  if (argc > 2) {
    fprintf(stderr, "heapwatch_text_views: takes at most 1 plain argument; \"%s\" is one too many\n%s", argv[2],
            kUsage);
    exit(2);
  }
  if (argc == 2) {
    char* end = NULL;
    long v = argv[1][0] >= '0' && argv[1][0] <= '9' ? strtol(argv[1], &end, 10) : 0;
    if (!end || *end || v < 1 || v > 1000) {
      fprintf(stderr, "heapwatch_text_views: VIEWS must be a whole number from 1 to 1000, not \"%s\"\n%s", argv[1],
              kUsage);
      exit(2);
    }
    n = (int)v;
  }
  return n;
}

int main(int argc, char** argv) {
  int n = viewsOrExit(argc, argv);
  gtk_init(&argc, &argv);
  GType types[2] = {GTK_TYPE_TEXT_VIEW, WEBKIT_TYPE_WEB_VIEW};
  void (*fins[2])(GObject*) = {fin0, fin1};
  void (*cons[2])(GObject*) = {con0, con1};
  for (int t = 0; t < 2; ++t) {
    GObjectClass* c = g_type_class_ref(types[t]);
    origFinalize[t] = c->finalize;
    c->finalize = fins[t];
    origConstructed[t] = c->constructed;
    c->constructed = cons[t];
  }
  /* An ephemeral context, as ours is: the engine's default one keeps its caches and data in
     folders of the user's home named after the program. */
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, NULL));
  g_object_unref(data);
  for (int i = 0; i < n; ++i) {
    GtkWidget* window = gtk_offscreen_window_new();
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>hello</p>", NULL);
    spin(700);
    gtk_widget_destroy(window);
    spin(300);
  }
  spin(2000);
  g_object_unref(context);
  printf("web views made %d finalized %d; their text views made %d finalized %d\n", made[1], finalized[1], made[0], finalized[0]);
  return 0;
}
