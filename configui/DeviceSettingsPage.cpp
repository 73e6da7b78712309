// The Device settings page: its refresh from the device, the sleep and power-off times,
// the lamp, the counter resets, the device reset and the firmware update.
#include <QtCore/QPointer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <algorithm>

#include "common/MSXML6StoreSTL.h"
#include "common/Utilities.h"
#include "configui/NHScannerQTModule.h"
#include "configui/PanelUtilities.h"
#include "configui/QTPropSheetConnector.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/CommandLine.h"
#include "platform/os/base/Process.h"
#include "platform/os/com/Unknown.h"
#include "platform/os/com/Variant.h"
#include "platform/os/kernelobjects/ChildProcess.h"
#include "ui_NHScannerQTModuleConfigPanel.h"

namespace {

// A firmware updater started by any page of this process, until it has ended.
bool g_bFirmwareUpdateRunning = false;
// Kept outside the page because an updater can outlive both the wait for it and the page that
// started it.
plat::ChildProcess g_firmwareUpdater;

// Asking also tidies up: once the process has ended, or its exit code cannot be read, the handle
// is dropped and the next update may start.
bool FirmwareUpdaterStillRuns() {
  if (!g_firmwareUpdater) return false;
  DWORD code = 0;
  if (plat::getExitCodeProcess(g_firmwareUpdater, code) && code == plat::StillActive) return true;
  g_firmwareUpdater = plat::ChildProcess();
  return false;
}

// A counter's text: its decimal value, or no value when it does not begin with a digit.
bool CounterValue(const std::u16string& text, qulonglong& value) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\r' || text[i] == u'\n')) ++i;
  // A minus sign stops here as well, so "-1" has no value. In that case value is left untouched.
  if (i == text.size() || text[i] < u'0' || text[i] > u'9') return false;
  value = 0;
  // Reading ends at the first character that is no digit, so " 12 pages" gives 12.
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) value = value * 10 + (text[i] - u'0');
  return true;
}

// Ties one time-out's widgets to its places in the settings document, so that SetTimeout and
// ResetTimeout serve both rows. The widgets are named by pointers to members and become real ones
// only with a page's form, as in ui.*row.spin.
struct TimeoutRow {
  QSpinBox* Ui::NHScannerQTModuleConfigPanel::*spin;
  QPushButton* Ui::NHScannerQTModuleConfigPanel::*set;
  QPushButton* Ui::NHScannerQTModuleConfigPanel::*reset;
  // The element whose text SetTimeout replaces with the minutes.
  const char16_t* setNode;
  // The element whose Default attribute ResetTimeout reads.
  const char16_t* resetNode;
};
constexpr TimeoutRow kSleepRow{&Ui::NHScannerQTModuleConfigPanel::m_spnScnrCfgPwrSave,
                               &Ui::NHScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutSet,
                               &Ui::NHScannerQTModuleConfigPanel::m_btnScnrCfgTimeoutReset,
                               u"//SleepTimeout/Range/Value", u"//SleepTimeout/Range/Value"};
constexpr TimeoutRow kPowerOffRow{
    &Ui::NHScannerQTModuleConfigPanel::m_spnScnrCfgPwrOff, &Ui::NHScannerQTModuleConfigPanel::m_btnScnrCfgOffTimeoutSet,
    &Ui::NHScannerQTModuleConfigPanel::m_btnScnrCfgOffTimeoutReset, u"/.//HardwareSettings/OffTimeout/Range/Value",
    u"//./HardwareSettings/OffTimeout/Range/Value"};

}  // namespace

