// The ad loader: its creation and delegate checks, and each native kind end to end against
// the ad server (the SDK-core page, a native response, the support page in a hidden slot,
// the images), with its failures.

#include <gmock/gmock.h>

#include "ads/slots/kvr_banner_view.h"
#include "ads/slots/native/native_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/uikit/window.h"

using namespace native_test;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

struct AdLoader : NativeFixture {
  // Serves the body before the loader exists, then builds a loader of the given types and starts
  // one load; the caller still has to pump until the host hears the outcome.
  std::shared_ptr<QMAAdLoader> loadNative(const nlohmann::json& body, const foundation::Array& types = {Value("1")},
                                          nlohmann::json extra = nlohmann::json::object()) {
    serveNative(body, extra);
    auto loader = makeLoader(types);
    loader->loadRequest(QMARequest::request());
    return loader;
  }
};

// Each bad list of types must give a null loader and its own log line; the other checks cover
// duplicates and options.
TEST_F(AdLoader, CreationChecksItsAdTypesAndOptions) {
  struct Case {
    const char* name;
    Array types;
    const char* log;
  };
  const Case cases[] = {
      {"no type", {}, "Error: Must specify at least one ad type to load."},
      {"a number among them", {Value("1"), Value(9)}, "Error: Invalid ad format requested: \"9\"."},
      {"an unknown string", {Value("4")}, "Error: Invalid ad format requested: \"4\"."},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(makeLoader(c.types)) << c.name;
    EXPECT_TRUE(logged(c.log)) << c.name;
  }
  // Two "1" entries name the same class, so the set of types holds "QMANativeContentAd" once; with
  // no options given, adLoaderOptions stays empty.
  auto twice = makeLoader({Value("1"), Value("1")});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->adTypes(), std::set<std::string>{"QMANativeContentAd"});
  EXPECT_FALSE(twice->adLoaderOptions());

  auto first = QMANativeAdImageAdLoaderOptions::init();
  first->setShouldRequestMultipleImages(true);
  auto second = QMANativeAdImageAdLoaderOptions::init();
  // Of the three options, the first image options are kept. The second, of the same class, is
  // refused with a log, and the string is refused as an invalid option. That leaves one entry.
  auto loader = makeLoader({Value("2")}, std::vector<std::any>{first, second, std::string("text")});
  ASSERT_TRUE(loader);
  ASSERT_TRUE(loader->adLoaderOptions());
  ASSERT_EQ(loader->adLoaderOptions()->size(), 1u);
  auto stored = QMANativeAdImageOptionsIn(loader->adLoaderOptions());
  // A different pointer that still has the multiple-images flag set shows the loader holds its own
  // object carrying the first option's settings.
  EXPECT_NE(stored.get(), first.get()) << "a copy";
  EXPECT_TRUE(stored->shouldRequestMultipleImages());
  EXPECT_TRUE(logged("Error: Options already provided for QMANativeAdImageAdLoaderOptions. Ignoring option object (<QMANativeAdImageAdLoaderOptions: 0x"));
  EXPECT_TRUE(logged("Error: Invalid ad loader option will be ignored (text)."));
  // The slot of a new loader sees a 320 by 50 frame through frame(); bounds() returns the same.
  EXPECT_EQ(loader->frame(), (uikit::Rect{{0, 0}, {320, 50}}));
}

// Each load hands the loader's request parameters to its queue. A loader let go meanwhile
// ends at once, on the main thread: what is queued holds the parameters, not the loader,
// whose end takes down its slot (debug builds also check the thread there). A second hand
// over, whose copy takes main a while, lets the first one run while the loader is let go.
TEST_F(AdLoader, ALoaderLetGoWhileItsParametersAreStoredEndsAtOnce) {
  Dictionary many;
  // 2000 entries of 64 characters make each copy of the parameters slow on main, so the first
  // queued write can run while the second is still copying.
  for (int i = 0; i < 2000; ++i) many[std::to_string(i)] = Value(std::string(64, 'x'));
  const std::map<std::string, Dictionary> parameters = {{"QMANativeContentAd", many}};
  // A hundred rounds give that overlap many chances to happen.
  for (int i = 0; i < 100; ++i) {
    auto loader = makeLoader({Value("1")});
    ASSERT_TRUE(loader);
    std::weak_ptr<QMAAdLoader> weak = loader;
    loader->setAdClassRequestParameters(parameters);
    loader->setAdClassRequestParameters(parameters);
    loader.reset();
    // Checked right after reset, with no pumping: a queued write holding the loader would keep the
    // weak pointer alive here.
    ASSERT_TRUE(weak.expired()) << "round " << i;
  }
}

