/*
 * Exercises the settings application's AppDelegate through its screens: sorting of the app list
 * reply, theme colours, first-launch defaults, and restriction records saved from the detail
 * screen. It also covers the refresh on return to the foreground, wrongly typed input, two
 * instances saving into one file, and settings paths that are damaged, not files, unwritable or
 * links. Each AppTest case calls launch(), then acts as the user through tapRow, choose and
 * userToggle, and checks the visible rows and what settingsFile() reads back. FakeHomeScreen
 * answers the app-list request on its own thread and records the show-hidden flag of each request.
 * Checks follow settle(), because replies from other threads and alerts reach the main queue only
 * when it is drained.
 */
#include "settings-app/app_delegate.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include "settings-app/app_test_support.h"
#include "settings-app/detail_controller.h"
#include "settings-app/settings_controller.h"

namespace wardvane::app::testing {
namespace {

// Turns sortApplications' result, a dictionary keyed "0", "1", … by position, into display names
// in that order. It relies on every key from 0 to size()-1 being present and holding a dictionary.
std::vector<std::string> names(const Dictionary& sorted) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    auto it = sorted.find(std::to_string(i));
    auto d = it->second.asDictionary();
    auto n = d->find("displayName");
    // Only a string displayName counts; a missing one or a number, like the 42 set below, gives
    // "?".
    out.push_back(n != d->end() && n->second.asString() ? *n->second.asString() : "?");
  }
  return out;
}

// Seven inputs give six names: the plain string value is dropped, while the entry whose name is a
// number and the one without dates or usage are kept.
TEST(SortApplications, OrdersAreStableAndToleratesEntriesOfTheWrongType) {
  AppDelegate app;
  // Modification date 5 and data usage 5, so this entry sorts just above the one that has neither.
  Dictionary wrongName = entry("", "com.example.x", 5, 5);
  wrongName["displayName"] = 42;  // not a string: no name
  Dictionary noNumbers{{"displayName", "zeta"}, {"bundleIdentifier", "com.example.zeta"}};
  // Set directly, so sorting is checked without any home screen reply.
  app.appListInformation = Dictionary{{"applicationsArray",
                                       Array{entry("beta", "b", 30, 100), entry("Alpha", "a", 10, 300),
                                             entry("alpha", "a2", 30, 100), Value("not an entry"),
                                             entry("Gamma", "g", 20, 200), wrongName, noNumbers}}};
  // Expected names per sort type. Type 1 sorts by modification date, largest first: 30, 30, 20,
  // 10, 5, then the entry without numbers. Type 2 sorts by data usage: 300, 200, 100, 100, 5, then
  // none. Ties keep reply order, so beta (index 0) precedes alpha (index 2).
  struct Case {
    std::int32_t type;
    std::vector<std::string> order;
  } cases[] = {
      // Names differing only in case compare equal and keep the reply's order.
      {0, {"?", "Alpha", "alpha", "beta", "Gamma", "zeta"}},
      {1, {"beta", "alpha", "Gamma", "Alpha", "?", "zeta"}},
      {2, {"Alpha", "Gamma", "beta", "alpha", "?", "zeta"}},
      {7, {"Alpha", "Gamma", "beta", "alpha", "?", "zeta"}},  // any other type: data usage
  };
  // The sort type is added to the failure message, so a mismatch shows which case failed.
  for (auto& c : cases) EXPECT_EQ(names(app.sortApplications(c.type)), c.order) << "sort type " << c.type;

  // With no list at all, or applicationsArray of the wrong type, the result is empty rather than a
  // failure.
  app.appListInformation.reset();
  EXPECT_TRUE(app.sortApplications(0).empty());
  app.appListInformation = Dictionary{{"applicationsArray", "not an array"}};
  EXPECT_TRUE(app.sortApplications(0).empty());
}

