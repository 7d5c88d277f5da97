/*
 * Tests the installed hooks against a simulated home screen: icon launches are refused with an
 * alert only after the first unlock and only inside a record's window, icon presses and switcher
 * taps follow the same records, missing classes or instance variables leave the originals running,
 * and only the home screen's process gets hooks. Before each test the fixture writes one record,
 * Game from 9:00 to 17:00, to a device root of its own, and afterwards it uninstalls everything
 * and empties the shared icon cache. The app-list tests check which apps a reply holds, that each
 * icon image is encoded once, and that the reply's bytes stay fixed.
 */
#include "hooklib/hooks.h"
#include "hooklib/icon_cache.h"

#include <gtest/gtest.h>

#include "hooklib/test_support.h"
#include "hooklib/wardvane.h"
#include "platform/corefoundation/core_foundation.h"
#include "platform/crypto/md5.h"
#include "platform/foundation/property_list.h"
#include "platform/ipc/frame.h"
#include "platform/foundation/bundle.h"
#include "platform/springboard/application_list.h"
#include "platform/springboard/home_screen.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/image.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/window.h"

namespace wardvane {
namespace {

using foundation::Clock;
using foundation::Value;
using springboard::HomeScreen;
using testing::at;
using testing::record;

// Only Game has an icon, a 2x2 image of 16 bytes all 200 at four bytes a pixel; SpringBoard is the
// identifier the app list treats as hidden.
std::vector<springboard::InstalledApp> fixtureApps() {
  std::vector<springboard::InstalledApp> apps(3);
  apps[0].bundleIdentifier = "com.example.game";
  apps[0].displayName = "Game";
  apps[0].modificationDate = 1.7e9;
  apps[0].dataUsage = 321;
  apps[0].icon = std::make_shared<uikit::Image>(2, 2, std::vector<std::uint8_t>(16, 200));
  apps[1].bundleIdentifier = "com.example.notes";
  apps[1].displayName = "Notes";
  apps[2].bundleIdentifier = "com.apple.springboard";
  apps[2].displayName = "SpringBoard";
  return apps;
}

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needed before install: under another bundle identifier no hooks are installed, as
    // OtherProcessesGetTheSingletonButNoHooks shows.
    foundation::Bundle::main().setBundleIdentifier(kHomeScreenBundleIdentifier);
    corefoundation::clearLoggedLines();
    Dictionary records;
    records["com.example.game"] = record(true, at(9, 0), at(17, 0), "Game");
    settings_[kRecordsKey] = records;
    root_.writeSettings(settings_);
  }
  void TearDown() override {
    // Empties the process-wide icon cache and clears the global pointer, so no test sees the icons
    // or the instance of the one before.
    Wardvane::appListIconCache().keepOnly({});
    home_.uninstall();
    wardvane = nullptr;
    foundation::Bundle::main().setBundleIdentifier(std::nullopt);
  }
  // Classes named in leaveOut are left out of the simulated home screen; the hooks are installed
  // on w_ afterwards.
  void install(const std::set<std::string>& leaveOut = {}) {
    home_.install(leaveOut);
    installHooksWith(&w_);
  }
  // Each user action comes a second after the previous one.
  void later() { Clock::advance(1); }

  testing::DeviceRoot root_;
  Dictionary settings_;
  HomeScreen home_{fixtureApps()};
  Wardvane w_;
};