TEST_F(AdLoader, ADelegateMustAdoptEveryKindsProtocol) {
  // With kinds 1 and 2, a delegate must adopt both the content and the app-install protocols.
  auto loader = makeLoader({Value("1"), Value("2")});
  auto contentOnly = std::make_shared<ContentHost>();
  loader->setDelegate(contentOnly);
  // makeLoader set `host` as the delegate, and the refused ContentHost leaves it in place.
  EXPECT_EQ(loader->delegate(), host) << "the earlier delegate stays";
  EXPECT_TRUE(logged("Delegate does not conform to the required protocol, QMANativeAppInstallAdLoaderDelegate. Add "
                     "QMANativeAppInstallAdLoaderDelegate to native_test::ContentHost's protocol list."));
  // Null is taken without any protocol check and clears the delegate.
  loader->setDelegate(nullptr);
  EXPECT_FALSE(loader->delegate());
  auto contentLoader = makeLoader({Value("1")});
  // With only content asked for, ContentHost's single protocol is enough.
  contentLoader->setDelegate(contentOnly);
  EXPECT_EQ(contentLoader->delegate(), contentOnly);
}

TEST_F(AdLoader, RequestCarriesTheFormatsOfEveryKindAndResponseTypeNative) {
  serveNative(contentAd());
  // The IDs mix a string and a number; the stored parameters give both as strings, so Value(5)
  // comes back as "5".
  host->templateIDs = Array{Value("10063"), Value(5)};
  auto loader = makeLoader({Value("1"), Value("3")});
  loader->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard());
  ASSERT_FALSE(adRequests().empty());
  const std::string query = adRequests()[0].query;
  EXPECT_THAT(query, testing::HasSubstr("native_templates"));
  EXPECT_THAT(query, testing::HasSubstr("10063"));
  // The getter reads lockQueue_ synchronously, so it sees the write the load queued there.
  auto params = loader->adClassRequestParameters();
  EXPECT_EQ(params["QMANativeContentAd"], (Dictionary{{"format", 1}}));
  EXPECT_EQ(params["QMANativeCustomTemplateAd"],
            (Dictionary{{"format", 3}, {"custom_template_ids", Array{Value("10063"), Value("5")}}}));
}

