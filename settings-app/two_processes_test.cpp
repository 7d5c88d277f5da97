// The real WardvaneApp and the real homescreen with the plug-in, in a temporary device
// root, driven by their commands as a person would.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "hooklib/shared/settings_file.h"
#include "platform/foundation/property_list.h"
#include "platform/ipc/notify_center.h"
#include "platform/uikit/controls.h"
#include "tools/testsupport/driven_process.h"
#include "tools/testsupport/spawn_on_pipes.h"

namespace {

using foundation::Dictionary;
using foundation::Value;

// WardvaneApp answers "screen" with a block of lines through "=== end"; send answers the
// whole block for it.
class Process : public testsupport::DrivenProcess {
 public:
  using DrivenProcess::DrivenProcess;
  std::string send(const std::string& command) {
    std::string answer = DrivenProcess::send(command);
    if (answer == "=== screen") {
      for (std::string l; (l = readLine()) != "=== end" && l[0] != '<';) answer += "\n" + l;
      answer += "\n=== end";
    }
    return answer;
  }
};

class TwoProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short, as the sockets under it must fit a socket address; numbered, so no test
    // of a run meets the files of another.
    static int serial = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("wv-two-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("WARDVANE_DEVICE_ROOT", root_.c_str(), 1);
    auto png = *uikit::Image::pngRepresentation(
        std::make_shared<uikit::Image>(4, 4, std::vector<std::uint8_t>(64, 200)));
    foundation::writeFileAtomically((root_ / "game.png").string(), png.data(), png.size());
    std::ofstream(root_ / "apps.json") << R"([
      {"bundleIdentifier": "com.example.notes", "displayName": "Notes", "modificationDate": 1600000000},
      {"bundleIdentifier": "com.example.game", "displayName": "Game", "modificationDate": 1700000000,
       "dataUsage": 77, "icon": "game.png"},
      {"bundleIdentifier": "com.example.atlas", "displayName": "atlas", "modificationDate": 1650000000,
       "dataUsage": 500},
      {"bundleIdentifier": "com.apple.springboard", "displayName": "SpringBoard"}])";
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    ::unsetenv("WARDVANE_DEVICE_ROOT");
  }
  std::vector<std::string> env(std::vector<std::string> more = {}) {
    more.push_back("WARDVANE_DEVICE_ROOT=" + root_.string());
    more.push_back("TZ=UTC");
    return more;
  }
  std::unique_ptr<Process> homescreen() {
    auto p = std::make_unique<Process>(
        HOMESCREEN_PATH,
        std::vector<std::string>{"--apps", (root_ / "apps.json").string(), "--clock", "2024-03-05 12:00"}, env());
    EXPECT_EQ(p->readLine().rfind("homescreen ready", 0), 0u);
    EXPECT_EQ(p->send("unlock"), "unlocked");
    return p;
  }
  std::unique_ptr<Process> wardvaneApp(std::vector<std::string> moreEnv = {}) {
    return std::make_unique<Process>(WARDVANEAPP_PATH, std::vector<std::string>{}, env(std::move(moreEnv)));
  }
  std::optional<Dictionary> settings() { return wardvane::readSettingsFile(*wardvane::settingsFilePath()); }
  // Returns once the home screen has read the settings file since every save the apps
  // answered for. A save's notice reaches it on a socket of its own, apart from the
  // commands on its input, and nothing orders the two: a command sent after an app's answer
  // may be taken before the notice. A notice of ours makes sure one more is on its way; the
  // count the home screen gives out is raised on its loop just before it reads the file, so
  // any rise seen after the saves is a reading of the file as they left it.
  void homeScreenHasReadTheSettings(Process& hs) {
    auto delivered = [&] {
      const std::string answer = hs.send("notifications");
      return answer.rfind("notifications ", 0) == 0 ? std::stol(answer.substr(14)) : -1L;
    };
    const long before = delivered();
    ASSERT_GE(before, 0);
    ASSERT_GE(ipc::DarwinNotifyCenter::shared().postNotification(wardvane::kSettingsChangedNotification), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (delivered() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(delivered(), before) << "the home screen heard of no change";
  }
  void writeSettings(const Dictionary& d) {
    ASSERT_TRUE(foundation::writePropertyListFile(*wardvane::settingsFilePath(), Value(d)));
  }

  std::filesystem::path root_;
};

const char* kListScreen =
    "=== screen\n"
    "title \"Wardvane\"\n"
    "left \"Sort\"\n"
    "right \"Settings\"\n";

// SIGINT (and SIGTERM alike) ends the application as the end of its commands does: it
// terminates, closes its output and exits with status 0 (the process's end checks it).
TEST_F(TwoProcessesTest, AStopSignalEndsTheAppAsTheEndOfItsCommandsDoes) {
  auto app = wardvaneApp();
  EXPECT_EQ(app->send("screen").rfind("=== screen", 0), 0u);
  ASSERT_EQ(::kill(app->pid(), SIGINT), 0);
  EXPECT_EQ(app->readLine(), "<closed>");
}

// A line too long to be a command, however it arrives (in one write the application takes
// in more than one read, or in pieces as the pipe takes them), gets one answer and holds
// no more than the bound; the next line is read as usual.
TEST_F(TwoProcessesTest, ALineTooLongForACommandGetsOneAnswerAndTheNextIsRead) {
  auto app = wardvaneApp();
  for (const std::string& line : {std::string(5000, 'x'), std::string(100000, 'x')}) {
    SCOPED_TRACE(line.size());
    EXPECT_EQ(app->send(line), "error: the line is longer than 4096 bytes");
    EXPECT_EQ(app->send("screen").rfind("=== screen", 0), 0u);
  }
}

TEST_F(TwoProcessesTest, ARestrictionSetInTheAppRefusesTheAppOnTheHomeScreenUntilDisabled) {
  auto hs = homescreen();
  auto app = wardvaneApp();
  EXPECT_EQ(app->send("screen"), std::string(kListScreen) +
                                     "row 0 \"atlas\" \"com.example.atlas\" >\n"
                                     "row 1 \"Game\" \"com.example.game\" > icon\n"
                                     "row 2 \"Notes\" \"com.example.notes\" >\n"
                                     "=== end");
  EXPECT_EQ(app->send("tap 1"), "ok");
  EXPECT_EQ(app->send("switch 0 on"), "ok on");
  EXPECT_EQ(app->send("tap 1"), "ok");
  EXPECT_EQ(app->send("picker 11:00"), "ok 11:00");
  EXPECT_EQ(app->send("choose Ok"), "ok");
  EXPECT_EQ(app->send("tap 2"), "ok");
  EXPECT_EQ(app->send("picker 13:00"), "ok 13:00");
  EXPECT_EQ(app->send("choose Ok"), "ok");
  EXPECT_EQ(app->send("screen"),
            "=== screen\n"
            "title \"Game\"\n"
            "back \"Wardvane\"\n"
            "row 0 \"Enable Restrictions\" switch=on enabled\n"
            "row 1 \"Start Time\" \"11:00\"\n"
            "row 2 \"End Time\" \"13:00\"\n"
            "=== end");

  homeScreenHasReadTheSettings(*hs);
  hs->send("clock advance 1");
  EXPECT_EQ(hs->send("launch com.example.game"), "refused com.example.game");
  EXPECT_NE(hs->send("alert").find("message=\"Game is currently restricted!\""), std::string::npos);
  EXPECT_EQ(hs->send("alert tap Ok").rfind("tapped", 0), 0u);
  hs->send("clock advance 1");
  EXPECT_EQ(hs->send("launch com.example.notes"), "opened com.example.notes");

  EXPECT_EQ(app->send("back"), "ok");
  EXPECT_EQ(app->send("button Settings"), "ok");
  EXPECT_EQ(app->send("switch 0 off"), "ok off");
  homeScreenHasReadTheSettings(*hs);
  hs->send("clock advance 1");
  EXPECT_EQ(hs->send("launch com.example.game"), "opened com.example.game");
  EXPECT_EQ(settings()->at("isEnabled"), Value(false));
}

TEST_F(TwoProcessesTest, SortOrdersHiddenAppsAndThemeChangeWhatTheListShows) {
  auto hs = homescreen();
  auto app = wardvaneApp();
  auto names = [&] {
    std::string s = app->send("screen"), out;
    for (std::size_t p = 0; (p = s.find("\nrow ", p)) != std::string::npos; ++p) {
      auto q = s.find('"', p) + 1;
      out += (out.empty() ? "" : ",") + s.substr(q, s.find('"', q) - q);
    }
    return out;
  };
  EXPECT_EQ(names(), "atlas,Game,Notes");
  struct Case {
    const char* action;
    const char* order;
    int sortType;
  } cases[] = {{"Date Modified", "Game,atlas,Notes", 1}, {"Data Usage", "atlas,Game,Notes", 2},
               {"Display Name", "atlas,Game,Notes", 0}};
  for (auto& c : cases) {
    EXPECT_EQ(app->send("button Sort"), "ok");
    EXPECT_EQ(app->send(std::string("choose ") + c.action), "ok");
    EXPECT_EQ(names(), c.order) << c.action;
    EXPECT_EQ(settings()->at("sortType"), Value(c.sortType));
  }

  EXPECT_EQ(app->send("button Settings"), "ok");
  EXPECT_EQ(app->send("switch 1 on"), "ok on");
  EXPECT_EQ(app->send("tap 4"), "ok");
  EXPECT_EQ(app->send("choose Dark"), "ok");
  EXPECT_EQ(app->send("theme"),
            "ok theme \"Dark\" bar=36,36,36 tint=36,194,103 title=36,194,103 background=24,24,24 separator=16,16,16 "
            "cell=24,24,24 text=170,170,170");
  EXPECT_EQ(app->send("back"), "ok");
  EXPECT_EQ(names(), "atlas,Game,Notes,SpringBoard");
  EXPECT_NE(app->send("screen").find("row 3 \"SpringBoard\" \"com.apple.springboard\""), std::string::npos);
  EXPECT_EQ(app->send("theme").rfind("ok theme \"Dark\" bar=36,36,36", 0), 0u);
  EXPECT_EQ(settings()->at("uiTheme"), Value(1));
  EXPECT_EQ(settings()->at("showHiddenApps"), Value(true));
}

TEST_F(TwoProcessesTest, FingerprintLockOutcomes) {
  auto hs = homescreen();
  writeSettings({{"useTouchID", true}});
  {
    auto app = wardvaneApp({"WARDVANE_LA_OUTCOME=success"});
    EXPECT_EQ(app->send("screen").find("locked"), std::string::npos);
    EXPECT_EQ(app->send("touchid prompts"), "ok 1");
  }
  {
    auto app = wardvaneApp({"WARDVANE_LA_OUTCOME=cancel"});
    EXPECT_NE(app->send("screen").find("\nlocked\n"), std::string::npos);
    EXPECT_EQ(app->send("tap 0"), "error: the screen is locked");
    EXPECT_EQ(app->send("background"), "ok");
    EXPECT_EQ(app->send("touchid outcome success"), "ok");
    EXPECT_EQ(app->send("foreground"), "ok");
    EXPECT_EQ(app->send("screen").find("locked"), std::string::npos);
    EXPECT_EQ(app->send("tap 0"), "ok");
  }
  {
    auto app = wardvaneApp({"WARDVANE_LA_CAN_EVALUATE=0"});
    EXPECT_NE(app->send("screen").find("\nlocked\n"), std::string::npos);
    EXPECT_EQ(app->send("touchid prompts"), "ok 0");
  }
  {
    writeSettings({{"useTouchID", false}});
    auto app = wardvaneApp({"WARDVANE_LA_CAN_EVALUATE=0"});
    EXPECT_EQ(app->send("button Settings"), "ok");
    EXPECT_NE(app->send("screen").find("\"Use TouchID\" \"Lock the Wardvane app with your fingerprint.\" "
                                       "switch=off disabled"),
              std::string::npos);
  }
}

// A row that is not there is told so, by `switch` as by `tap`; a row there without a
// switch is told that. In the background a person is on the home screen: every touch is
// refused as a second `background` is, and nothing opens or is written.
TEST_F(TwoProcessesTest, TouchesOfRowsNotThereAndTouchesInTheBackgroundAreRefused) {
  auto hs = homescreen();
  auto app = wardvaneApp();
  const std::string list = app->send("screen");
  EXPECT_NE(list.find("row 2 \"Notes\""), std::string::npos) << list;
  EXPECT_EQ(list.find("row 3 "), std::string::npos) << list;
  EXPECT_EQ(app->send("background"), "ok");
  for (const char* touch : {"tap 0", "tap 7", "switch 0 on", "switch 7", "button Settings", "button Nope", "back",
                            "choose Ok", "picker 07:00"})
    EXPECT_EQ(app->send(touch), "error: not in the foreground") << touch;
  EXPECT_EQ(app->send("tap x"), "error: usage: tap <row>");  // written wrong: told its form first
  EXPECT_EQ(app->send("background"), "error: not in the foreground");
  EXPECT_FALSE(settings()) << "nothing was written";
  EXPECT_EQ(app->send("foreground"), "ok");
  EXPECT_EQ(app->send("screen"), list);

  const struct {
    const char* line;
    const char* answer;
  } rows[] = {
      {"tap 7", "error: no row 7"},
      {"switch 7 on", "error: no row 7"},
      {"switch -1", "error: no row -1"},
      {"switch 0 on", "error: no switch in row 0"},
      {"tap 1", "ok"},
      {"switch 3 on", "error: no row 3"},
      {"switch 1", "error: no switch in row 1"},
      {"switch 0 on", "ok on"},
  };
  for (const auto& row : rows) EXPECT_EQ(app->send(row.line), row.answer) << row.line;
}

// Two settings applications at once, the second started before the first saved: the
// home screen refuses both apps, as each user asked.
TEST_F(TwoProcessesTest, TwoSettingsAppsAtOnceKeepBothChanges) {
  auto hs = homescreen();
  auto first = wardvaneApp();
  auto second = wardvaneApp();
  EXPECT_NE(first->send("screen").find("row 1 \"Game\""), std::string::npos);
  EXPECT_NE(second->send("screen").find("row 2 \"Notes\""), std::string::npos);
  EXPECT_EQ(first->send("tap 1"), "ok");
  EXPECT_EQ(second->send("tap 2"), "ok");
  EXPECT_EQ(first->send("switch 0 on"), "ok on");
  EXPECT_EQ(second->send("switch 0 on"), "ok on");

  auto file = settings();
  ASSERT_TRUE(file);
  auto records = foundation::dictionaryForKey(*file, wardvane::kRecordsKey);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u);
  for (const char* id : {"com.example.game", "com.example.notes"}) {
    ASSERT_TRUE(records->count(id)) << id;
    EXPECT_TRUE(wardvane::restrictionRecord(records->at(id))->enableRestrictions) << id;
  }
  homeScreenHasReadTheSettings(*hs);
  for (const char* id : {"com.example.game", "com.example.notes"}) {
    hs->send("clock advance 1");
    EXPECT_EQ(hs->send(std::string("launch ") + id), std::string("refused ") + id);
    hs->send("alert tap Ok");
  }
}