TEST_F(HooksTest, LaunchIsRefusedWithTheAlertOnlyAfterTheFirstUnlock) {
  install();
  later();
  EXPECT_EQ(home_.launchFromIcon("com.example.game"), false);  // before the unlock: the home screen's own answer
  // An open count of 1 means the launch went through.
  EXPECT_EQ(home_.openCount("com.example.game"), 1u);
  EXPECT_EQ(uikit::AlertController::visibleAlert(), nullptr);

  home_.finishUnlock();
  EXPECT_TRUE(w_.hasLoadedSpringBoard());
  EXPECT_EQ(home_.events().back(), "unlocked");  // the original ran
  later();
  // True is the hooked answer: the launch is swallowed, the count stays at 1, and the alert takes
  // the record's name.
  EXPECT_EQ(home_.launchFromIcon("com.example.game"), true);
  EXPECT_EQ(home_.openCount("com.example.game"), 1u);
  auto alert = uikit::AlertController::visibleAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->alertTitle(), "Wardvane");
  EXPECT_EQ(alert->message(), "Game is currently restricted!");

  later();
  // Notes has no record, so it opens as usual.
  EXPECT_EQ(home_.launchFromIcon("com.example.notes"), false);
  EXPECT_EQ(home_.openCount("com.example.notes"), 1u);
  // Outside the window the app opens.
  Clock::setWall(at(18, 0));
  EXPECT_EQ(home_.launchFromIcon("com.example.game"), false);
}

TEST_F(HooksTest, RestrictedIconsLoseTheirDarkeningEvenBeforeUnlock) {
  install();
  later();
  // False for the restricted Game, true for Notes, with no unlock needed.
  EXPECT_FALSE(home_.pressIcon("com.example.game"));
  later();
  EXPECT_TRUE(home_.pressIcon("com.example.notes"));
  EXPECT_EQ(uikit::AlertController::visibleAlert(), nullptr);  // no alert for a press

  // The press is a full decision: a launch right after it is let through.
  home_.finishUnlock();
  later();
  EXPECT_FALSE(home_.pressIcon("com.example.game"));
  // Only 4 ms pass here, unlike the full second between the other actions.
  Clock::advance(0.004);
  EXPECT_EQ(home_.launchFromIcon("com.example.game"), false);
}

TEST_F(HooksTest, SwitcherTapsOnRestrictedAppsAreSwallowedWithTheAlert) {
  install();
  using Tap = void (HomeScreen::*)(const std::string&);
  // Each of the three switcher entry points is tried with Game and then Notes, so Notes ends with
  // three opens and Game with none.
  for (Tap tap : {&HomeScreen::tapCardSwitcher, &HomeScreen::tapSwitcherItem, &HomeScreen::tapSwitcherIcon}) {
    later();
    (home_.*tap)("com.example.game");
    EXPECT_EQ(home_.openCount("com.example.game"), 0u);
    auto alert = uikit::AlertController::visibleAlert();
    ASSERT_NE(alert, nullptr);
    // The alert is dismissed before the next tap, so each round starts with none visible.
    EXPECT_TRUE(alert->chooseActionWithTitle("Ok"));
    later();
    (home_.*tap)("com.example.notes");
  }
  EXPECT_EQ(home_.openCount("com.example.notes"), 3u);
}

TEST_F(HooksTest, PassThroughHooksCallTheOriginals) {
  install();
  home_.loadSwitcherView();
  EXPECT_NE(home_.homeScreenViewController(), nullptr);
  home_.installedAppsDidChange();
  // The originals ran, in the order they were called.
  std::vector<std::string> expected = {"switcher view loaded", "home screen view controller", "installed apps changed"};
  EXPECT_EQ(home_.events(), expected);
}

TEST_F(HooksTest, MissingClassesAreLoggedAndTheOthersStillHooked) {
  install({"SBDeckSwitcherViewController", "SBAppSwitcherController"});
  auto lines = corefoundation::loggedLines();
  // One error line at level 3 for each class left out, in the order given.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].text, "[Wardvane: Wardvane:425] ERROR: logos: nil class SBDeckSwitcherViewController");
  EXPECT_EQ(lines[1].text, "[Wardvane: Wardvane:425] ERROR: logos: nil class SBAppSwitcherController");
  later();
  // SBDeckSwitcherViewController is missing, yet the card tap is still swallowed, so the tap goes
  // through a class that was still hooked.
  home_.tapCardSwitcher("com.example.game");
  EXPECT_EQ(home_.openCount("com.example.game"), 0u);
}