// The content ad in full: its images, its impression once, and a click that reaches both trackers.
TEST_F(AdLoader, ContentAdEndToEndWithItsAssetsAndImpression) {
  auto body = contentAd();
  body["images"] = nlohmann::json::array({image("photo.png")});
  body["secondary_image"] = image("logo.png");
  body["attribution"] = {{"text", "Ad"}, {"image", image("badge.png")}};
  body["tracking_urls_and_actions"]["third_party_click_tracking_urls"] = {"{base}/click/tracker"};
  // The body is wrapped as the single entry of "ads", the shape the native page's configuration
  // takes.
  auto loader = loadNative({{"ads", {body}}});
  ASSERT_TRUE(pumpUntilHeard());
  ASSERT_EQ(host->heard, std::vector<std::string>{"content"});
  auto ad = host->content;
  EXPECT_EQ(ad->headline(), "Fresh bread");
  EXPECT_EQ(ad->advertiser(), "Bakery");
  ASSERT_EQ(ad->images().size(), 1u);
  EXPECT_TRUE(ad->images()[0]->image());
  EXPECT_TRUE(ad->logo()->image());
  EXPECT_TRUE(ad->attribution()->icon()->image());
  EXPECT_EQ(ad->adUnitID(), "unit-1");
  // After delivery the loader lets go of the ad and the preprocessor; only the host still holds
  // the ad.
  EXPECT_TRUE(loader->nativeAds().empty());
  EXPECT_TRUE(loader->adPreprocessors().empty());
  ASSERT_TRUE(ad->slot());
  // One load fetches the native page once.
  EXPECT_EQ(server->requestsForPath(adserver::AdServer::kNativeAdsPagePath).size(), 1u);

  // Two impressions send one ping. The count is still 1 after the first ping arrived and main was
  // drained.
  ad->recordImpression();
  ad->recordImpression();
  ASSERT_TRUE(pump([&] { return !server->requestsForPath("/imp/native").empty(); }));
  drainMain();
  EXPECT_EQ(server->requestsForPath("/imp/native").size(), 1u);

  // A click goes to the support page in the ad's slot, which answers with the ad network's
  // click ping ("click", pinged by the slot's opener handler) and the third party's tracker
  // ("httpTrack"); both reach the server.
  ad->performClickOnViewAssetNameEnvironment(nullptr, std::string("1001"), std::nullopt);
  ASSERT_TRUE(pump([&] { return !server->requestsForPath("/click/tracker").empty(); }));
  ASSERT_TRUE(pump([&] { return !server->requestsForPath("/click/native").empty(); }));
  drainMain();
  EXPECT_EQ(server->requestsForPath("/click/tracker").size(), 1u);
  EXPECT_EQ(server->requestsForPath("/click/native").size(), 1u);
  // The asset name given to the click comes back as the ping's query.
  EXPECT_EQ(server->requestsForPath("/click/native")[0].query, "asset=1001");
}

// Outcomes are heard as "content", "appInstall" or "custom", or as "fail" with the error code. A
// failed required image gives 2, while a failed optional image still delivers. A wrong kind, a
// malformed configuration, a missing required field or an unnamed template gives 13.
TEST_F(AdLoader, EachKindsFailuresEndWithOneError) {
  const nlohmann::json icon = image("icon.png");
  nlohmann::json appInstall = {{"template_id", 2}, {"headline", "Game"}, {"call_to_action", "Install"}, {"app_icon", icon}};
  nlohmann::json brokenIcon = appInstall;
  // "missing" is not served, so fetching the required app icon fails.
  brokenIcon["app_icon"] = image("missing");
  nlohmann::json optionalImageFails = contentAd();
  optionalImageFails["images"] = nlohmann::json::array({image("missing")});
  // The custom ad's second asset is an image whose fetch fails; customOk swaps in a served
  // picture.
  nlohmann::json custom = {{"template_id", 3},
                           {"custom_template_id", "10063"},
                           {"custom_assets",
                            {{{"name", "title"}, {"type", "string"}, {"string_value", "T"}},
                             {{"name", "hero"}, {"type", "image"}, {"image_value", image("missing", true)}}}}};
  nlohmann::json otherTemplate = custom;
  otherTemplate["custom_template_id"] = "1";
  nlohmann::json customOk = custom;
  customOk["custom_assets"][1]["image_value"] = image("hero.png", true);
  struct Case {
    const char* name;
    nlohmann::json body;
    Array types;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"app install delivered", {{"ads", {appInstall}}}, {Value("2")}, {"appInstall"}},
      {"a required icon fails", {{"ads", {brokenIcon}}}, {Value("2")}, {"fail 2"}},
      {"an optional image fails", {{"ads", {optionalImageFails}}}, {Value("1")}, {"content"}},
      {"a kind not asked for", {{"ads", {appInstall}}}, {Value("1")}, {"fail 13"}},
      {"a configuration without ads", {{"ads", "none"}}, {Value("1")}, {"fail 13"}},
      {"an array as configuration", nlohmann::json::array({1}), {Value("1")}, {"fail 13"}},
      {"content without body", {{"ads", {{{"template_id", 1}, {"headline", "h"}}}}}, {Value("1")}, {"fail 13"}},
      {"custom delivered", {{"ads", {customOk}}}, {Value("3")}, {"custom"}},
      {"custom with a required image failing", {{"ads", {custom}}}, {Value("3")}, {"fail 2"}},
      {"custom of a template not named", {{"ads", {otherTemplate}}}, {Value("3")}, {"fail 13"}},
  };
  for (const auto& c : cases) {
    // A fresh host for each case keeps earlier cases' heard lists and ads out; makeLoader makes
    // the current host the delegate.
    host = std::make_shared<Host>();
    auto loader = loadNative(c.body, c.types);
    ASSERT_TRUE(pumpUntilHeard()) << c.name;
    // Draining main after the first outcome lets any second message arrive, so an exact one-entry
    // list proves a single outcome per load.
    drainMain();
    EXPECT_EQ(host->heard, c.heard) << c.name;
    // Whether delivered or failed, the loader ends holding no preprocessor and no native ad.
    EXPECT_TRUE(loader->adPreprocessors().empty()) << c.name;
    EXPECT_TRUE(loader->nativeAds().empty()) << c.name;
  }
}

