/*
 * Shows one app's restriction table: row 0 holds an "Enable Restrictions" switch, and rows 1 and 2
 * show the window's start and end times, each edited in a time picker placed inside an alert. The
 * switch, both pickers and the times they hold live in one function-static References, rebuilt
 * every time a cell is built, so the static accessors give the controls of the cells built last.
 * Every change (a switch flip, a picker move, the alert's Ok) goes through saveSettings. It reads
 * the times back from the pickers and stores the app's whole record under its bundle identifier in
 * the delegate's wardvaneions dictionary, then has the delegate save the file. Cells find the
 * record again under that same identifier.
 */
#include "settings-app/detail_controller.h"

#include <cstdio>

#include "hooklib/shared/settings_file.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/clock.h"
#include "platform/uikit/alert_controller.h"
#include "settings-app/app_delegate.h"
#include "settings-app/entries.h"
#include "settings-app/root_view_controller.h"
#include "settings-app/themed_table.h"

namespace wardvane::app {

using namespace uikit;
using foundation::Calendar;
using foundation::Date;

namespace {
// Shared by every DetailController: there is one set of controls and times, whichever screen last
// built cells.
struct References {
  std::shared_ptr<DatePicker> startTimePicker;
  std::shared_ptr<DatePicker> endTimePicker;
  std::shared_ptr<Switch> enabledSwitch;
  std::optional<Date> startTime;
  std::optional<Date> endTime;
};
// A function-local static, built on the first call and kept for the life of the process.
References& refs() {
  static References r;
  return r;
}

// Today (as `today` gives it) at the hour and minute that `time` has in local time, or
// at `defaultHour`:00; seconds 0.
Date pickerDate(const foundation::DateComponents& today, const std::optional<Date>& time, int defaultHour) {
  // Starts from today's date; for example, with no time and defaultHour 9 the result is today at
  // 09:00:00 local time.
  foundation::DateComponents c = today;
  c.hour = defaultHour;
  c.minute = 0;
  // A stored time gives only its hour and minute; its own date is dropped in favour of today's.
  if (time) {
    auto t = Calendar::componentsInLocalTime(*time);
    c.hour = t.hour;
    c.minute = t.minute;
  }
  c.second = 0;
  return Calendar::dateFromLocalComponents(c);
}

// The action holds the controller weakly, so the picker does not keep it alive; once the
// controller is gone a value change does nothing.
std::shared_ptr<DatePicker> makePicker(std::weak_ptr<DetailController> owner, Date date) {
  auto picker = std::make_shared<DatePicker>(Rect{0, 0, 270, 200});
  picker->setDatePickerMode(DatePickerMode::Time);
  picker->addTargetActionForControlEvents(
      [owner](const std::shared_ptr<Control>& sender) {
        if (auto self = owner.lock()) self->datePickerChanged(sender);
      },
      ControlEvents::ValueChanged);
  picker->setTextColor(Color::blackColor());
  picker->setDate(date);
  return picker;
}

// For example, 7 hours and 5 minutes become "07:05"; five characters and the terminator fit in the
// 8-byte buffer.
std::string hoursAndMinutes(Date d) {
  auto c = Calendar::componentsInLocalTime(d);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}
}  // namespace

// These read the shared References, so they answer for the cells built last, whichever controller
// built them.
std::shared_ptr<DatePicker> DetailController::startTimePicker() { return refs().startTimePicker; }
std::shared_ptr<DatePicker> DetailController::endTimePicker() { return refs().endTimePicker; }
std::shared_ptr<Switch> DetailController::enabledSwitch() { return refs().enabledSwitch; }
std::optional<Date> DetailController::startTime() { return refs().startTime; }
std::optional<Date> DetailController::endTime() { return refs().endTime; }

// The delegate is found through the shared instance rather than passed in; the table is themed
// with it, or with nothing when none exists.
void DetailController::loadView() {
  delegate = AppDelegate::shared();
  auto d = delegate.lock();
  showTableViewInContainer(*this, makeThemedTableView(TableViewStyle::Plain, RectZero, d));
}

void DetailController::viewDidLoad() {
  // The title is the entry's display name, or empty when the entry has none.
  if (auto d = delegate.lock()) setTitle(entryString(d->currentDictionary, wardvane::kDisplayNameKey).value_or(""));
}

std::optional<double> DetailController::tableViewHeightForHeaderInSection(const std::shared_ptr<TableView>&, long) {
  return kNoHeaderHeight;
}

std::optional<double> DetailController::tableViewHeightForRowAtIndexPath(const std::shared_ptr<TableView>&,
                                                                         IndexPath ip) {
  // Rows 0 to 2 are 64 points high; any other row gets 0.
  return ip.row >= 0 && ip.row <= 2 ? 64.0 : 0.0;
}

std::shared_ptr<TableViewCell> DetailController::tableViewCellForRowAtIndexPath(const std::shared_ptr<TableView>& tv,
                                                                                IndexPath ip) {
  auto d = delegate.lock();
  // One reuse identifier per row, so a dequeued switch cell is never handed back for a time row.
  std::string identifier = "sounds.cell." + std::to_string(ip.row);
  auto cell = tv->dequeueReusableCellWithIdentifier(identifier);
  if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Value1, identifier);
  cell->setSelectionStyle(TableViewCellSelectionStyle::None);
  cell->setUserInteractionEnabled(true);
  cell->setAccessoryType(TableViewCellAccessoryType::None);