// Names come from the installed apps: whatever they hold, `screen` writes them escaped as
// `homescreen` does, so a reader splitting lines never sees a block end early.
TEST_F(TwoProcessesTest, AppNamesWithControlCharactersAreEscapedOnTheScreen) {
  std::ofstream(root_ / "apps.json", std::ios::trunc) << R"([
      {"bundleIdentifier": "com.example.a", "displayName": "A\r=== end"},
      {"bundleIdentifier": "com.example.b", "displayName": "B\u001b[31mred\u0007\ttab"},
      {"bundleIdentifier": "com.example.c", "displayName": "C \"quoted\" \\ back\nline"}])";
  auto hs = homescreen();
  auto app = wardvaneApp();
  EXPECT_EQ(app->send("screen"), std::string(kListScreen) +
                                     "row 0 \"A\\r=== end\" \"com.example.a\" >\n"
                                     "row 1 \"B\\u001b[31mred\\u0007\\ttab\" \"com.example.b\" >\n"
                                     "row 2 \"C \\\"quoted\\\" \\\\ back\\nline\" \"com.example.c\" >\n"
                                     "=== end");
}

// A script that is no file to read (a folder, a path to nothing) is refused at once
// with the reason and status 1, before the application starts.
TEST_F(TwoProcessesTest, AScriptThatIsAFolderIsRefusedAsAMissingFileIs) {
  const struct {
    std::string script;
    const char* reason;
  } cases[] = {{root_.string(), "Is a directory"}, {(root_ / "missing.txt").string(), "No such file or directory"}};
  for (const auto& c : cases) {
    auto errPath = root_ / "stderr.txt";
    std::filesystem::remove(errPath);
    auto p = testsupport::spawnOnPipes(WARDVANEAPP_PATH, {c.script}, env(), errPath.string());
    ASSERT_GT(p.pid, 0);
    ::close(p.toChild);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(p.fromChild, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    ::close(p.fromChild);
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.script << ": status " << status;
    EXPECT_EQ(out, "") << c.script;
    std::ifstream err(errPath);
    std::string said((std::istreambuf_iterator<char>(err)), {});
    EXPECT_EQ(said, c.script + ": " + c.reason + "\n");
  }
}

// Started before the home screen, the application shows what it would on a phone, an empty
// list, asked again when the list screen comes back; its log says once why it is empty.
// (That the list's request to nobody ends at once, not at its time-out, the messaging
// centre's own test holds with a time-out of an hour.)
TEST_F(TwoProcessesTest, WithoutAHomeScreenTheListIsEmptyAndTheAppWorks) {
  const auto errPath = root_ / "app.err";
  auto app = std::make_unique<Process>(WARDVANEAPP_PATH, std::vector<std::string>{}, env(), std::chrono::seconds(10),
                                       errPath.string());
  EXPECT_EQ(app->send("screen"), std::string(kListScreen) + "=== end");
  EXPECT_EQ(app->send("switch 0 on"), "error: no row 0");
  EXPECT_EQ(app->send("button Settings"), "ok");
  EXPECT_EQ(app->send("switch 2 off"), "ok off");
  EXPECT_EQ(settings()->at("showAlerts"), Value(false));
  EXPECT_EQ(app->send("back"), "ok");  // asked again: still nobody, and nothing more said
  EXPECT_EQ(app->send("screen"), std::string(kListScreen) + "=== end");
  auto said = [&] {
    std::ifstream err(errPath);
    return std::string((std::istreambuf_iterator<char>(err)), {});
  };
  const std::string line = "WardvaneApp: the home screen did not answer (messaging centre ";
  const std::string first = said();
  EXPECT_NE(first.find(line), std::string::npos) << first;
  EXPECT_EQ(first.find(line), first.rfind(line)) << "said once: " << first;

  auto hs = homescreen();
  EXPECT_EQ(app->send("button Settings"), "ok");
  EXPECT_EQ(app->send("back"), "ok");
  EXPECT_NE(app->send("screen").find("row 2 \"Notes\""), std::string::npos);
  EXPECT_EQ(said().rfind(line), first.rfind(line)) << said();
}

}  // namespace