// Failures before a native response: the SDK core's refusal gives 0, an HTML answer gives 11, and
// no fill gives 1. Each reaches the delegate exactly once.
TEST_F(AdLoader, SlotFailuresReachTheDelegateOnce) {
  struct Case {
    const char* name;
    nlohmann::json scenario;
    std::string heard;
  };
  const Case cases[] = {
      {"the SDK core refuses the request", {{"answers", {{{"answer", "invalidRequest"}}}}}, "fail 0"},
      {"an HTML answer", {{"ads", {{"html", {{"body", "<p>ad</p>"}}}}}, {"default_ad", "html"}}, "fail 11"},
      {"no fill", nlohmann::json::object(), "fail 1"},
  };
  for (const auto& c : cases) {
    host = std::make_shared<Host>();
    // The server answers with this scenario instead of a native body.
    useScenario(c.scenario);
    auto loader = makeLoader({Value("1")});
    loader->loadRequest(QMARequest::request());
    ASSERT_TRUE(pumpUntilHeard()) << c.name;
    drainMain();
    EXPECT_EQ(host->heard, std::vector<std::string>{c.heard}) << c.name;
  }
}

TEST_F(AdLoader, ASecondLoadWhileOneIsUnderWayIsRefusedAndSaysSo) {
  serveNative({{"ads", {contentAd()}}});
  auto loader = makeLoader({Value("1")});
  loader->loadRequest(QMARequest::request());
  // The second load starts while the first is still under way.
  loader->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard(2));
  drainMain();
  // The refused load fails with 0 while the first goes on to deliver. Their order is not fixed, so
  // the match ignores order.
  EXPECT_THAT(host->heard, testing::UnorderedElementsAre("fail 0", "content"));
}

TEST_F(AdLoader, APageThatNeverAnswersTimesOut) {
  // The page defines the functions it is called through, but they do nothing, so the preprocessor
  // never gets an answer.
  const std::string silentPage = "<html><head><script>var quillon = {qvra: {nativeAds: {preProcessJsonQomb: "
                                 "function () {}, handleClickQomb: function () {}}}};</script></head></html>";
  // The extra files entry replaces the native page with the silent one.
  auto loader = loadNative({{"ads", {contentAd()}}}, {Value("1")},
                           {{"files", {{adserver::AdServer::kNativeAdsPagePath, {{"body", silentPage}}}}}});
  // The page loads (its slot has its ad), then nothing comes until the wait is over.
  ASSERT_TRUE(pump([&] {
    // Waits until the one preprocessor's slot holds the page, so the clock only moves once the
    // page has loaded.
    return loader->adPreprocessors().size() == 1 &&
           loader->adPreprocessors()[0]->slot()->state() == QMASlotStateAdReady;
  }));
  drainMain();
  EXPECT_TRUE(host->heard.empty());
  // Moving just past kAnswerTimeout makes the preprocessor give up. The loader reports 13 and
  // drops it.
  foundation::Clock::advance(QMAAdPreprocessor::kAnswerTimeout + 0.1);
  ASSERT_TRUE(pumpUntilHeard());
  EXPECT_EQ(host->heard, std::vector<std::string>{"fail 13"});
  EXPECT_TRUE(loader->adPreprocessors().empty());
}

