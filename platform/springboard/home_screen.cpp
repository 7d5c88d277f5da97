/*
 * Builds a home screen from runtime classes named as in kClassNames, registers them, and wires
 * their methods back to this HomeScreen, which records what happens as event strings. install
 * makes one set of screen objects and, for each app, an icon, its views, a switcher card, a
 * display item and an application object, then fills the shared application list. The driver
 * methods send real messages through the runtime, so a hook on a class sees them, and an opened
 * app is recorded as "opened <id>". loadInstalledAppsFixture reads apps from JSON and refuses any
 * malformed entry.
 */
#include "platform/springboard/home_screen.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "platform/springboard/application_list.h"

namespace springboard {

using runtime::ClassRef;
using runtime::Id;
using runtime::msgSend;

namespace {

// Objects that carry host data next to their instance variables.
struct IconObject : runtime::Object {
  // Host data sits in a C++ member rather than an ivar, so only the methods defined in install can
  // read it, through as<IconObject>.
  IconObject(ClassRef c, std::string id) : Object(std::move(c)), bundleID(std::move(id)) {}
  std::string bundleID;
};
struct DisplayItemObject : runtime::Object {
  DisplayItemObject(ClassRef c, std::string id) : Object(std::move(c)), displayIdentifier(std::move(id)) {}
  std::string displayIdentifier;
};
struct ApplicationObject : runtime::Object {
  ApplicationObject(ClassRef c, const InstalledApp& a) : Object(std::move(c)), app(a) {}
  InstalledApp app;
};

template <typename T>
T& as(const Id& self) {
  // A static_cast with no check: self must really be a T, so these methods work only on objects
  // that install builds with make_shared<T>.
  return static_cast<T&>(*self);
}

// The app an object on screen stands for, read the way the home screen itself does.
std::string bundleIDOfIconHolder(const Id& holder) {
  // Both steps go through msgSend, so a hook on icon or applicationBundleID changes which app is
  // opened. A null holder or icon yields a default result, because a message to null answers the
  // zero value.
  auto icon = msgSend<sig::Icon>(holder, "icon");
  return msgSend<sig::ApplicationBundleID>(icon, "applicationBundleID");
}

// The classes install can define; classNames exposes them so callers can name which to leave out.
const std::vector<std::string> kClassNames = {
    "SpringBoard",
    "SBLockScreenViewController",
    "SBIconImageView",
    "SBDeckSwitcherViewController",
    "SBHomeScreenWindow",
    "SBDeckSwitcherItemContainer",
    "SBAppSwitcherController",
    "SBAppSwitcherIconController",
    "SBIconController",
    "SBApplicationController",
    "SBApplication",
    "SBIcon",
    "SBIconView",
    "SBDisplayItem",
    "SBHomeScreenViewController",
    "SBAppSwitcherScrollView",
};

// A fixture's value as an error message shows it: short JSON.
std::string describe(const foundation::Value& v) {
  // Containers are named by kind only. Other values are serialized and, when longer than 40
  // characters, cut to 37 plus "...".
  if (v.asArray()) return "an array";
  if (v.asDictionary()) return "an object";
  auto text = foundation::jsonSerialize(v);
  return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

}  // namespace

const std::vector<std::string>& HomeScreen::classNames() { return kClassNames; }

// Returns the apps, or nullopt at the first problem with "path: message" stored in *error when
// error is given.
std::optional<std::vector<InstalledApp>> loadInstalledAppsFixture(const std::string& path, std::string* error) {
  auto fail = [&](std::string message) -> std::optional<std::vector<InstalledApp>> {
    if (error) *error = path + ": " + message;
    return std::nullopt;
  };
  auto bytes = foundation::readFileBytes(path);
  if (!bytes) return fail("cannot read the file");
  std::string why;
  auto root =
      foundation::jsonParse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &why);
  if (!root) return fail(why.empty() ? "not JSON" : why);
  const foundation::Array* list = root->asArray();
  // Accepts a bare array or an object with an "apps" array; anything else fails.
  if (!list && root->asDictionary()) list = foundation::arrayForKey(*root->asDictionary(), "apps");
  if (!list) return fail("expected an array of apps, or {\"apps\": [...]}");
  // Relative icon paths are resolved against the fixture's folder, not the working directory.
  auto folder = std::filesystem::path(path).parent_path();
  std::vector<InstalledApp> apps;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto* d = (*list)[i].asDictionary();
    // Errors name the entry by index, and by identifier once it is known, as in "app 2 (a.b)".
    std::string where = "app " + std::to_string(i);
    if (!d) return fail(where + ": not an object");
    InstalledApp a;
    // A key of the wrong type is refused, never read as its default: a typo in a fixture
    // must not quietly become another app.
    auto field = [&](const char* key) -> const foundation::Value* {
      auto it = d->find(key);
      return it == d->end() ? nullptr : &it->second;
    };
    const auto* idValue = field("bundleIdentifier");
    if (!idValue) return fail(where + ": missing \"bundleIdentifier\"");
    if (!idValue->asString() || idValue->asString()->empty())
      return fail(where + ": \"bundleIdentifier\" must be a non-empty string, not " + describe(*idValue));
    const auto& id = *idValue->asString();
    // A command names an app by the rest of its line, which loses white space at either
    // end: such an identifier could never be named.
    constexpr std::string_view kEdgeSpace = " \t\r";
    // front and back always have a character to read, because empty identifiers were refused
    // above.
    if (kEdgeSpace.find(id.front()) != std::string_view::npos || kEdgeSpace.find(id.back()) != std::string_view::npos)
      return fail(where + ": \"bundleIdentifier\" " + describe(*idValue) + " begins or ends with white space");
    where += " (" + id + ")";
    // A repeated identifier fails the whole load instead of shadowing the earlier app.
    if (!seen.insert(id).second) return fail(where + ": duplicate bundle identifier " + id);
    a.bundleIdentifier = id;
    if (const auto* v = field("displayName")) {
      if (!v->asString()) return fail(where + ": \"displayName\" must be a string, not " + describe(*v));
      a.displayName = *v->asString();
    } else {
      // A missing display name falls back to the identifier.
      a.displayName = id;
    }
    if (const auto* v = field("modificationDate")) {
      if (!v->isNumber())
        return fail(where + ": \"modificationDate\" must be a number (seconds since 1970), not " + describe(*v));
      a.modificationDate = *v->doubleValue();
    }
    if (const auto* v = field("dataUsage")) {
      // The home screen keeps data usage as a signed 32-bit count; anything else would wrap.
      auto usage = v->asInteger() ? std::optional<double>(static_cast<double>(*v->asInteger()))
                                  : (v->asReal() ? std::optional<double>(*v->asReal()) : std::nullopt);
      if (!usage) return fail(where + ": \"dataUsage\" must be a whole number, not " + describe(*v));
      // An integer or a real such as 5.0 passes. 5.5 fails as not whole, and 2147483648 fails as
      // out of range.
      if (*usage != std::floor(*usage) || *usage < -2147483648.0 || *usage > 2147483647.0)
        return fail(where + ": \"dataUsage\" " + describe(*v) +
                    " is not a whole number from -2147483648 to 2147483647 (a signed 32-bit count)");
      a.dataUsage = static_cast<std::int32_t>(*usage);
    }
    if (const auto* v = field("restrictedByHost")) {
      if (!v->asBoolean()) return fail(where + ": \"restrictedByHost\" must be true or false, not " + describe(*v));
      a.restrictedByHost = *v->asBoolean();
    }
    if (const auto* v = field("icon")) {
      if (!v->asString()) return fail(where + ": \"icon\" must be a path to a PNG file, not " + describe(*v));
      auto iconPath = std::filesystem::path(*v->asString());
      if (iconPath.is_relative()) iconPath = folder / iconPath;
      auto png = foundation::readFileBytes(iconPath.string());
      // An unreadable file and bytes that do not decode both give a null icon and the same error.
      a.icon = png ? uikit::Image::imageWithData(*png) : nullptr;
      if (!a.icon) return fail(where + ": icon " + iconPath.string() + " is not a readable PNG");
    }
    apps.push_back(std::move(a));
  }
  return apps;
}

