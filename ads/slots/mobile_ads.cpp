/*
 * Starts an optional analytics service that is found at run time by class name, and switches off
 * purchase and crash reporting on request. configureWithApplicationCodeTrackingID first checks the
 * application code's form, then looks up a settings class and a shared service object. Only when
 * both exist does it enable the settings service, build a settings object from the code and
 * tracking ID, hand it to the service and start it. Each lookup runs once under one mutex and
 * caches its result, including a missing one, until resetSettingsServiceLookupForTesting clears
 * the cache.
 */
#include "ads/slots/mobile_ads.h"

#include <regex>

#include "ads/services/ad_settings_parameters.h"
#include "ads/services/crash_reporter.h"
#include "ads/services/in_app_purchase_reporter.h"
#include "ads/services/logging.h"
#include "platform/foundation/format.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/annotated_mutex.h"

namespace {

// The looked-up flags are kept apart from the references, so a lookup that found nothing is
// remembered too and is not retried on the next call.
struct SettingsServiceClasses {
  dispatch::Mutex mu;
  bool settingsLookedUp WV_GUARDED_BY(mu) = false;
  bool serviceLookedUp WV_GUARDED_BY(mu) = false;
  runtime::ClassRef settingsClass WV_GUARDED_BY(mu);
  runtime::Id service WV_GUARDED_BY(mu);
};

SettingsServiceClasses& lookups() {
  // Allocated once and never destroyed, so calls made while static objects are being destroyed
  // still find it.
  static SettingsServiceClasses* classes = new SettingsServiceClasses;
  return *classes;
}

// A class whose instances cannot be made with the code counts as missing.
runtime::ClassRef settingsClass() {
  auto& l = lookups();
  dispatch::MutexLock lock(l.mu);
  if (!l.settingsLookedUp) {
    l.settingsLookedUp = true;
    auto cls = runtime::objc_getClass(QMAMobileAds::kSettingsClassName);
    // A class that exists but lacks the initializer leaves settingsClass empty, the same as a
    // missing class.
    if (cls && cls->instancesRespondToSelector("initWithMobileAdsId:trackingId:")) l.settingsClass = cls;
  }
  return l.settingsClass;
}

runtime::Id settingsService() {
  auto& l = lookups();
  dispatch::MutexLock lock(l.mu);
  if (!l.serviceLookedUp) {
    l.serviceLookedUp = true;
    auto cls = runtime::objc_getClass(QMAMobileAds::kSettingsServiceClassName);
    if (cls && cls->respondsToClassSelector("sharedInstance")) {
      auto shared = runtime::msgSendClass<runtime::Id()>(cls, "sharedInstance");
      // The service is kept only if its shared instance answers all three selectors that
      // configureWithApplicationCodeTrackingID sends; otherwise service stays empty.
      if (runtime::respondsToSelector(shared, "mobileAdsDefaultSettings") &&
          runtime::respondsToSelector(shared, "setMobileAdsDefaultSettings:") && runtime::respondsToSelector(shared, "start"))
        l.service = shared;
    }
  }
  return l.service;
}

}  // namespace

bool QMAMobileAds::isValidApplicationCode(const std::optional<std::string>& applicationCode) {
  // regex_match needs the whole string to match, lowercase only: "qa-app-abc~123" passes, while
  // "QA-app-abc~123" or "qa-app-abc" without the "~" part fails.
  static const std::regex pattern("qa-app-[a-z0-9_-]+~[a-z0-9_-]+");
  // An absent code is invalid without reaching the regex.
  return applicationCode && std::regex_match(*applicationCode, pattern);
}

void QMAMobileAds::configureWithApplicationCode(const std::optional<std::string>& applicationCode) {
  configureWithApplicationCodeTrackingID(applicationCode, std::nullopt);
}

void QMAMobileAds::configureWithApplicationCodeTrackingID(const std::optional<std::string>& applicationCode,
                                                          const std::optional<std::string>& trackingID) {
  // On an invalid code only the log line is written; no lookup happens and nothing changes.
  if (!isValidApplicationCode(applicationCode)) {
    QMALogger::sharedInstance()->logPublicMessage(
        foundation::stringWithFormat("Application code %@ is invalid, unable to start analytics.",
                                     applicationCode ? foundation::Value(*applicationCode) : foundation::Value()));
    return;
  }
  auto cls = settingsClass();
  auto service = settingsService();
  if (!cls || !service) {
    QMALogger::sharedInstance()->logPublicMessage(
        "Analytics is unavailable. Please use the default Quillon Mobile Ads SDK to enable this service.");
    return;
  }
  // The settings-service flag is set only after both lookups have succeeded.
  QMAAdSettingsParameters::sharedInstance().setSettingsServiceEnabled(true);
  auto settings = runtime::msgSend<runtime::Id(std::string, std::optional<std::string>)>(
      cls->createInstance(), "initWithMobileAdsId:trackingId:", *applicationCode, trackingID);
  runtime::msgSend<void(runtime::Id)>(service, "setMobileAdsDefaultSettings:", settings);
  runtime::msgSend<void()>(service, "start");
}

void QMAMobileAds::disableAutomatedInAppPurchaseReporting() {
  QMAInAppPurchaseTransactionReporter::sharedInstance()->disableReporting();
}

void QMAMobileAds::disableSDKCrashReporting() { QMACrashReporter::sharedInstance()->disableReporting(); }

// Clearing both flags makes the next settingsClass or settingsService call look up again.
void QMAMobileAds::resetSettingsServiceLookupForTesting() {
  auto& l = lookups();
  dispatch::MutexLock lock(l.mu);
  l.settingsLookedUp = l.serviceLookedUp = false;
  l.settingsClass.reset();
  l.service.reset();
}