TEST_F(AdLoader, PreprocessorAnswersOnceWhateverComesFirst) {
  serveNative(contentAd());
  std::vector<std::string> results;
  auto preprocessor = QMAAdPreprocessor::initWithAdUnitID("unit-1");
  // Text that is not JSON fails without loading the page: no page request is made, and the error
  // still comes on a later turn.
  preprocessor->preprocessNativeAdJSONCompletionHandler(
      "not json", [&](const auto& configuration, const auto&, const auto& error) {
        // Records "config", or "error" with the code, or -1 when no error object comes.
        results.push_back(configuration ? "config" : "error " + std::to_string(error ? error->code : -1));
      });
  EXPECT_TRUE(results.empty()) << "on a later turn";
  drainMain();
  EXPECT_EQ(results.size(), 1u);
  EXPECT_TRUE(server->requestsForPath(adserver::AdServer::kNativeAdsPagePath).empty());

  results.clear();
  auto second = QMAAdPreprocessor::initWithAdUnitID("unit-1");
  second->preprocessNativeAdJSONCompletionHandler(
      "{\"ads\": [{\"template_id\": 1, \"headline\": \"a\u2028b\"}]}",
      [&](const auto& configuration, const auto& slot, const auto&) {
        results.push_back(configuration && slot ? "config" : "error");
      });
  ASSERT_TRUE(pump([&] { return !results.empty(); }));
  // Later answers reach the wrapper and are dropped.
  foundation::NotificationCenter::defaultCenter().postNotificationName(
      "nativeAdPreProcess", second->slot()->adView(), Dictionary{{"success", "{\"ads\": []}"}});
  foundation::Clock::advance(QMAAdPreprocessor::kOverallTimeout + 1);
  drainMain();
  EXPECT_EQ(results, std::vector<std::string>{"config"});

  // Only an object is a configuration.
  const std::pair<const char*, bool> answers[] = {{"5", false}, {"[1]", false}, {"\"x\"", false}, {"{}", true}};
  for (const auto& entry : answers) {
    const char* answer = entry.first;
    const bool ok = entry.second;
    auto p = QMAAdPreprocessor::initWithAdUnitID("unit-1");
    std::optional<bool> got;
    p->preprocessNativeAdJSONCompletionHandler("{}", [&](const auto& configuration, const auto&, const auto& error) {
      got = configuration.has_value();
      if (!ok) {
        EXPECT_EQ(error->code, 13) << answer;
      }
    });
    // Feeds the answer straight to the handler with a null object, without waiting for the page.
    p->handlePreprocessorNotification(foundation::Notification{"nativeAdPreProcess", nullptr, Dictionary{{"success", answer}}});
    ASSERT_TRUE(pump([&] { return got.has_value(); }));
    EXPECT_EQ(*got, ok) << answer;
    // Cancels this slot's pending work before the next case makes another preprocessor.
    p->slot()->cancelPendingActions();
  }
}

