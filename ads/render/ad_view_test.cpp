#include "ads/render/ad_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ads/render/ad_view_delegate.h"
#include "ads/render/mraid_interceptor.h"
#include "ads/render/web_view_cache.h"
#include "ads/services/test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/system/screen_facts.h"
#include "platform/webkit/page_answer_test_support.h"
#include "tools/adserver/ad_server.h"

namespace {

struct AdViewTest : qma_test::DeviceRootTest {
  std::shared_ptr<QMAAdView> view;
  void SetUp() override {
    qma_test::DeviceRootTest::SetUp();
    view = QMAAdView::initWithFrame({{0, 0}, {320, 50}});
  }
  static bool pump(const std::function<bool()>& done) { return qma_test::pumpMainLoop(done); }
  // The page's answer however late it comes: a loaded machine can hold a healthy page past
  // the synchronous evaluation's bound.
  std::string eval(const std::string& s) { return webkit::testing::answerOf(*view->webView(), s); }
  void loadPage(const std::string& html) {
    bool finished = false;
    struct D : QMAAdViewDelegateProtocol {
      bool* f;
      void adViewDidFinishLoad(QMAAdView&) override { *f = true; }
    };
    auto d = std::make_shared<D>();
    d->f = &finished;
    view->setDelegate(d);
    view->loadHTMLStringBaseURL(html, net::URL::fromString("https://ads.example/creative"));
    ASSERT_TRUE(pump([&] { return finished; }));
    view->setDelegate({});
  }
};

const char* kReceiver =
    "<body><script>var got = []; function QVRA_ReceiveMessage(n, m) {"
    " got.push(n + (m ? ':' + (m.n || '') + ':' + m.version + ':' + m.device : '')); }</script></body>";

// The two line separators JSON allows and a script's text does not become escapes; every
// other byte (other characters starting alike, a separator cut short at the end) stays.
TEST(ScriptSafeJSON, OnlyTheLineSeparatorsBecomeEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"{\"a\":\"plain\"}", "{\"a\":\"plain\"}"},
      {"\u2028", "\\u2028"},
      {"a\u2029b", "a\\u2029b"},
      {"\u2028\u2029\u2028", "\\u2028\\u2029\\u2028"},
      {"x\u2028", "x\\u2028"},
      {"\u20ac \u2027 \u202a", "\u20ac \u2027 \u202a"},  // the same first bytes, other characters
      {"\xe2\x80", "\xe2\x80"},                         // cut short at the end
      {"end \xe2", "end \xe2"},
      {"\xe2\xe2\x80\xa8", "\xe2\\u2028"},
      {"\u2028\xe2\x80", "\\u2028\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(QMAScriptSafeJSON(c.in), c.out) << c.in;
}

TEST_F(AdViewTest, TwentySDKEventsWaitForTheLoadAndTheRestAreLost) {
  view->loadHTMLStringBaseURL(kReceiver, net::URL::fromString("https://ads.example/creative"));
  for (int i = 0; i < 25; ++i) view->dispatchSDKEventParameters("e", foundation::Dictionary{{"n", std::to_string(i)}});
  EXPECT_EQ(view->waitingSDKEventCount(), 20u);
  ASSERT_TRUE(pump([&] { return eval("got.length") == "20"; }));
  EXPECT_EQ(eval("got[0]").substr(0, 4), "e:0:");
  EXPECT_EQ(eval("got[19]").substr(0, 5), "e:19:");
  EXPECT_NE(eval("got[0]").find("qvra-sdk-i-v7.4.1"), std::string::npos);
  view->dispatchSDKEventParameters("later", foundation::Dictionary{{"device", "mine"}});
  ASSERT_TRUE(pump([&] { return eval("got.length") == "21"; }));
  EXPECT_EQ(eval("got[20]"), "later::qvra-sdk-i-v7.4.1:mine");
  view->postJSNotificationUserInfo("bare", std::nullopt);
  view->postJSNotificationUserInfo("sep", foundation::Dictionary{{"n", "a\u2028b"}});
  ASSERT_TRUE(pump([&] { return eval("got.length") == "23"; }));
  EXPECT_EQ(eval("got[21]"), "bare");
  EXPECT_EQ(eval("got[22]"), "sep:a\u2028b:undefined:undefined");
}

// Delivering one event runs the page (a nested turn of the main loop): a timer or a
// download report that posts another event meanwhile still comes after those sent before.
TEST_F(AdViewTest, EventsReachThePageInTheOrderTheyWereSentWhateverRunsWhileOneIsDelivered) {
  loadPage("<body><script>var got = []; function QVRA_ReceiveMessage(n) { got.push(n); }</script></body>");
  auto& loop = dispatch::RunLoop::main();
  view->postJSNotificationUserInfo("one", std::nullopt);
  view->postJSNotificationUserInfo("two", std::nullopt);
  auto v = view;
  loop.addTimer(0, 0, false, [v] { v->postJSNotificationUserInfo("three", std::nullopt); });
  ASSERT_TRUE(pump([&] { return eval("got.length") == "3"; }));
  EXPECT_EQ(eval("got.join(' ')"), "one two three");
}

// Messages go to every page; a page without a receiver (a creative without MRAID) gets no
// error of ours in its log, while its receiver's own faults stay in it.
TEST_F(AdViewTest, APageWithoutAReceiverHearsNothingAndKeepsItsLogForItsOwnFaults) {
  loadPage("<body><script>var n = 0;</script></body>");
  view->postJSNotificationUserInfo("onshow", std::nullopt);
  view->dispatchSDKEventParameters("viewable", foundation::Dictionary{{"viewable", "1"}});
  ASSERT_TRUE(pump([&] { return eval("++n") == "1"; }));  // after the messages, in order
  for (const auto& line : view->webView()->consoleMessages())
    EXPECT_EQ(line.find("QVRA_ReceiveMessage"), std::string::npos) << line;

  loadPage("<body><script>var got = 0; function QVRA_ReceiveMessage(n) { got++; missingOfThePage(); }</script></body>");
  view->postJSNotificationUserInfo("onshow", std::nullopt);
  ASSERT_TRUE(pump([&] { return eval("got") == "1"; }));
  ASSERT_TRUE(pump([&] {
    for (const auto& line : view->webView()->consoleMessages())
      if (line.find("missingOfThePage") != std::string::npos) return true;
    return false;
  }));
}

// window.orientation as a phone's browser gives it: defined in a document's first script,
// new documents included; every change, forced or the user's turn, heard as one
// "orientationchange" (by listeners and by window.onorientationchange) and read by the
// next script sent; a new document that starts with it hears none.
TEST_F(AdViewTest, EveryDocumentReadsTheOrientationFromItsStartAndHearsEachChange) {
  const std::string page =
      "<body><script>var first = String(window.orientation), changes = [], handled = 0;"
      " addEventListener('orientationchange', function () { changes.push(window.orientation); });"
      " window.onorientationchange = function () { handled++; };</script></body>";
  loadPage(page);
  EXPECT_EQ(eval("first"), "0");  // the interface is upright
  view->forceRotateToOrientation(4);
  view->forceRotateToOrientation(4);
  view->didRotateToOrientation(0);
  EXPECT_EQ(eval("String(window.orientation)"), "-90");
  EXPECT_EQ(eval("changes.join(',') + ' ' + handled"), "-90 1");
  loadPage(page);
  EXPECT_EQ(eval("first"), "-90");
  view->forceRotateToOrientation(4);
  view->didRotateToOrientation(3);
  EXPECT_EQ(eval("String(window.orientation)"), "90");
  view->didRotateToOrientation(2);
  view->didRotateToOrientation(1);
  EXPECT_EQ(eval("changes.join(',') + ' ' + handled"), "90,180,0 3");
}

// The delegate tells each finished document where the interface stands, and so a page shown
// in landscape reads landscape in every document, one it went to itself included.
TEST_F(AdViewTest, EveryDocumentOfAPageReadsTheInterfaceOrientation) {
  auto facts = system_facts::screen();
  facts.orientation = system_facts::InterfaceOrientation::LandscapeLeft;
  system_facts::setScreen(facts);
  adserver::AdServer server(adserver::AdServer::parseScenario(R"({"files": {
      "/first": {"content_type": "text/html", "body": "<body><script>var first = 1;</script></body>"},
      "/second": {"content_type": "text/html", "body": "<body>second</body>"}}})"));
  ASSERT_TRUE(server.start());
  auto delegate = QMAAdViewDelegate::init();
  view->setDelegate(delegate);
  view->loadRequest(net::URLRequest(*net::URL::fromString(server.baseURL() + "/first")));
  ASSERT_TRUE(pump([&] { return eval("window.orientation") == "-90"; })) << eval("window.orientation");
  eval("location.href = '/second'");  // the page goes on by itself
  ASSERT_TRUE(pump([&] { return eval("typeof first") == "undefined" && eval("document.body.textContent") == "second"; }));
  EXPECT_TRUE(pump([&] { return eval("window.orientation") == "-90"; })) << eval("window.orientation");
  EXPECT_EQ(view->orientation(), 4);
  view->setDelegate({});
  server.stop();
}