HomeScreen::HomeScreen(std::vector<InstalledApp> apps) : apps_(std::move(apps)) {}

// Takes this screen's classes out of the registry, because their methods capture this.
HomeScreen::~HomeScreen() { uninstall(); }

const InstalledApp* HomeScreen::app(const std::string& bundleIdentifier) const {
  for (const auto& a : apps_)
    if (a.bundleIdentifier == bundleIdentifier) return &a;
  return nullptr;
}

bool HomeScreen::hasClass(const std::string& name) const {
  return std::find(defined_.begin(), defined_.end(), name) != defined_.end();
}

std::size_t HomeScreen::openCount(const std::string& bundleIdentifier) const {
  // Counts events equal to "opened <id>", so every path that reaches openApp is counted.
  return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), "opened " + bundleIdentifier));
}

ClassRef HomeScreen::define(const std::string& name, const std::set<std::string>& leaveOut) {
  auto cls = runtime::Class::make(name);
  // A class left out is still built and given methods, and objects can be made from it, but
  // objc_getClass cannot find it and hasClass reports false.
  if (leaveOut.count(name)) return cls;  // this home screen has no such class: not registered
  runtime::objc_registerClassPair(cls);
  defined_.push_back(name);
  return cls;
}

void HomeScreen::install(const std::set<std::string>& leaveOut) {
  // Clears the classes of any earlier install first, so a class left out this time does not
  // survive from before.
  uninstall();
  auto make = [&](const std::string& name) { return define(name, leaveOut); };

  auto iconClass = make("SBIcon");
  iconClass->addMethod<sig::ApplicationBundleID>("applicationBundleID",
                                                 [](const Id& self) { return as<IconObject>(self).bundleID; });

  auto iconImageViewClass = make("SBIconImageView");
  iconImageViewClass->addIvar("_icon");
  // Reads the icon through the ivar, so changing "_icon" on a view changes which app it stands
  // for.
  iconImageViewClass->addMethod<sig::Icon>("icon", [](const Id& self) { return self->ivarValue("_icon"); });
  iconImageViewClass->addMethod<sig::DarkeningOverlayImage>("darkeningOverlayImage",
                                                            [this](const Id&) { return overlayImage_; });

  auto iconViewClass = make("SBIconView");
  iconViewClass->addIvar("_icon");
  iconViewClass->addMethod<sig::Icon>("icon", [](const Id& self) { return self->ivarValue("_icon"); });

  auto displayItemClass = make("SBDisplayItem");
  displayItemClass->addMethod<sig::DisplayIdentifier>(
      "displayIdentifier", [](const Id& self) { return as<DisplayItemObject>(self).displayIdentifier; });

  auto applicationClass = make("SBApplication");
  applicationClass->addMethod<sig::ModificationDate>(
      "modificationDate", [](const Id& self) { return as<ApplicationObject>(self).app.modificationDate; });
  applicationClass->addMethod<sig::DataUsage>("dataUsage",
                                              [](const Id& self) { return as<ApplicationObject>(self).app.dataUsage; });
  applicationClass->addMethod<sig::BundleIdentifier>(
      "bundleIdentifier", [](const Id& self) { return as<ApplicationObject>(self).app.bundleIdentifier; });
  applicationClass->addMethod<sig::DisplayName>("displayName",
                                                [](const Id& self) { return as<ApplicationObject>(self).app.displayName; });

  auto springBoardClass = make("SpringBoard");
  springBoardClass->addMethod<sig::IsBundleIdentifierRestrictionDisabled>(
      "isBundleIdentifierRestrictionDisabled:", [this](const Id&, const std::string& id) {
        const auto* a = app(id);
        return a && a->restrictedByHost;
      });

  auto lockScreenClass = make("SBLockScreenViewController");
  lockScreenClass->addMethod<sig::FinishUIUnlockFromSource>("finishUIUnlockFromSource:",
                                                            [this](const Id&, int) { record("unlocked"); });

  auto deckSwitcherClass = make("SBDeckSwitcherViewController");
  deckSwitcherClass->addMethod<sig::LoadView>("loadView", [this](const Id&) { record("switcher view loaded"); });

  auto homeViewControllerClass = make("SBHomeScreenViewController");
  auto homeWindowClass = make("SBHomeScreenWindow");
  homeWindowClass->addMethod<sig::HomeScreenViewController>("homeScreenViewController", [this](const Id&) {
    record("home screen view controller");
    return homeViewController_;
  });

  auto containerClass = make("SBDeckSwitcherItemContainer");
  containerClass->addIvar("_iconImageView");
  containerClass->addMethod<sig::HandlePageViewTap>("_handlePageViewTap:", [this](const Id& self, const Id&) {
    // Follows container, card image view, icon and identifier through messages, so each link can
    // be hooked.
    openApp(bundleIDOfIconHolder(self->ivarValue("_iconImageView")));
  });

  auto scrollerClass = make("SBAppSwitcherScrollView");
  auto switcherClass = make("SBAppSwitcherController");
  switcherClass->addMethod<sig::SwitcherScrollerItemTapped>(
      "switcherScroller:itemTapped:", [this](const Id&, const Id&, const Id& item) {
        // The tapped item is the third argument, and its identifier comes from a displayIdentifier
        // send.
        openApp(msgSend<sig::DisplayIdentifier>(item, "displayIdentifier"));
      });

  auto switcherIconClass = make("SBAppSwitcherIconController");
  switcherIconClass->addMethod<sig::IconTapped>(
      "iconTapped:", [this](const Id&, const Id& iconView) { openApp(bundleIDOfIconHolder(iconView)); });

  auto iconControllerClass = make("SBIconController");
  iconControllerClass->addMethod<sig::InstalledAppsDidChange>(
      "_installedAppsDidChange:", [this](const Id&, const Id&) { record("installed apps changed"); });

  auto applicationControllerClass = make("SBApplicationController");
  // A class method with no receiver; it answers the controller made below, read at call time.
  applicationControllerClass->addClassMethod<sig::SharedInstance>("sharedInstance",
                                                                  [this] { return applicationController_; });
  applicationControllerClass->addMethod<sig::ApplicationWithBundleIdentifier>(
      "applicationWithBundleIdentifier:", [this](const Id&, const std::string& id) -> Id {
        auto it = applications_.find(id);
        return it == applications_.end() ? nullptr : it->second;
      });

  // The objects on screen.
  overlayImage_ = std::make_shared<runtime::Object>(runtime::Class::make("SBDarkeningOverlayImage"));
  springBoard_ = springBoardClass->createInstance();
  lockScreen_ = lockScreenClass->createInstance();
  deckSwitcher_ = deckSwitcherClass->createInstance();
  homeWindow_ = homeWindowClass->createInstance();
  homeViewController_ = homeViewControllerClass->createInstance();
  switcherController_ = switcherClass->createInstance();
  switcherScroller_ = scrollerClass->createInstance();
  switcherIconController_ = switcherIconClass->createInstance();
  iconController_ = iconControllerClass->createInstance();
  applicationController_ = applicationControllerClass->createInstance();

  std::vector<ALApplicationList::Entry> listed;
  for (const auto& a : apps_) {
    const auto& id = a.bundleIdentifier;
    // One icon is shared by the home-screen image view, the card's image view and the switcher
    // icon view, so all three report the same app.
    Id icon = std::make_shared<IconObject>(iconClass, id);
    auto imageView = iconImageViewClass->createInstance();
    imageView->setIvar("_icon", icon);
    iconImageViews_[id] = imageView;
    // The card gets its own image view, holding the same icon, distinct from the one pressIcon
    // uses.
    auto cardImageView = iconImageViewClass->createInstance();
    cardImageView->setIvar("_icon", icon);
    auto container = containerClass->createInstance();
    container->setIvar("_iconImageView", cardImageView);
    cardContainers_[id] = container;
    switcherItems_[id] = std::make_shared<DisplayItemObject>(displayItemClass, id);
    auto iconView = iconViewClass->createInstance();
    iconView->setIvar("_icon", icon);
    iconViews_[id] = iconView;
    // The application object keeps its own copy of the InstalledApp, so later changes to apps_ are
    // not seen through it.
    applications_[id] = std::make_shared<ApplicationObject>(applicationClass, a);
    listed.push_back({id, a.displayName, a.icon});
  }
  // Replacing the shared list also empties its scaled-icon cache.
  ALApplicationList::sharedApplicationList().setApplications(std::move(listed));
}

