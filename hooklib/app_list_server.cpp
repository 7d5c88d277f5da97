/*
 * Builds the app-list reply: for each app the list library reports, it asks the home screen's
 * application controller for the app object, leaves out hidden identifiers unless showHidden is
 * true, and copies date, data usage, identifier, name and a PNG of the 59-size icon into an entry.
 * PNGs come from a process-wide cache, pruned after each reply to the identifiers installed now.
 */
#include "hooklib/icon_cache.h"
#include "hooklib/shared/settings_file.h"
#include "hooklib/wardvane.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/runtime/runtime.h"
#include "platform/springboard/application_list.h"
#include "platform/springboard/home_screen.h"
#include "platform/uikit/image.h"

namespace wardvane {

namespace sig = springboard::sig;

IconPNGCache& Wardvane::appListIconCache() {
  // Built on first use and shared by every request, so encodings survive from one reply to the
  // next.
  static IconPNGCache cache;  // lives as long as the server, which lives as long as the process
  return cache;
}

Dictionary Wardvane::getAppListInformationWithUserInfo(const std::string&, const Dictionary& userInfo) {
  WV_DCHECK_MAIN_THREAD();
  // An absent key counts as false; the tests show a string such as "YES" also leaves hidden apps
  // out.
  bool showHidden = settingsBool(userInfo, kShowHiddenKey).value_or(false);
  foundation::Array entries;
  auto& list = springboard::ALApplicationList::sharedApplicationList();
  auto& icons = appListIconCache();
  uikit::PNGEncoder encoder;
  const auto applications = list.applications();
  std::vector<std::string_view> installed;
  installed.reserve(applications.size());
  // The home screen's one application controller, asked for each app.
  auto controllerClass = runtime::objc_getClass("SBApplicationController");
  auto controller = runtime::msgSendClass<sig::SharedInstance>(controllerClass, "sharedInstance");
  for (const auto& [bundleIdentifier, listedName] : applications) {
    // Recorded before either skip below, so the prune at the end keeps the icons of hidden apps
    // too.
    installed.push_back(bundleIdentifier);
    auto application = runtime::msgSend<sig::ApplicationWithBundleIdentifier>(
        controller, "applicationWithBundleIdentifier:", bundleIdentifier);
    if (!showHidden && isHiddenIdentifier(bundleIdentifier)) continue;
    // Without an application object there is no identifier or name to send.
    if (!application) continue;
    Dictionary entry;
    entry[kModificationDateKey] = runtime::msgSend<sig::ModificationDate>(application, "modificationDate");
    entry[kDataUsageKey] = runtime::msgSend<sig::DataUsage>(application, "dataUsage");
    entry[kBundleIdentifierKey] = runtime::msgSend<sig::BundleIdentifier>(application, "bundleIdentifier");
    entry[kDisplayNameKey] = runtime::msgSend<sig::DisplayName>(application, "displayName");
    // Entries whose app has no icon from the list library get no icon key at all.
    if (auto png = icons.pngForIcon(bundleIdentifier, list.iconOfSizeForDisplayIdentifier(59, bundleIdentifier), encoder))
      entry[kIconImageKey] = *png;
    entries.emplace_back(std::move(entry));
  }
  icons.keepOnly(installed);
  Dictionary reply;
  reply[kApplicationsArrayKey] = std::move(entries);
  return reply;
}

}  // namespace wardvane
