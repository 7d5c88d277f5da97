// Whatever a mediation response's body holds, reading it as a configuration gives one with
// sane settings and networks that each have an ID, or a request error 7 or 8; nothing
// crashes or hangs.
//
// The body also drives the reward-based video ad's waterfall over reward adapters that
// answer inside every call ("FuzzRewardAdapter": set up at once, then no fill, or an ad
// when the data of the first network naming it says "fill", whose connector every later
// network of the class shares): whatever the body holds, the load ends exactly
// once, before processMediationAd returns, without growing the stack with every network
// (a long list of such networks once ran it out). The process clock is driven by hand.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ads/mediation/mediation_config.h"
#include "ads/mediation/reward_based_video_mediation.h"
#include "ads/services/utilities.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/clock.h"
#include "platform/net/url_protocol.h"

namespace {

// No ping leaves the process: the built-in templates are no http URLs, and the loads of a
// configuration's own http templates fail at once, on the main run loop after each input.
struct RefusingProtocol : net::URLProtocol {
  void startLoading(const net::URLRequest&, std::shared_ptr<net::URLProtocolClient> client) override {
    client->protocolDidFail(foundation::Error{net::kErrorDomain, net::kErrorUnknown, {}});
  }
};
const bool environment = [] {
  setenv("WARDVANE_AD_NETWORK_URL", "fuzz://events", 1);
  foundation::Clock::useManual(1.7e9);
  net::URLProtocolRegistry::registerClass(
      {[](const net::URLRequest&) { return true; }, [] { return std::make_shared<RefusingProtocol>(); }});
  return true;
}();

struct FuzzRewardAdapter : runtime::Object, QMAMRewardBasedVideoAdNetworkAdapter {
  using runtime::Object::Object;
  std::weak_ptr<QMAMRewardBasedVideoAdNetworkConnectorProtocol> connector;
  void initWithQMAMAdNetworkConnector(std::weak_ptr<QMAMRewardBasedVideoAdNetworkConnectorProtocol> c) override {
    connector = std::move(c);
  }
  void setUpWithUserID(const std::optional<std::string>&) override {
    if (auto c = connector.lock()) c->adapterDidSetUpRewardBasedVideoAd(*this);
  }
  void requestRewardBasedVideoAd() override {
    auto c = connector.lock();
    if (!c) return;
    const auto credentials = c->credentials();
    if (foundation::stringForKey(credentials, "fill")) c->adapterDidReceiveRewardBasedVideoAd(*this);
    else c->adapterDidFailToLoadRewardBasedVideoAdwithError(*this, foundation::Error{kQMAErrorDomain, 1, {}});
  }
  void presentRewardBasedVideoAdWithRootViewController(const std::shared_ptr<uikit::ViewController>&) override {}
  void stopBeingDelegate() override { connector.reset(); }
};

// The reward-based video ad as the waterfall sees it, counting the ends of its load.
struct FuzzRewardHost : QMARewardBasedVideoAdMediationHost {
  int ends = 0;
  std::shared_ptr<QMARequest> request() const override { return nullptr; }
  std::optional<std::string> userID() const override { return std::nullopt; }
  void adLoadedSuccessfully() override { ++ends; }
  void failedToLoadAdWithError(const foundation::Error&) override { ++ends; }
  void presentationFailedWithError(const foundation::Error&) override {}
  bool delegateRespondsToDidRewardUserWithReward() const override { return false; }
  void sendRewardBasedVideoAdDidRewardUserWithReward(const std::shared_ptr<QMAAdReward>&) override {}
  void sendRewardBasedVideoAdDidOpen() override {}
  void sendRewardBasedVideoAdDidStartPlaying() override {}
  void sendRewardBasedVideoAdDidClose() override {}
  void sendRewardBasedVideoAdWillLeaveApplication() override {}
};

void runRewardWaterfall(const std::string& body) {
  auto host = std::make_shared<FuzzRewardHost>();
  auto mediation = QMARewardBasedVideoAdMediationAdditions::initWithRewardBasedVideoAd(host);
  auto ad = QMAAd::init();
  ad->setResponseHeaders(foundation::Dictionary{{"x-qvra-mediation", "true"}, {"content-type", "application/json"}});
  ad->setAdHTML(body);
  mediation->processMediationAd(ad);
  if (host->ends != 1) std::abort();
  // Every network answered inside its call: nothing is left to ask.
  if (mediation->requestingConnector() || !mediation->pendingAdRequestConnectors().empty()) std::abort();
  // The networks' time-outs (300 s at most) come due and find nothing to end; a
  // configuration's own ping templates run their course.
  foundation::Clock::advance(QMAMConfig::kMaxAdNetworkTimeout + 1);
  dispatch::RunLoop::main().runOnce(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    auto cls = runtime::Class::make("FuzzAdapter");
    cls->addProtocol(kQMAMAdNetworkAdapterProtocol);
    cls->addMethod<void()>("getInterstitial", [](const runtime::Id&) {});
    runtime::objc_registerClassPair(cls);
    auto reward = runtime::Class::make("FuzzRewardAdapter");
    reward->addProtocol(kQMAMRewardBasedVideoAdNetworkAdapterProtocol);
    reward->setFactory([](const runtime::ClassRef& c) -> runtime::Id { return std::make_shared<FuzzRewardAdapter>(c); });
    runtime::objc_registerClassPair(reward);
    return environment;
  }();
  (void)registered;
  const std::string text(reinterpret_cast<const char*>(data), size);
  runRewardWaterfall(text);
  auto decoded = qma_decodedJSONObjectError(text);
  std::optional<foundation::Dictionary> dictionary;
  if (decoded && decoded->asDictionary()) dictionary = *decoded->asDictionary();
  std::optional<QMARequestError> error;
  auto config = QMAMConfig::initWithAppKeyConfigDictError("unit", dictionary, &error);
  if (!config) {
    if (!error || (error->code != QMARequestErrorCodeInvalidMediationResponse && error->code != QMARequestErrorCodeNoAdapter))
      std::abort();
    return 0;
  }
  const double timeout = config->adNetworkTimeout();
  if (!std::isfinite(timeout) || timeout < 0 || timeout > QMAMConfig::kMaxAdNetworkTimeout) std::abort();
  const double refresh = config->refreshInterval();
  if (!std::isfinite(refresh) || refresh >= QMAMConfig::kRefreshIntervalLimit) std::abort();
  if (config->bannerAnimationType() < 0 || config->bannerAnimationType() > 8) std::abort();
  if (!config->adType()) std::abort();
  for (const auto& network : config->adNetworkConfigs()) {
    if (!network || !network->networkID()) std::abort();
    if (network->adapterClass() && !QMAMAdNetworkAdapterClasses::classIsAdapterClass(network->adapterClass()))
      std::abort();
    (void)network->description();
  }
  (void)config->description();
  return 0;
}
