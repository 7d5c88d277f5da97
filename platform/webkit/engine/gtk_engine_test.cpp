// What the engine library leaves of a web view once the view is released: nothing of GTK's.
// These tests look at GTK's own objects, so unlike the web view's other tests they include
// GTK; the views are made and released through the web view, as the component does.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <vector>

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

}  // namespace engine_test
}  // namespace webkit