// initializeThemes yields Light at index 0 and Dark at index 1. Colour descriptions are red,
// green, blue and alpha on a 0–255 scale.
TEST(Themes, AccessorsFollowTheThemeAndFallBackToLight) {
  AppDelegate app;
  app.colorThemes = initializeThemes();
  ASSERT_EQ(app.colorThemes.size(), 2u);
  EXPECT_EQ(app.colorThemes[0]->themeName, "Light");
  EXPECT_EQ(app.colorThemes[1]->themeName, "Dark");
  app.uiTheme = 1;
  EXPECT_EQ(app.tableViewBackgroundColor().description(), "24,24,24,255");
  EXPECT_EQ(app.navigationBarColor().description(), "36,36,36,255");
  EXPECT_EQ(app.navigationBarTintColor().description(), "36,194,103,255");
  EXPECT_EQ(app.tableViewTextColor().description(), "170,170,170,255");
  EXPECT_EQ(app.tableViewSeparatorColor().description(), "16,16,16,255");
  // Compared with the float quotient widened to double, so the component is stored as 36/255
  // computed in float precision.
  EXPECT_EQ(app.colorThemes[1]->navigationBarBackgroundColor.red, double(36.0f / 255.0f));
  // An index below 0 or above 1 falls back to Light. Light's bar colour, 36,194,103, is the same
  // as Dark's tint.
  for (std::int32_t outside : {-1, 2, 7}) {
    app.uiTheme = outside;
    EXPECT_EQ(app.themeName(), "Light");
    EXPECT_EQ(app.tableViewCellColor().description(), "237,237,237,255");
    EXPECT_EQ(app.navigationBarColor().description(), "36,194,103,255");
  }
}

