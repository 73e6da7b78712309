// Settings of the device description shown in widgets and written back: ranges in spin
// boxes and sliders, enumerations in combo boxes, buttons and lists, sensors, on/off values.
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QSlider>
#include <QtWidgets/QSpinBox>
#include <algorithm>

#include "common/MSXML6StoreSTL.h"
#include "configui/NHScannerQTModuleBase.h"
#include "platform/os/base/Bstr.h"

namespace {

// Binds settings of the device description to widgets and writes changed values back. The Bind
// methods look a setting up by XPath in a store the caller has loaded, put its value into the
// control, and enable or disable the control and its companions with the tooltip for the state
// found. The Set and Apply methods go through ChangeSetting, which fetches a fresh description
// from the service, lets a callback edit it and sends the whole document back. A range change with
// a delay is the exception: it is queued for the settings timer.
std::u16string U16(const QString& s) { return s.toStdU16String(); }

// Null entries are skipped, so a binding may be handed a control or companion that does not exist
// and still update the others.
void ShowState(const QList<QWidget*>& widgets, bool enabled, const QString& tip) {
  for (QWidget* w : widgets) {
    if (!w) continue;
    w->setEnabled(enabled);
    w->setToolTip(tip);
  }
}

}  // namespace

// Surrounding spaces and letter case do not matter, so " On " is true. Other text, "1" and the
// empty string included, is false.
bool CNHScannerQTModuleBase::ParseSettingBool(const QString& text) {
  const QString t = text.trimmed();
  return t.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0 ||
         t.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0 ||
         t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// Reads with the C locale, so "0.5" means one half whatever decimal sign the user's locale has.
// Text that is not a number gives the fallback.
double CNHScannerQTModuleBase::ParseDoubleC(const QString& text, double fallback) {
  bool ok = false;
  const double value = QLocale::c().toDouble(text.trimmed(), &ok);
  return ok ? value : fallback;
}

// Counts the direct children of the node at the path, and an empty element name counts children of
// whatever name. The walk moves the store's position, so the caller's position is saved first and
// put back after. A path that selects nothing gives 0.
int CNHScannerQTModuleBase::CountChildNodes(MSXML6StoreSTL& store, const std::u16string& xpath,
                                            const std::u16string& elementName) {
  XmlStorePosition* saved = store.SavePosition();
  int count = 0;
  if (store.SetContext(xpath.c_str()) && store.GoToFirstChild()) {
    do {
      std::u16string name;
      if (store.GetCurrentNodeName(&name) && (elementName.empty() || name == elementName)) ++count;
    } while (store.GoToNextSibling());
  }
  if (saved) {
    store.RestorePosition(saved);
    store.FreePosition(saved);
  }
  return count;
}

// Items that already have a tooltip keep it. The combo is tested in the loop condition, so a null
// combo ends the loop before count() is called.
void CNHScannerQTModuleBase::FillComboToolTips(QComboBox* combo) {
  for (int i = 0; combo && i < combo->count(); ++i)
    if (combo->itemData(i, Qt::ToolTipRole).toString().isEmpty())
      combo->setItemData(i, combo->itemText(i), Qt::ToolTipRole);
}

// Returns true when the setting has a Range/Value node, even if the control ends up disabled
// because the range allows one value. The store's position is put back before returning.
bool CNHScannerQTModuleBase::BindRangeSetting(MSXML6StoreSTL& store, const std::u16string& xpath, QWidget* control,
                                              const QList<QWidget*>& companions, const SettingTips& tips) {
  QList<QWidget*> all = companions;
  all.prepend(control);
  XmlStorePosition* saved = store.SavePosition();
  const bool present = store.SetContext(xpath.c_str());
  // The two lookups are kept apart because a setting that exists without a range gets the
  // "unsupported" tip, while an absent one gets the "missing" tip.
  const bool ranged = present && store.SetContext((xpath + u"/Range/Value").c_str());
  int minimum = 0, maximum = 0, step = 1;
  std::u16string text;
  if (ranged) {
    std::u16string attribute;
    double dMinimum = 0, dMaximum = 0, dStep = 1;
    if (store.GetAttribute(u"Minimum", &attribute)) dMinimum = ParseDoubleC(QString::fromStdU16String(attribute), 0);
    if (store.GetAttribute(u"Maximum", &attribute)) dMaximum = ParseDoubleC(QString::fromStdU16String(attribute), 0);
    if (store.GetAttribute(u"Step", &attribute)) dStep = ParseDoubleC(QString::fromStdU16String(attribute), 1);
    store.GetNodeText(&text);
    // A value that cannot be read as a number falls back to the minimum, which lies inside the
    // range.
    const double value = ParseDoubleC(QString::fromStdU16String(text), dMinimum);
    minimum = static_cast<int>(dMinimum);
    maximum = static_cast<int>(dMaximum);
    // Whole-number controls need a step of at least 1: a Step of 0.5 is cut to 0 by the cast and
    // raised to 1. The double spin box takes the step unrounded.
    step = std::max(1, static_cast<int>(dStep));
    if (auto* d = qobject_cast<QDoubleSpinBox*>(control)) {
      d->setRange(dMinimum, dMaximum);
      d->setSingleStep(dStep);
      d->setValue(value);
    } else if (auto* s = qobject_cast<QSpinBox*>(control)) {
      // The range goes in before the value, because Qt cuts a value to the range in force: with a
      // spin box's default range of 0 to 99, a value of 240 would become 99.
      s->setRange(minimum, maximum);
      s->setSingleStep(step);
      s->setValue(static_cast<int>(value));
    } else if (auto* slider = qobject_cast<QSlider*>(control)) {
      slider->setRange(minimum, maximum);
      slider->setSingleStep(step);
      slider->setValue(static_cast<int>(value));
    }
  }
  if (saved) {
    store.RestorePosition(saved);
    store.FreePosition(saved);
  }
  // The order of the tests matters. Without a range, minimum and maximum are both still 0, so
  // comparing them first would show an unsupported setting as a fixed one.
  if (!present)
    ShowState(all, false, tips.missing);
  else if (!ranged)
    ShowState(all, false, tips.unsupported);
  else if (minimum == maximum)
    ShowState(all, false, tips.fixed);
  else
    ShowState(all, true, tips.usable);
  return ranged;
}

// The map turns the text of the current value into a combo index, a list row or a button state.
// The result tells whether a current value was found, not whether the user can change it.
bool CNHScannerQTModuleBase::BindEnumSetting(MSXML6StoreSTL& store, const std::u16string& xpath, QWidget* control,
                                             const QMap<QString, int>& indexOfValue, const QList<QWidget*>& companions,
                                             const SettingTips& tips) {
  QList<QWidget*> all = companions;
  all.prepend(control);
  XmlStorePosition* saved = store.SavePosition();
  const bool present = store.SetContext(xpath.c_str());
  const int values = present ? CountChildNodes(store, xpath + u"/Enum", u"Value") : 0;
  std::u16string current;
  const bool hasCurrent = present && store.GetValue((xpath + u"/Enum/Value[@IsCurrent='true']").c_str(), &current);
  if (saved) {
    store.RestorePosition(saved);
    store.FreePosition(saved);
  }
  // Without a value marked current the control keeps what it shows; its enabled state and tooltip
  // are still updated below.
  if (hasCurrent) {
    // A value that is not in the map gives -1, which clears the selection of a combo or list. A
    // button is checked for an index above 0: with Off as 0 and On as 1, "On" checks it, while
    // "Off" and unknown text uncheck it.
    const int index = indexOfValue.value(QString::fromStdU16String(current), -1);
    if (auto* combo = qobject_cast<QComboBox*>(control))
      combo->setCurrentIndex(index);
    else if (auto* button = qobject_cast<QAbstractButton*>(control))
      button->setChecked(index > 0);
    else if (auto* list = qobject_cast<QListWidget*>(control))
      list->setCurrentRow(index);
  }
  // The user needs at least two values to have a choice, so an enumeration with a single value is
  // shown disabled as fixed.
  if (!present)
    ShowState(all, false, tips.missing);
  else if (values == 0)
    ShowState(all, false, tips.unsupported);
  else if (values < 2)
    ShowState(all, false, tips.fixed);
  else
    ShowState(all, true, tips.usable);
  return hasCurrent;
}

// The map lookup is case-sensitive, so the description has to spell the values "Off" and "On";
// other text leaves the box unchecked.
bool CNHScannerQTModuleBase::BindEnumCheckSetting(MSXML6StoreSTL& store, const std::u16string& xpath,
                                                  QAbstractButton* box, const SettingTips& tips) {
  const QMap<QString, int> onOff{{QStringLiteral("Off"), 0}, {QStringLiteral("On"), 1}};
  return BindEnumSetting(store, xpath, box, onOff, {}, tips);
}

bool CNHScannerQTModuleBase::BindSensorSetting(MSXML6StoreSTL& store, const std::u16string& xpath,
                                               QAbstractButton* enabledBox, QComboBox* action,
                                               const QMap<QString, int>& indexOfAction, const SettingTips& tips) {
  // Both bindings run before the results are combined. Joined directly with &&, a failed first
  // binding would skip the second and leave the action combo with a stale state.
  const bool enabled = BindEnumCheckSetting(store, xpath + u"/IsEnabled", enabledBox, tips);
  const bool acting = BindEnumSetting(store, xpath + u"/Action", action, indexOfAction, {}, tips);
  return enabled && acting;
}

// ---------------------------------------------------------------------------------------------
// Writing a setting back: the description is fetched, changed and sent whole.

bool CNHScannerQTModuleBase::ChangeSetting(const std::function<bool(MSXML6StoreSTL&)>& change, bool notify) {
  // Each call to the service handles window messages: the module may be deleted before it
  // returns, and then nothing of it is used.
  const QPointer<CNHScannerQTModuleBase> self(this);
  BSTR xml = nullptr;
  MSXML6StoreSTL store;
  const HRESULT fetched = SendHALControl(PLXHAL_CC_GET_SUPPORTED, nullptr, &xml, nullptr, nullptr);
  // The module pointer is tested first, since the call above may have outlived the module. Just
  // S_OK with a document that parses counts as loaded.
  const bool loaded = self && fetched == S_OK && xml && store.ParseXML(xml) && store.SeekRootNode();
  // Released ahead of the early returns, so the failing paths free it too.
  plat::bstrFree(xml);
  // A callback that returns false drops the edited copy, and the service keeps the settings it
  // had.
  if (!loaded || !change(store)) return false;
  std::u16string document;
  if (!store.GetXML(&document)) return false;
  CComBSTR text(document);
  if (SendHALControl(PLXHAL_CC_SET_CURRENT, text.m_str, nullptr, nullptr, nullptr) != S_OK) return false;
  // The second call may also have outlived the module, so the pointer is tested again before the
  // signal. The result stays true, because the service has taken the document.
  if (notify && self) moduleSettingsHaveChanged(this);
  return true;
}

// The callback may capture the arguments by reference because ChangeSetting runs it before
// returning. A path that selects nothing makes it fail, and nothing is sent.
bool CNHScannerQTModuleBase::SetSettingNodeText(const std::u16string& xpath, const QString& text, bool notify) {
  return ChangeSetting(
      [&](MSXML6StoreSTL& s) { return s.SetContext(xpath.c_str()) && s.SetNodeText(U16(text).c_str()); }, notify);
}

bool CNHScannerQTModuleBase::SetSettingAttribute(const std::u16string& xpath, const QString& attribute,
                                                 const QString& value, bool notify) {
  return ChangeSetting(
      [&](MSXML6StoreSTL& s) {
        return s.SetContext(xpath.c_str()) && s.SetAttribute(U16(attribute).c_str(), U16(value).c_str());
      },
      notify);
}

// A delay of -1 writes at once. With another delay the change is queued and the timer restarted,
// and true then means queued, not accepted by the service.
bool CNHScannerQTModuleBase::ApplyRangeSetting(const std::u16string& xpath, double value, int delay, bool notify) {
  if (delay != -1) {
    m_settingChanges.append(
        new SettingChange{QString::fromStdU16String(xpath + u"/Range/Value"), QString(), QLocale::c().toString(value)});
    RestartSettingsTimer(delay);
    return true;
  }
  return ChangeSetting(
      [&](MSXML6StoreSTL& s) {
        if (!s.SetContext((xpath + u"/Range/Value").c_str())) return false;
        std::u16string attribute;
        // The limits come from the freshly fetched description: with Minimum 5 and Maximum 240, a
        // value of 300 stays 300 after the first step and becomes 240 after the second. A limit
        // that is absent or unreadable leaves the value as it is.
        double clamped = value;
        if (s.GetAttribute(u"Minimum", &attribute))
          clamped = std::max(clamped, ParseDoubleC(QString::fromStdU16String(attribute), clamped));
        if (s.GetAttribute(u"Maximum", &attribute))
          clamped = std::min(clamped, ParseDoubleC(QString::fromStdU16String(attribute), clamped));
        return s.SetNodeText(U16(QLocale::c().toString(clamped)).c_str());
      },
      notify);
}

bool CNHScannerQTModuleBase::ApplyEnumSetting(const std::u16string& xpath, const QString& text, bool notify) {
  return ChangeSetting(
      [&](MSXML6StoreSTL& s) {
        // Every value of the enumeration: current when its text is the one chosen.
        if (!s.SetContext((xpath + u"/Enum/Value").c_str())) return false;
        bool found = false;
        do {
          std::u16string valueText;
          s.GetNodeText(&valueText);
          const bool chosen = valueText == U16(text);
          found = found || chosen;
          // The loop goes on after a match, because the value that was current before has to be
          // set to "false" as well.
          s.SetAttribute(u"IsCurrent", chosen ? u"true" : u"false");
        } while (s.GoToNextSelected());
        // Text that matches no value fails the change, so a description with no current value is
        // not sent.
        return found;
      },
      notify);
}

// Uses the same two texts that BindEnumCheckSetting maps, so a box written here reads back in the
// same state.
bool CNHScannerQTModuleBase::ApplyOnOffSetting(const std::u16string& xpath, bool on, bool notify) {
  return ApplyEnumSetting(xpath, on ? QStringLiteral("On") : QStringLiteral("Off"), notify);
}
