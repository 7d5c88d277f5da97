/*
 * Shows the settings screen: a grouped table of four switch rows, each tied to a boolean member of
 * the application delegate, and a theme row that opens a chooser. Each time a cell is built, the
 * settings are first reloaded from the file, so the switches show what was saved. A switch change
 * writes its member on the delegate and saves; a chosen theme, like the Enabled switch, goes
 * through reloadThemeSettings, which saves, recolours the bars and table, and rebuilds the cells.
 * The delegate is held weakly and is locked before each use.
 */
#include "settings-app/settings_controller.h"

#include "platform/uikit/alert_controller.h"
#include "platform/uikit/application.h"
#include "settings-app/app_delegate.h"
#include "settings-app/bc_navigation_controller.h"
#include "settings-app/root_view_controller.h"
#include "settings-app/themed_table.h"

namespace wardvane::app {

using namespace uikit;

namespace {
// Function-local static shared by all controllers: each built cell replaces it, so selectedView
// returns the background made for the most recently built cell.
std::shared_ptr<View>& selected() {
  static std::shared_ptr<View> v;
  return v;
}

// The index in kSwitchRows is the table row, rows 0 to 3; `setting` is the delegate flag shown and
// `action` is the member the switch calls.
struct Row {
  const char* title;
  const char* subtitle;
  bool AppDelegate::*setting;
  void (SettingsController::*action)(const std::shared_ptr<Control>&);
};
const Row kSwitchRows[] = {
    {"Enabled", "Globally enable or disable Wardvane.", &AppDelegate::isEnabled, &SettingsController::isEnabledToggle},
    {"Show Hidden Apps", "Also show the hidden applications on this system.", &AppDelegate::showHiddenApps,
     &SettingsController::showHiddenAppsToggle},
    {"Show Alerts", "Show an alert when an app is prevented from launching.", &AppDelegate::showAlerts,
     &SettingsController::showAlertsToggle},
    {"Use TouchID", "Lock the Wardvane app with your fingerprint.", &AppDelegate::useTouchID,
     &SettingsController::useTouchIDToggle},
};
// The row after the four switch rows; only it gets a selectable style and only it reacts to
// selection.
constexpr long kThemeRow = 4;

// A switch whose change could not be saved shows what is in force again.
void showSaved(const std::shared_ptr<Control>& sender, bool on) {
  // A sender that is not a Switch is left as it is.
  if (auto sw = std::dynamic_pointer_cast<Switch>(sender)) sw->setOn(on);
}

// A sender that is not a Switch reads as off.
bool isOn(const std::shared_ptr<Control>& sender) {
  auto sw = std::dynamic_pointer_cast<Switch>(sender);
  return sw && sw->isOn();
}
}  // namespace

std::shared_ptr<View> SettingsController::selectedView() { return selected(); }

void SettingsController::loadView() {
  delegate = AppDelegate::shared();
  auto d = delegate.lock();
  auto table = makeThemedTableView(TableViewStyle::Grouped, Rect{0, 0, 1, 1}, d);
  table->setEditing(false);
  table->setCellLayoutMarginsFollowReadableWidth(false);
  showTableViewInContainer(*this, table);
}

void SettingsController::viewDidLoad() { setTitle("Settings"); }

// Section 0 has no header; later sections use the table's own header height.
std::optional<double> SettingsController::tableViewHeightForHeaderInSection(const std::shared_ptr<TableView>& tv,
                                                                            long section) {
  return section == 0 ? kNoHeaderHeight : tv->sectionHeaderHeight();
}

std::optional<double> SettingsController::tableViewHeightForRowAtIndexPath(const std::shared_ptr<TableView>&,
                                                                           IndexPath) {
  return 64.0;
}

std::shared_ptr<TableViewCell> SettingsController::tableViewCellForRowAtIndexPath(
    const std::shared_ptr<TableView>& tv, IndexPath ip) {
  RootViewController::setCurrentTableView(tv);
  auto d = delegate.lock();
  if (d) d->loadSettings();  // every cell shows the file as it is now

  // The identifier carries the row, so a dequeued cell was built for the same row; row 4 dequeues
  // "settings.4".
  std::string identifier = "settings." + std::to_string(ip.row);
  auto cell = tv->dequeueReusableCellWithIdentifier(identifier);
  if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, identifier);
  cell->setUserInteractionEnabled(true);
  cell->setAccessoryType(TableViewCellAccessoryType::None);
  cell->setSelectionStyle(TableViewCellSelectionStyle::None);

  auto sv = std::make_shared<View>(cell->frame());
  if (d) sv->setBackgroundColor(d->navigationBarColor());
  selected() = sv;
  cell->setSelectedBackgroundView(sv);