TEST_F(AppTest, FirstLaunchShowsDefaultsAndTheFirstChangeWritesEveryKey) {
  // No settings file and no FakeHomeScreen, so every value is a default and no app-list reply
  // arrives.
  launch();  // no settings file, no home screen
  EXPECT_TRUE(app->isEnabled);
  EXPECT_TRUE(app->showAlerts);
  EXPECT_FALSE(app->useTouchID);
  EXPECT_FALSE(app->showHiddenApps);
  EXPECT_EQ(app->sortType, 0);
  EXPECT_EQ(app->uiTheme, 0);
  EXPECT_FALSE(app->appListInformation);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(app->navigationController->topViewController()->title(), "Wardvane");
  // Nothing is written at launch; the file first appears with the first change.
  EXPECT_FALSE(settingsFile());

  auto sortButton = app->rootViewController->navigationItem()->leftBarButtonItem();
  ASSERT_TRUE(sortButton);
  EXPECT_EQ(sortButton->title(), "Sort");
  EXPECT_EQ(app->rootViewController->navigationItem()->rightBarButtonItem()->title(), "Settings");
  // Tapping Sort shows a sheet with three actions in the order of sort types 0, 1 and 2.
  sortButton->tap();
  auto alert = uikit::AlertController::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Choose Sorting Type");
  EXPECT_EQ(alert->message(), "Select how you wish your apps to be sorted by.");
  ASSERT_EQ(alert->actions().size(), 3u);
  EXPECT_EQ(alert->actions()[0]->title(), "Display Name");
  EXPECT_EQ(alert->actions()[1]->title(), "Date Modified");
  EXPECT_EQ(alert->actions()[2]->title(), "Data Usage");
  // The sheet's popover is anchored at the Sort button's own view.
  EXPECT_EQ(alert->popoverPresentationController()->sourceView(), sortButton->view());
  // The first change. It sets sortType to 1 and saves.
  choose("Date Modified");

  auto file = settingsFile();
  ASSERT_TRUE(file);
  // The save writes every key, not just the changed one, including an empty record dictionary
  // under "wardvaneions".
  EXPECT_EQ(*file, (Dictionary{{"isEnabled", true}, {"showAlerts", true}, {"showHiddenApps", false},
                               {"useTouchID", false}, {"uiTheme", 0}, {"sortType", 1},
                               {"wardvaneions", Dictionary{}}}));
  // Each save posts one settings-changed notification.
  EXPECT_TRUE(notified(1));
  // Only this user may read or change the settings.
  struct stat st{};
  // The file must be mode 0600 and its folder 0700. Only permission bits are compared, with
  // file-type bits masked off by 0777.
  ASSERT_EQ(::stat(settingsFilePath()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(*settingsFilePath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AppTest, ListShowsTheAppsAndTheDetailScreenSavesWholeRecords) {
  FakeHomeScreen home({entry("Notes", "com.example.notes"), entry("calendar", "com.example.calendar")});
  launch();
  // Rows are sorted by name regardless of case, so "calendar" comes before "Notes". Each row reads
  // name|bundle identifier.
  EXPECT_EQ(rows(), (std::vector<std::string>{"calendar|com.example.calendar", "Notes|com.example.notes"}));
  // One app-list request so far, the one made at launch.
  EXPECT_EQ(home.requests().size(), 1u);

  // Row 1 is Notes after sorting. Opening it pushes a DetailController titled with the display
  // name.
  tapRow(1);
  auto detail = std::dynamic_pointer_cast<DetailController>(app->navigationController->topViewController());
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->title(), "Notes");
  // The default times are shown before any record exists for the app.
  EXPECT_EQ(rows(), (std::vector<std::string>{"Enable Restrictions", "Start Time|09:00", "End Time|17:00"}));
  ASSERT_TRUE(switchInRow(0));
  EXPECT_FALSE(switchInRow(0)->isOn());
  EXPECT_FALSE(settingsFile());  // nothing written until something changes

  // Turning the switch on without touching the times stores 09:00 to 17:00.
  ASSERT_TRUE(switchInRow(0)->userToggle());
  // Records sit under "wardvaneions", keyed by bundle identifier. restrictionRecord parses one,
  // giving null for anything it cannot read.
  auto record = restrictionRecord(settingsFile()->at("wardvaneions").asDictionary()->at("com.example.notes"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->enableRestrictions);
  EXPECT_EQ(hhmm(*record->startTime), "09:00");
  EXPECT_EQ(hhmm(*record->endTime), "17:00");
  EXPECT_EQ(record->displayName, "Notes");
  // The stored start has zero seconds, so comparisons at minute granularity are exact.
  EXPECT_EQ(foundation::Calendar::componentsInLocalTime(*record->startTime).second, 0);

  // A picker in an alert edits the start; every change is saved at once.
  tapRow(1);
  auto alert = uikit::AlertController::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_FALSE(alert->alertTitle());
  EXPECT_EQ(alert->message(), "\n\n\n\n\n\n\n\n\n\n");
  ASSERT_EQ(alert->actions().size(), 1u);
  EXPECT_EQ(alert->actions()[0]->title(), "Ok");
  auto picker = DetailController::startTimePicker();
  ASSERT_TRUE(picker->isDescendantOfView(alert->view().get()));
  EXPECT_EQ(picker->datePickerMode(), uikit::DatePickerMode::Time);
  // Today in local time, which SetUp fixes to UTC, moved to 22:30. Only the time of day is
  // changed.
  auto today = foundation::Calendar::componentsInLocalTime(picker->date());
  today.hour = 22;
  today.minute = 30;
  // userSetDate saves at once. The record reads 22:30 before "Ok" is chosen, and the switch stays
  // on.
  ASSERT_TRUE(picker->userSetDate(foundation::Calendar::dateFromLocalComponents(today)));
  record = restrictionRecord(settingsFile()->at("wardvaneions").asDictionary()->at("com.example.notes"));
  EXPECT_EQ(hhmm(*record->startTime), "22:30");
  EXPECT_TRUE(record->enableRestrictions);
  // "Ok" saves once more, so exactly one further notification is awaited.
  int before = notifications();
  choose("Ok");
  EXPECT_EQ(rows(), (std::vector<std::string>{"Enable Restrictions", "Start Time|22:30", "End Time|17:00"}));
  EXPECT_TRUE(switchInRow(0)->isOn());
  EXPECT_TRUE(notified(before + 1));

  // "Ok" stores the record even when the picker was not moved.
  tapRow(2);
  choose("Ok");
  record = restrictionRecord(settingsFile()->at("wardvaneions").asDictionary()->at("com.example.notes"));
  EXPECT_EQ(hhmm(*record->endTime), "17:00");

  // Coming back re-reads the file and asks for the list again.
  ASSERT_TRUE(app->navigationController->goBack());
  settle();
  EXPECT_EQ(home.requests().size(), 2u);
}

TEST_F(AppTest, ReturnToTheForegroundShowsTheNewListSoARowOpensTheAppItShows) {
  FakeHomeScreen home({entry("Notes", "com.example.notes"), entry("Weather", "com.example.weather")});
  launch();
  // Atlas sorts first in the new list, so row 0 changes meaning only if the table is rebuilt.
  home.setApps({entry("Notes", "com.example.notes"), entry("Atlas", "com.example.atlas"),
                entry("Weather", "com.example.weather")});
  // Entering the foreground while the list is on screen fetches and shows the new list.
  app->applicationWillEnterForeground(uikit::Application::sharedApplication());
  settle();
  EXPECT_EQ(rows(), (std::vector<std::string>{"Atlas|com.example.atlas", "Notes|com.example.notes",
                                              "Weather|com.example.weather"}));
  tapRow(0);
  // Row 0 opens Atlas, so the row's data and its text come from the same list.
  EXPECT_EQ(app->navigationController->topViewController()->title(), "Atlas");

  // Off the list screen the new list waits until the screen is shown again.
  home.setApps({entry("Weather", "com.example.weather")});
  // With the detail screen on top, the foreground fetch leaves the detail rows as they are.
  app->applicationWillEnterForeground(uikit::Application::sharedApplication());
  settle();
  EXPECT_EQ(rows(), (std::vector<std::string>{"Enable Restrictions", "Start Time|09:00", "End Time|17:00"}));
  ASSERT_TRUE(app->navigationController->goBack());
  // The list is rebuilt when it reappears, now holding only Weather.
  settle();
  EXPECT_EQ(rows(), (std::vector<std::string>{"Weather|com.example.weather"}));
}

TEST_F(AppTest, AppsAndRecordsOfTheWrongTypeNeverCrash) {
  // An entry with a name but no bundle identifier, and an icon that is not data.
  Dictionary noId{{"displayName", "Nameless"}, {"iconImage", "not data"}};
  // The bare number 7 is dropped; the other two entries become rows.
  FakeHomeScreen home({Value(7), noId, entry("Notes", "com.example.notes")});
  // A record that is not a dictionary, and isEnabled stored as a string.
  writeSettingsFile({{"wardvaneions", Dictionary{{"com.example.notes", "not a record"}}}, {"isEnabled", "yes"}});
  launch();
  // A non-Boolean isEnabled leaves the default true in place.
  EXPECT_TRUE(app->isEnabled);  // a string is no Boolean
  // The nameless-identifier app still gets a row, with an empty identifier part after the "|".
  EXPECT_EQ(rows(), (std::vector<std::string>{"Nameless|", "Notes|com.example.notes"}));
  tapRow(1);
  // The unreadable record opens with default rows, as if no record existed.
  EXPECT_EQ(rows(), (std::vector<std::string>{"Enable Restrictions", "Start Time|09:00", "End Time|17:00"}));
  ASSERT_TRUE(app->navigationController->goBack());
  settle();
  // Row 0 is "Nameless", which has no bundle identifier to key a record by.
  tapRow(0);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(switchInRow(0)->userToggle());  // nowhere to keep it: logged, nothing stored
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no bundle identifier"), std::string::npos);
  // The Notes entry that could not be read is still in the file after the save.
  EXPECT_EQ(settingsFile()->at("wardvaneions").asDictionary()->count("com.example.notes"), 1u);
}

TEST_F(AppTest, OutOfRangeThemeShowsLightUntilTheUserPicksOne) {
  // A theme index outside the two themes is kept as read.
  writeSettingsFile({{"uiTheme", 7}});
  launch();
  EXPECT_EQ(app->uiTheme, 7);
  EXPECT_EQ(app->themeName(), "Light");
  app->rootViewController->navigationItem()->rightBarButtonItem()->tap();
  settle();
  auto settings = std::dynamic_pointer_cast<SettingsController>(app->navigationController->topViewController());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->title(), "Settings");
  EXPECT_EQ(rows()[4], "UI Theme:|Light");
  // Switch 2 is Show Alerts. Saving it writes uiTheme back as 7, not as the Light shown.
  ASSERT_TRUE(switchInRow(2)->userToggle());  // another change keeps the value as read
  EXPECT_EQ(settingsFile()->at("uiTheme"), Value(7));
  EXPECT_EQ(settingsFile()->at("showAlerts"), Value(false));

  tapRow(4);
  auto alert = uikit::AlertController::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Choose Theme");
  EXPECT_EQ(alert->message(), "Select the UI theme that you wish to use.");
  ASSERT_EQ(alert->actions().size(), 2u);
  EXPECT_EQ(alert->actions()[0]->title(), "Light");
  EXPECT_EQ(alert->actions()[1]->title(), "Dark");
  // Choosing Dark saves 1 and recolours the bar and this screen at once.
  choose("Dark");
  EXPECT_EQ(settingsFile()->at("uiTheme"), Value(1));
  // The bar and this screen at once, the list screen when it is shown again.
  auto bar = app->navigationController->navigationBar();
  EXPECT_EQ(bar->barTintColor()->description(), "36,36,36,255");
  EXPECT_EQ(bar->tintColor()->description(), "36,194,103,255");
  EXPECT_EQ(visibleTable()->backgroundColor()->description(), "24,24,24,255");
  EXPECT_EQ(rows()[4], "UI Theme:|Dark");
  EXPECT_EQ(visibleTable()->visibleCells()[0]->textLabel()->textColor()->description(), "170,170,170,255");
  // The list screen takes the new colours when it is shown again.
  ASSERT_TRUE(app->navigationController->goBack());
  settle();
  EXPECT_EQ(visibleTable()->backgroundColor()->description(), "24,24,24,255");
}

TEST_F(AppTest, SettingsSwitchesSaveAndHiddenAppsChangeTheNextRequest) {
  FakeHomeScreen home({entry("Notes", "com.example.notes")});
  // The reader is set up so that, as checked below, the TouchID switch is disabled and cannot be
  // toggled.
  localauthentication::Reader::configure({true, false, localauthentication::Outcome::Success});
  launch();
  // Called as the Settings button's action would call it, with no sender.
  app->rootViewController->Settings(nullptr);
  settle();
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "Enabled|Globally enable or disable Wardvane.",
                        "Show Hidden Apps|Also show the hidden applications on this system.",
                        "Show Alerts|Show an alert when an app is prevented from launching.",
                        "Use TouchID|Lock the Wardvane app with your fingerprint.", "UI Theme:|Light"}));
  EXPECT_FALSE(switchInRow(3)->isEnabled());  // the reader cannot check now
  EXPECT_FALSE(switchInRow(3)->userToggle());

  int before = notifications();
  // Turning "Enabled" off saves twice, so two notifications are awaited.
  ASSERT_TRUE(switchInRow(0)->userToggle());  // "Enabled" saves, then saves again with the theme
  EXPECT_EQ(settingsFile()->at("isEnabled"), Value(false));
  EXPECT_TRUE(notified(before + 2));
  // Switch 1 is Show Hidden Apps. It sends no request itself.
  ASSERT_TRUE(switchInRow(1)->userToggle());
  EXPECT_EQ(home.requests(), (std::vector<bool>{false}));  // not the current list
  ASSERT_TRUE(app->navigationController->goBack());
  settle();
  // The next request, made on returning to the list, carries the show-hidden flag true.
  EXPECT_EQ(home.requests(), (std::vector<bool>{false, true}));

  // A change made outside shows up as soon as the screen builds its cells again.
  app->rootViewController->Settings(nullptr);
  settle();
  // The file is changed from outside this app while the settings screen is open.
  auto file = *settingsFile();
  file["showAlerts"] = false;
  writeSettingsFile(file);
  // Rebuilding the cells reads the file again, so the outside change shows without leaving the
  // screen.
  visibleTable()->reloadData();
  EXPECT_FALSE(switchInRow(2)->isOn());
}