TEST_F(HooksTest, OtherProcessesGetTheSingletonButNoHooks) {
  foundation::Bundle::main().setBundleIdentifier("com.brimcote.wardvane");
  install();
  // The global is set even here, where the hooks are not installed.
  EXPECT_EQ(wardvane, &w_);
  later();
  home_.tapCardSwitcher("com.example.game");
  // The tap opens Game and nothing is logged: no hooks and no missing-class errors.
  EXPECT_EQ(home_.openCount("com.example.game"), 1u);
  EXPECT_TRUE(corefoundation::loggedLines().empty());
}

// A home screen whose classes lack the instance variables, or hold nothing in them.
TEST_F(HooksTest, MissingInstanceVariablesLeaveTheOriginalAnswer) {
  auto imageViewClass = runtime::Class::make("SBIconImageView");  // no _icon
  auto overlay = std::make_shared<runtime::Object>(runtime::Class::make("Overlay"));
  // An overlay method but no _icon, so the hook can find no app and must return the original
  // overlay.
  imageViewClass->addMethod<springboard::sig::DarkeningOverlayImage>("darkeningOverlayImage",
                                                                     [&](const runtime::Id&) { return overlay; });
  auto containerClass = runtime::Class::make("SBDeckSwitcherItemContainer");
  containerClass->addIvar("_iconImageView");  // declared, left empty
  int taps = 0;
  containerClass->addMethod<springboard::sig::HandlePageViewTap>("_handlePageViewTap:",
                                                                 [&](const runtime::Id&, const runtime::Id&) { ++taps; });
  runtime::objc_registerClassPair(imageViewClass);
  runtime::objc_registerClassPair(containerClass);
  // Only the hooks are installed here, with no simulated home screen, so these two hand-made
  // classes are what gets hooked.
  installHooksWith(&w_);
  later();
  EXPECT_EQ(runtime::msgSend<springboard::sig::DarkeningOverlayImage>(imageViewClass->createInstance(),
                                                                      "darkeningOverlayImage"),
            overlay);
  runtime::msgSend<springboard::sig::HandlePageViewTap>(containerClass->createInstance(), "_handlePageViewTap:",
                                                        nullptr);
  // The original tap handler ran once and no alert showed, as the empty instance variable gives no
  // app to decide on.
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(uikit::AlertController::visibleAlert(), nullptr);
  // Disposed so that later tests build these classes afresh.
  runtime::objc_disposeClassPair("SBIconImageView");
  runtime::objc_disposeClassPair("SBDeckSwitcherItemContainer");
}

TEST_F(HooksTest, AlertWindowStyleAnchorAndOk) {
  install();
  home_.finishUnlock();
  later();
  // No window is made until the first alert is needed.
  EXPECT_EQ(w_.alertWindow(), nullptr);

  struct Case {
    double version;
    uikit::AlertControllerStyle style;
  } cases[] = {{1141.14, uikit::AlertControllerStyle::Alert},
               {1240.1, uikit::AlertControllerStyle::Alert},
               {1240.11, uikit::AlertControllerStyle::ActionSheet},
               {1348.22, uikit::AlertControllerStyle::ActionSheet}};
  for (const auto& c : cases) {
    corefoundation::setCoreFoundationVersionNumber(c.version);
    later();
    ASSERT_EQ(home_.launchFromIcon("com.example.game"), true);
    auto window = w_.alertWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isHidden());
    EXPECT_EQ(window->windowLevel(), 666666.0);
    EXPECT_EQ(window->frame(), uikit::Screen::mainScreen().bounds());
    auto alert = uikit::AlertController::visibleAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->preferredStyle(), c.style) << c.version;
    auto rootView = window->rootViewController()->view();
    // The popover anchors to the whole root view of the alert window.
    EXPECT_EQ(alert->popoverPresentationController()->sourceView(), rootView);
    EXPECT_EQ(alert->popoverPresentationController()->sourceRect(), rootView->bounds());
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0]->title(), "Ok");
    EXPECT_TRUE(alert->chooseActionWithTitle("Ok"));
    EXPECT_TRUE(window->isHidden());
    EXPECT_EQ(uikit::AlertController::visibleAlert(), nullptr);
    EXPECT_EQ(w_.alertWindow(), window);  // kept for the next alert
  }
  // Put back so that later tests see the default version.
  corefoundation::setCoreFoundationVersionNumber(corefoundation::kDefaultCoreFoundationVersionNumber);
}

