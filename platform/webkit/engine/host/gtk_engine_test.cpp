// What the engine library leaves of a web view once the view is released: nothing of GTK's.
// These tests look at GTK's own objects, so unlike the web view's other tests they include
// GTK; the views are made and released through the web view, as the component does.

#include <gtest/gtest.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/webkit/web_view.h"

namespace webkit {
namespace engine_test {

struct Loaded : WebViewDelegate {
  bool ended = false;
  void webViewDidFinishLoad(WebView&) override { ended = true; }
  void webViewDidFailLoadWithError(WebView&, const foundation::Error&) override { ended = true; }
};

// Counts the text views made and finalized while a test runs, through wrappers put in the
// text view's class for the test's length (GTK runs on this, the main, thread).
struct TextViewCount {
  static inline int made = 0;
  static inline int finalized = 0;
  static inline void (*constructed)(GObject*) = nullptr;
  static inline void (*finalize)(GObject*) = nullptr;
  GObjectClass* textViews = nullptr;

  TextViewCount() {
    made = finalized = 0;
    textViews = G_OBJECT_CLASS(g_type_class_ref(GTK_TYPE_TEXT_VIEW));
    constructed = textViews->constructed;
    finalize = textViews->finalize;
    textViews->constructed = [](GObject* o) {
      ++made;
      if (constructed) constructed(o);
    };
    textViews->finalize = [](GObject* o) {
      ++finalized;
      finalize(o);
    };
  }
  ~TextViewCount() {
    textViews->constructed = constructed;
    textViews->finalize = finalize;
    g_type_class_unref(textViews);
  }
};

TEST(EngineViews, AReleasedViewLeavesNoTextViewOfTheEngineBehind) {
  TextViewCount count;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::shared_ptr<WebView>> views;
    std::vector<std::shared_ptr<Loaded>> delegates;
    for (int i = 0; i < 3; ++i) {
      views.push_back(WebView::create({{0, 0}, {320, 50}}));
      delegates.push_back(std::make_shared<Loaded>());
      views.back()->setDelegate(delegates.back());
      // A field with the focus: the page takes keys, which the engine reads through its
      // text view.
      views.back()->loadHTMLString("<body><input autofocus value='typed'></body>");
    }
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil(
        [&] {
          for (const auto& d : delegates)
            if (!d->ended) return false;
          return true;
        },
        60));
    views.clear();
  }
  ASSERT_GE(TextViewCount::made, 6) << "the engine reads key bindings some other way now: this test sees nothing";
  // The engine lets go of a view a moment after it is released.
  dispatch::RunLoop::main().runUntil([] { return TextViewCount::finalized >= TextViewCount::made; }, 30);
  EXPECT_EQ(TextViewCount::finalized, TextViewCount::made);
}

// The host's loop waits on every descriptor of GLib's main context, however many there
// are: one left out would be a source of the engine's (a page's connection, a child's
// watch) that never wakes. Sources of pipes, each written from a block of the loop's own, so
// only the loop's wait on that pipe can wake its source.
TEST(EngineViews, TheHostsLoopWaitsOnEveryDescriptorOfTheEnginesContext) {
  auto view = WebView::create({{0, 0}, {320, 50}});
  auto loaded = std::make_shared<Loaded>();
  view->setDelegate(loaded);
  view->loadHTMLString("<body>one</body>");
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return loaded->ended; }, 60));
  constexpr int kPipes = 40;  // far more than the engine's own descriptors with one view
  std::array<std::array<int, 2>, kPipes> pipes{};
  std::array<guint, kPipes> sources{};
  static std::array<bool, kPipes> heard;
  heard.fill(false);
  for (int i = 0; i < kPipes; ++i) {
    ASSERT_EQ(pipe(pipes[i].data()), 0);
    sources[i] = g_unix_fd_add(
        pipes[i][0], G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
          char byte;
          EXPECT_EQ(read(fd, &byte, 1), 1);
          heard[static_cast<std::size_t>(GPOINTER_TO_INT(data))] = true;
          return G_SOURCE_CONTINUE;
        },
        GINT_TO_POINTER(i));
  }
  // The last sources first: those are the ones past any first batch the host asks for.
  for (int i = kPipes - 1; i >= 0; --i) {
    dispatch::Queue::main()->async([fd = pipes[i][1]] { ASSERT_EQ(write(fd, "x", 1), 1); });
    const bool woke = dispatch::RunLoop::main().runUntil([&] { return heard[static_cast<std::size_t>(i)]; }, 30);
    EXPECT_TRUE(woke) << "pipe " << i << " of " << kPipes << " was never waited on";
    if (!woke) break;
  }
  for (int i = 0; i < kPipes; ++i) {
    g_source_remove(sources[i]);
    close(pipes[i][0]);
    close(pipes[i][1]);
  }
}

}  // namespace engine_test
}  // namespace webkit
