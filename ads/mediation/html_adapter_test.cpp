// The HTML adapter with real pages in the web engine: pages that draw, stay blank, draw late
// and pass back, the rendered check driven by the hand clock, alone against a recording
// connector and in waterfalls against the ad server on 127.0.0.1.
#include <gtest/gtest.h>

#include "ads/mediation/html_adapter.h"
#include "ads/mediation/waterfall_test_support.h"
#include "platform/uikit/graphics_context.h"

namespace html_adapter_test {

using foundation::Dictionary;
using nlohmann::json;
using waterfall_test::configFor;
using waterfall_test::Waterfall;

// A connector that records each callback by name in the order it arrives, keeps the errors and the
// last view, and answers credentials from givenCredentials. Every other query answers empty.
struct Recorder : QMAMAdNetworkConnectorProtocol {
  Dictionary givenCredentials;
  std::vector<std::string> heard;
  std::vector<foundation::Error> errors;
  std::shared_ptr<uikit::View> view;

  std::optional<std::string> publisherId() const override { return std::nullopt; }
  Dictionary credentials() const override { return givenCredentials; }
  bool testMode() const override { return false; }
  std::shared_ptr<QMAAdNetworkExtras> networkExtras() const override { return nullptr; }
  std::shared_ptr<uikit::ViewController> viewControllerForPresentingModalView() const override { return nullptr; }
  std::optional<bool> childDirectedTreatment() const override { return std::nullopt; }
  long userGender() const override { return 0; }
  std::optional<foundation::Date> userBirthday() const override { return std::nullopt; }
  bool userHasLocation() const override { return false; }
  double userLatitude() const override { return 0; }
  double userLongitude() const override { return 0; }
  double userLocationAccuracyInMeters() const override { return 0; }
  std::optional<std::string> userLocationDescription() const override { return std::nullopt; }
  std::vector<std::string> userKeywords() const override { return {}; }
  // The view is kept so tests can check it is the adapter's own web view.
  void adapterDidReceiveAdView(QMAMAdNetworkAdapter&, const std::shared_ptr<uikit::View>& v) override {
    heard.push_back("didReceiveAdView");
    view = v;
  }
  void adapterDidFailAd(QMAMAdNetworkAdapter&, const foundation::Error& e) override {
    heard.push_back("didFailAd");
    errors.push_back(e);
  }
  void adapterDidReceiveInterstitial(QMAMAdNetworkAdapter&) override { heard.push_back("didReceiveInterstitial"); }
  void adapterDidReceiveInterstitial(QMAMAdNetworkAdapter&, const std::shared_ptr<void>&) override {
    heard.push_back("didReceiveInterstitial");
  }
  void adapterDidFailInterstitial(QMAMAdNetworkAdapter&, const foundation::Error& e) override {
    heard.push_back("didFailInterstitial");
    errors.push_back(e);
  }
  void adapterDidGetAdClick(QMAMAdNetworkAdapter&) override {}
  void adapterClickDidOccurInBanner(QMAMAdNetworkAdapter&, const std::shared_ptr<uikit::View>&) override {}
  void adapterWillPresentFullScreenModal(QMAMAdNetworkAdapter&) override {}
  void adapterWillDismissFullScreenModal(QMAMAdNetworkAdapter&) override {}
  void adapterDidDismissFullScreenModal(QMAMAdNetworkAdapter&) override {}
  void adapterWillPresentInterstitial(QMAMAdNetworkAdapter&) override {}
  void adapterWillDismissInterstitial(QMAMAdNetworkAdapter&) override {}
  void adapterDidDismissInterstitial(QMAMAdNetworkAdapter&) override {}
  void adapterWillLeaveApplication(QMAMAdNetworkAdapter&) override {}
};

// A page that paints a block of `percent` of a 320 x 50 banner's area, at once or after a
// real-time delay (the page's own timers run on real time).
std::string drawingPage(int percent, int delayMs = -1) {
  // The block's width is 320 * percent / 100 in integer arithmetic. At 11 that is 35 px, covering
  // 1750 of 16000 pixels, which leaves 89.06% background, so the page counts as drawn. At 9 it is
  // 28 px, which leaves 91.25% background, so the page counts as blank.
  const std::string block = "var d=document.createElement('div');d.style.cssText='position:absolute;left:0;top:0;width:" +
                            std::to_string(320 * percent / 100) +
                            "px;height:50px;background:#d02040';document.body.appendChild(d);window.drawn=true;";
  // With a delay, the painting runs inside setTimeout. window.drawn turns true only once the block
  // is in, which lets a test wait for it.
  const std::string run = delayMs < 0 ? block : "setTimeout(function(){" + block + "}," + std::to_string(delayMs) + ");";
  return "<html><body style='margin:0'><script>window.drawn=false;" + run + "</script></body></html>";
}

struct HTMLAdapter : Waterfall {
  // Replaced per row or case so that each adapter reports to a recorder of its own.
  std::shared_ptr<Recorder> connector = std::make_shared<Recorder>();