// Two settings applications read the file before either saved: each save writes over
// the file as it is then only what its own user changed, so both changes are kept.
TEST_F(AppTest, TwoSettingsAppsKeepEachOthersChanges) {
  FakeHomeScreen home({entry("Game", "com.example.game"), entry("Notes", "com.example.notes")});
  // "elsewhere" is a key the app does not know, and com.example.old a record neither instance
  // touches. Both must survive the saves below.
  writeSettingsFile({{"isEnabled", true}, {"uiTheme", 1}, {"elsewhere", "kept"},
                     {"wardvaneions", Dictionary{{"com.example.old", Dictionary{{"enableRestrictions", true}}}}}});
  launch();
  // A second delegate that reads the file now, before either instance has saved.
  auto other = std::make_shared<AppDelegate>();  // the second application, as its screens would drive it
  other->loadSettings();

  // The first instance enables Game and saves. Then the second instance saves its own changes.
  tapRow(0);  // Game
  ASSERT_TRUE(switchInRow(0)->userToggle());
  other->showAlerts = false;
  (*other->wardvaneions)["com.example.notes"] = Dictionary{{"enableRestrictions", true}, {"displayName", "Notes"}};
  other->saveSettings();

  auto file = settingsFile();
  ASSERT_TRUE(file);
  const auto* records = foundation::dictionaryForKey(*file, "wardvaneions");
  ASSERT_TRUE(records);
  // Game from the first instance, Notes from the second, and the old record are all kept.
  EXPECT_EQ(records->size(), 3u);
  EXPECT_TRUE(restrictionRecord(records->at("com.example.game"))->enableRestrictions);
  EXPECT_TRUE(restrictionRecord(records->at("com.example.notes"))->enableRestrictions);
  EXPECT_TRUE(records->count("com.example.old"));
  EXPECT_EQ(file->at("showAlerts"), Value(false));
  EXPECT_EQ(file->at("uiTheme"), Value(1));
  EXPECT_EQ(file->at("elsewhere"), Value("kept"));

  // The first application's next change keeps the second's switch and record as well.
  ASSERT_TRUE(switchInRow(0)->userToggle());
  file = settingsFile();
  records = foundation::dictionaryForKey(*file, "wardvaneions");
  EXPECT_FALSE(restrictionRecord(records->at("com.example.game"))->enableRestrictions);
  EXPECT_TRUE(restrictionRecord(records->at("com.example.notes"))->enableRestrictions);
  EXPECT_EQ(file->at("showAlerts"), Value(false));
  // And a switch set back where it was read is written, not taken for no change.
  other->showAlerts = true;
  other->saveSettings();
  EXPECT_EQ(settingsFile()->at("showAlerts"), Value(true));
  // The second instance's save keeps Game off as the first instance left it, not as the second
  // read it.
  EXPECT_FALSE(restrictionRecord(foundation::dictionaryForKey(*settingsFile(), "wardvaneions")->at(
                                     "com.example.game"))->enableRestrictions);
}