TEST_F(AdLoader, AnInactiveApplicationStillGetsAnAnswer) {
  serveNative({{"ads", {contentAd()}}});
  // Also after an ad was delivered: the slot then stays in its ready state.
  auto loader = makeLoader({Value("1")});
  loader->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard());
  ASSERT_EQ(host->heard, std::vector<std::string>{"content"});
  host->heard.clear();
  // From here on the application reports itself as in the background.
  QMAApplication::setApplicationStateSource([] { return static_cast<long>(QMAApplicationStateBackground); });
  // A launched application in the background; given back as it was however the test ends.
  struct Launched {
    std::shared_ptr<QMAApplication> application = QMAApplication::sharedInstance();
    bool before = application->appFinishedLaunching();
    Launched() { application->setAppFinishedLaunching(true); }
    ~Launched() { application->setAppFinishedLaunching(before); }
  } launched;
  // A launched application in the background gets "fail 0" for a load, where the same loader
  // delivered before.
  loader->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard());
  EXPECT_EQ(host->heard, std::vector<std::string>{"fail 0"});

  std::optional<long> code;
  auto preprocessor = QMAAdPreprocessor::initWithAdUnitID("unit-1");
  preprocessor->preprocessNativeAdJSONCompletionHandler("{}", [&](const auto&, const auto&, const auto& error) {
    code = error ? error->code : -1;
  });
  ASSERT_TRUE(pump([&] { return code.has_value(); }));
  // The preprocessor on its own, under the same state, answers with code 2.
  EXPECT_EQ(*code, 2);
}

TEST_F(AdLoader, CustomTemplateClickWithHandlerRunsItWhenThePageAnswers) {
  nlohmann::json custom = {{"template_id", 3},
                           {"custom_template_id", 10063},
                           {"custom_assets", {{{"name", "title"}, {"type", "string"}, {"string_value", "T"}}}}};
  auto loader = loadNative({{"ads", {custom}}}, {Value("3")});
  ASSERT_TRUE(pumpUntilHeard());
  ASSERT_EQ(host->heard, std::vector<std::string>{"custom"});
  int handled = 0;
  // The handler runs once when the page answers the click, and none is left pending afterwards.
  host->custom->performClickOnAssetWithKeyCustomClickHandler("title", [&] { ++handled; });
  ASSERT_TRUE(pump([&] { return handled == 1; }));
  EXPECT_FALSE(host->custom->hasPendingClickHandler());
}

// A publisher-edition banner creative that sends one app event.
std::string appEventCreative(const std::string& name, const std::string& info) {
  // The info is dumped as a JSON string literal and then passed through encodeURIComponent, so
  // quotes and braces in it survive the qomb URL.
  return "<html><body><script>location.href = 'qomb://x/appEvent?name=" + name + "&info=' + encodeURIComponent(" +
         nlohmann::json(info).dump() + ");</script></body></html>";
}

// Gives the banner a visible key window with a root view controller. TearDown hides the window and
// releases both before the base teardown.
struct AppEventRoad : AdLoader {
  std::shared_ptr<uikit::Window> window;
  std::shared_ptr<uikit::ViewController> root;
  void SetUp() override {
    AdLoader::SetUp();
    window = std::make_shared<uikit::Window>(uikit::Rect{{0, 0}, {320, 480}});
    root = std::make_shared<uikit::ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
  }
  void TearDown() override {
    window->setHidden(true);
    window.reset();
    root.reset();
    AdLoader::TearDown();
  }
  std::shared_ptr<QMAAdLoader> loadBanner(const std::string& creative,
                                          const std::optional<std::vector<std::any>>& options = std::nullopt) {
    // The scenario's default answer is the banner with the creative, not a native response.
    useScenario({{"ads", {{"banner", {{"body", creative}}}}}, {"default_ad", "banner"}});
    // Setting the switch key in user defaults before the loader is made turns on the app-event
    // road for it.
    foundation::UserDefaults::standardUserDefaults()->setObjectForKey(Value("1"), QMAAdLoader::kAppEventsSwitchKey);
    // Built directly, not with makeLoader, so the window's root controller and the options can be
    // passed.
    auto loader = QMAAdLoader::initWithAdUnitIDRootViewControllerAdTypesOptions("unit-1", root, {Value("1")}, options);
    loader->setDelegate(host);
    loader->loadRequest(QMARequest::request());
    return loader;
  }
  std::string configuration(const nlohmann::json& ad) const {
    nlohmann::json a = ad;
    a["type"] = "native";  // the creative gives the configuration whole: no page fills it in
    return withBase(nlohmann::json({{"ads", {a}}}).dump());
  }
};

