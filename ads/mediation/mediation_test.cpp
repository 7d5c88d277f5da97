// The mediation configuration read from its JSON, the adapter class of a network found by
// name, and the mediation pings expanded from their templates.
#include "ads/mediation/mediation_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "ads/mediation/mediation_pings.h"
#include "ads/present/intermission.h"
#include "ads/render/server_constants.h"
#include "ads/services/application.h"
#include "ads/services/logging.h"
#include "ads/services/test_support.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "tools/adserver/ad_server.h"

namespace {

using foundation::Dictionary;
using foundation::Value;

// Parses and dereferences with no checks, so it only suits JSON that the test knows is an object.
Dictionary parse(const std::string& json) { return *foundation::jsonParse(json)->asDictionary(); }

// Captures log lines and registers four classes. MedNewAdapter has the protocol and
// getInterstitial. Both MedOld classes have the protocol but not the method, and MedNotAnAdapter
// has the method but not the protocol.
struct Mediation : qma_test::DeviceRootTest {
  std::vector<std::string> lines;
  std::mutex mu;
  foundation::LogSink previous;
  void SetUp() override {
    dispatch::RunLoop::main();
    DeviceRootTest::SetUp();
    // The sink can be called from the log queue while logged() reads, so every access to lines
    // goes through mu. The previous sink is kept so TearDown can put it back.
    previous = foundation::setLogSink([this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    });
    for (const char* name : {"MedNewAdapter", "MedOldAdapter", "MedOlderAdapter", "MedNotAnAdapter"}) {
      auto cls = runtime::Class::make(name);
      if (!std::string(name).starts_with("MedOld")) cls->addMethod<void()>("getInterstitial", [](const runtime::Id&) {});
      if (std::string(name) != "MedNotAnAdapter") cls->addProtocol(kQMAMAdNetworkAdapterProtocol);
      runtime::objc_registerClassPair(cls);
    }
  }
  void TearDown() override {
    // The classes are disposed so that the next test can register the same names again.
    for (const char* name : {"MedNewAdapter", "MedOldAdapter", "MedOlderAdapter", "MedNotAnAdapter"})
      runtime::objc_disposeClassPair(name);
    // The log queue is drained before the old sink returns, so late lines from this test land in
    // lines rather than in the previous sink.
    QMALogQueue()->sync([] {});
    foundation::setLogSink(previous);
    QMAIntermission::forgetScreenHolderForTesting();
    DeviceRootTest::TearDown();
  }
  std::vector<std::string> logged() {
    // Draining the queue first makes lines logged by calls that just returned part of the copy.
    QMALogQueue()->sync([] {});
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST_F(Mediation, SettingsTakeOnlyValuesOfTheirTypeWithinTheirLimits) {
  struct Row {
    const char* settings;
    double refresh, timeout;
    std::int64_t animation;
  };
  // The rows are the settings, then the refresh interval in seconds, the time-out in seconds and
  // the animation type. An empty dictionary gives the defaults 0, 10 and 8. A time-out of 2500 ms
  // reads as 2.5 s. A refresh of 30000, an animation of 9 or an animation of -1 falls back to its
  // default. A non-number such as "abc" reads as 0, and a non-number value such as [1] or null
  // keeps the default.
  const Row rows[] = {
      {R"({})", 0, 10, 8},
      {R"({"refresh": 29999.5, "ad_network_timeout_millis": 2500, "ad_transition_anim": 0})", 29999.5, 2.5, 0},
      {R"({"refresh": 30000, "ad_transition_anim": 9})", 0, 10, 8},
      {R"({"refresh": "60", "ad_network_timeout_millis": "abc", "ad_transition_anim": -1})", 60, 0, 8},
      // Text reads as its leading number, none being 0.
      {R"({"ad_network_timeout_millis": " 2500 "})", 0, 2.5, 8},
      {R"({"ad_network_timeout_millis": "1500ms"})", 0, 1.5, 8},
      {R"({"ad_network_timeout_millis": ""})", 0, 0, 8},
      {R"({"refresh": [1], "ad_network_timeout_millis": null})", 0, 10, 8},
      // Time-outs that would make no sane timer take the default; 0 is kept.
      {R"({"ad_network_timeout_millis": -2500})", 0, 10, 8},
      {R"({"ad_network_timeout_millis": 1e300})", 0, 10, 8},
      {R"({"ad_network_timeout_millis": 300001})", 0, 10, 8},
      {R"({"ad_network_timeout_millis": "-2500"})", 0, 10, 8},
      {R"({"ad_network_timeout_millis": "1e999"})", 0, 10, 8},
      {R"({"ad_network_timeout_millis": "300001"})", 0, 10, 8},
      {R"({"ad_network_timeout_millis": "0"})", 0, 0, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    std::optional<QMARequestError> error;
    auto config = QMAMConfig::initWithAppKeyConfigDictError(
        "unit", parse(std::string(R"({"ad_networks": [], "settings": )") + row.settings + "}"), &error);
    ASSERT_TRUE(config);
    EXPECT_FALSE(error);
    EXPECT_EQ(config->refreshInterval(), row.refresh);
    EXPECT_EQ(config->adNetworkTimeout(), row.timeout);
    EXPECT_EQ(config->bannerAnimationType(), row.animation);
  }
}

TEST_F(Mediation, NetworksNeedAnIDAndAListOfNetworksOrTheWholeConfigurationFails) {
  struct Row {
    const char* json;
    std::optional<long> code;
    std::size_t networks;
    const char* firstID;
  };
  // A missing "ad_networks", or one that is not a list, gives error 7. Entries that are not
  // dictionaries, such as "x" and 3, are skipped. An ID of 12345 reads as "12345" and true reads
  // as "1". A single entry without a usable ID fails the whole configuration, even when another
  // entry is valid.
  const Row rows[] = {
      {R"({})", 7, 0, ""},
      {R"({"ad_networks": {}})", 7, 0, ""},
      {R"({"ad_networks": ["x", 3, {"id": 12345}]})", std::nullopt, 1, "12345"},
      {R"({"ad_networks": [{"id": true}]})", std::nullopt, 1, "1"},
      {R"({"ad_networks": [{"id": "a"}, {"id": {"no": 1}}]})", 7, 0, ""},
      {R"({"ad_networks": [{"data": {}}]})", 7, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    std::optional<QMARequestError> error;
    auto config = QMAMConfig::initWithAppKeyConfigDictError("unit", parse(row.json), &error);
    // Error codes are compared as optionals, so a row expecting no error also fails if an error is
    // reported.
    EXPECT_EQ(error ? std::optional<long>(error->code) : std::nullopt, row.code);
    if (row.code) {
      EXPECT_FALSE(config);
      continue;
    }
    ASSERT_TRUE(config);
    ASSERT_EQ(config->adNetworkConfigs().size(), row.networks);
    // This is only reached for rows with no error. Each of those rows has at least one network, so
    // [0] is in range.
    EXPECT_EQ(config->adNetworkConfigs()[0]->networkID(), std::optional<std::string>(row.firstID));
  }
}

TEST_F(Mediation, TheAdapterIsTheFirstNamedClassOfTheCurrentInterfaceAndProblemsAreOnlyLogged) {
  std::optional<QMARequestError> error;
  // In network 1, "Missing" has no class, MedOldAdapter lacks getInterstitial and MedNotAnAdapter
  // lacks the protocol, so MedNewAdapter is picked. Both classes in network 2 are old, so it gets
  // no adapter. Network 3 names none. None of this raises an error.
  auto config = QMAMConfig::initWithAppKeyConfigDictError(
      "unit",
      parse(R"({"ad_type": "interstitial", "ad_networks": [
        {"id": "1", "adapters": ["Missing", "MedOldAdapter", "MedNotAnAdapter", "MedNewAdapter"]},
        {"id": "2", "adapters": ["MedOldAdapter", "MedOlderAdapter"]},
        {"id": "3"}]})"),
      &error);
  ASSERT_TRUE(config);
  EXPECT_FALSE(error);
  EXPECT_TRUE(config->adType()->isInterstitial());
  const auto& n = config->adNetworkConfigs();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0]->adapterClass()->name(), "MedNewAdapter");
  EXPECT_FALSE(n[1]->adapterClass());
  EXPECT_FALSE(n[2]->adapterClass());
  const auto lines = logged();
  auto has = [&](const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("Ad network adapter MedOldAdapter implements an old API. Please update the adapter."));
  // The second network names the old adapter reported already, and one more.
  EXPECT_TRUE(has("Ad network adapter MedOlderAdapter implements an old API. Please update the adapter. No valid "
                  "adapters found for this ad network."));
  EXPECT_TRUE(has("Cannot find an ad network adapter with the name(s): "));
  // Only names of registered classes that pass as adapters survive the filter. "Missing" has no
  // class and MedNotAnAdapter lacks the protocol.
  EXPECT_EQ(QMAMAdNetworkAdapterClasses::availableAdapterNamesInSet({"MedNewAdapter", "MedNotAnAdapter", "Missing"}),
            (std::set<std::string>{"MedNewAdapter"}));
}

// The server decides how many networks and names an answer holds: each name reaches the
// log once, cut to a readable length, and the lines of one answer are bounded.
TEST_F(Mediation, AnAnswersAdapterNamesReachTheLogOnceEachCutAndInBoundedLines) {
  // The name is 10005 characters long, and 3000 networks repeat it next to "Missing".
  // MedOldAdapter appears in two networks, and twenty more unknown names follow, for 3022 networks
  // in all. Network 3001, "old-again", falls past the old adapter to MedNewAdapter.
  const std::string longName = "Ghost" + std::string(10000, 'x');
  nlohmann::json networks = nlohmann::json::array();
  for (int i = 0; i < 3000; ++i) networks.push_back({{"id", std::to_string(i)}, {"adapters", {longName, "Missing"}}});
  networks.push_back({{"id", "old"}, {"adapters", {"MedOldAdapter"}}});
  networks.push_back({{"id", "old-again"}, {"adapters", {"MedOldAdapter", "MedNewAdapter"}}});
  for (int i = 0; i < 20; ++i) networks.push_back({{"id", "n" + std::to_string(i)}, {"adapters", {"Name" + std::to_string(i)}}});
  std::optional<QMARequestError> error;
  auto config = QMAMConfig::initWithAppKeyConfigDictError(
      "unit", parse(nlohmann::json({{"ad_networks", networks}}).dump()), &error);
  ASSERT_TRUE(config);
  EXPECT_FALSE(error);
  ASSERT_EQ(config->adNetworkConfigs().size(), 3022u);
  EXPECT_EQ(config->adNetworkConfigs()[3001]->adapterClass()->name(), "MedNewAdapter");

  const auto lines = logged();
  std::size_t ghost = 0, old = 0, named = 0, summary = 0;
  for (const auto& line : lines) {
    if (line.find("adapter") != std::string::npos) {
      // Every adapter line stays under 400 characters even though it names the 10005-character
      // name.
      EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
    }
    if (line.find("Ghost") != std::string::npos) ++ghost;
    if (line.find("MedOldAdapter") != std::string::npos) ++old;
    if (line.find("Cannot find") != std::string::npos || line.find("old API") != std::string::npos) ++named;
    if (line.find("more ad networks of this mediation response have no usable adapter") != std::string::npos) {
      ++summary;
      EXPECT_NE(line.find(" 12 more"), std::string::npos) << line;
    }
  }
  // The repeated long name and the old adapter each reach the log exactly once, however many
  // networks name them.
  EXPECT_EQ(ghost, 1u);
  EXPECT_EQ(old, 1u);
  // The named lines stop at kMaximumAdapterLogLines, and one summary line counts the networks left
  // over.
  EXPECT_EQ(named, QMAMConfig::kMaximumAdapterLogLines);
  EXPECT_EQ(summary, 1u);

  // A network entry alone (no answer around it) still names its adapters, cut.
  std::optional<QMARequestError> alone;
  // The error of a single parsed entry also holds the name, cut to a readable length.
  QMAMAdNetworkConfig::initWithDictionaryError(parse(nlohmann::json({{"id", "1"}, {"adapters", {longName}}}).dump()), &alone);
  ASSERT_TRUE(alone);
  EXPECT_LT(alone->localizedDescription().size(), 400u);
  EXPECT_NE(alone->localizedDescription().find("Ghostxxx"), std::string::npos);
}

TEST_F(Mediation, TheAdaptersSentWithRequestsAreBannerAndInterstitialAdaptersOnly) {
  // A host adapter whose superclass adopts the protocol, a reward-only adapter, a class that
  // is no adapter at all and a name without a class.
  auto base = runtime::Class::make("MedHostAdapterBase");
  base->addProtocol(kQMAMAdNetworkAdapterProtocol);
  runtime::objc_registerClassPair(base);
  // MedHostAdapter adopts the protocol only through its superclass.
  runtime::objc_registerClassPair(runtime::Class::make("MedHostAdapter", base));
  auto reward = runtime::Class::make("MedRewardOnlyAdapter");
  reward->addProtocol(kQMAMRewardBasedVideoAdNetworkAdapterProtocol);
  runtime::objc_registerClassPair(reward);
  // The names are passed as one comma-separated text.
  QMAServerConstants::updateAvailableAdapterNamesWithPotentialAdapterNames(
      "MedHostAdapter, MedRewardOnlyAdapter, MedNotAnAdapter, NoSuchClass");
  const auto names = QMAApplication::sharedInstance()->availableAdapterNames();
  // The classes are disposed before any assertion, so a failing ASSERT cannot leave them
  // registered for later tests.
  for (const char* name : {"MedHostAdapterBase", "MedHostAdapter", "MedRewardOnlyAdapter"})
    runtime::objc_disposeClassPair(name);
  ASSERT_TRUE(names);
  // The built-in adapters are listed too once they are registered (another test may have).
  std::set<std::string> listed(names->begin(), names->end());
  for (const char* builtIn : {"QMAMAdapterQuillonPelmarkAds", "QMAMAdapterCustomEvents", "QMAMAdapterHTML", "QMAMAdURLAdapter"})
    listed.erase(builtIn);
  // After the built-in names are removed, only the subclass is left. The reward-only adapter, the
  // class that is no adapter and the name without a class are all left out.
  EXPECT_EQ(listed, std::set<std::string>{"MedHostAdapter"});
}

TEST_F(Mediation, PingTemplatesExpandEveryMacroInOrderAndLeaveWhatHasNoValue) {
  struct Row {
    const char* templ;
    std::optional<std::string> allocation, qdata, exitCodes, durations;
    bool refresh;
    std::optional<std::string> url;  // none: no URL
  };
  // The fixed arguments are "unit" as the ad location, "net" as the network, "sess" as the session
  // and "9" as the sequence number. In row 2 every value that is none keeps its macro, and the
  // device ID is still emptied. In row 3, "@@fk_qdata@@" with doubled at signs is left as written.
  // In row 4 an unknown macro stays unchanged.
  const Row rows[] = {
      {"http://e.test/p?l=@fk_adlocid@&q=@fk_qdata@&n=@fk_adnetid@&r=@fk_adnetrefresh@", "a", "qd", "1,4", "10,20", true,
       "http://e.test/p?l=unit&q=qd&n=net&r=1"},
      {"http://e.test/p?a=@fk_allocid@&aec=@fk_aec@&adt=@fk_adt@&d=@fk_devid@", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, false, "http://e.test/p?a=@fk_allocid@&aec=@fk_aec@&adt=@fk_adt@&d="},
      {"http://e.test/p?aec=@fk_aec@&adt=@fk_adt@&s=@fk_seqnum@&v=@fk_sdkver@&x=@@fk_qdata@@", "a", "qd", "3,3,4", "5,6,7",
       false, "http://e.test/p?aec=3,3,4&adt=5,6,7&s=9&v=qvra-sdk-i-v7.4.1&x=@@fk_qdata@@"},
      {"http://e.test/p?a=@fk_allocid@&unknown=@fk_other@&sid=@fk_sessid@", "alloc", "", std::nullopt, std::nullopt, false,
       "http://e.test/p?a=alloc&unknown=@fk_other@&sid=sess"},
      {"", "a", "qd", std::nullopt, std::nullopt, false, std::nullopt},
      {"not a url at all", "a", "qd", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.templ);
    auto url = QMAMUtilities::mediationURLFrom(row.templ, "unit", row.refresh, row.allocation, "net", row.qdata, "sess",
                                               "9", row.exitCodes, row.durations);
    ASSERT_EQ(url.has_value(), row.url.has_value());
    if (url) {
      EXPECT_EQ(url->absoluteString(), *row.url);
    }
  }
}

TEST_F(Mediation, AdTypeNamesAreExactAndAnythingElseIsAnInvalidBanner) {
  // Names must match exactly, with case and spaces counting. Any other name, or none, gives a
  // banner type that is not valid.
  EXPECT_TRUE(QMAMConfig::adTypeFromString("interstitial")->isInterstitial());
  EXPECT_TRUE(QMAAdSizeEqualToSize(QMAMConfig::adTypeFromString("mrec")->adSize(), kQMAAdSizeMediumRectangle));
  for (const char* name : {"Interstitial", "", "banner "}) {
    auto type = QMAMConfig::adTypeFromString(std::string(name));
    EXPECT_FALSE(type->isInterstitial()) << name;
    EXPECT_FALSE(type->isValid()) << name;
  }
  EXPECT_FALSE(QMAMConfig::adTypeFromString(std::nullopt)->isValid());
}

TEST_F(Mediation, PingsExpandTheirMacrosAndUseTheDefaultOnlyWithoutAList) {
  adserver::AdServer server;
  ASSERT_TRUE(server.start());
  // Pointing the variable at the local server makes defaultTemplate build URLs that the server
  // receives.
  setenv("WARDVANE_AD_NETWORK_URL", server.baseURL().c_str(), 1);
  const std::string base = server.baseURL();
  // The integer 7 in this list is skipped. The second call's empty list sends nothing, and the
  // third call's missing list falls back to the no-fill template.
  QMATrackMediationURLsFromTemplates(foundation::Array{base + "/a?q=@fk_qdata@&n=@fk_adnetid@&r=@fk_adnetrefresh@&x=@@",
                                                       7, base + "/b?loc=@fk_adlocid@&aec=@fk_aec@"},
                                     QMAMUtilities::defaultTemplate(kQMAMClickTemplatePath), "net-9", std::nullopt,
                                     std::nullopt, std::nullopt, true, std::nullopt, std::nullopt);
  QMATrackMediationURLsFromTemplates(foundation::Array{}, QMAMUtilities::defaultTemplate(kQMAMClickTemplatePath),
                                     std::nullopt, std::nullopt, "qd", "unit", false, std::nullopt, std::nullopt);
  QMATrackMediationURLsFromTemplates(std::nullopt, QMAMUtilities::defaultTemplate(kQMAMNoFillTemplatePath), std::nullopt,
                                     std::nullopt, "qd", "unit", false, "5", "3");
  ASSERT_TRUE(qma_test::pumpMainLoop([&] { return server.requests().size() >= 3; }));
  // After three requests arrive, the loop runs a little longer so that any extra request would
  // show up before the exact count below.
  for (int i = 0; i < 10; ++i) dispatch::RunLoop::main().runOnce(0.01);
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(server.requestsForPath("/clk").empty());  // an empty list sends nothing
  ASSERT_EQ(server.requestsForPath("/a").size(), 1u);
  // rfind at position 0 checks for a prefix. qdata none becomes empty, the refresh flag true
  // becomes 1, and "x=@@" stays as written.
  EXPECT_EQ(server.requestsForPath("/a")[0].query.rfind("q=&n=net-9&r=1&x=@@", 0), 0u);
  // With no app key and no exit codes given, both macros stay in the query.
  EXPECT_EQ(server.requestsForPath("/b")[0].query, "loc=@fk_adlocid@&aec=@fk_aec@");  // no value: the macro stays
  const std::string nofill = server.requestsForPath("/nofill")[0].query;
  EXPECT_EQ(nofill.rfind("ad_loc=unit&qdata=qd&js=qvra-sdk-i-v7.4.1&session_id=", 0), 0u) << nofill;
  // Durations are passed before exit codes, so "5" fills adt and "3" fills aec.
  EXPECT_NE(nofill.find("&aec=3&adt=5"), std::string::npos) << nofill;
  server.stop();
  // Unsetting the variable keeps later tests off the stopped server.
  unsetenv("WARDVANE_AD_NETWORK_URL");
}

}  // namespace