// A settings file that cannot be read is never replaced unseen: the user is told, and
// the damaged file stays whole beside the new one.
TEST_F(AppTest, ADamagedSettingsFileIsKeptAsideAndTheUserIsTold) {
  FakeHomeScreen home({entry("Game", "com.example.game")});
  const std::string path = *settingsFilePath();
  // A truncated property list, which cannot be parsed.
  const std::string damaged = "<?xml version=\"1.0\"?><plist><dict><key>wardvaneions</key><dict><key>com.exa";
  // Creates the folder and overwrites the settings path with the truncated text.
  auto damage = [&] {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << damaged;
  };
  // Reads a file whole, byte for byte, to compare it with what was written.
  auto contents = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  damage();
  launch();
  auto alert = uikit::AlertController::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Settings File Damaged");
  EXPECT_EQ(alert->message(),
            "The settings file could not be read, so the settings shown may not be those in force. The next change "
            "writes a new file and keeps the damaged one beside it.");
  EXPECT_EQ(alert->preferredStyle(), uikit::AlertControllerStyle::Alert);
  choose("Ok");
  // Told once, not at every read of the same damage.
  app->rootViewController->viewDidAppear(false);
  settle();
  EXPECT_FALSE(uikit::AlertController::visibleAlert());
  // Reading alone neither moves nor rewrites the damaged file.
  EXPECT_EQ(contents(path), damaged) << "reading changes nothing";

  tapRow(0);
  ::testing::internal::CaptureStderr();
  // The first change keeps the damaged file as path.damaged, logs that, and writes a fresh file.
  ASSERT_TRUE(switchInRow(0)->userToggle());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("it is kept as " + path + ".damaged"), std::string::npos);
  EXPECT_EQ(contents(path + ".damaged"), damaged);
  auto file = settingsFile();
  ASSERT_TRUE(file);
  EXPECT_TRUE(restrictionRecord(foundation::dictionaryForKey(*file, "wardvaneions")->at("com.example.game"))
                  ->enableRestrictions);
  // The fresh file holds the settings as shown, defaults included, not only the change.
  EXPECT_EQ(file->at("isEnabled"), Value(true));
  settle();
  // A second alert, shown after the save, names the kept copy.
  alert = uikit::AlertController::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(),
            "The settings file could not be read. It is kept as com.brimcote.wardvane.plist.damaged, and a new file "
            "holds the settings shown here.");
  choose("Ok");

  // Damaged again: the first copy stays, the second takes the next name.
  damage();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(switchInRow(0)->userToggle());
  // The second copy takes the suffix "-2".
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("it is kept as " + path + ".damaged-2"), std::string::npos);
  EXPECT_EQ(contents(path + ".damaged"), damaged);
  EXPECT_EQ(contents(path + ".damaged-2"), damaged);
  EXPECT_TRUE(settingsFile());
  settle();
  choose("Ok");
}