  // Today's date, used to place the stored hour and minute on the current day.
  auto today = Calendar::componentsInLocalTime(Date{foundation::Clock::now()});

  std::optional<wardvane::RestrictionRecord> record;
  // Without a delegate, a dictionary or an identifier, or when nothing is stored under the
  // identifier, record stays empty and every row shows its defaults.
  if (d && d->wardvaneions)
    if (auto id = entryString(d->currentDictionary, wardvane::kBundleIdentifierKey)) {
      auto it = d->wardvaneions->find(*id);
      if (it != d->wardvaneions->end()) record = wardvane::restrictionRecord(it->second);
    }
  auto& r = refs();
  // The times in References are overwritten from the stored record on every cell build, dropping
  // any unsaved picker value.
  r.startTime = record ? record->startTime : std::nullopt;
  r.endTime = record ? record->endTime : std::nullopt;

  // Both pickers are remade for whichever row is built, so References ends up holding the pair
  // made by the last call.
  std::weak_ptr<DetailController> weak = std::static_pointer_cast<DetailController>(shared_from_this());
  r.startTimePicker = makePicker(weak, pickerDate(today, r.startTime, wardvane::kDefaultStartHour));
  r.endTimePicker = makePicker(weak, pickerDate(today, r.endTime, wardvane::kDefaultEndHour));

  Color text = d ? d->tableViewTextColor() : Color::blackColor();
  if (ip.row == 0) {
    cell->textLabel()->setText("Enable Restrictions");
    cell->textLabel()->setTextColor(text);
    auto sw = std::make_shared<Switch>();
    // The switch is on only when a record exists and enables restrictions.
    sw->setOn(record && record->enableRestrictions);
    sw->addTargetActionForControlEvents(
        [weak](const std::shared_ptr<Control>& sender) {
          if (auto self = weak.lock()) self->isEnabledToggle(sender);
        },
        ControlEvents::ValueChanged);
    // The newest switch replaces the one saved before, and saveSettings reads its state from here.
    r.enabledSwitch = sw;
    cell->setAccessoryView(sw);
  } else if (ip.row == 1 || ip.row == 2) {
    auto picker = ip.row == 1 ? r.startTimePicker : r.endTimePicker;
    cell->textLabel()->setText(ip.row == 1 ? "Start Time" : "End Time");
    // The detail text is the picker's time, so a stored time or the default hour shows here.
    cell->detailTextLabel()->setText(hoursAndMinutes(picker->date()));
    cell->textLabel()->setTextColor(text);
    cell->detailTextLabel()->setTextColor(text);
    cell->setUserInteractionEnabled(true);
    cell->setSelectionStyle(TableViewCellSelectionStyle::Default);
  }
  // The cell colour is set only when a delegate exists.
  if (d) cell->setBackgroundColor(d->tableViewCellColor());
  return cell;
}

