#pragma once
// The settings application's model and lifecycle: the settings and per-app records read
// from the settings file, the app list asked from the hook library and its sorted form,
// the colour themes and the string table. It builds the window and navigation at
// launch, writes the settings file (then posts the change notification) and answers
// the screens' colour questions.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/uikit/application.h"
#include "settings-app/theme.h"

namespace wardvane::app {

using foundation::Dictionary;

class BCNavigationController;
class RootViewController;

// Sort orders of the list.
enum SortType : std::int32_t { kSortByDisplayName = 0, kSortByDateModified = 1, kSortByDataUsage = 2 };

class AppDelegate : public uikit::ApplicationDelegate, public std::enable_shared_from_this<AppDelegate> {
 public:
  // The delegate of the running application, when it is an AppDelegate.
  static std::shared_ptr<AppDelegate> shared();

  // Fields, as the screens use them directly.
  std::shared_ptr<uikit::Window> window;
  std::shared_ptr<BCNavigationController> navigationController;
  std::shared_ptr<RootViewController> rootViewController;
  // The records in force; none until a file with records was read or a record saved.
  std::optional<Dictionary> wardvaneions;
  // The app-list entry whose detail screen is open.
  Dictionary currentDictionary;
  // The list in display order, "0" the first row.
  Dictionary allApplications;
  // The last reply to the app-list message, as received; none when none came.
  std::optional<Dictionary> appListInformation;
  std::vector<std::shared_ptr<Theme>> colorThemes;
  std::array<std::string, 9> applicationStrings;
  bool isEnabled = true;
  bool showAlerts = true;
  bool useTouchID = false;
  bool showHiddenApps = false;
  std::int32_t sortType = 0;
  std::int32_t uiTheme = 0;
  float coreVersionNumber = 0;

  // Lifecycle.
  void applicationDidFinishLaunching(const std::shared_ptr<uikit::Application>& app) override;
  void applicationWillEnterForeground(const std::shared_ptr<uikit::Application>& app) override;
  void applicationDidBecomeActive(const std::shared_ptr<uikit::Application>& app) override {}

  // Reads the settings file. A file that is there but cannot be read leaves the defaults
  // and the records in memory, as a missing one does, and the user is told once (an
  // alert, "Settings File Damaged") until a read succeeds again.
  void loadSettings();
  // Writes the settings file atomically, then posts the change notification (also when
  // the write failed, which is logged on standard error). Another settings application
  // may have saved since this one read the file: the file is read again under the lock
  // its writers take in turn, and only the keys and records changed here since the last
  // read or save are written over it, so changes of both are kept. A key missing from
  // the file, or of the wrong type, is written too. A file that cannot be read is kept
  // beside it (`<path>.damaged`, or `.damaged-2` ... when taken) before a new one holds
  // the settings of this application, and the user is told where it is; when it cannot
  // be kept, nothing is written. `dictionary`, when given, is laid over the file as read.
  // A save that writes nothing (the path is a folder or a FIFO, the disk is full...) is not
  // shown as made: the settings and records go back to what was last read or saved, the
  // screen on top is drawn again, and the user is told (the alert "Settings Not Saved",
  // naming the file and why). False when nothing was written.
  bool saveSettings(std::optional<Dictionary> dictionary = std::nullopt);
  // Asks the hook library for the list and re-sorts it. A home screen that does not answer
  // leaves the list empty until the next ask, and standard error says so once, until it
  // answers again.
  void getApplications();
  // The reply's entries sorted by `type`, keyed by their decimal position. Entries that
  // compare equal keep the reply's order; entries that are not dictionaries are left out.
  Dictionary sortApplications(std::int32_t type) const;

  // Colours of the current theme ("Light" for a theme number outside the list).
  std::string themeName() const;
  Color tableViewBackgroundColor() const;
  Color tableViewSeparatorColor() const;
  Color tableViewCellColor() const;
  Color tableViewTextColor() const;
  Color navigationBarColor() const;
  Color navigationBarTintColor() const;

  // Title and buttons of the navigation bar from the current theme.
  void styleNavigationBar();

  // The fingerprint lock: cover the application and start the check.
  void authenticateWithTouchID();
  bool canAuthenticateWithTouchId() const;

  // The string table: fills applicationStrings with the stored entries (launch step 1).
  void initializeApplicationStrings();
  std::optional<std::string> getApplicationStringWithID(int index) const;
  std::optional<std::string> decodeStringWithKey(const std::string& text, const std::string& key) const;
  std::optional<std::string> encodeStringWithKey(const std::string& text, const std::string& key) const;

  // Whether a choice of this application shows as an alert (older systems) or an action sheet.
  bool prefersAlertStyle() const { return double(coreVersionNumber) < 1240.1; }

 private:
  const Theme& currentTheme() const;

  // The settings and records as the settings file held them at the last read or save.
  struct Stored {
    bool isEnabled = true;
    bool showAlerts = true;
    bool useTouchID = false;
    bool showHiddenApps = false;
    std::int32_t sortType = 0;
    std::int32_t uiTheme = 0;
    std::optional<Dictionary> records;
  };
  Stored fields() const;
  // `file` as it is now, with what changed here since `stored_` (or, with `everything`,
  // all of `mine`) laid over it.
  Dictionary mergedInto(Dictionary file, const Stored& mine, bool everything) const;
  // An alert titled "Settings File Damaged" with `message`, over whatever is on screen,
  // once the current turn of the main run loop is over.
  void tellSettingsFileDamaged(std::string message);
  // An alert titled `title` with `message` and "Ok", as above.
  void tellUser(std::string title, std::string message);
  // Why `path` could not be written, `error` the errno of the write, in a person's words.
  static std::string whyNotWritten(const std::string& path, int error);

  Stored stored_;
  bool toldUnreadable_ = false;
  bool toldNoHomeScreen_ = false;
};

// Registers "AppDelegate" with the application's main entry.
void registerAppDelegateClass();

}  // namespace wardvane::app