void HomeScreen::uninstall() {
  // Only registered names are in defined_, so classes that were left out are not touched.
  for (const auto& name : defined_) runtime::objc_disposeClassPair(name);
  defined_.clear();
}

void HomeScreen::openApp(const std::string& bundleIdentifier) { record("opened " + bundleIdentifier); }

std::optional<bool> HomeScreen::launchFromIcon(const std::string& bundleIdentifier) {
  // Without a registered SpringBoard class the app opens unchecked, and nullopt reports that no
  // check was made.
  if (!hasClass("SpringBoard")) {
    openApp(bundleIdentifier);
    return std::nullopt;
  }
  // Sent to springBoard_, so a hook on this selector decides. True means nothing is opened or
  // recorded.
  bool disabled = msgSend<sig::IsBundleIdentifierRestrictionDisabled>(
      springBoard_, "isBundleIdentifierRestrictionDisabled:", bundleIdentifier);
  if (!disabled) openApp(bundleIdentifier);
  return disabled;
}

void HomeScreen::finishUnlock() {
  // With the class registered, the unlock goes through a message a hook can catch; otherwise the
  // event is recorded directly.
  if (hasClass("SBLockScreenViewController")) {
    msgSend<sig::FinishUIUnlockFromSource>(lockScreen_, "finishUIUnlockFromSource:", 1);
  } else {
    record("unlocked");
  }
}