TEST_F(HooksTest, AlertsOffRefuseSilentlyAndMissingNamesLeaveItOut) {
  install();
  home_.finishUnlock();
  settings_[kShowAlertsKey] = false;
  // The settings file is rewritten in the middle of the test, and the next launch follows it
  // without the hooks being installed again.
  root_.writeSettings(settings_);
  later();
  // Still refused, yet no window is ever made.
  EXPECT_EQ(home_.launchFromIcon("com.example.game"), true);
  EXPECT_EQ(w_.alertWindow(), nullptr);

  Dictionary records;
  // A record without a name: the message keeps its leading space where the name would go.
  records["com.example.notes"] = record(true, at(9, 0), at(17, 0));
  settings_[kRecordsKey] = records;
  settings_[kShowAlertsKey] = true;
  root_.writeSettings(settings_);
  later();
  EXPECT_EQ(home_.launchFromIcon("com.example.notes"), true);
  auto alert = uikit::AlertController::visibleAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->message(), " is currently restricted!");
}

TEST_F(HooksTest, AppListLeavesOutHiddenAndUnknownIdentifiers) {
  install();
  // The list library knows one app the application controller does not.
  auto& list = springboard::ALApplicationList::sharedApplicationList();
  auto entries = std::vector<springboard::ALApplicationList::Entry>{
      {"com.example.game", "Game", fixtureApps()[0].icon},
      {"com.example.ghost", "Ghost", nullptr},
      {"com.example.notes", "Notes", nullptr},
      {"com.apple.springboard", "SpringBoard", nullptr},
  };
  // Four entries in this order; the reply keeps the order of the ones it shows.
  list.setApplications(entries);

  auto ids = [](const Dictionary& reply) {
    std::vector<std::string> out;
    for (const auto& e : *foundation::arrayForKey(reply, kApplicationsArrayKey))
      out.push_back(*foundation::stringForKey(*e.asDictionary(), kBundleIdentifierKey));
    return out;
  };
  using V = std::vector<std::string>;
  // By default the hidden SpringBoard and the ghost unknown to the controller are both left out.
  EXPECT_EQ(ids(Wardvane::getAppListInformationWithUserInfo("getAppListInformation", {})),
            (V{"com.example.game", "com.example.notes"}));
  EXPECT_EQ(ids(Wardvane::getAppListInformationWithUserInfo("getAppListInformation",
                                                            {{kShowHiddenKey, Value("YES")}})),
            (V{"com.example.game", "com.example.notes"}));
  auto reply = Wardvane::getAppListInformationWithUserInfo("getAppListInformation", {{kShowHiddenKey, Value(true)}});
  // With true, SpringBoard appears, but the ghost never does, since it has no application object.
  EXPECT_EQ(ids(reply), (V{"com.example.game", "com.example.notes", "com.apple.springboard"}));

  const auto& game = *(*foundation::arrayForKey(reply, kApplicationsArrayKey))[0].asDictionary();
  EXPECT_EQ(foundation::doubleForKey(game, kModificationDateKey), 1.7e9);
  EXPECT_EQ(foundation::intForKey(game, kDataUsageKey), 321);
  EXPECT_EQ(*foundation::stringForKey(game, kDisplayNameKey), "Game");
  auto icon = uikit::Image::imageWithData(*foundation::dataForKey(game, kIconImageKey));
  ASSERT_TRUE(icon);
  // The 2x2 icon comes back 59 pixels wide, the size asked of the list library.
  EXPECT_EQ(icon->pixelWidth(), 59u);
  const auto& notes = *(*foundation::arrayForKey(reply, kApplicationsArrayKey))[1].asDictionary();
  // Notes has no icon, so its entry has no icon key.
  EXPECT_EQ(foundation::dataForKey(notes, kIconImageKey), nullptr);
}