// What is at the settings path and is no file cannot be kept aside, nor replaced: the
// launch alert says so and promises no new file; a file behind a link is replaced in its
// place, and the alert says that.
TEST_F(AppTest, TheLaunchAlertSaysWhatTheNextChangeDoesWithAnUnreadablePath) {
  // Each case below leaves the settings path unreadable in its own way and expects a matching
  // launch alert.
  const std::string path = *settingsFilePath();
  const auto folder = std::filesystem::path(path).parent_path();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string title, message;
  } cases[] = {
      {"a folder", [&] { std::filesystem::create_directories(path + "/in-the-way"); }, "Settings File Unreadable",
       "The settings file " + path +
           " could not be read: it is a folder, not a file. The settings shown may not be those in force, and no "
           "change can be saved until it is a file."},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "Settings File Unreadable",
       "The settings file " + path +
           " could not be read: it is a FIFO, not a file. The settings shown may not be those in force, and no "
           "change can be saved until it is a file."},
      {"a link to a damaged file",
       [&] {
         // The link is relative, so it resolves to damaged.plist in the same folder as the
         // settings path.
         std::ofstream(folder / "damaged.plist") << "<?xml version=\"1.0\"?><plist><dict><key>is";
         std::filesystem::create_symlink("damaged.plist", path);
       },
       "Settings File Damaged",
       "The settings file could not be read, so the settings shown may not be those in force. The next change writes "
       "a new file in its place."},
  };
  // The folder must exist before a FIFO or link can be made in it.
  std::filesystem::create_directories(folder);
  bool launched = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears whatever the previous case left at the path.
    std::filesystem::remove_all(path);
    c.make();
    // The first read is the launch's; each later one comes with the list's return.
    if (!std::exchange(launched, true)) {
      launch();
    } else {
      app->rootViewController->viewDidAppear(false);
      settle();
    }
    auto alert = uikit::AlertController::visibleAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), c.title);
    EXPECT_EQ(alert->message(), c.message);
    choose("Ok");
    // A file read whole again: the next damage is told anew.
    std::filesystem::remove_all(path);
    // A whole, readable file clears the remembered damage. The following read shows no alert, and
    // the next case's damage is told anew.
    ASSERT_TRUE(foundation::writePropertyListFile(path, Value(Dictionary{})));
    app->rootViewController->viewDidAppear(false);
    settle();
    EXPECT_FALSE(uikit::AlertController::visibleAlert());
  }
}