// One device action of a page at a time. Calls to the service and message boxes handle
// window messages while they wait, so clicks and the sheet's close come in meanwhile: the
// form is disabled while the action runs, and given back only when the page still exists.
class NHScannerQTModule::DeviceAction {
 public:
  // m_entered takes its value before the body sets the page's flag, so a nested action finds the
  // flag already set and stays out.
  explicit DeviceAction(NHScannerQTModule* page) : m_page(page), m_entered(!page->m_bDeviceActionRunning) {
    if (!m_entered) return;
    page->m_bDeviceActionRunning = true;
    if (page->m_pConfigPanel) page->m_pConfigPanel->layoutWidget->setEnabled(false);
  }
  ~DeviceAction() {
    // An action that was refused must not clear the flag or enable the form, since both belong to
    // the one still running.
    if (!m_entered || !m_page) return;
    m_page->m_bDeviceActionRunning = false;
    if (m_page->m_pConfigPanel) m_page->m_pConfigPanel->layoutWidget->setEnabled(true);
  }
  // A copy would end the action a second time and open the form too early.
  DeviceAction(const DeviceAction&) = delete;
  DeviceAction& operator=(const DeviceAction&) = delete;
  // False when another action of the page runs: this one does nothing.
  explicit operator bool() const { return m_entered; }

 private:
  const QPointer<NHScannerQTModule> m_page;
  const bool m_entered;
};