TEST_F(HooksTest, AppListEncodesEachIconOnceUntilTheListGivesAnotherImage) {
  install();
  auto& list = springboard::ALApplicationList::sharedApplicationList();
  auto& cache = Wardvane::appListIconCache();
  auto solid = [](std::uint8_t v) {
    // 118x118 with every byte v, so after the PNG round trip the first pixel's red reads v.
    return std::make_shared<uikit::Image>(118, 118, std::vector<std::uint8_t>(118 * 118 * 4, v));
  };
  auto reply = [](bool showHidden) {
    return Wardvane::getAppListInformationWithUserInfo("getAppListInformation", {{kShowHiddenKey, Value(showHidden)}});
  };
  // The first pixel's red of entry i's icon, as the settings application would see it.
  auto red = [](const Dictionary& r, std::size_t i) {
    const auto& entry = *(*foundation::arrayForKey(r, kApplicationsArrayKey))[i].asDictionary();
    const auto* png = foundation::dataForKey(entry, kIconImageKey);
    auto icon = png ? uikit::Image::imageWithData(*png) : nullptr;
    return icon ? int(icon->rgba()[0]) : -1;
  };

  list.setApplications({{"com.example.game", "Game", solid(200)}, {"com.example.notes", "Notes", solid(40)}});
  auto before = cache.encodeCount();
  auto first = reply(false);
  // Both icons are encoded on the first reply.
  EXPECT_EQ(cache.encodeCount(), before + 2);
  EXPECT_EQ(reply(false), first);
  reply(true);
  EXPECT_EQ(cache.encodeCount(), before + 2);  // unchanged icons are not encoded again
  EXPECT_EQ(red(first, 0), 200);
  EXPECT_EQ(red(first, 1), 40);

  // A changed icon is a new image from the list library: the next reply shows it.
  list.setApplications({{"com.example.game", "Game", solid(90)}, {"com.example.notes", "Notes", solid(40)}});
  auto changed = reply(false);
  EXPECT_EQ(red(changed, 0), 90);
  EXPECT_EQ(red(changed, 1), 40);

  // An app the reply leaves out (hidden) is still installed: its encoding stays for the
  // reply that shows it.
  list.setApplications({{"com.example.game", "Game", solid(90)}, {"com.apple.springboard", "SpringBoard", solid(7)}});
  // The show-hidden reply encodes SpringBoard; the reply without it must keep that encoding, so
  // the last reply encodes nothing.
  reply(true);
  const auto withHidden = cache.encodeCount();
  reply(false);
  EXPECT_EQ(red(reply(true), 1), 7);
  EXPECT_EQ(cache.encodeCount(), withHidden);

  // Apps that are gone, or lost their icon, are forgotten.
  list.setApplications({{"com.example.notes", "Notes", nullptr}});
  auto gone = reply(false);
  EXPECT_EQ(red(gone, 0), -1);
  // Notes lost its icon and the others are gone, so nothing is left in the cache.
  EXPECT_EQ(cache.size(), 0u);
}


