/*
 * Implements a reward-based video network adapter for adhost, the full-screen controller it shows,
 * and the registration of that adapter class with the runtime. The connector's credentials
 * ("setup", "fill", "duration", "reward_amount", "reward_type") decide how each step answers. The
 * connector is held weakly and locked again for every call, so once it is gone each step quietly
 * does nothing. Presenting shows a RewardVideoViewController whose tap and close callbacks report
 * a click and a close. After the duration, a main-queue timer rewards the user only if that same
 * screen is still the one shown.
 */
#include "tools/adhost/reward_adapter.h"

#include <utility>

#include "ads/model/string_values.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/runtime/runtime.h"
#include "platform/uikit/color.h"
#include "platform/uikit/controls.h"

namespace adhost {
namespace {

// Returns the string stored under key, or the fallback when stringForKey gives none.
std::string credential(const foundation::Dictionary& credentials, const char* key, const char* fallback) {
  const std::string* text = foundation::stringForKey(credentials, key);
  return text ? *text : std::string(fallback);
}

// A view a finger can tap: it tells its controller.
class VideoView : public uikit::Control {
 public:
  using uikit::Control::Control;
  std::string className() const override { return "AdhostRewardVideoView"; }
};

class AdhostRewardAdapter : public runtime::Object,
                            public QMAMRewardBasedVideoAdNetworkAdapter,
                            public std::enable_shared_from_this<AdhostRewardAdapter> {
 public:
  using runtime::Object::Object;

  void initWithQMAMAdNetworkConnector(std::weak_ptr<QMAMRewardBasedVideoAdNetworkConnectorProtocol> connector) override {
    connector_ = std::move(connector);
  }
  void setUpWithUserID(const std::optional<std::string>&) override {
    WV_DCHECK_MAIN_THREAD();
    auto c = connector();
    if (!c) return;
    // A "setup" credential of "fail" fails set-up with code 1; any other value, or none, sets up.
    if (credential(c->credentials(), "setup", "") == "fail") {
      c->adapterDidFailToSetUpRewardBasedVideoAdWithError(
          *this, foundation::Error{"com.example.adhost.network", 1, {{"NSLocalizedDescription", "set-up failed"}}});
      return;
    }
    c->adapterDidSetUpRewardBasedVideoAd(*this);
  }
  void requestRewardBasedVideoAd() override {
    WV_DCHECK_MAIN_THREAD();
    auto c = connector();
    if (!c) return;
    // The fill mode defaults to "yes". "hang" answers nothing and leaves the request pending, "no"
    // fails with no fill, and any other value receives the ad.
    const std::string fill = credential(c->credentials(), "fill", "yes");
    if (fill == "hang") return;
    if (fill == "no") {
      c->adapterDidFailToLoadRewardBasedVideoAdwithError(
          *this, foundation::Error{"com.quillon.ads", 1, {{"NSLocalizedDescription", "no fill"}}});
      return;
    }
    c->adapterDidReceiveRewardBasedVideoAd(*this);
  }
  void presentRewardBasedVideoAdWithRootViewController(const std::shared_ptr<uikit::ViewController>& root) override {
    WV_DCHECK_MAIN_THREAD();
    auto c = connector();
    if (!c || !root) return;
    auto screen = std::make_shared<RewardVideoViewController>();
    screen->network = c->publisherId().value_or("network");
    // The callbacks hold only weak pointers, so the shown screen does not keep the adapter alive.
    std::weak_ptr<AdhostRewardAdapter> weak = shared_from_this();
    screen->onTap = [weak] {
      auto self = weak.lock();
      auto connector = self ? self->connector() : nullptr;
      if (!connector) return;
      connector->adapterDidGetAdClick(*self);
      connector->adapterWillLeaveApplication(*self);
    };
    // The close button ends the video whatever became of the adapter meanwhile; the
    // adapter tells its connector when it is still there to.
    std::weak_ptr<RewardVideoViewController> weakShown = screen;
    screen->onClose = [weak, weakShown] {
      auto shown = weakShown.lock();
      // A screen that is gone or no longer presented ignores close, so a second tap does not
      // dismiss or report twice.
      if (!shown || !shown->presentingViewController()) return;
      shown->dismissViewControllerAnimated(true, nullptr);
      auto self = weak.lock();
      // Only the screen this adapter still tracks clears screen_ and reports the close. Any other
      // screen is dismissed without a word to the connector.
      if (!self || self->screen_ != shown) return;
      self->screen_.reset();
      if (auto connector = self->connector()) connector->adapterDidCloseRewardBasedVideoAd(*self);
    };
    // If presenting fails, the message reads like "X presents Y already", naming whatever root
    // already shows, or "something".
    if (!root->presentViewController(screen, true, nullptr)) {
      // The video never shows: the connector hears it as the one failure its protocol has,
      // which reaches the host's delegate.
      const std::string why = root->className() + " presents " +
                              (root->presentedViewController() ? root->presentedViewController()->className()
                                                               : std::string("something")) +
                              " already";
      c->adapterDidFailToLoadRewardBasedVideoAdwithError(
          *this, foundation::Error{"com.example.adhost.network", 2, {{"NSLocalizedDescription", why}}});
      return;
    }
    screen_ = screen;
    c->adapterDidOpenRewardBasedVideoAd(*this);
    c->adapterDidStartPlayingRewardBasedVideoAd(*this);
    // An unparsable or missing duration falls back to 5 seconds; "2.5" gives 2.5 s.
    const double duration = QMAStringDoubleValue(credential(c->credentials(), "duration", "5")).value_or(5);
    std::weak_ptr<RewardVideoViewController> weakScreen = screen;
    dispatch::after(duration, dispatch::Queue::main(), [weak, weakScreen] {
      auto self = weak.lock();
      auto shown = weakScreen.lock();
      auto connector = self ? self->connector() : nullptr;
      // Closing first resets screen_, so shown no longer equals screen_ and no reward is given. A
      // stopped delegate or a freed adapter also gives none.
      if (!connector || !shown || shown != self->screen_) return;
      shown->finished = true;
      const auto& credentials = connector->credentials();
      // An unparsable reward_amount still rewards, with the type but with no amount.
      const auto amount = QMAStringDoubleValue(credential(credentials, "reward_amount", "5"));
      connector->adapterDidRewardUserWithReward(
          *self, QMAAdReward::initWithRewardTypeRewardAmount(
                     credential(credentials, "reward_type", "coins"),
                     amount ? QMADecimalNumber::fromNumber(foundation::Value(*amount)) : std::nullopt));
    });
  }
  // Dropping the connector makes every later step, tap and timer find none and return.
  void stopBeingDelegate() override { connector_.reset(); }

 private:
  std::shared_ptr<QMAMRewardBasedVideoAdNetworkConnectorProtocol> connector() const { return connector_.lock(); }
  std::weak_ptr<QMAMRewardBasedVideoAdNetworkConnectorProtocol> connector_;
  // The presented screen, set only after a successful present and cleared by its own close.
  std::shared_ptr<RewardVideoViewController> screen_;
};

}  // namespace

void RewardVideoViewController::viewDidLoad() {
  auto v = view();
  v->setBackgroundColor(uikit::Color::blackColor());
  // The video view fills the view and resizes with it; a tap on it runs onTap, if one is set.
  auto video = std::make_shared<VideoView>(v->bounds());
  video->setAutoresizingMask(uikit::ViewAutoresizingFlexibleWidth | uikit::ViewAutoresizingFlexibleHeight);
  std::weak_ptr<RewardVideoViewController> weak =
      std::static_pointer_cast<RewardVideoViewController>(shared_from_this());
  video->addTargetActionForControlEvents(
      [weak](const std::shared_ptr<uikit::Control>&) {
        if (auto self = weak.lock(); self && self->onTap) self->onTap();
      },
      uikit::ControlEvents::TouchUpInside);
  v->addSubview(video);
  videoView = video;
  // A 44×44 button in the top-right corner, placed from the width the view has when it loads.
  auto close = std::make_shared<uikit::Button>(uikit::Rect{v->bounds().width() - 44, 0, 44, 44});
  close->setAccessibilityLabel(kRewardCloseButtonLabel);
  close->setTitle("X");
  close->addTargetActionForControlEvents(
      [weak](const std::shared_ptr<uikit::Control>&) {
        if (auto self = weak.lock(); self && self->onClose) self->onClose();
      },
      uikit::ControlEvents::TouchUpInside);
  v->addSubview(close);
}

void registerRewardAdapterClass() {
  // Registration runs only once: a class already known by this name is left as it is.
  if (runtime::objc_getClass(kRewardAdapterClassName)) return;
  auto cls = runtime::Class::make(kRewardAdapterClassName);
  cls->addProtocol(kQMAMRewardBasedVideoAdNetworkAdapterProtocol);
  // Every instance the runtime makes of this class is a new AdhostRewardAdapter.
  cls->setFactory([](const runtime::ClassRef& c) { return std::make_shared<AdhostRewardAdapter>(c); });
  cls->addClassMethod<std::string()>("adapterVersion", [] { return std::string("adhost-reward-1"); });
  cls->addClassMethod<std::string()>("networkExtrasClass", [] { return std::string("QMAExtras"); });
  runtime::objc_registerClassPair(cls);
}

}  // namespace adhost