TEST_F(AppTest, AFailedWriteIsLoggedAndStillNotified) {
  launch();
  // A folder at the settings path makes the write fail.
  std::filesystem::create_directories(*settingsFilePath() + "/in-the-way");
  ::testing::internal::CaptureStderr();
  // saveSettings reports the failure, logs it, and still posts the change notification.
  EXPECT_FALSE(app->saveSettings());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("could not write the settings file"), std::string::npos);
  EXPECT_TRUE(notified(1));
}

// A change that cannot be saved (the settings path is a folder or a FIFO) is not shown as
// made, the user is told which file and why, and the FIFO stays; each time alike.
TEST_F(AppTest, AChangeThatCannotBeSavedIsNotShownAsMadeAndTheUserIsToldWhy) {
  FakeHomeScreen home({entry("Notes", "com.example.notes")});
  const std::string path = *settingsFilePath();
  // The parent folder must exist for mkfifo and the folder case.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<bool()> stays;
    const char* why;
  } cases[] = {
      {"a folder", [&] { std::filesystem::create_directories(path + "/in-the-way"); },
       [&] { return std::filesystem::is_directory(path); }, "it is a folder, not a file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, [&] { return std::filesystem::is_fifo(path); },
       "it is a FIFO, not a file"},
  };
  launch();
  // Opens the Notes detail screen once; every case below toggles its switch.
  tapRow(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path);
    c.make();
    ::testing::internal::CaptureStderr();
    // The toggle itself succeeds as user input, but the save behind it fails.
    ASSERT_TRUE(switchInRow(0)->userToggle());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("could not write the settings file " + path + ": " + c.why), std::string::npos) << said;
    // The switch is off again, also as the table draws it anew, and the record is not kept.
    EXPECT_FALSE(switchInRow(0)->isOn());
    // The failed change is undone in memory too: no Notes record is left.
    EXPECT_FALSE(app->wardvaneions && app->wardvaneions->count("com.example.notes"));
    settle();
    auto alert = uikit::AlertController::visibleAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), "Settings Not Saved");
    EXPECT_EQ(alert->message(),
              "The settings file " + path + " could not be written: " + c.why + ". The change was not saved.");
    choose("Ok");
    EXPECT_TRUE(c.stays());
    // A failed save leaves no .tmp file beside the path.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
  // Once the path is free again, the same change is saved.
  std::filesystem::remove_all(path);
  ASSERT_TRUE(switchInRow(0)->userToggle());
  EXPECT_TRUE(switchInRow(0)->isOn());
  ASSERT_TRUE(settingsFile());
  EXPECT_FALSE(uikit::AlertController::visibleAlert());
}