// A home screen of apps whose icons take every path of the list: larger than the list's
// size (scaled down), at it, smaller (scaled up), with grain or flat, none at all, and an
// app the list hides.
std::vector<springboard::InstalledApp> iconApps() {
  // Colour bytes rise along each row plus the top five bits of a linear congruential sequence
  // started from seed, and alpha is 255 - seed; for side 30 and seed 3 a byte is at most 29 + 31 =
  // 60 and alpha is 252, so no byte wraps and each image is distinct yet fixed.
  auto grainy = [](std::uint32_t side, std::uint32_t seed) {
    std::vector<std::uint8_t> rgba(std::size_t(side) * side * 4);
    std::uint32_t noise = seed * 2654435761u + 1;
    for (std::size_t p = 0; p < rgba.size(); ++p) {
      noise = noise * 1664525u + 1013904223u;
      rgba[p] = (p % 4 == 3) ? static_cast<std::uint8_t>(255 - seed) : static_cast<std::uint8_t>((p / 4 % side) + (noise >> 27));
    }
    return std::make_shared<uikit::Image>(side, side, std::move(rgba));
  };
  struct App {
    const char* id;
    const char* name;
    std::shared_ptr<uikit::Image> icon;
  };
  // Sides 120, 59, 30, 118 (flat), none, 60 (the hidden app) and 200.
  const App list[] = {
      {"com.example.photos", "Photos", grainy(120, 1)},
      {"com.example.maps", "Maps", grainy(59, 2)},
      {"com.example.tiny", "Tiny", grainy(30, 3)},
      {"com.example.flat", "Flat", std::make_shared<uikit::Image>(118, 118, std::vector<std::uint8_t>(118 * 118 * 4, 77))},
      {"com.example.plain", "Plain \xC3\xA9t\xC3\xA9", nullptr},
      {"com.apple.springboard", "SpringBoard", grainy(60, 4)},
      {"com.example.wide", "Wide", grainy(200, 5)},
  };
  std::vector<springboard::InstalledApp> apps;
  int i = 0;
  for (const auto& a : list) {
    springboard::InstalledApp app;
    app.bundleIdentifier = a.id;
    app.displayName = a.name;
    // Dates 86400.5 s apart and usages 7, 1007, 2007 and so on, so no two entries share a value.
    app.modificationDate = 1.7e9 + 86400.5 * i;
    app.dataUsage = 1000 * i + 7;
    app.icon = a.icon;
    apps.push_back(std::move(app));
    ++i;
  }
  return apps;
}

TEST(AppListReply, HasTheSameBytesColdAndWarmAsItAlwaysHad) {
  testing::DeviceRoot root;
  // The binary property list of each reply as the encoding made it before it kept its
  // working memory from one icon to the next: its size and MD5.
  struct Case {
    bool showHidden;
    std::size_t size;
    const char* md5;
  };
  // Size and digest of the binary property list for each showHidden setting; any change to entry
  // order, keys or icon scaling changes them.
  for (const Case& c : {Case{false, 30426, "d43b99852caeb9e4ea894a328429c4d1"},
                        Case{true, 39297, "614d656ef2784e329127e73f87d00b28"}}) {
    HomeScreen home(iconApps());  // a home screen that has answered nobody yet
    home.install();
    // Emptied before the cold reply so it encodes every icon, and again at the end so the next
    // case also starts cold.
    Wardvane::appListIconCache().keepOnly({});
    auto reply = [&] {
      return Wardvane::getAppListInformationWithUserInfo(kGetAppListInformationMessage,
                                                         {{kShowHiddenKey, Value(c.showHidden)}});
    };
    const std::string cold = ipc::encodeReplyFrame(reply());
    const std::string warm = ipc::encodeReplyFrame(reply());
    // The warm reply, built from cached encodings, must match the cold one byte for byte.
    EXPECT_EQ(cold, warm) << c.showHidden;
    // The first four bytes of the frame are dropped; the rest must equal the binary property list
    // of a fresh reply.
    const std::string payload = cold.substr(4);
    EXPECT_EQ(payload.size(), c.size) << c.showHidden;
    EXPECT_EQ(crypto::md5Hex(payload), c.md5) << c.showHidden;
    const auto bytes = foundation::dataFromPropertyList(Value(reply()), foundation::PropertyListFormat::Binary);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), payload) << c.showHidden;
    home.uninstall();
    Wardvane::appListIconCache().keepOnly({});
  }
}

}  // namespace
}  // namespace wardvane