struct OrderHandler : QMAQOMBHandler {
  std::vector<std::string> order;
  const QMAActionBlockDictionary* actionBlockDictionary() const override {
    static const QMAActionBlockDictionary table = {{"ordered", [](QMAQOMBHandler& h, const QMAQOMBArguments& a) {
                                                      static_cast<OrderHandler&>(h).order.push_back(*a.note->parameter("action"));
                                                    }}};
    return &table;
  }
};

TEST_F(AdViewTest, MessagesReachHandlersInPageOrderAndUnclaimedOnesArePosted) {
  loadPage("<body></body>");
  auto delegate = QMAAdViewDelegate::init();
  auto handler = std::make_shared<OrderHandler>();
  delegate->addQOMBHandler(handler);
  view->setDelegate(delegate);
  std::vector<std::string> posted;
  auto token = foundation::NotificationCenter::defaultCenter().addObserverForName(
      "nativeAdPreProcess", view.get(), nullptr,
      [&](const foundation::Notification& n) { posted.push_back(*foundation::stringForKey(n.userInfo, "k")); });
  // Several messages in one turn, as pages send them: a frame each (assignments to the
  // location in one turn leave as the last one alone, as in any browser).
  eval("function send(u){var f=document.createElement('iframe');f.style.display='none';f.src=u;document.documentElement.appendChild(f);}"
       "var a = ['new','src','play','pause','volume','hide','show','load'];"
       "for (var i = 0; i < a.length; i++) send('qomb://x/ordered?action=' + a[i]);"
       "send('qomb://x/nativeAdPreProcess?k=v');");
  ASSERT_TRUE(pump([&] { return handler->order.size() == 8 && posted.size() == 1; }));
  EXPECT_EQ(handler->order, (std::vector<std::string>{"new", "src", "play", "pause", "volume", "hide", "show", "load"}));
  EXPECT_EQ(posted, std::vector<std::string>{"v"});
  EXPECT_EQ(view->webView()->documentURL(), "https://ads.example/creative");
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

// A hostile page's unclaimed messages reach only its own ad view's observers: not another
// ad view's, not an observer of the name from any sender, and a name this process posts
// itself (the application's, the component's full-screen pair) is never posted at all.
// The last message is an ordinary one: posts keep the page's order, so once it has arrived
// every earlier one has been posted or dropped.
TEST_F(AdViewTest, APagesUnclaimedMessagesReachItsOwnAdViewsObserversAlone) {
  loadPage("<body></body>");
  auto delegate = QMAAdViewDelegate::init();
  view->setDelegate(delegate);
  auto other = QMAAdView::initWithFrame({{0, 0}, {320, 50}});
  auto& center = foundation::NotificationCenter::defaultCenter();
  std::vector<std::string> heard;
  std::vector<foundation::NotificationCenter::ObserverToken> tokens;
  const std::vector<std::string> reserved = {"kAdModalViewControllerWillPresentFullScreen",
                                             "kAdModalViewControllerDidDismissFullScreen",
                                             "UIApplicationWillTerminateNotification",
                                             "UIApplicationDidBecomeActiveNotification",
                                             "WebViewWebContentProcessDidTerminateNotification",
                                             "QMASlotDidLeaveWindowNotification",
                                             "qma_slot_creative_orientation_changed"};
  // Only what the page sends counts: the process posts its own notifications meanwhile.
  auto listen = [&](const std::string& name, const void* object, const std::string& who) {
    tokens.push_back(center.addObserverForName(name, object, nullptr, [&heard, &reserved, who](const foundation::Notification& n) {
      if (n.name == "nativeAdPreProcess" || std::find(reserved.begin(), reserved.end(), n.name) != reserved.end())
        heard.push_back(who + ":" + n.name);
    }));
  };
  for (const auto& name : reserved) {
    listen(name, nullptr, "any");
    listen(name, view.get(), "own");
  }
  listen("nativeAdPreProcess", nullptr, "any");
  listen("nativeAdPreProcess", other.get(), "other");
  listen("nativeAdPreProcess", view.get(), "own");
  listen("", nullptr, "every");
  bool last = false;
  tokens.push_back(center.addObserverForName("last", view.get(), nullptr, [&](const foundation::Notification&) { last = true; }));
  std::string script = "function send(u){var f=document.createElement('iframe');f.style.display='none';f.src=u;"
                       "document.documentElement.appendChild(f);}";
  for (const auto& name : reserved) script += "send('qomb://x/" + name + "');";
  script += "send('qomb://x/nativeAdPreProcess?success=1'); send('qomb://x/last');";
  eval(script);
  ASSERT_TRUE(pump([&] { return last; }));
  EXPECT_EQ(heard, std::vector<std::string>{"own:nativeAdPreProcess"});
  for (const auto& token : tokens) center.removeObserver(token);
}

TEST_F(AdViewTest, TwoAdViewsOfOnePageKeepTheirStashEntries) {
  auto url = *net::URL::fromString("https://ads.example/creative/");
  auto other = QMAAdView::initWithFrame({});
  view->setURLForView(url, view);
  other->setURLForView(url, other);
  EXPECT_EQ(QMAAdURLStash::viewForURL(url), other);
  other.reset();  // the newer view goes; the page of the first is still registered
  EXPECT_EQ(QMAAdURLStash::viewForURL(*net::URL::fromString("https://ads.example/creative#x")), view);
  view->setURLForView(std::nullopt, view);
  EXPECT_FALSE(QMAAdURLStash::viewForURL(url));
}

TEST_F(AdViewTest, DebugGestureRecognisesTheZigZagOnly) {
  struct Case {
    const char* what;
    std::vector<uikit::Point> path;
    bool recognised;
  };
  auto zig = [](std::vector<double> xs, double drift = 0) {
    std::vector<uikit::Point> p;
    double y = 10;
    for (double x : xs) p.push_back({x, y += drift});
    return p;
  };
  const Case cases[] = {
      {"right 20, left 20, right 20, left 1", zig({0, 20, 0, 20, 19}), true},
      {"right 10 then left", zig({0, 10, 0}), false},
      {"no fourth stroke", zig({0, 20, 0, 20}), false},
      {"vertical drift of 6", zig({0, 20, 0, 20, 19}, 6), false},
      {"starting to the left", zig({20, 0, 20, 0, 1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int shown = 0;
    view->gesture()->addTarget([&](uikit::GestureRecognizer&) { ++shown; });
    view->gesture()->performTouches(c.path);
    EXPECT_EQ(shown, c.recognised ? 1 : 0);
  }
  ASSERT_TRUE(view->alertView());
  EXPECT_EQ(view->alertView()->message(), "Creative information is not available");
  EXPECT_EQ(view->alertButtonTitles(), std::vector<std::string>{"OK"});
  QMAUIWebViewGestureDelegate d;
  QMAImpressionTicketGestureRecognizer another;
  uikit::GestureRecognizer plain;
  EXPECT_EQ(d.gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(*view->gesture(), another), false);
  EXPECT_EQ(d.gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(*view->gesture(), plain), true);
}

TEST_F(AdViewTest, ReuseCacheBoundsAndClearsHandedBackWebViews) {
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  for (auto [stored, expected] : std::vector<std::pair<long long, std::uint64_t>>{{12, 0}, {-1, 0}, {9, 9}, {0, 0}}) {
    defaults->setObjectForKey(foundation::Value(std::to_string(stored)), QMAWebViewCacheSet::kCapacityKey);
    EXPECT_EQ(QMAWebViewCacheSet::storedCapacity(), expected) << stored;
  }
  auto cache = QMAWebViewCacheSet::initWithMaxCapacity(9);
  std::vector<std::shared_ptr<webkit::WebView>> used;
  for (int i = 0; i < 4; ++i) {
    auto web = webkit::WebView::create();
    web->loadHTMLStringBaseURL("<body>old ad " + std::to_string(i) + "</body>", net::URL::fromString("https://a.example/1"));
    ASSERT_TRUE(pump([&] { return !web->isLoading(); }));
    web->loadHTMLStringBaseURL("<body>old ad page 2</body>", net::URL::fromString("https://a.example/2"));
    ASSERT_TRUE(pump([&] { return !web->isLoading(); }));
    used.push_back(web);
  }
  ASSERT_TRUE(used[0]->canGoBack());
  for (auto& web : used) cache->addObject(web);
  used.clear();
  ASSERT_TRUE(pump([&] { return cache->count() == 3; }));
  EXPECT_EQ(cache->clearingCount(), 0u);
  auto reused = std::static_pointer_cast<webkit::WebView>(cache->anyObject());
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->documentURL(), "about:blank");
  EXPECT_FALSE(reused->canGoBack());  // a new owner never goes back to another ad
  EXPECT_EQ(reused->delegate(), nullptr);

  auto off = QMAWebViewCacheSet::initWithMaxCapacity(0);
  off->addObject(webkit::WebView::create());
  dispatch::RunLoop::main().drain();
  EXPECT_EQ(off->clearingCount(), 0u);
}

}  // namespace

namespace {

TEST_F(AdViewTest, AnUnplacedAdViewIsInThePlaceholderWindowUntilItsOwnerPlacesIt) {
  const auto& placeholder = QMAAdView::placeholderWindow();
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(view->window(), placeholder);
  EXPECT_EQ(view->webView()->window(), placeholder);  // its subviews too
  EXPECT_TRUE(placeholder->isHidden());

  auto window = std::make_shared<uikit::Window>(uikit::Rect{{0, 0}, {320, 480}});
  auto container = std::make_shared<uikit::View>(uikit::Rect{{0, 0}, {320, 100}});
  window->addSubview(container);
  container->addSubview(view);
  EXPECT_EQ(view->window(), window);

  // Placed under a view that is itself in no window: no window to answer but its own.
  auto loose = std::make_shared<uikit::View>(uikit::Rect{{0, 0}, {320, 100}});
  loose->addSubview(view);
  EXPECT_FALSE(view->window());

  view->removeFromSuperview();
  EXPECT_EQ(view->window(), placeholder);
}

TEST_F(AdViewTest, ThePlaceholderWindowKeepsNoAdViewAlive) {
  std::weak_ptr<QMAAdView> gone;
  {
    auto unplaced = QMAAdView::initWithFrame({{0, 0}, {320, 50}});
    gone = unplaced;
    EXPECT_EQ(unplaced->window(), QMAAdView::placeholderWindow());
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(QMAAdView::placeholderWindow()->subviews().empty());
}

}  // namespace