void DetailController::tableViewDidSelectRowAtIndexPath(const std::shared_ptr<TableView>& tv, IndexPath ip) {
  // The switch row has nothing to pick.
  if (ip.row == 0) return;
  auto d = delegate.lock();
  auto container = std::make_shared<View>(Rect{0, 0, view()->frame().size.width, 200});
  container->setBackgroundColor(Color::clearColor());
  // Building the cell again also builds fresh pickers from the stored record, so the picker placed
  // in the alert below starts from the saved time.
  auto cell = tableViewCellForRowAtIndexPath(tv, ip);
  Point offset = tv->contentOffset();
  // The row rectangle is in the table's content coordinates; subtracting the scroll offset gives
  // its place as currently seen.
  Rect rect = tv->rectForRowAtIndexPath(ip).offsetBy(-offset.x, -offset.y);

  // The blank message lines give the alert body height for the 200-point container added below;
  // the style is an action sheet only when a delegate exists and does not prefer alerts.
  auto alert = AlertController::alertControllerWithTitleMessagePreferredStyle(
      std::nullopt, "\n\n\n\n\n\n\n\n\n\n",
      d && !d->prefersAlertStyle() ? AlertControllerStyle::ActionSheet : AlertControllerStyle::Alert);
  alert->popoverPresentationController()->setSourceView(cell);
  alert->popoverPresentationController()->setSourceRect(rect);
  std::weak_ptr<DetailController> weak = std::static_pointer_cast<DetailController>(shared_from_this());
  std::weak_ptr<TableView> weakTable = tv;
  alert->addAction(AlertAction::actionWithTitleStyleHandler(
      "Ok", AlertActionStyle::Default, [weak, weakTable, ip](const std::shared_ptr<AlertAction>&) {
        auto self = weak.lock();
        auto table = weakTable.lock();
        if (!self || !table) return;
        table->deselectRowAtIndexPathAnimated(ip, true);
        self->saveSettings();
        table->reloadData();
      }));
  // Row 1 gets the start picker and row 2 the end picker, both taken from References as just
  // rebuilt.
  container->addSubview(ip.row == 1 ? refs().startTimePicker : refs().endTimePicker);
  alert->view()->addSubview(container);
  presentViewController(alert, true, nullptr);
}

void DetailController::isEnabledToggle(const std::shared_ptr<Control>& sender) {
  // A change that could not be saved is not shown as made.
  if (!saveSettings())
    if (auto sw = std::dynamic_pointer_cast<Switch>(sender)) sw->setOn(!sw->isOn());
}
// Every picker move is saved at once; the alert's Ok saves again.
void DetailController::datePickerChanged(const std::shared_ptr<Control>&) { saveSettings(); }

// Returns false when there is no delegate, no identifier, or the delegate's save fails.
bool DetailController::saveSettings() {
  auto d = delegate.lock();
  if (!d) return false;
  auto& r = refs();
  // The times come from the current pickers; with no picker built yet, that time is cleared.
  r.startTime = r.startTimePicker ? std::optional(r.startTimePicker->date()) : std::nullopt;
  r.endTime = r.endTimePicker ? std::optional(r.endTimePicker->date()) : std::nullopt;

  auto id = entryString(d->currentDictionary, wardvane::kBundleIdentifierKey);
  if (!id) {
    // An entry without an identifier has nowhere to keep its record.
    std::fprintf(stderr, "WardvaneApp: the app has no bundle identifier; its record was not saved\n");
    return false;
  }
  Dictionary record;
  // The flag is false when no switch has been built.
  record[wardvane::kEnableRestrictionsKey] = r.enabledSwitch && r.enabledSwitch->isOn();
  // A time or a name that is absent leaves its key out, so the stored record replaces the old one
  // as a whole.
  if (r.startTime) record[wardvane::kStartTimeKey] = *r.startTime;
  if (r.endTime) record[wardvane::kEndTimeKey] = *r.endTime;
  if (auto name = entryString(d->currentDictionary, wardvane::kDisplayNameKey))
    record[wardvane::kDisplayNameKey] = *name;
  // The dictionary of records is created on first save.
  if (!d->wardvaneions) d->wardvaneions = Dictionary{};
  (*d->wardvaneions)[*id] = std::move(record);
  return d->saveSettings();
}

}  // namespace wardvane::app