namespace {

// A call to the service; an exception it raises is an unexpected failure.
template <class Call>
HRESULT CallService(Call call) {
  // Results come back through the variables the lambda captures by reference, so an exception
  // leaves those at whatever the service had stored by then; callers free their output strings
  // either way.
  try {
    const QTPropSheetConnector::PageCall pageCall;
    return call();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

// False means the box gave no answer and the caller must stop without touching the page, as
// ResetTimeout and RunLocked do.
bool NHScannerQTModule::ShowError(const QString& text) {
  return ShowBox(QMessageBox::Critical, tr("Error Occurred"), text, QMessageBox::Ok).has_value();
}

bool NHScannerQTModule::NoConnection() { return ShowError(tr("No connection with device")); }

// Fills the page from two answers: the supported settings give the ranges, the information gives
// the values. True only when the information was shown and the page still exists.
bool NHScannerQTModule::GetScannerInfo() {
  if (!m_pService || !m_pConfigPanel) return false;
  // The calls to the service handle window messages: the page may be gone when they return.
  const QPointer<NHScannerQTModule> self(this);
  const plat::com::ComPtr<IPLXHAL> service(m_pService);
  Ui::NHScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  m_bStoredAsk = getNotAsking();
  ui.m_chkFW->setChecked(m_bStoredAsk);

  MSXML6StoreSTL supported;
  BSTR supportedXml = nullptr;
  const HRESULT supportedHr = SendHALControl(PLXHAL_CC_GET_SUPPORTED, nullptr, &supportedXml, nullptr, nullptr);
  // Without a usable answer the store stays empty, and the time-out rows then keep the ranges of
  // the form. self is tested first because the page may have gone during the call.
  if (self && supportedHr == S_OK && supportedXml && supported.ParseXML(supportedXml)) supported.SeekRootNode();
  plat::bstrFree(supportedXml);
  if (!self) return false;

  bool answer = false;
  BSTR infoXml = nullptr;
  plat::com::Variant in, out;
  // This goes straight to the service kept above, so the call does not depend on the page while it
  // waits.
  const HRESULT hr = CallService([&] { return service->Control(PLXHAL_CC_INFO, nullptr, &infoXml, &in, &out); });
  MSXML6StoreSTL info;
  if (self && hr == S_OK && infoXml && info.ParseXML(infoXml) && info.SeekRootNode()) {
    ShowInformation(info, supported);
    answer = true;
  }
  // Freed before the test for the page, so that the string is released on both ways out.
  plat::bstrFree(infoXml);
  if (!self) return false;

  const bool admin = IsUserAdmin();
  // The versions are compared as text, so any difference offers the update, an older default
  // included. An unknown default version offers none. Both members were filled by ShowInformation,
  // which must run first.
  if (!m_strDefaultFirmwareVersion.empty() && m_strDefaultFirmwareVersion != m_strFirmwareVersion && admin) {
    ui.m_btnUpdateFirmware->setEnabled(true);
    ui.m_btnUpdateFirmware->setToolTip(
        tr("If the scanner's firmware version is out of date, click this button to update the scanner"));
  } else {
    ui.m_btnUpdateFirmware->setToolTip(QString());
  }

  QPushButton* const resets[] = {ui.m_btnScnrCfgPadCtReset,
                                 ui.m_btnScnrCfgRollerCtReset,
                                 ui.m_btnScnrCfgScanHistorySimplexReset,
                                 ui.m_btnScnrCfgScanHistoryDuplexReset,
                                 ui.m_btnScnrCfgMultifeedCtReset,
                                 ui.m_btnScnrCfgJamCtReset,
                                 ui.m_btnScnrCfgScanHistoryFlatbedReset};
  if (admin) {
    ui.m_btnScnrCfgPadCtReset->setToolTip(tr("Reset the scan count back to 0 after the pad has been replaced"));
    ui.m_btnScnrCfgRollerCtReset->setToolTip(tr("Reset the scan count back to 0 after the rollers have been replaced"));
    // The pad and roller buttons have just been given texts of their own, which this loop must not
    // overwrite.
    for (QPushButton* b : resets)
      if (b != ui.m_btnScnrCfgPadCtReset && b != ui.m_btnScnrCfgRollerCtReset)
        b->setToolTip(tr("Reset the scan count to zero"));
  } else {
    // This comes after the tool tips set above, so for users without administrator rights these
    // texts are the ones that stay.
    for (QPushButton* b : resets) {
      b->setEnabled(false);
      b->setToolTip(tr("You need administrative privileges to reset this counter"));
    }
    ui.m_chkFW->setEnabled(false);
    ui.m_btnUpdateFirmware->setToolTip(tr("You need administrative privileges to update scanner firmware"));
    ui.m_chkFW->setToolTip(tr("You need administrative privileges to update scanner firmware"));
  }
  return answer;
}

// Needs the form and a parsed info document. An element that is missing leaves its label, or its
// stored version, as the last refresh set it.
void NHScannerQTModule::ShowInformation(MSXML6StoreSTL& info, MSXML6StoreSTL& supported) {
  Ui::NHScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  std::u16string text;
  // The value also stays in text, from which the firmware version is taken below.
  const auto show = [&](const char16_t* path, QLabel* label) {
    if (!info.GetValue(path, &text)) return false;
    label->setText(QString::fromStdU16String(text));
    return true;
  };
  show(u"/PLXScanner/SerialNumber", ui.m_lblScnrCfgSerNumVal);
  if (show(u"/PLXScanner/FirmwareVersion", ui.m_lblScnrCfgFwVersionVal)) m_strFirmwareVersion = text;
  show(u"/PLXScanner/DriverVersion", ui.m_lblScnrCfgDrvVersionVal);
  show(u"/PLXScanner/DateOfFirstScan", ui.m_lblScnrCfgAboutDofsVal);
  show(u"/PLXScanner/TWAINDSVersion", ui.m_lblScnrCfgTwainVersionVal);

  ShowSleepTimeout(info, supported);
  ShowPowerOffTimeout(info, supported);

  const std::pair<const char16_t*, QLabel*> counters[] = {
      {u"/PLXScanner/PadScanCount", ui.m_lblScnrCfgPadCtVal},
      {u"/PLXScanner/RollerScanCount", ui.m_lblScnrCfgRollerCtVal},
      {u"/PLXScanner/ADFSimplexCount", ui.m_lblScnrCfgScanHistorySimplexVal},
      {u"/PLXScanner/ADFDuplexCount", ui.m_lblScnrCfgScanHistoryDuplexVal},
      {u"/PLXScanner/ADFMultifeedCount", ui.m_lblScnrCfgMultifeedCtVal},
      {u"/PLXScanner/ADFJamCount", ui.m_lblScnrCfgJamCtVal},
      {u"/PLXScanner/FlatbedScanCount", ui.m_lblScnrCfgScanHistoryFlatbedVal},
  };
  for (const auto& [path, label] : counters) {
    if (!info.GetValue(path, &text)) continue;
    // A counter the driver does not know (no number, or a negative one) is no zero.
    qulonglong value = 0;
    label->setText(CounterValue(text, value) ? QString::number(value) : tr("Not available"));
  }
  if (info.GetValue(u"/PLXScanner/DefaultFirmwareVersion", &text)) m_strDefaultFirmwareVersion = text;
}

namespace {

// The row's range as the form gives it, with no special value: where each refresh starts.
void StartFromFormRange(QSpinBox* spin, const std::pair<int, int>& range) {
  // Undoes what an earlier refresh did. Otherwise a range widened once for an unusual stored time
  // would stay wide.
  spin->setSpecialValueText(QString());
  spin->setRange(range.first, range.second);
  spin->setSingleStep(1);
}

// A stored time the row's range does not hold is shown as it is, so that a Set nobody
// changed sends it back unchanged: the range grows to hold it, and the special value at
// the minimum ("Never", sent as 0) stays just below it. A stored 0 on a row where 0 means
// never reads "Never".
void HoldStoredMinutes(QSpinBox* spin, int stored, const QString& zeroText) {
  // A negative number is no time and must not stretch the range.
  if (stored < 0) return;
  if (stored > spin->maximum()) spin->setMaximum(stored);
  // A range of 15 to 240 with a stored 0 becomes 14 to 240, where 14 reads "Never". The later
  // setValue(0) is clamped to 14 and so shows that text.
  if (stored == 0 && !zeroText.isEmpty() && spin->specialValueText().isEmpty() && spin->minimum() > 0) {
    spin->setSpecialValueText(zeroText);
    spin->setMinimum(spin->minimum() - 1);
  }
  // Asked only now, because the step above may just have given the box its special value.
  const bool special = !spin->specialValueText().isEmpty();
  // With "Never" at 14, a stored 10 moves the minimum to 9, so 10 shows as a number. A stored 14
  // also moves it, to 13, or it would read "Never". Without a special value the minimum drops to
  // the stored number itself.
  if (special && stored > 0 && stored <= spin->minimum())
    spin->setMinimum(stored - 1);
  else if (!special && stored < spin->minimum())
    spin->setMinimum(stored);
}

}  // namespace

// The element's text read by its leading digits: 0 without digits; fallback when there is
// no such element.
static int ElementInt(MSXML6StoreSTL& store, const char16_t* path, int fallback) {
  // The position in the store is moved by earlier lookups, so the search begins at the root again.
  store.SeekRootNode();
  if (!store.SetContext(path)) return fallback;
  return store.GetNodeInt(fallback);
}

// The order matters: first the form's range, then the device's, then room for the stored time, and
// the value last, because a spin box clamps a value outside its range.
void NHScannerQTModule::ShowSleepTimeout(MSXML6StoreSTL& info, MSXML6StoreSTL& supported) {
  Ui::NHScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  QWidget* const row[] = {ui.m_spnScnrCfgPwrSave, ui.m_lblScnrCfgPwrSave, ui.m_btnScnrCfgTimeoutSet,
                          ui.m_btnScnrCfgTimeoutReset};
  info.SeekRootNode();
  // A device that reports no sleep time keeps the row visible but disabled; the power-off row is
  // hidden in the same case.
  if (!info.SetContext(u"/PLXScanner/PowerSaveTimeout")) {
    for (QWidget* w : row) w->setEnabled(false);
    ui.m_spnScnrCfgPwrSave->setToolTip(tr("This value cannot be adjusted"));
    ui.m_btnScnrCfgTimeoutSet->setToolTip(tr("This value cannot be set"));
    ui.m_btnScnrCfgTimeoutReset->setToolTip(tr("This value cannot be reset"));
    return;
  }
  QSpinBox* spin = ui.m_spnScnrCfgPwrSave;
  StartFromFormRange(spin, m_sleepFormRange);
  supported.SeekRootNode();
  if (supported.SetContext(u"/.//HardwareSettings/SleepTimeout/Range/Value")) {
    const int minimum = supported.GetAttributeInt(u"Minimum", 1);
    // Here "Never" sits on 0 itself, unlike the power-off row, where it sits on 14.
    if (minimum == 0) spin->setSpecialValueText(tr("Never"));
    spin->setRange(minimum, supported.GetAttributeInt(u"Maximum", 240));
    spin->setSingleStep(supported.GetAttributeInt(u"Step", 1));
  }
  const int value = ElementInt(info, u"/PLXScanner/PowerSaveTimeout", 15);
  // The empty text means a stored 0 gets no "Never" of its own: with a minimum of 1 the range is
  // lowered and the box shows a plain 0.
  HoldStoredMinutes(spin, value, QString());
  spin->setValue(value);
  for (QWidget* w : row) w->setEnabled(true);
  spin->setToolTip(tr("Input the number of minutes you want the scanner to wait before it goes into sleep mode"));
  ui.m_btnScnrCfgTimeoutSet->setToolTip(tr("Save any changes in the sleep mode field"));
  ui.m_btnScnrCfgTimeoutReset->setToolTip(tr("Reset to the default sleep mode timeout"));
}

void NHScannerQTModule::ShowPowerOffTimeout(MSXML6StoreSTL& info, MSXML6StoreSTL& supported) {
  Ui::NHScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  QSpinBox* spin = ui.m_spnScnrCfgPwrOff;
  QWidget* const row[] = {spin, ui.m_lblScnrCfgPwrOff, ui.m_btnScnrCfgOffTimeoutSet, ui.m_btnScnrCfgOffTimeoutReset};
  info.SeekRootNode();
  if (!info.SetContext(u"/PLXScanner/PowerOffTimeout")) {
    for (QWidget* w : row) w->hide();
    return;
  }
  StartFromFormRange(spin, m_offFormRange);
  if (IsPowerOffDisabled()) {
    // The minimum goes down first, or the 0 would be clamped to the form's minimum.
    spin->setMinimum(0);
    spin->setValue(0);
    for (QWidget* w : row) w->setEnabled(false);
    spin->setToolTip(tr("This value cannot be adjusted"));
    ui.m_btnScnrCfgOffTimeoutSet->setToolTip(tr("This value cannot be set"));
    ui.m_btnScnrCfgOffTimeoutReset->setToolTip(tr("This value cannot be reset"));
    return;
  }
  const int value = ElementInt(info, u"/PLXScanner/PowerOffTimeout", 0);
  supported.SeekRootNode();
  if (supported.SetContext(u"/.//HardwareSettings/OffTimeout/Range/Value")) {
    const int m = supported.GetAttributeInt(u"Minimum", 0);
    // A device minimum of 0 means the scanner may stay on. The numbers still start at 15, so 14 is
    // the one step below them that carries "Never" and is sent as 0.
    if (m == 0) {
      spin->setSpecialValueText(tr("Never"));
      spin->setMinimum(14);
    } else {
      // A smaller device minimum is raised: 5 becomes 15, while 30 stays 30.
      spin->setMinimum(std::max(m, 15));
    }
    spin->setMaximum(supported.GetAttributeInt(u"Maximum", 4320));
    spin->setSingleStep(supported.GetAttributeInt(u"Step", 1));
    // A typed number outside the range moves to the nearest limit instead of falling back to the
    // previous value.
    spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  }
  // Must follow the device's range, which would otherwise cut off the room made for the stored
  // time.
  HoldStoredMinutes(spin, value, tr("Never"));
  spin->setValue(value);
  for (QWidget* w : row) w->setEnabled(true);
  spin->setToolTip(tr("Input the number of minutes you want the scanner to wait before it turns itself off"));
  ui.m_btnScnrCfgOffTimeoutSet->setToolTip(tr("Save any changes in the power off field"));
  ui.m_btnScnrCfgOffTimeoutReset->setToolTip(tr("Reset to the default power off timeout"));
}

// ---------------------------------------------------------------------------------------------
// The sleep and power-off times.

namespace {

// The minutes a time-out spin box stands for: 0 at its special value ("Never"), else its value.
unsigned SpinMinutes(const QSpinBox* spin) {
  // The number behind "Never" is only a place in the range, so a box at its minimum of 14 gives 0
  // and not 14.
  if (!spin->specialValueText().isEmpty() && spin->value() == spin->minimum()) return 0;
  return static_cast<unsigned>(std::max(spin->value(), 0));
}

}  // namespace

// Reads the current settings, changes the one element and sends the whole document back, so the
// other settings go back as they were read. The caller must hold the DeviceAction. The result
// tells whether the page still exists, not whether the time was stored.
bool NHScannerQTModule::SetTimeout(bool powerOff) {
  if (!m_pService || !m_pConfigPanel) return NoConnection();
  const QPointer<NHScannerQTModule> self(this);
  const TimeoutRow& row = powerOff ? kPowerOffRow : kSleepRow;
  Ui::NHScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  QPushButton* set = ui.*row.set;
  set->setEnabled(false);

  BSTR current = nullptr;
  HRESULT outcome = SendHALControl(PLXHAL_CC_GET_CURRENT, nullptr, &current, nullptr, nullptr);
  if (self && outcome == S_OK) {
    // A placeholder for "document could not be changed": neither S_OK nor ERROR_BUSY, so it ends
    // in the no-connection message unless the second call replaces it.
    outcome = 1;
    MSXML6StoreSTL store;
    std::u16string document;
    if (current && store.ParseXML(current) && store.SeekRootNode() && store.SetContext(row.setNode) &&
        store.SetNodeText(QString::number(SpinMinutes(ui.*row.spin)).toStdU16String().c_str()) &&
        store.GetXML(&document)) {
      CComBSTR text(document);
      outcome = SendHALControl(PLXHAL_CC_SET_CURRENT, text.m_str, nullptr, nullptr, nullptr);
    }
  }
  // The store has its own parsed copy by now, and the string is freed even when the page has gone.
  plat::bstrFree(current);
  if (!self) return false;
  if (outcome == ERROR_BUSY)
    ShowError(tr("The scanner is in use by another application."));
  else if (outcome != S_OK)
    NoConnection();
  else
    GetScannerInfo();
  // The message box and the refresh both handle window messages, so the page has to be tested
  // again before it emits.
  if (!self) return false;
  emit moduleSettingsHaveChanged(this);
  // A receiver of the signal may delete the page, and the set button with it.
  if (!self) return false;
  set->setEnabled(true);
  return true;
}

// Puts the device's default into the spin box and lets SetTimeout send it. The action is taken
// here and not in SetTimeout, which would otherwise be refused as a second one.
void NHScannerQTModule::ResetTimeout(bool powerOff) {
  const DeviceAction action(this);
  if (!action) return;
  if (!m_pService || !m_pConfigPanel) {
    NoConnection();
    return;
  }
  const QPointer<NHScannerQTModule> self(this);
  const TimeoutRow& row = powerOff ? kPowerOffRow : kSleepRow;
  Ui::NHScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  QPushButton* reset = ui.*row.reset;
  reset->setEnabled(false);
  BSTR current = nullptr;
  const HRESULT hr = SendHALControl(PLXHAL_CC_GET_CURRENT, nullptr, &current, nullptr, nullptr);
  MSXML6StoreSTL store;
  // Stays at -1 when the settings cannot be read or have no default. A default of 0 is a real one,
  // so the test below is for 0 or more.
  int defaultValue = -1;
  if (self && hr == S_OK && current && store.ParseXML(current) && store.SeekRootNode() &&
      store.SetContext(row.resetNode))
    defaultValue = store.GetAttributeInt(u"Default", -1);
  plat::bstrFree(current);
  if (!self) return;
  if (defaultValue >= 0) {
    (ui.*row.spin)->setValue(defaultValue);
    // The spin box applies its range first: a default of 0 on a row with "Never" at 14 is clamped
    // to 14, which SetTimeout sends as 0.
    if (!SetTimeout(powerOff)) return;
  } else if (!NoConnection()) {
    return;
  }
  emit moduleSettingsHaveChanged(this);
  if (self) reset->setEnabled(true);
}

void NHScannerQTModule::on_m_btnScnrCfgTimeoutSet_clicked(bool) {
  // The action lives to the end of the if statement, so the form stays disabled for the whole of
  // SetTimeout.
  if (const DeviceAction action(this); action) SetTimeout(false);
}
void NHScannerQTModule::on_m_btnScnrCfgOffTimeoutSet_clicked(bool) {
  if (const DeviceAction action(this); action) SetTimeout(true);
}
// No action is taken in this slot, because ResetTimeout takes its own.
void NHScannerQTModule::on_m_btnScnrCfgTimeoutReset_clicked(bool) { ResetTimeout(false); }
void NHScannerQTModule::on_m_btnScnrCfgOffTimeoutReset_clicked(bool) { ResetTimeout(true); }

// ---------------------------------------------------------------------------------------------
// Actions under the service's lock.

bool NHScannerQTModule::RunLocked(LONG code, const char16_t* xmlIn, VARTYPE type, ULONG value, bool refresh,
                                  bool reportFailure) {
  // Locks the scanner, sends one control and unlocks it again. True means the steps were gone
  // through and the page still exists; the control itself may have failed. Callers may use the
  // page after true, but after false only if they check for it themselves.
  const DeviceAction action(this);
  if (!action) return false;
  if (!m_pService) {
    NoConnection();
    return false;
  }
  // Every call below handles window messages, and the page may be deleted while one waits.
  // The action keeps the service for itself, so that a lock it took is always given back,
  // and it does not hold the lock over a message box.
  const QPointer<NHScannerQTModule> self(this);
  const plat::com::ComPtr<IPLXHAL> service(m_pService);
  LONG status = 0;
  const HRESULT lockHr =
      CallService([&] { return service->LockScanner(static_cast<LONG>(plat::currentProcessId()), &status, 5000); });
  if (lockHr != S_OK) {
    // Without the lock there is nothing to give back, so this path can leave at once.
    if (!self) return false;
    if (lockHr == ERROR_BUSY)
      ShowError(tr("The scanner is in use by another application."));
    else
      NoConnection();
    return false;
  }
  HRESULT controlHr = S_OK;
  // If the page went away during the wait for the lock, the control is not sent, but the unlock
  // below still runs.
  if (self) {
    CComBSTR input(xmlIn);
    BSTR output = nullptr;
    plat::com::Variant in, out;
    // VT_EMPTY sends no value; the number is filled in for VT_UI4 only.
    in.vt = type;
    if (type == VT_UI4) in.ulVal = value;
    controlHr = CallService([&] { return service->Control(code, input.m_str, &output, &in, &out); });
    plat::bstrFree(output);
  }
  // Comes before the test for the page and before any message box, so that neither can leave the
  // scanner locked.
  const HRESULT unlockHr = CallService([&] { return service->UnlockScanner(&status); });
  if (!self) return false;
  // A control that fails is shown only when the caller asked for it: Lamp does, the counter and
  // device resets do not.
  if (reportFailure && FAILED(controlHr) && !NoConnection()) return false;
  if (unlockHr != S_OK)
    NoConnection();
  else if (refresh)
    GetScannerInfo();
  // The message box or the refresh may have outlasted the page, hence one more look.
  return !self.isNull();
}

// No refresh follows, since the lamp's state is not among the values the page shows.
void NHScannerQTModule::Lamp(bool on) {
  RunLocked(PLXHAL_CC_CONTROL, u"//Item[@ID='Lamp1']", VT_UI4, on ? 1 : 0, false, true);
}

void NHScannerQTModule::ResetButton(std::u16string counter) {
  // For PadScanCount this gives /PLXScanner/PadScanCount, the same path ShowInformation reads, so
  // the refresh after the reset shows the new count.
  const std::u16string path = u"/PLXScanner/" + counter;
  RunLocked(PLXHAL_CC_RESET_SCANNER_COUNTER, path.c_str(), VT_UI4, 0, true, false);
}

void NHScannerQTModule::LampAndNotify(bool on) {
  const QPointer<NHScannerQTModule> self(this);
  Lamp(on);
  // Sent whenever the page still exists, even if the lamp command failed or was refused.
  if (self) emit moduleSettingsHaveChanged(this);
}

void NHScannerQTModule::on_m_btnScnrCfgWake_clicked(bool) { LampAndNotify(true); }
void NHScannerQTModule::on_m_btnScnrCfgSleep_clicked(bool) { LampAndNotify(false); }

void NHScannerQTModule::on_m_btnScnrCfgResetDevice_clicked(bool) {
  // Unlike the lamp and the counters, this signal depends on the result: a busy scanner or another
  // running action sends none.
  if (RunLocked(PLXHAL_CC_RESET_HARDWARE, nullptr, VT_EMPTY, 0, true, false)) emit moduleSettingsHaveChanged(this);
}

// The name must match an element below /PLXScanner, as ResetButton builds the path from it.
void NHScannerQTModule::ResetCounter(const char16_t* counter) {
  const QPointer<NHScannerQTModule> self(this);
  ResetButton(counter);
  if (self) emit moduleSettingsHaveChanged(this);
}

void NHScannerQTModule::on_m_btnScnrCfgPadCtReset_clicked(bool) { ResetCounter(u"PadScanCount"); }
void NHScannerQTModule::on_m_btnScnrCfgRollerCtReset_clicked(bool) { ResetCounter(u"RollerScanCount"); }
void NHScannerQTModule::on_m_btnScnrCfgScanHistorySimplexReset_clicked(bool) { ResetCounter(u"ADFSimplexCount"); }
void NHScannerQTModule::on_m_btnScnrCfgScanHistoryDuplexReset_clicked(bool) { ResetCounter(u"ADFDuplexCount"); }
void NHScannerQTModule::on_m_btnScnrCfgMultifeedCtReset_clicked(bool) { ResetCounter(u"ADFMultifeedCount"); }
void NHScannerQTModule::on_m_btnScnrCfgJamCtReset_clicked(bool) { ResetCounter(u"ADFJamCount"); }
void NHScannerQTModule::on_m_btnScnrCfgScanHistoryFlatbedReset_clicked(bool) { ResetCounter(u"FlatbedScanCount"); }

// ---------------------------------------------------------------------------------------------
// The firmware update: one updater at a time in this process, until it has really ended.

void NHScannerQTModule::on_m_btnUpdateFirmware_clicked(bool) {
  // The flag stops clicks that arrive while this slot waits, from any page of the process. The
  // process check covers an updater still running after its wait has ended.
  if (g_bFirmwareUpdateRunning || FirmwareUpdaterStillRuns() || !m_pService || !m_pConfigPanel) return;
  g_bFirmwareUpdateRunning = true;
  // Without the maker's folder the bare name would be started from the working folder.
  std::u16string folder;
  const bool haveFolder = GetCommonFilesX86MakerFolder(folder);
  const std::u16string updater = ReadDeviceKeyString(u"FIRMWARE_UPDATER");
  const std::u16string program = folder + updater;
  // The device's name is one argument whatever it holds.
  const std::u16string arguments = plat::quoteArgument(ReadDeviceKeyString(u"SymbolicName"));
  const std::size_t slash = program.find_last_of(u'\\');
  // The text before the last backslash, without it: C:\A\B.exe gives C:\A. With no backslash the
  // folder stays empty.
  const std::u16string workingFolder = slash == std::u16string::npos ? std::u16string() : program.substr(0, slash);

  // The wait handles window messages: the page may be gone when it ends.
  const QPointer<NHScannerQTModule> self(this);
  // The button is followed separately from the page, as both are used after the wait and either
  // may be gone by then.
  const QPointer<QPushButton> button(m_pConfigPanel->m_btnUpdateFirmware);
  button->setEnabled(false);
  // The updater is a file of the maker's folder: a name that leads elsewhere is not run.
  const bool plainName =
      !updater.empty() && updater.find_first_of(u"\\/:") == std::u16string::npos && updater != u"." && updater != u"..";
  // Stands when the updater is not started at all. Like any result but 0, it leads to the button
  // being enabled again.
  int result = 2;
  if (haveFolder && plainName) {
    const QTPropSheetConnector::PageCall call;
    // The process is handed to g_firmwareUpdater, through which a later click can tell whether it
    // still runs.
    result = RunProcessAndWait(program, workingFolder, arguments, 0, 300, &g_firmwareUpdater);
  }
  // Cleared even when the page is gone, because the flag is shared by the pages of the process and
  // would block further updates.
  g_bFirmwareUpdateRunning = false;
  // After a result of 0 the button stays disabled until a refresh finds the versions different
  // again.
  if (self && button && result != 0) button->setEnabled(true);
}