// A settings file that is a link stays one: the file it names gets the settings.
TEST_F(AppTest, ASettingsFileThatIsALinkStaysALinkAndItsTargetGetsTheSettings) {
  FakeHomeScreen home({entry("Notes", "com.example.notes")});
  const std::string path = *settingsFilePath();
  const auto folder = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(folder / "kept");
  const auto target = folder / "kept" / "settings.plist";
  // The target already holds showAlerts false, which the save must keep.
  foundation::writePropertyListFile(target.string(), Value(Dictionary{{"showAlerts", false}}));
  // A relative link from the settings path into the kept folder.
  std::filesystem::create_symlink("kept/settings.plist", path);
  launch();
  tapRow(0);
  ASSERT_TRUE(switchInRow(0)->userToggle());
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  // The link itself is not replaced, and it still names the same relative target.
  EXPECT_EQ(std::filesystem::read_symlink(path), "kept/settings.plist");
  auto file = readSettingsFile(target.string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->at("showAlerts"), Value(false)) << "what was there is kept";
  // The new record is written through the link into the target file, with no alert shown.
  EXPECT_TRUE(restrictionRecord(file->at("wardvaneions").asDictionary()->at("com.example.notes"))->enableRestrictions);
  EXPECT_FALSE(uikit::AlertController::visibleAlert());
}

}  // namespace
}  // namespace wardvane::app::testing
