/*
 * Checks the fingerprint lock that the navigation controller puts over the app, and the text
 * driver that prints the screen and works it as a finger would. The first two tests launch under
 * each reader configuration. They check whether the blurred cover stays, how many prompts were
 * made, and that coming back to the foreground puts exactly one cover back on top. The other tests
 * feed lines to TextDriver and compare its answers: under the cover every touch is refused, a
 * command written wrong is told its form and changes nothing, and each line gets one answer line
 * on the output descriptor. Each test writes the settings file and configures la::Reader before
 * launch(), since the expected state is checked right after launch.
 */
#include "settings-app/bc_navigation_controller.h"

#include "settings-app/app_test_support.h"
#include "settings-app/driver.h"
#include "platform/uikit/screen.h"

namespace wardvane::app::testing {
namespace {

namespace la = localauthentication;

// Counts the effect views among the navigation view's direct subviews, so a test can tell one
// cover from a second one stacked on it.
std::size_t covers(const std::shared_ptr<BCNavigationController>& nav) {
  std::size_t n = 0;
  // The comparison is a bool that adds as 0 or 1, so n ends as the number of matching subviews.
  for (auto& v : nav->view()->subviews()) n += std::dynamic_pointer_cast<uikit::VisualEffectView>(v) != nullptr;
  return n;
}

// Walks every combination that matters: the lock setting off, a reader that is missing or cannot
// evaluate, and each answer the reader can give.
TEST_F(AppTest, FingerprintLockCoversUntilTheCheckPasses) {
  // The reader triple is {available, canEvaluate, outcome}, as the "no framework" and "cannot
  // evaluate" cases show; prompts is how many times the reader must have been asked.
  struct Case {
    const char* what;
    bool useTouchID;
    la::ReaderConfiguration reader;
    bool coveredAfterLaunch;
    std::uint64_t prompts;
  } cases[] = {
      {"lock off", false, {true, true, la::Outcome::Success}, false, 0},
      {"lock off, no reader", false, {false, false, la::Outcome::Fail}, false, 0},
      {"passed", true, {true, true, la::Outcome::Success}, false, 1},
      {"failed", true, {true, true, la::Outcome::Fail}, true, 1},
      {"cancelled", true, {true, true, la::Outcome::Cancel}, true, 1},
      {"cannot evaluate", true, {true, false, la::Outcome::Success}, true, 0},
      {"no framework", true, {false, true, la::Outcome::Success}, true, 0},
  };
  // Every case gets a fresh delegate and fresh reader counters, so the prompt count and the cover
  // belong to this launch alone.
  for (auto& c : cases) {
    // Names the case in any failure message.
    SCOPED_TRACE(c.what);
    writeSettingsFile({{"useTouchID", c.useTouchID}});
    la::Reader::configure(c.reader);
    la::Reader::resetCounters();
    app = std::make_shared<AppDelegate>();
    uikit::Application::sharedApplication()->setDelegate(app);
    launch();
    EXPECT_EQ(app->navigationController->isCovered(), c.coveredAfterLaunch);
    // A reader that is missing or cannot evaluate is never asked, which is why those cases expect
    // 0 prompts even with the lock on.
    EXPECT_EQ(la::Reader::prompts(), c.prompts);
    if (c.prompts) {
      // The reason string is checked only when a prompt was made; with none there is no reason to
      // compare.
      EXPECT_EQ(la::Reader::lastReason(), "Unlock with TouchID");
    }
    if (c.coveredAfterLaunch) {
      // Only a cover that stayed up is checked for its look and its size.
      auto cover = app->navigationController->vibrancyEffectView;
      EXPECT_EQ(cover->effect()->style, uikit::BlurEffectStyle::Dark);
      // 0.65f is widened to double, so the alpha must be exactly the float value and not the
      // double 0.65.
      EXPECT_EQ(cover->alpha(), double(0.65f));
      EXPECT_EQ(cover->autoresizingMask(), 63u);
      // The cover must span the whole main screen, not just the navigation view's area.
      EXPECT_EQ(cover->frame(), uikit::Screen::mainScreen().bounds());
      // Nothing under the cover can be touched.
      auto hit = uikit::Window::hitTestScreen({100, 300});
      // A point well inside the screen must land on the cover or something inside it.
      EXPECT_TRUE(hit && hit->isDescendantOfView(cover.get()));
    }
    // Hiding this case's window keeps it and its cover from staying on screen while the next case
    // runs.
    app->window->setHidden(true);
  }
}

// A cover that is still up when the app returns to the foreground must not be doubled, and the new
// prompt must lift it.
TEST_F(AppTest, ReturningToTheForegroundCoversAgainWithOneCover) {
  writeSettingsFile({{"useTouchID", true}});
  // Wait leaves each prompt pending until answerPending gives it an outcome, so the test decides
  // when the reader answers.
  la::Reader::configure({true, true, la::Outcome::Wait});
  launch();
  auto nav = app->navigationController;
  EXPECT_TRUE(nav->isCovered());
  app->rootViewController->view();  // a screen pushed over the root stays covered too
  // A cancelled prompt must leave the cover in place, just as a failed one does.
  la::Reader::answerPending(la::Outcome::Cancel);
  settle();
  EXPECT_TRUE(nav->isCovered());

  // Calling the delegate directly stands in for the system's foreground notice; settle() then lets
  // the new prompt and any layout run.
  app->applicationWillEnterForeground(uikit::Application::sharedApplication());
  settle();
  EXPECT_EQ(covers(nav), 1u);
  EXPECT_EQ(nav->view()->subviews().back(), nav->vibrancyEffectView);  // on top again
  // answerPending returns how many prompts it answered, so 1 proves the return to the foreground
  // asked exactly once.
  EXPECT_EQ(la::Reader::answerPending(la::Outcome::Success), 1u);
  settle();
  EXPECT_FALSE(nav->isCovered());
  EXPECT_EQ(covers(nav), 0u);
}

// Walks a whole session through the driver: locked, unlocked, sort alert, detail screen, time
// picker, theme, and back to the root.
TEST_F(AppTest, DriverPrintsTheScreenAndActsOnlyWhereAFingerCanReach) {
  FakeHomeScreen home({entry("Notes", "com.example.notes")});
  writeSettingsFile({{"useTouchID", true}});
  la::Reader::configure({true, true, la::Outcome::Wait});
  launch();
  // An output descriptor of -1 makes every write fail quietly, so the answers are seen only as
  // execute's return values.
  TextDriver driver(-1);
  EXPECT_EQ(driver.execute("screen"),
            "=== screen\n"
            "title \"Wardvane\"\n"
            "left \"Sort\"\n"
            "right \"Settings\"\n"
            "row 0 \"Notes\" \"com.example.notes\" >\n"
            "locked\n"
            "=== end");
  // Both a row and a bar button are refused while the cover is up, before anything is looked up.
  EXPECT_EQ(driver.execute("tap 0"), "error: the screen is locked");
  EXPECT_EQ(driver.execute("button Sort"), "error: the screen is locked");
  EXPECT_EQ(driver.execute("touchid answer success"), "ok answered 1");
  // Sort opens an alert, so the row below it can no longer be reached; blocked() then names the
  // alert.
  EXPECT_EQ(driver.execute("button Sort"), "ok");
  EXPECT_EQ(driver.execute("tap 0"), "error: an alert is up");
  // An unknown action title is reported, and the alert stays up for the next choose.
  EXPECT_EQ(driver.execute("choose Nope"), "error: no action \"Nope\"");
  EXPECT_EQ(driver.execute("choose Display Name"), "ok");
  // After the sort choice closes the alert, row 0 opens that app's detail screen.
  EXPECT_EQ(driver.execute("tap 0"), "ok");
  EXPECT_EQ(driver.execute("switch 0 on"), "ok on");
  // Asking for the state the switch already has answers without toggling it.
  EXPECT_EQ(driver.execute("switch 0 on"), "ok already on");
  // Row 2 is End Time; tapping it puts up the alert that holds the time picker.
  EXPECT_EQ(driver.execute("tap 2"), "ok");
  // A day either way is the most; one minute more does not fit.
  EXPECT_EQ(driver.execute("picker +1440").rfind("ok ", 0), 0u);
  EXPECT_EQ(driver.execute("picker -1440").rfind("ok ", 0), 0u);
  EXPECT_EQ(driver.execute("picker +1441"), "error: usage: picker <HH:MM|+minutes|-minutes>");
  // A one-digit hour is accepted and answered zero-padded.
  EXPECT_EQ(driver.execute("picker 7:05"), "ok 07:05");
  EXPECT_EQ(driver.execute("picker 25:00"), "error: usage: picker <HH:MM|+minutes|-minutes>");
  // Ok saves the record and reloads the table, so the screen below shows the new end time.
  EXPECT_EQ(driver.execute("choose Ok"), "ok");
  // Start Time was never picked, so it shows its default hour; the switch row reads on because row
  // 0 was switched on.
  EXPECT_EQ(driver.execute("screen"),
            "=== screen\n"
            "title \"Notes\"\n"
            "back \"Wardvane\"\n"
            "row 0 \"Enable Restrictions\" switch=on enabled\n"
            "row 1 \"Start Time\" \"09:00\"\n"
            "row 2 \"End Time\" \"07:05\"\n"
            "=== end");
  // Theme colours come from the bar, the visible table and its first cell and label.
  EXPECT_EQ(driver.execute("theme"),
            "ok theme \"Light\" bar=36,194,103 tint=255,255,255 title=255,255,255 background=227,227,227 "
            "separator=227,227,227 cell=237,237,237 text=0,0,0");
  EXPECT_EQ(driver.execute("back"), "ok");
  // At the root there is no back button, so the second back is refused.
  EXPECT_EQ(driver.execute("back"), "error: nothing to go back to");
  EXPECT_EQ(driver.execute("frobnicate"), "error: unknown command \"frobnicate\" (try help)");
  // A comment still gets an answer, an empty one.
  EXPECT_EQ(driver.execute("# a comment"), "");
}

// Once the cover is up, every touching command is refused, even one naming a row, button or action
// that does not exist.
TEST_F(AppTest, UnderTheCoverEveryTouchAnswersThatTheScreenIsLocked) {
  FakeHomeScreen home({entry("Notes", "com.example.notes")});
  writeSettingsFile({{"useTouchID", true}});
  la::Reader::configure({true, true, la::Outcome::Wait});
  launch();
  TextDriver driver(-1);
  // This unlocks the first cover so the sort alert can be opened before the app goes to the
  // background.
  EXPECT_EQ(driver.execute("touchid answer success"), "ok answered 1");
  EXPECT_EQ(driver.execute("button Sort"), "ok");
  // Back from the background the cover goes up again, over everything but the alert that
  // was already up; the whole screen is locked all the same.
  app->applicationWillEnterForeground(uikit::Application::sharedApplication());
  // settle() lets the foreground prompt start and the cover be laid over the screen.
  settle();
  ASSERT_TRUE(app->navigationController->isCovered());
  ASSERT_TRUE(uikit::AlertController::visibleAlert());
  // The lock check comes before any lookup, so "tap 9" and "button Nope" get the same answer as
  // valid touches.
  for (const char* touch : {"tap 0", "tap 9", "switch 0 on", "switch 9", "button Sort", "button Nope", "back",
                            "choose Display Name", "choose Nope", "picker 07:00"})
    EXPECT_EQ(driver.execute(touch), "error: the screen is locked") << touch;
  // A command written wrong is still told so; looking and the reader's settings are no touch.
  EXPECT_EQ(driver.execute("tap x"), "error: usage: tap <row>");
  EXPECT_EQ(driver.execute("picker 25:00"), "error: usage: picker <HH:MM|+minutes|-minutes>");
  EXPECT_NE(driver.execute("screen").find("\nlocked\n"), std::string::npos);

  // With the cover gone, the alert that was already up still takes its choice.
  EXPECT_EQ(driver.execute("touchid answer success"), "ok answered 1");
  EXPECT_EQ(driver.execute("choose Display Name"), "ok");
  // Row 9 is now looked up and found missing, rather than being refused as locked.
  EXPECT_EQ(driver.execute("tap 9"), "error: no row 9");
  EXPECT_EQ(driver.execute("back"), "error: nothing to go back to");
}

// Checks on a real pipe that blank and comment lines each produce an answer line, and how the
// action-sheet style is spelled.
TEST_F(AppTest, DriverAnswersEveryLineAndSpellsTheActionSheetStyleAsTheHomeScreenDoes) {
  launch();
  int pipeFds[2];
  // The driver writes to the pipe's write end, and the test reads everything back once that end is
  // closed.
  ASSERT_EQ(::pipe(pipeFds), 0);
  {
    TextDriver driver(pipeFds[1]);
    // Three of these lines answer with an empty line and "sync" answers "ok"; the returned strings
    // are not needed here.
    for (const char* line : {"", "   ", "# a comment", "sync"}) driver.execute(line);
    app->coreVersionNumber = 1300.0f;  // a system that shows action sheets
    driver.execute("button Sort");
    // With action sheets shown, the sort alert's style is printed as "action-sheet".
    EXPECT_NE(driver.execute("screen").find("\nalert style=action-sheet title=\"Choose Sorting Type\""),
              std::string::npos);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file or an error, in chunks of up to 4096 bytes.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(pipeFds[0]);
  // The first 9 bytes are three lone line breaks (3 bytes) plus "ok\n" twice (6 bytes).
  EXPECT_EQ(out.substr(0, 9), "\n\n\nok\nok\n");  // three empty answers, "sync", "button Sort"
}

// A word missing or one too many is told the command's form, and nothing is done: the
// application is still there, on the same screen, with the reader as it was.
TEST_F(AppTest, ACommandWrittenWrongIsToldItsFormAndDoesNothing) {
  // Sends each malformed command once and then checks that the screen, the application state and
  // the reader configuration are unchanged.
  FakeHomeScreen home({entry("Notes", "com.example.notes")});
  launch();
  TextDriver driver(-1);
  // The screen printed before the malformed commands, to compare with the one printed after.
  const std::string screen = driver.execute("screen");
  const auto state = uikit::Application::sharedApplication()->applicationState();
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"screen extra", "error: usage: screen"},
      {"theme x", "error: usage: theme"},
      {"quit now", "error: usage: quit"},
      {"back 2", "error: usage: back"},
      {"background now", "error: usage: background"},
      {"foreground now", "error: usage: foreground"},
      {"now please", "error: usage: now"},
      {"sync all", "error: usage: sync"},
      {"help me", "error: usage: help"},
      {"tap", "error: usage: tap <row>"},
      {"tap 0 1", "error: usage: tap <row>"},
      {"switch", "error: usage: switch <row> [on|off]"},
      {"switch 0 maybe", "error: usage: switch <row> [on|off]"},
      {"switch 0 on now", "error: usage: switch <row> [on|off]"},
      {"button", "error: usage: button <title>"},
      {"choose", "error: usage: choose <action>"},
      {"picker", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      {"picker 07:00 now", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      // Values that do not fit: a count past any number, past a day, a time of no day.
      {"picker +99999999999999999999", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      {"picker -99999999999999999999", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      {"picker +1441", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      {"picker 99999999999:00", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      {"picker 7:60", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      // Numbers written otherwise than in digits.
      {"picker +", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      {"picker +1e3", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      {"picker +-5", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      {"picker 7:5x", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      {"picker :30", "error: usage: picker <HH:MM|+minutes|-minutes>"},
      {"touchid", "error: usage: touchid available|unavailable|can|cannot|outcome <o>|answer <o>|prompts"},
      {"touchid unavailable now", "error: usage: touchid available|unavailable|can|cannot|outcome <o>|answer <o>|prompts"},
      {"touchid outcome", "error: usage: touchid available|unavailable|can|cannot|outcome <o>|answer <o>|prompts"},
      {"touchid outcome fail twice", "error: usage: touchid available|unavailable|can|cannot|outcome <o>|answer <o>|prompts"},
      {"touchid prompts 2", "error: usage: touchid available|unavailable|can|cannot|outcome <o>|answer <o>|prompts"},
  };
  // The line is streamed into any failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(driver.execute(c.line), c.answer) << c.line;
  EXPECT_EQ(driver.execute("screen"), screen);
  EXPECT_EQ(uikit::Application::sharedApplication()->applicationState(), state);
  // The malformed touchid lines must not have changed the reader configuration set up by the
  // fixture.
  EXPECT_TRUE(la::Reader::configuration().available);
  EXPECT_EQ(la::Reader::configuration().outcome, la::Outcome::Success);
}

}  // namespace
}  // namespace wardvane::app::testing