  Color text = d ? d->tableViewTextColor() : Color::blackColor();
  // Negative rows and rows past 4 get the plain settings above with no texts or accessory.
  if (ip.row >= 0 && ip.row < 4) {
    const Row& row = kSwitchRows[ip.row];
    cell->textLabel()->setText(row.title);
    cell->detailTextLabel()->setText(row.subtitle);
    cell->textLabel()->setTextColor(text);
    cell->detailTextLabel()->setTextColor(text);
    auto sw = std::make_shared<Switch>();
    // With the delegate gone, the switch shows off.
    sw->setOnAnimated(d && (*d).*row.setting, false);
    // The switch's handler holds the controller weakly, so it does nothing once the controller is
    // gone.
    std::weak_ptr<SettingsController> weak = std::static_pointer_cast<SettingsController>(shared_from_this());
    auto action = row.action;
    sw->addTargetActionForControlEvents(
        [weak, action](const std::shared_ptr<Control>& sender) {
          if (auto self = weak.lock()) ((*self).*action)(sender);
        },
        ControlEvents::ValueChanged);
    // Use TouchID can be switched only where the fingerprint check is available; otherwise it
    // shows as disabled.
    if (ip.row == 3) sw->setEnabled(d && d->canAuthenticateWithTouchId());
    cell->setAccessoryView(sw);
  } else if (ip.row == kThemeRow) {
    cell->setAccessoryView(nullptr);
    cell->textLabel()->setText("UI Theme:");
    cell->detailTextLabel()->setText(d ? d->themeName() : "");
    cell->textLabel()->setTextColor(text);
    cell->detailTextLabel()->setTextColor(text);
    cell->setSelectionStyle(TableViewCellSelectionStyle::Default);
  }
  if (d) cell->setBackgroundColor(d->tableViewCellColor());
  return cell;
}

void SettingsController::isEnabledToggle(const std::shared_ptr<Control>& sender) {
  auto d = delegate.lock();
  if (!d) return;
  d->isEnabled = isOn(sender);
  if (!d->saveSettings()) showSaved(sender, d->isEnabled);
  // Enabled also goes through the theme reload, which saves again and rebuilds the table.
  reloadThemeSettings();
}

void SettingsController::showHiddenAppsToggle(const std::shared_ptr<Control>& sender) {
  if (auto d = delegate.lock()) {
    d->showHiddenApps = isOn(sender);
    if (!d->saveSettings()) showSaved(sender, d->showHiddenApps);
  }
}

void SettingsController::showAlertsToggle(const std::shared_ptr<Control>& sender) {
  if (auto d = delegate.lock()) {
    d->showAlerts = isOn(sender);
    if (!d->saveSettings()) showSaved(sender, d->showAlerts);
  }
}

void SettingsController::useTouchIDToggle(const std::shared_ptr<Control>& sender) {
  if (auto d = delegate.lock()) {
    d->useTouchID = isOn(sender);
    if (!d->saveSettings()) showSaved(sender, d->useTouchID);
  }
}

void SettingsController::tableViewDidSelectRowAtIndexPath(const std::shared_ptr<TableView>& tv, IndexPath ip) {
  if (ip.row != kThemeRow) return;
  auto d = delegate.lock();
  if (!d) return;
  // Building the cell here also reloads the settings file, as every cell build does; the cell
  // anchors the chooser's popover.
  auto cell = tableViewCellForRowAtIndexPath(tv, ip);
  Point offset = tv->contentOffset();
  // The row rectangle is shifted by the scroll offset: a row at y=256 with an offset of y=100
  // gives y=356.
  Rect rect = tv->rectForRowAtIndexPath(ip).offsetBy(offset.x, offset.y);
  auto alert = AlertController::alertControllerWithTitleMessagePreferredStyle(
      "Choose Theme", "Select the UI theme that you wish to use.",
      d->prefersAlertStyle() ? AlertControllerStyle::Alert : AlertControllerStyle::ActionSheet);
  alert->popoverPresentationController()->setSourceView(cell);
  alert->popoverPresentationController()->setSourceRect(rect);
  std::weak_ptr<SettingsController> weak = std::static_pointer_cast<SettingsController>(shared_from_this());
  std::weak_ptr<TableView> weakTable = tv;
  // One action per theme; the captured index becomes uiTheme, so the second theme in colorThemes
  // sets uiTheme 1.
  for (std::size_t i = 0; i < d->colorThemes.size(); ++i) {
    alert->addAction(AlertAction::actionWithTitleStyleHandler(
        d->colorThemes[i]->themeName, AlertActionStyle::Default,
        [weak, weakTable, ip, i](const std::shared_ptr<AlertAction>&) {
          auto self = weak.lock();
          if (!self) return;
          if (auto table = weakTable.lock()) table->deselectRowAtIndexPathAnimated(ip, true);
          // uiTheme is set before the reload so that the save and the recolouring use the new
          // theme.
          if (auto del = self->delegate.lock()) del->uiTheme = std::int32_t(i);
          self->reloadThemeSettings();
        }));
  }
  presentViewController(alert, true, nullptr);
}

void SettingsController::reloadThemeSettings() {
  auto d = delegate.lock();
  if (!d) return;
  // Saved first because each rebuilt cell reloads the file; a reload before the save would read
  // the old values back over the new theme.
  d->saveSettings();
  if (d->rootViewController) d->rootViewController->refreshTheme();
  auto table = RootViewController::currentTableView();
  if (table) {
    table->setBackgroundColor(d->tableViewBackgroundColor());
    table->setSeparatorColor(d->tableViewSeparatorColor());
  }
  Application::sharedApplication()->setStatusBarStyle(StatusBarStyle::LightContent);
  d->styleNavigationBar();
  // The table is reloaded last so that its cells are built after the delegate's colours and bars
  // are updated.
  if (table) table->reloadData();
}

}  // namespace wardvane::app
