/*
 * Builds the settings application's window and navigation at launch, loads the settings file into
 * public fields that the screens read and write, and saves those fields back by merging them into
 * whatever the file holds at save time. A snapshot of the file as last read or saved (stored_)
 * lets a save tell this application's changes from values already in the file. A failed save rolls
 * the fields back to that same snapshot. The app list is asked of a named messaging center and
 * sorted into rows keyed by position. Theme colours, the fingerprint cover and alerts posted to
 * the main run loop complete the delegate.
 */
#include "settings-app/app_delegate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hooklib/shared/settings_file.h"
#include "platform/corefoundation/core_foundation.h"
#include "hooklib/shared/string_table.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/property_list.h"
#include "platform/ipc/messaging_center.h"
#include "platform/ipc/notify_center.h"
#include "platform/localauthentication/la_context.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/table_view.h"
#include "settings-app/bc_navigation_controller.h"
#include "settings-app/entries.h"
#include "settings-app/root_view_controller.h"

namespace wardvane::app {

namespace la = localauthentication;
using foundation::Value;

// Null when the running application's delegate is of another type, since the cast is dynamic.
std::shared_ptr<AppDelegate> AppDelegate::shared() {
  return std::dynamic_pointer_cast<AppDelegate>(uikit::Application::sharedApplication()->delegate());
}

void registerAppDelegateClass() {
  // The factory makes a new AppDelegate each time it is called.
  uikit::registerApplicationDelegateClass("AppDelegate", [] { return std::make_shared<AppDelegate>(); });
}

// ---- lifecycle ----

void AppDelegate::applicationDidFinishLaunching(const std::shared_ptr<uikit::Application>& app) {
  // The string table is filled before anything can ask for a decoded string. The settings are
  // loaded before the bar is styled and the lock runs, since both read them (uiTheme, useTouchID).
  initializeApplicationStrings();
  loadSettings();

  window = std::make_shared<uikit::Window>(uikit::Screen::mainScreen().bounds());
  window->layer().cornerRadius = 4.0;
  window->layer().masksToBounds = true;
  window->setAutoresizesSubviews(true);

  rootViewController = std::make_shared<RootViewController>();
  // The navigation controller must exist before styleNavigationBar and authenticateWithTouchID,
  // which both return early without it.
  navigationController = std::make_shared<BCNavigationController>(rootViewController);
  if (app) app->setStatusBarStyle(uikit::StatusBarStyle::LightContent);
  styleNavigationBar();
  window->setRootViewController(navigationController);
  window->makeKeyAndVisible();
  authenticateWithTouchID();
}

void AppDelegate::applicationWillEnterForeground(const std::shared_ptr<uikit::Application>&) {
  getApplications();
  // The rows must show the list just fetched, or a tap would open another app than the
  // one its row shows. A list screen that is not shown now builds its rows when it is.
  if (rootViewController) rootViewController->tableView()->reloadData();
  // Locks again on each return to the foreground, when the lock is switched on.
  authenticateWithTouchID();
}

void AppDelegate::styleNavigationBar() {
  if (!navigationController) return;
  auto bar = navigationController->navigationBar();
  bar->setTitleTextColor(navigationBarTintColor());
  bar->setTranslucent(false);
  bar->setTintColor(navigationBarTintColor());
  bar->setBarTintColor(navigationBarColor());
}

// ---- settings file ----

namespace {
// Declared here so loadSettings can use it; it is defined further down, beside keepAside.
bool isRegularFile(const std::string& path);
}  // namespace

void AppDelegate::loadSettings() {
  // Defaults are set first, so a missing or unreadable file, or a key absent from a readable one,
  // leaves these values. The records are not reset here.
  isEnabled = true;
  showAlerts = true;
  uiTheme = 0;
  sortType = 0;
  useTouchID = false;
  showHiddenApps = false;
  // Kept for prefersAlertStyle, which compares it against a threshold.
  coreVersionNumber = float(corefoundation::kCFCoreFoundationVersionNumber());
  colorThemes = initializeThemes();

  auto path = wardvane::settingsFilePath();
  std::optional<Dictionary> file;
  if (path && foundation::fileExists(*path)) {
    file = wardvane::readSettingsFile(*path);
    // Unreadable: the defaults stand and the records stay, as for a file without keys. What
    // the user is told is what the next change will do with what is there: a file is kept
    // aside, a file behind a link is replaced, and no file at all is never replaced.
    if (!file && !std::exchange(toldUnreadable_, true)) {
      struct stat target{};
      // stat follows a symbolic link, while isRegularFile uses lstat. A regular file itself takes
      // the first branch, a link to a regular file the second, and anything else the third. When
      // stat fails, target stays zeroed and the message reads "it is not a regular file".
      const bool aFile = ::stat(path->c_str(), &target) == 0 && S_ISREG(target.st_mode);
      if (isRegularFile(*path))
        tellSettingsFileDamaged(
            "The settings file could not be read, so the settings shown may not be those in force. The next change "
            "writes a new file and keeps the damaged one beside it.");
      else if (aFile)
        tellSettingsFileDamaged(
            "The settings file could not be read, so the settings shown may not be those in force. The next change "
            "writes a new file in its place.");
      else
        tellUser("Settings File Unreadable",
                 "The settings file " + *path + " could not be read: " +
                     (S_ISDIR(target.st_mode)    ? "it is a folder, not a file"
                      : S_ISFIFO(target.st_mode) ? "it is a FIFO, not a file"
                                                 : "it is not a regular file") +
                     ". The settings shown may not be those in force, and no change can be saved until it is a file.");
    }
  }
  if (file) {
    toldUnreadable_ = false;
    // Each key is taken only when present with the expected type; otherwise the default above
    // stands.
    if (auto v = wardvane::settingsBool(*file, wardvane::kIsEnabledKey)) isEnabled = *v;
    if (auto v = wardvane::settingsBool(*file, wardvane::kShowAlertsKey)) showAlerts = *v;
    if (auto v = wardvane::settingsBool(*file, wardvane::kShowHiddenAppsKey)) showHiddenApps = *v;
    if (auto v = wardvane::settingsBool(*file, wardvane::kUseTouchIDKey)) useTouchID = *v;
    if (auto v = wardvane::settingsInt(*file, wardvane::kUIThemeKey)) uiTheme = *v;
    if (auto v = wardvane::settingsInt(*file, wardvane::kSortTypeKey)) sortType = *v;
    // Records are replaced only when the file holds them; otherwise the records in memory stay.
    if (auto records = wardvane::settingsRecords(*file)) wardvaneions = *records;
  }
  // This is the baseline for mergedInto and for the rollback in saveSettings. It is taken after a
  // failed read too, so the next save counts as changed only what differs from these values.
  stored_ = fields();
}

AppDelegate::Stored AppDelegate::fields() const {
  return Stored{isEnabled, showAlerts, useTouchID, showHiddenApps, sortType, uiTheme, wardvaneions};
}

Dictionary AppDelegate::mergedInto(Dictionary file, const Stored& mine, bool everything) const {
  // A value is written when writing everything, when it changed here since stored_, or when the
  // file lacks it as a readable value of its type. Otherwise the file's value stays. Example:
  // stored_.sortType 0, mine 0 and file 2 keeps 2; mine 1 writes 1.
  auto put = [&](const char* key, Value value, bool changed, bool readable) {
    if (everything || changed || !readable) file[key] = std::move(value);
  };
  auto flag = [&](const char* key, bool now, bool was) {
    put(key, now, now != was, wardvane::settingsBool(file, key).has_value());
  };
  auto number = [&](const char* key, std::int32_t now, std::int32_t was) {
    put(key, now, now != was, wardvane::settingsInt(file, key).has_value());
  };
  flag(wardvane::kIsEnabledKey, mine.isEnabled, stored_.isEnabled);
  flag(wardvane::kShowAlertsKey, mine.showAlerts, stored_.showAlerts);
  flag(wardvane::kShowHiddenAppsKey, mine.showHiddenApps, stored_.showHiddenApps);
  flag(wardvane::kUseTouchIDKey, mine.useTouchID, stored_.useTouchID);
  number(wardvane::kUIThemeKey, mine.uiTheme, stored_.uiTheme);
  number(wardvane::kSortTypeKey, mine.sortType, stored_.sortType);

  // Example: stored_ holds {a,b}, mine holds {a unchanged, c}, and the file holds {a', b, d}. Then
  // c is added, b is erased as removed here, d stays, and a' stays because a did not change here.
  const auto* inFile = wardvane::settingsRecords(file);
  Dictionary records = inFile ? *inFile : Dictionary{};
  static const Dictionary kNone;
  const Dictionary& was = stored_.records ? *stored_.records : kNone;
  const Dictionary& now = mine.records ? *mine.records : kNone;
  for (const auto& [id, record] : now)
    if (auto it = was.find(id); everything || it == was.end() || it->second != record) records[id] = record;
  for (const auto& [id, record] : was)
    if (!now.count(id)) records.erase(id);
  // The records key is always written, even as an empty dictionary.
  file[wardvane::kRecordsKey] = std::move(records);
  return file;
}

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st{};
  // lstat, so a symbolic link never counts, even one pointing at a regular file.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A second name for the damaged file, the first of "<path>.damaged", "<path>.damaged-2"...
// that is free: the file itself stays whole whatever replaces it under its own name.
std::optional<std::string> keepAside(const std::string& path) {
  for (int n = 1; n <= 100; ++n) {
    std::string aside = path + ".damaged" + (n == 1 ? "" : "-" + std::to_string(n));
    // link gives the same file a second name. EEXIST means the name is taken and the next number
    // is tried. Any other error, or all 100 names taken, gives nullopt.
    if (::link(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool AppDelegate::saveSettings(std::optional<Dictionary> dictionary) {
  // Ensures mine carries a records dictionary, so the records are compared and written.
  if (!wardvaneions) wardvaneions = Dictionary{};
  const Stored mine = fields();
  auto path = wardvane::settingsFilePath();
  // Without a path nothing is saved, yet the notification still goes out and the result is false.
  if (!path) {
    std::fprintf(stderr, "WardvaneApp: the settings path does not decipher; the settings were not saved\n");
    ipc::DarwinNotifyCenter::shared().postNotification(wardvane::kSettingsChangedNotification);
    return false;
  }
  std::optional<std::string> keptAs;
  bool notKept = false;
  // The callback reads the file afresh and returns the contents to write. When it returns nothing,
  // written is false.
  bool written = foundation::updatePropertyListFile(*path, [&]() -> std::optional<Value> {
    auto file = wardvane::readSettingsFile(*path);
    // Only a regular file itself is kept aside. A link, a missing file or a non-file path goes
    // straight on to the write.
    if (!file && isRegularFile(*path)) {
      keptAs = keepAside(*path);
      if (!keptAs) {
        notKept = true;
        return std::nullopt;
      }
    }
    Dictionary start = file ? std::move(*file) : Dictionary{};
    // Keys of dictionary go over the file as read. mergedInto then lays this application's changed
    // keys over them and rebuilds the records key from the records left there.
    if (dictionary)
      for (auto& [key, value] : *dictionary) start[key] = value;
    // Without a readable file, everything of this application is written.
    return Value(mergedInto(std::move(start), mine, !file));
  });
  if (written) {
    // Only a save that wrote becomes the new baseline.
    stored_ = mine;
    toldUnreadable_ = false;
  }
  if (keptAs) {
    std::fprintf(stderr, "WardvaneApp: the settings file %s could not be read; it is kept as %s\n", path->c_str(),
                 keptAs->c_str());
    tellSettingsFileDamaged("The settings file could not be read. It is kept as " +
                            std::filesystem::path(*keptAs).filename().string() +
                            (written ? ", and a new file holds the settings shown here." : "."));
  } else if (notKept) {
    std::fprintf(stderr,
                 "WardvaneApp: the settings file %s could not be read nor kept aside; the settings were not saved\n",
                 path->c_str());
    tellSettingsFileDamaged("The settings file could not be read nor kept aside, so the change was not saved.");
  }
  const int error = errno;
  // notKept already alerted the user, so the second alert is skipped.
  if (!written && !notKept) {
    const std::string why = whyNotWritten(*path, error);
    std::fprintf(stderr, "WardvaneApp: could not write the settings file %s: %s\n", path->c_str(), why.c_str());
    tellUser("Settings Not Saved", "The settings file " + *path + " could not be written: " + why +
                                       ". The change was not saved.");
  }
  // The fields roll back to the baseline, and the table on top is reloaded so it shows the
  // restored values.
  if (!written) {
    // What the user changed is not in force: the screen shows what is.
    isEnabled = stored_.isEnabled;
    showAlerts = stored_.showAlerts;
    useTouchID = stored_.useTouchID;
    showHiddenApps = stored_.showHiddenApps;
    sortType = stored_.sortType;
    uiTheme = stored_.uiTheme;
    wardvaneions = stored_.records;
    if (navigationController)
      if (auto table = std::dynamic_pointer_cast<uikit::TableViewController>(navigationController->topViewController()))
        table->tableView()->reloadData();
  }
  // Posted whatever the outcome, as on the early return above.
  ipc::DarwinNotifyCenter::shared().postNotification(wardvane::kSettingsChangedNotification);
  return written;
}

std::string AppDelegate::whyNotWritten(const std::string& path, int error) {
  struct stat st{};
  // A link, or a path lstat cannot examine, falls through to errno's text. A folder, a FIFO or
  // another non-regular file gets a plain reason instead.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return "it is a folder, not a file";
    if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a file";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  }
  return std::strerror(error);
}

void AppDelegate::tellUser(std::string title, std::string message) {
  // A weak reference, so a pending alert does not keep the delegate alive. The block runs later on
  // the main run loop.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  dispatch::RunLoop::main().performBlock([weak, title = std::move(title), message = std::move(message)] {
    auto self = weak.lock();
    if (!self || !self->navigationController) return;
    // Walks to the last presented controller, so the alert goes over any alert or sheet already
    // shown.
    std::shared_ptr<uikit::ViewController> top = self->navigationController;
    while (auto presented = top->presentedViewController()) top = presented;
    auto alert =
        uikit::AlertController::alertControllerWithTitleMessagePreferredStyle(title, message, uikit::AlertControllerStyle::Alert);
    alert->addAction(uikit::AlertAction::actionWithTitleStyleHandler("Ok", uikit::AlertActionStyle::Default, nullptr));
    top->presentViewController(alert, true, nullptr);
  });
}

void AppDelegate::tellSettingsFileDamaged(std::string message) { tellUser("Settings File Damaged", std::move(message)); }

// ---- app list ----

void AppDelegate::getApplications() {
  // Reset first, so a failed ask leaves no earlier reply, and the list then sorts to empty. A
  // center name that cannot be decoded also leaves it empty, with nothing logged.
  appListInformation.reset();
  if (auto name = getApplicationStringWithID(wardvane::kMessagingCenterNameString)) {
    auto center = ipc::DistributedMessagingCenter::centerNamed(*name);
    ipc::rocketbootstrap_distributedmessagingcenter_apply(center);
    center->setReplyTimeout(wardvane::kAppListReplyTimeout);
    // The request carries the current showHiddenApps, so a change to it takes effect only on the
    // next ask.
    Dictionary request{{wardvane::kShowHiddenKey, showHiddenApps}};
    appListInformation = center->sendMessageAndReceiveReplyName(wardvane::kGetAppListInformationMessage, request);
    // On a phone the home screen is always up; here it may not be yet. What the list shows
    // stays as on a phone (empty, asked again as it shows), and the log says why.
    if (!appListInformation && !std::exchange(toldNoHomeScreen_, true))
      std::fprintf(stderr,
                   "WardvaneApp: the home screen did not answer (%s): the list of apps is empty until it is asked "
                   "again, as the list screen shows or the application comes to the foreground\n",
                   center->lastError().c_str());
    // Clears the flag, so the next silence is logged again.
    if (appListInformation) toldNoHomeScreen_ = false;
  }
  allApplications = sortApplications(sortType);
}

namespace {
// Case-insensitive comparison of two names; absent names come first.
int compareNames(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // An absent name sorts before a present one: a absent and b present gives 0 - 1 = -1. Both
  // absent gives 0.
  if (!a || !b) return int(bool(a)) - int(bool(b));
  std::size_t n = std::min(a->size(), b->size());
  for (std::size_t i = 0; i < n; ++i) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    // Example: "abc" against "ABD" gives -1 at 'c' < 'd'.
    int ca = std::tolower(static_cast<unsigned char>((*a)[i]));
    int cb = std::tolower(static_cast<unsigned char>((*b)[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // With an equal common prefix, the shorter name comes first: "ab" before "abc".
  return a->size() == b->size() ? 0 : (a->size() < b->size() ? -1 : 1);
}
}  // namespace

Dictionary AppDelegate::sortApplications(std::int32_t type) const {
  // These pointers point into appListInformation and are used only within this call.
  std::vector<const Dictionary*> entries;
  if (appListInformation) {
    auto it = appListInformation->find(wardvane::kApplicationsArrayKey);
    if (it != appListInformation->end())
      if (auto array = it->second.asArray())
        for (auto& v : *array)
          if (auto d = v.asDictionary()) entries.push_back(d);
  }
  // Any type other than display name or date modified sorts by data usage.
  if (type == kSortByDisplayName) {
    std::stable_sort(entries.begin(), entries.end(), [](const Dictionary* a, const Dictionary* b) {
      return compareNames(entryString(*a, wardvane::kDisplayNameKey), entryString(*b, wardvane::kDisplayNameKey)) < 0;
    });
  } else {
    // Newest or biggest first; entries without the number last.
    const char* key = type == kSortByDateModified ? wardvane::kModificationDateKey : wardvane::kDataUsageKey;
    std::stable_sort(entries.begin(), entries.end(), [key](const Dictionary* a, const Dictionary* b) {
      auto x = entryNumber(*a, key), y = entryNumber(*b, key);
      // x present and y absent gives true. Both absent gives false, so the stable sort keeps their
      // reply order.
      if (!x || !y) return bool(x) && !y;
      return *x > *y;
    });
  }
  Dictionary out;
  // Rows are keyed "0", "1", ... in sorted order, each a copy of its entry.
  for (std::size_t i = 0; i < entries.size(); ++i) out[std::to_string(i)] = *entries[i];
  return out;
}

// ---- themes ----

const Theme& AppDelegate::currentTheme() const {
  // The fallback is built once and used while colorThemes is empty. A theme number out of range
  // takes the first theme, so the list must not be empty.
  static const auto fallback = initializeThemes();
  const auto& themes = colorThemes.empty() ? fallback : colorThemes;
  if (uiTheme < 0 || std::size_t(uiTheme) >= themes.size()) return *themes[0];
  return *themes[std::size_t(uiTheme)];
}

std::string AppDelegate::themeName() const { return currentTheme().themeName; }
Color AppDelegate::tableViewBackgroundColor() const { return currentTheme().mainBackgroundColor; }
Color AppDelegate::tableViewSeparatorColor() const { return currentTheme().cellSeparatorColor; }
Color AppDelegate::tableViewCellColor() const { return currentTheme().cellColor; }
Color AppDelegate::tableViewTextColor() const { return currentTheme().cellTextColor; }
Color AppDelegate::navigationBarColor() const { return currentTheme().navigationBarBackgroundColor; }
Color AppDelegate::navigationBarTintColor() const { return currentTheme().navigationBarTintColor; }

// ---- fingerprint lock ----

void AppDelegate::authenticateWithTouchID() {
  // Needs both the setting and a navigation controller to hold the cover.
  if (!useTouchID || !navigationController) return;
  auto nav = navigationController;
  auto cover = nav->vibrancyEffectView;
  // An existing cover is removed and added again, so it ends up above subviews added since.
  if (cover) {
    cover->removeFromSuperview();
  } else {
    auto bounds = uikit::Screen::mainScreen().bounds();
    cover = std::make_shared<uikit::VisualEffectView>(uikit::BlurEffect::effectWithStyle(uikit::BlurEffectStyle::Dark));
    cover->setAlpha(double(0.65f));
    cover->setFrame({0, 0, bounds.size.width, bounds.size.height});
    cover->setAutoresizingMask(63);
    nav->vibrancyEffectView = cover;
  }
  nav->view()->addSubview(cover);

  la::LAContext context;
  // The cover is already up at this point, and only a successful check takes it down.
  if (!context.canEvaluatePolicy(la::LAPolicy::DeviceOwnerAuthenticationWithBiometrics, nullptr)) return;
  // A weak reference, so a pending reply does not keep a dropped cover alive.
  std::weak_ptr<uikit::View> weakCover = cover;
  context.evaluatePolicyLocalizedReasonReply(
      la::LAPolicy::DeviceOwnerAuthenticationWithBiometrics, "Unlock with TouchID",
      [weakCover](bool success, std::optional<la::LAError> error) {
        // The view is changed on the main run loop. A failed check or any error leaves the cover
        // in place.
        dispatch::RunLoop::main().performBlock([weakCover, success, error] {
          if (!success || error) return;
          if (auto c = weakCover.lock()) c->removeFromSuperview();
        });
      });
}

bool AppDelegate::canAuthenticateWithTouchId() const {
  // Availability is checked before a context is made.
  if (!la::LAContext::isAvailable()) return false;
  return la::LAContext().canEvaluatePolicy(la::LAPolicy::DeviceOwnerAuthenticationWithBiometrics, nullptr);
}

// ---- string table ----

void AppDelegate::initializeApplicationStrings() {
  const auto& table = wardvane::applicationStrings();
  // Copies one entry for each of the array's 9 slots, so the table must hold at least that many.
  for (std::size_t i = 0; i < applicationStrings.size(); ++i) applicationStrings[i] = std::string(table[i]);
}

std::optional<std::string> AppDelegate::getApplicationStringWithID(int index) const {
  // An index out of range gives nullopt. An index in range is decoded with kKeyString and gives
  // nullopt when decoding fails.
  if (index < 0 || std::size_t(index) >= applicationStrings.size()) return std::nullopt;
  return decodeStringWithKey(applicationStrings[std::size_t(index)], std::string(wardvane::kKeyString));
}

std::optional<std::string> AppDelegate::decodeStringWithKey(const std::string& text, const std::string& key) const {
  // Forwards to the shared library's decoder; encodeStringWithKey below forwards the same way.
  return wardvane::decodeStringWithKey(text, key);
}

std::optional<std::string> AppDelegate::encodeStringWithKey(const std::string& text, const std::string& key) const {
  return wardvane::encodeStringWithKey(text, key);
}

}  // namespace wardvane::app