bool HomeScreen::pressIcon(const std::string& bundleIdentifier) {
  auto it = iconImageViews_.find(bundleIdentifier);
  if (it == iconImageViews_.end()) return false;
  // With no registered image view class, a known app counts as pressed. Otherwise pressed means
  // the overlay answered is not null.
  if (!hasClass("SBIconImageView")) return true;
  return msgSend<sig::DarkeningOverlayImage>(it->second, "darkeningOverlayImage") != nullptr;
}

void HomeScreen::tapCardSwitcher(const std::string& bundleIdentifier) {
  auto it = cardContainers_.find(bundleIdentifier);
  if (it == cardContainers_.end()) return;
  // A fresh object of an unregistered class; the defined handler ignores it.
  auto gesture = std::make_shared<runtime::Object>(runtime::Class::make("UITapGestureRecognizer"));
  // Sent even when the class was left out: each object keeps its ClassRef, so the unregistered
  // class still answers.
  msgSend<sig::HandlePageViewTap>(it->second, "_handlePageViewTap:", gesture);
}

void HomeScreen::tapSwitcherItem(const std::string& bundleIdentifier) {
  auto it = switcherItems_.find(bundleIdentifier);
  if (it == switcherItems_.end()) return;
  // Both scroller and item are passed, and the defined method reads only the item.
  msgSend<sig::SwitcherScrollerItemTapped>(switcherController_, "switcherScroller:itemTapped:", switcherScroller_,
                                           it->second);
}

void HomeScreen::tapSwitcherIcon(const std::string& bundleIdentifier) {
  auto it = iconViews_.find(bundleIdentifier);
  // An unknown identifier does nothing, as in the other tap methods.
  if (it == iconViews_.end()) return;
  msgSend<sig::IconTapped>(switcherIconController_, "iconTapped:", it->second);
}

void HomeScreen::loadSwitcherView() { msgSend<sig::LoadView>(deckSwitcher_, "loadView"); }

runtime::Id HomeScreen::homeScreenViewController() {
  // The defined method records the call, then answers the screen's one view controller.
  return msgSend<sig::HomeScreenViewController>(homeWindow_, "homeScreenViewController");
}

void HomeScreen::installedAppsDidChange() {
  // A new notification each time; the defined method ignores it and only records the change.
  auto notification = std::make_shared<runtime::Object>(runtime::Class::make("NSNotification"));
  msgSend<sig::InstalledAppsDidChange>(iconController_, "_installedAppsDidChange:", notification);
}

}  // namespace springboard