TEST_F(AppEventRoad, TheBannersEventBecomesTheAd) {
  auto options = QMANativeAdImageAdLoaderOptions::init();
  options->setPreferredImageOrientation(QMANativeAdImageOrientationLandscape);
  auto loader = loadBanner(appEventCreative("native_ad_content", configuration(contentAd())), std::vector<std::any>{options});
  // While the load is under way, the loader holds one app-event loader.
  EXPECT_EQ(loader->appEventAdLoaders().size(), 1u);
  ASSERT_TRUE(pumpUntilHeard());
  drainMain();
  EXPECT_EQ(host->heard, std::vector<std::string>{"content"});
  EXPECT_TRUE(loader->appEventAdLoaders().empty());
  ASSERT_FALSE(adRequests().empty());
  // The landscape image option reaches the banner's request query.
  EXPECT_THAT(adRequests()[0].query, testing::HasSubstr("native_image_orientation=landscape"));
  // The later wait finds the banner let go.
  foundation::Clock::advance(QMAAppEventAdLoader::kAppEventTimeout + 1);
  drainMain();
  // Still one message: the app-event loader's timeout adds nothing after the outcome.
  EXPECT_EQ(host->heard.size(), 1u);
}

TEST_F(AppEventRoad, FailuresSayWhatWentWrong) {
  nlohmann::json install = {{"template_id", 2}, {"headline", "h"}, {"call_to_action", "Get"}, {"app_icon", image("i.png")}};
  nlohmann::json badBadge = contentAd();
  badBadge["attribution"] = {{"text", "Ad"}, {"image", image("missing")}};
  struct Case {
    const char* name;
    std::string creative;
    std::string heard;
    std::string message;
    // Only the quiet creative sends no event, so only it needs the clock moved.
    bool sendsEvent = true;
  };
  const Case cases[] = {
      {"no event", "<html><body>quiet</body></html>", "fail 5", "Failed to receive ad configuration.", false},
      {"another event first", appEventCreative("coins", "5"), "fail 11", "Received malformed ad data."},
      {"info that is no object", appEventCreative("native_ad_content", "[1]"), "fail 11", "Received malformed ad data."},
      {"a kind not asked for", appEventCreative("native_ad_content", configuration(install)), "fail 11",
       "Received invalid ad response."},
      {"a required picture fails", appEventCreative("native_ad_content", configuration(badBadge)), "fail 2",
       "Couldn't load native ad assets."},
  };
  for (const auto& c : cases) {
    host = std::make_shared<Host>();
    auto loader = loadBanner(c.creative);
    // A creative that sends an event is awaited with the clock short of the wait for it:
    // its event comes from the page through the bridge's queues whenever the engine gets
    // there, and no real time is long enough for every machine. Only the silent one has the
    // clock moved past that wait, once its banner holds the page.
    if (!c.sendsEvent) {
      // Waits for an outcome, for the app-event loader to be gone, or for its banner to have
      // loaded the page.
      ASSERT_TRUE(pump([&] {
        return !host->heard.empty() || loader->appEventAdLoaders().empty() ||
               (loader->appEventAdLoaders()[0]->loadingBannerView() &&
                loader->appEventAdLoaders()[0]->loadingBannerView()->hasLoadedAd());
      })) << c.name;
      drainMain();
      // The clock only moves if nothing was heard, which avoids a second outcome.
      if (host->heard.empty()) foundation::Clock::advance(QMAAppEventAdLoader::kAppEventTimeout + 0.1);
    }
    ASSERT_TRUE(pumpUntilHeard()) << c.name;
    drainMain();
    EXPECT_EQ(host->heard, std::vector<std::string>{c.heard}) << c.name;
    // The first recorded error's description tells the case apart where codes repeat, such as the
    // three 11 failures.
    EXPECT_EQ(host->errors.at(0).localizedDescription(), c.message) << c.name;
    // After every outcome the loader lets go of its app-event loader.
    EXPECT_TRUE(loader->appEventAdLoaders().empty()) << c.name;
  }
}

}  // namespace
