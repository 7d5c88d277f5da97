#pragma once
// QMASlotOwner<Format>: answers a slot as its delegate in the name of the format that owns it
// (a banner view, an interstitial), whose own methods cannot be the delegate's: a banner's
// frame and bounds are the view's, and each format's in-app purchase delegate is the host's.
// It forwards what every such format answers; a format adds what only it answers in a
// subclass. The slot holds it weakly and the format strongly; it holds the format weakly, so
// a format that has gone answers nothing. Threads: the slot's (main thread).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ads/slots/slot.h"

template <class Format>
class QMASlotOwner : public QMASlotDelegate {
 public:
  explicit QMASlotOwner(std::weak_ptr<Format> format) : format_(std::move(format)) {}

  std::optional<std::shared_ptr<QMAInAppPurchaseDelegate>> inAppPurchaseDelegate() const override {
    auto f = format();
    if (!f) return std::nullopt;
    return f->inAppPurchaseDelegate();
  }
  std::optional<bool> slotShouldLoadRequest(QMASlot& slot, const std::shared_ptr<QMARequest>& request) override {
    auto f = format();
    return f ? f->slotShouldLoadRequest(slot, request) : std::nullopt;
  }
  std::optional<bool> slotShouldPreemptInProgressRequest(QMASlot& slot) override {
    auto f = format();
    return f ? f->slotShouldPreemptInProgressRequest(slot) : std::nullopt;
  }
  std::optional<foundation::Value> coordinatesOfContentInScreen(const uikit::Screen& screen) override {
    auto f = format();
    return f ? f->coordinatesOfContentInScreen(screen) : std::nullopt;
  }
  void slotDidReceiveAppEventWithInfo(QMASlot& slot, const std::string& name,
                                      const std::optional<std::string>& info) override {
    if (auto f = format()) f->slotDidReceiveAppEventWithInfo(slot, name, info);
  }
  std::optional<bool> slotNotifyPublisherToRenderCustomRenderingAdError(QMASlot& slot, const std::shared_ptr<QMAAd>& ad,
                                                                       std::optional<foundation::Error>* error) override {
    auto f = format();
    return f ? f->slotNotifyPublisherToRenderCustomRenderingAdError(slot, ad, error) : std::nullopt;
  }
  void slotWillLoadAdWithRequest(QMASlot& slot, const std::shared_ptr<QMARequest>& request) override {
    if (auto f = format()) f->slotWillLoadAdWithRequest(slot, request);
  }

 protected:
  // The format, or null once it has gone.
  std::shared_ptr<Format> format() const { return format_.lock(); }

 private:
  std::weak_ptr<Format> format_;
};