  std::shared_ptr<QMAMAdapterHTML> adapterWith(Dictionary credentials) {
    connector->givenCredentials = std::move(credentials);
    // The adapter is made through the registered class name, so registerClass must have run.
    auto adapter = std::dynamic_pointer_cast<QMAMAdapterHTML>(runtime::objc_getClass(kQMAMAdapterHTMLClassName)->createInstance());
    adapter->initWithQMAMAdNetworkConnector(connector);
    return adapter;
  }
  // Until the web view has loaded its page.
  bool loaded(const std::shared_ptr<QMAMAdapterHTML>& adapter) {
    // Waits until the page is no longer loading and the document is no longer about:blank, so the
    // HTML has really loaded.
    return pump([&] { return adapter->webView() && !adapter->webView()->isLoading() &&
                             adapter->webView()->documentURL() != "about:blank"; });
  }
  // One tick of the check timer, and its verdict once the page's picture is in.
  void tick(const std::shared_ptr<QMAMAdapterHTML>& adapter) {
    // Moves the hand clock one interval so the repeating timer fires once. It then drains the main
    // queue, waits in real time for the drawing, and drains again for the verdict.
    foundation::Clock::advance(QMAMAdapterHTML::kCheckInterval);
    drainMain();
    ASSERT_TRUE(pump([&] { return !adapter->isWaitingForDrawing(); }));
    drainMain();
  }
  static json htmlNetwork(const std::string& id, json data) {
    // A waterfall network entry whose only adapter is the HTML adapter's class name.
    return {{"id", id}, {"data", std::move(data)}, {"adapters", json::array({kQMAMAdapterHTMLClassName})}};
  }
};

TEST_F(HTMLAdapter, CredentialsThatCannotServeFailWithTheirErrorsAndInterstitialsAreRefused) {
  struct Row {
    const char* what;
    Dictionary credentials;
    const char* text;
  };
  // The passback URL is checked first, so an empty one fails even with HTML present. Empty HTML
  // still fails even with a valid passback URL.
  const Row rows[] = {
      {"empty passback URL, HTML present", {{"dravotym_passback_url", ""}, {"dravotym_html", "<p>ad</p>"}},
       "Empty passback URL in TYM response."},
      {"passback URL that is no URL", {{"dravotym_passback_url", "http://exa mple.com/a b"}, {"dravotym_html", "<p>ad</p>"}},
       "Invalid passback URL in TYM response."},
      {"passback URL that is no text", {{"dravotym_passback_url", 7}, {"dravotym_html", "<p>ad</p>"}},
       "Invalid passback URL in TYM response."},
      {"no HTML", {}, "Missing HTML in TYM response."},
      {"empty HTML", {{"dravotym_html", ""}, {"dravotym_passback_url", "http://127.0.0.1:9/pb"}},
       "Missing HTML in TYM response."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    connector = std::make_shared<Recorder>();
    auto adapter = adapterWith(row.credentials);
    adapter->getBannerWithSize(kQMAAdSizeBanner);
    // Each row gives exactly one error. No web view or timer is created, because every failure
    // returns before the web view is built.
    ASSERT_EQ(connector->errors.size(), 1u);
    EXPECT_EQ(connector->errors[0].domain, kQMAErrorDomain);
    EXPECT_EQ(connector->errors[0].code, 2);
    EXPECT_EQ(connector->errors[0].localizedDescription(), row.text);
    EXPECT_FALSE(adapter->webView());
    EXPECT_FALSE(adapter->isCheckingRendering());
  }
  connector = std::make_shared<Recorder>();
  auto adapter = adapterWith({{"dravotym_html", "<p>ad</p>"}});
  adapter->getInterstitial();
  adapter->presentInterstitialFromRootViewController(root);
  // Both interstitial calls are refused, each with code 0.
  EXPECT_EQ(connector->heard, (std::vector<std::string>{"didFailInterstitial", "didFailInterstitial"}));
  EXPECT_EQ(connector->errors[0].code, 0);
  EXPECT_EQ(connector->errors[0].localizedDescription(), "Interstitials not supported.");
}

TEST_F(HTMLAdapter, APassbackIsTheSchemeOrTheSameHostAndPathWithOrWithoutOneTrailingSlash) {
  // A passback URL with a trailing slash and a query, against which the rows below are matched.
  auto adapter = adapterWith({{"dravotym_html", "<p>ad</p>"}, {"dravotym_passback_url", "http://pb.example/no-ad/?a=1"}});
  adapter->getBannerWithSize(kQMAAdSizeBanner);
  ASSERT_TRUE(adapter->passbackUrl());
  struct Row {
    const char* url;
    bool passback;
  };
  // The matching rows cover the scheme, an equal host and path with or without one slash, a
  // doubled slash, a longer path, another host, an upper-case host and an upper-case scheme.
  const Row rows[] = {
      {"passback://anything", true},
      {"https://pb.example/no-ad", true},
      {"http://pb.example:8080/no-ad/?b=2#f", true},
      {"http://pb.example/no-ad//", false},
      {"http://pb.example/no-ad/more", false},
      {"http://other.example/no-ad/", false},
      {"http://PB.example/no-ad/", false},
      {"Passback://anything", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(adapter->isPassbackRequest(net::URLRequest(*net::URL::fromString(row.url))), row.passback) << row.url;
  }
  EXPECT_TRUE(QMAMAdapterHTML::isPathEquivalentToPath("", ""));
  // "/" strips to "", so it equals the empty path.
  EXPECT_TRUE(QMAMAdapterHTML::isPathEquivalentToPath("/", ""));
  EXPECT_EQ(QMAMAdapterHTML::stripTrailingSlashFromPath("/a//"), "/a/");
  // Stops the timer so that it does not tick in later test steps.
  adapter->stopBeingDelegate();

  // Without a passback URL only the scheme counts.
  auto plain = adapterWith({{"dravotym_html", "<p>ad</p>"}});
  plain->getBannerWithSize(kQMAAdSizeBanner);
  EXPECT_FALSE(plain->isPassbackRequest(net::URLRequest(*net::URL::fromString("https://pb.example/no-ad"))));
  EXPECT_TRUE(plain->isPassbackRequest(net::URLRequest(*net::URL::fromString("passback:"))));
  plain->stopBeingDelegate();
}

TEST_F(HTMLAdapter, APageThatDrawsIsDeliveredAtTheNextCheckAndABlankOneIsGivenUpAfterOneHundredAndOneChecks) {
  // The 11% page, about 10.9% painted, is drawn at the first tick.
  auto drawing = adapterWith({{"dravotym_html", drawingPage(11)}});
  drawing->getBannerWithSize(kQMAAdSizeBanner);
  ASSERT_TRUE(drawing->webView());
  EXPECT_FALSE(drawing->webView()->opaque);
  EXPECT_EQ(drawing->webView()->backgroundColor(), std::optional<uikit::Color>(uikit::Color::clearColor()));
  EXPECT_EQ(drawing->webView()->frame(), (uikit::Rect{{0, 0}, {320, 50}}));
  ASSERT_TRUE(loaded(drawing));
  // Only the timer checks, so nothing is heard before its first tick.
  EXPECT_TRUE(connector->heard.empty());  // nothing before the timer's first check
  tick(drawing);
  EXPECT_EQ(connector->heard, std::vector<std::string>{"didReceiveAdView"});
  EXPECT_EQ(connector->view, drawing->webView());
  EXPECT_EQ(drawing->checkRenderingCount(), 1u);
  // Delivery stops the timer.
  EXPECT_FALSE(drawing->isCheckingRendering());

  connector = std::make_shared<Recorder>();
  // The 9% page leaves about 91% background and is never judged drawn.
  auto blank = adapterWith({{"dravotym_html", drawingPage(9)}});
  blank->getBannerWithSize(kQMAAdSizeBanner);
  ASSERT_TRUE(loaded(blank));
  for (int i = 0; i < 101; ++i) tick(blank);
  EXPECT_EQ(blank->checkRenderingCount(), 101u);
  EXPECT_FALSE(blank->isCheckingRendering());
  // The timer is already invalidated, so one more tick adds no check and reports nothing.
  tick(blank);
  EXPECT_EQ(blank->checkRenderingCount(), 101u);
  EXPECT_TRUE(connector->heard.empty());  // the waterfall's time-out decides
}

// A blank page whose process ends over one of its bounds fails the attempt at once, saying
// which (nothing brings it back; the checks would only wait out the waterfall's time-out);
// any other ending is left to the checks and that time-out, and a page already delivered
// is the connector's.
TEST_F(HTMLAdapter, APageEndedOverABoundBeforeItDrewFailsAtOnceSayingWhich) {
  struct Row {
    webkit::ProcessEnd why;
    const char* told;  // null: nothing
  };
  // Only the memory and processor-time bounds fail the attempt. A crash or an unresponsive page is
  // left to the checks.
  const Row rows[] = {
      {webkit::ProcessEnd::Crashed, nullptr},
      {webkit::ProcessEnd::Unresponsive, nullptr},
      {webkit::ProcessEnd::MemoryBound, "The ad's page ended: it went over its memory bound."},
      {webkit::ProcessEnd::ProcessorTimeBound, "The ad's page ended: it used too much processor time."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(webkit::processEndReason(row.why));
    connector = std::make_shared<Recorder>();
    auto blank = adapterWith({{"dravotym_html", drawingPage(0)}});
    blank->getBannerWithSize(kQMAAdSizeBanner);
    ASSERT_TRUE(loaded(blank));
    // The delegate call stands in for the web engine reporting the ending.
    blank->webViewWebContentProcessDidTerminate(*blank->webView(), row.why);
    if (!row.told) {
      EXPECT_TRUE(connector->heard.empty());
      EXPECT_TRUE(blank->isCheckingRendering());
    } else {
      EXPECT_EQ(connector->heard, std::vector<std::string>{"didFailAd"});
      ASSERT_EQ(connector->errors.size(), 1u);
      // 11 is the code the test expects for QMARequestErrorCodeInternalError.
      EXPECT_EQ(connector->errors[0].code, 11);
      EXPECT_EQ(connector->errors[0].localizedDescription(), row.told);
      EXPECT_FALSE(blank->isCheckingRendering());
      // Told once, whatever else ends.
      blank->webViewWebContentProcessDidTerminate(*blank->webView(), row.why);
      EXPECT_EQ(connector->errors.size(), 1u);
    }
    // Stops this row's timer before the next row starts.
    blank->stopBeingDelegate();
  }
  // Delivered, then ended: the connector's page, nothing told here.
  connector = std::make_shared<Recorder>();
  auto drawing = adapterWith({{"dravotym_html", drawingPage(60)}});
  drawing->getBannerWithSize(kQMAAdSizeBanner);
  ASSERT_TRUE(loaded(drawing));
  tick(drawing);
  ASSERT_EQ(connector->heard, std::vector<std::string>{"didReceiveAdView"});
  // The ending comes after delivery, so answered_ is set and nothing is told.
  drawing->webViewWebContentProcessDidTerminate(*drawing->webView(), webkit::ProcessEnd::ProcessorTimeBound);
  EXPECT_EQ(connector->heard, std::vector<std::string>{"didReceiveAdView"});
}

TEST_F(HTMLAdapter, APageThatDrawsLateIsDeliveredAtTheFirstCheckAfterItDrew) {
  // Paints 60% of the banner after 300 ms of real time.
  auto adapter = adapterWith({{"dravotym_html", drawingPage(60, 300)}});
  adapter->getBannerWithSize(kQMAAdSizeBanner);
  ASSERT_TRUE(loaded(adapter));
  // This first tick comes before the page has painted, so the verdict is negative.
  tick(adapter);
  EXPECT_TRUE(connector->heard.empty());
  // Waits in real time until the page's timeout has painted the block.
  ASSERT_TRUE(pump([&] { return adapter->webView()->stringByEvaluatingJavaScriptFromString("String(window.drawn)") == "true"; }));
  tick(adapter);
  EXPECT_EQ(connector->heard, std::vector<std::string>{"didReceiveAdView"});
  // Two checks: the blank one and the drawn one.
  EXPECT_EQ(adapter->checkRenderingCount(), 2u);
}

TEST_F(HTMLAdapter, TheRenderedCheckCountsTheBackgroundAndAViewWithoutPixelsIsNeverDrawn) {
  struct Delegate : QMAMWebViewRenderedCheckerDelegate {
    std::vector<bool> answers;
    void webViewIsRendered(webkit::WebView&, bool rendered) override { answers.push_back(rendered); }
  };
  auto delegate = std::make_shared<Delegate>();
  // A zero-sized view gives not-a-number, so its verdict is not drawn.
  auto empty = webkit::WebView::create(uikit::Rect{{0, 0}, {0, 0}});
  // A view of an opaque background colour counts that colour as undrawn.
  auto white = webkit::WebView::create(uikit::Rect{{0, 0}, {40, 10}});
  // With no page content, every pixel is the white background, which is 100% background and so not
  // drawn.
  white->setBackgroundColor(uikit::Color::whiteColor());
  {
    QMAMWebViewRenderedChecker first(empty, delegate), second(white, delegate);
    first.checkIsContentRenderedInWebView();
    second.checkIsContentRenderedInWebView();
    // Verdicts arrive only after the drawing updates, never inside the call.
    EXPECT_TRUE(delegate->answers.empty());  // the verdict waits for the drawing
    ASSERT_TRUE(pump([&] { return delegate->answers.size() == 2; }));
    EXPECT_EQ(delegate->answers, (std::vector<bool>{false, false}));
  }
  // Without a delegate nothing is asked; a checker gone by the verdict gives none.
  QMAMWebViewRenderedChecker(white, {}).checkIsContentRenderedInWebView();
  // The temporary is destroyed at the end of the statement, so its alive_ expires and its drawing
  // callback gives no verdict.
  QMAMWebViewRenderedChecker(white, delegate).checkIsContentRenderedInWebView();
  drainMain();
  EXPECT_EQ(delegate->answers.size(), 2u);

  uikit::GraphicsContext context(10, 10);
  context.fillRect(uikit::Rect{{0, 0}, {10, 1}}, uikit::Color::colorWithRedGreenBlueAlpha(1, 0, 0, 1));
  // The top row of 10 pixels is red and the other 90 are clear, so the share is 0.9.
  EXPECT_DOUBLE_EQ(QMAMWebViewRenderedChecker::percentOfImageOfColor(*context.makeImage(), uikit::Color::clearColor()), 0.9);
  EXPECT_TRUE(std::isnan(QMAMWebViewRenderedChecker::percentOfImageOfColor(uikit::Image(0, 0, {}), uikit::Color::clearColor())));
}

TEST_F(HTMLAdapter, APagePassingBackByURLEndsItsNetworkAsNoFillWithoutLoadingThePassback) {
  // The passback URL has a trailing slash. The page navigates to "/passback?why=none", which has
  // the same host and an equivalent path.
  const std::string passback = server->baseURL() + "/passback/";
  const std::string page = "<html><body><script>location.href='" + server->baseURL() +
                           "/passback?why=none';</script></body></html>";
  // Network 1 is the HTML adapter and passes back. Network 2 is a filling adapter that should win
  // the waterfall.
  useScenario(waterfall_test::waterfallScenario(configFor(
      "banner", json::array({htmlNetwork("1", {{"dravotym_html", page}, {"dravotym_passback_url", passback}}),
                             waterfall_test::networkEntry("2", mediation_test::kFillAdapter)}))));
  auto banner = placedBanner();
  banner->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard(QMABannerViewDelegate::kAdViewDidReceiveAd));
  // The banner was filled by the second network after the HTML network's no fill.
  EXPECT_EQ(managerOf(banner->slot())->receivedConnector()->networkConfig()->networkID(), std::optional<std::string>("2"));
  EXPECT_EQ(valueIn(ping("/imp"), "aec"), "1,0");
  // The navigation was refused, so the server never saw the passback request.
  EXPECT_TRUE(server->requestsForPath("/passback").empty());
}

TEST_F(HTMLAdapter, APagePassingBackByItsSchemeIsNoFillAndADrawingPageIsTheWaterfallsBanner) {
  auto adapter = adapterWith({{"dravotym_html", "<html><body><script>location.href='passback://none';</script></body></html>"}});
  adapter->getBannerWithSize(kQMAAdSizeBanner);
  // The page navigates as soon as it loads, so the no fill arrives without any tick, and the test
  // waits in real time.
  ASSERT_TRUE(pump([&] { return !connector->heard.empty(); }));
  EXPECT_EQ(connector->heard, std::vector<std::string>{"didFailAd"});
  EXPECT_EQ(connector->errors[0].code, 1);
  EXPECT_EQ(connector->errors[0].localizedDescription(), "Ad network returned no ad.");
  EXPECT_FALSE(adapter->isCheckingRendering());

  // A page that paints the whole banner, running inside a real waterfall.
  useScenario(waterfall_test::waterfallScenario(
      configFor("banner", json::array({htmlNetwork("1", {{"dravotym_html", drawingPage(100)}})}))));
  auto banner = placedBanner();
  banner->loadRequest(QMARequest::request());
  std::shared_ptr<QMAMAdapterHTML> html;
  // Polls until the slot's manager has a requesting connector whose adapter is the HTML adapter.
  ASSERT_TRUE(pump([&] {
    auto manager = managerOf(banner->slot());
    auto connector = manager ? manager->requestingConnector() : nullptr;
    html = connector ? std::dynamic_pointer_cast<QMAMAdapterHTML>(connector->adapterObject()) : nullptr;
    return html != nullptr;
  }));
  ASSERT_TRUE(loaded(html));
  tick(html);
  ASSERT_TRUE(pumpUntilHeard(QMABannerViewDelegate::kAdViewDidReceiveAd));
  // The banner shows the adapter's own web view as its root ad view.
  EXPECT_EQ(banner->rootAdView(), html->webView());
  EXPECT_EQ(banner->slot()->adNetworkClassName(), std::optional<std::string>(kQMAMAdapterHTMLClassName));
}

}  // namespace html_adapter_test
