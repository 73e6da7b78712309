// The module base: construction of both faces, the device identity, the images, and
// the Driver settings page over "HWProps.ini", the device description and the presets.
#include "configui/NHScannerQTModuleBase.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtGui/QPixmap>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QSpinBox>
#include <utility>

#include "common/FuncTrace.h"
#include "common/LogInterface.h"
#include "common/MSXML6StoreSTL.h"
#include "configui/PanelUtilities.h"
#include "configui/QTPropSheetConnector.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/libraries/kernel32/SystemInfo.h"
#include "ui_DriversConfig.h"

namespace {

// The administrator tooltips are the Device settings form's texts.
const char kConfigPanelContext[] = "NHScannerQTModuleConfigPanel";

// Carries what both faces of the module share: the service reference, the device identity, the
// message box and the Driver settings page. That page is built for index 1, filled by
// LoadDriverSettings from the stored options and written back by SaveDriverSettings; in between,
// the slots report changes to the host through MarkChanged. Message boxes and service calls can
// let the page be deleted while they run, so code that goes on afterwards checks a guarded pointer
// first. Separately, a timer applies queued changes to the device description and sends the result
// to the service.
std::u16string toU16(const QString& s) { return s.toStdU16String(); }
QString toQ(const std::u16string& s) { return QString::fromStdU16String(s); }

}  // namespace

// The plug-in face. This constructor is the one that makes the timer single-shot and connects it,
// so an expiry runs the queue once and then waits for the next restart.
CNHScannerQTModuleBase::CNHScannerQTModuleBase(QWidget* parent) : QWidget(parent) {
  InitCommon();
  m_settingsTimer.setSingleShot(true);
  connect(&m_settingsTimer, &QTimer::timeout, this, &CNHScannerQTModuleBase::OnSettingsChangedTimer);
}

CNHScannerQTModuleBase::CNHScannerQTModuleBase(QTPropSheetConnector* connector, QWidget* parent, void* cookie,
                                               int index, PageChangedCallback changed)
    : QWidget(parent),
      m_pConnector(connector),
      m_pParentWidget(parent),
      m_pCookie(cookie),
      m_pfnChanged(changed),
      m_nPageIndex(index) {
  InitCommon();
  // Page 0 gets its form from the derived constructor, which runs after this one.
  if (index == 1) BuildDriversConfigPage();
}

CNHScannerQTModuleBase::~CNHScannerQTModuleBase() {
  // This gives back the reference that setModule_Instance obtained through QueryInterface.
  if (m_pService) {
    m_pService->Release();
    m_pService = nullptr;
  }
  // Changes still waiting in the queue are owned by it and are freed here without being applied.
  qDeleteAll(m_settingChanges);
  m_settingChanges.clear();
}

void CNHScannerQTModuleBase::InitCommon() {
  SetLogObject2(GetModuleLogHolder());
  plat::kernel32::OSVERSIONINFOA version{};
  // Windows reads this size to recognise the structure, so it must be set before the call.
  version.dwOSVersionInfoSize = sizeof version;
  // Major version 6 is Windows Vista, so 6.1 gives 1 and 5.1 gives 0; a failed query also gives 0.
  // The flag decides whether the WIA 1.0 box is shown and whether its value can be stored as 1.
  m_nVista = plat::kernel32::getVersionExA(&version) && version.dwMajorVersion >= 6 ? 1 : 0;
}

void CNHScannerQTModuleBase::BuildDriversConfigPage() {
  // The form object must exist before the slots are connected, and the controls before the
  // administrator check below can disable them.
  m_pDriversConfig = std::make_unique<Ui::DriversConfig>();
  m_pDriversConfig->setupUi(this);
  ConnectDriversConfigForm();
  for (QWidget* w : findChildren<QWidget*>()) w->adjustSize();
  adjustSize();

  Ui::DriversConfig& ui = *m_pDriversConfig;
  if (!IsUserAdmin()) {
    // An administrator whose process lacks the rights is told where to open the page; other users
    // are told that they need the rights. The context is named explicitly because tr() would look
    // the texts up under this class.
    const QString tip =
        IsUserInAdminGroup()
            ? QCoreApplication::translate(kConfigPanelContext,
                                          "This option can only be changed when the scanner properties windows are "
                                          "opened from the Windows Control Panel.")
            : QCoreApplication::translate(kConfigPanelContext,
                                          "You need administrative privileges to change this setting.");
    // Everything the user could change on the page belongs in this list; a control left out would
    // stay editable without administrator rights.
    const QList<QWidget*> controls = {ui.m_chkDriversLock,
                                      ui.m_cbxDriversProfile,
                                      ui.m_chkDriversTWAINAutoXfer,
                                      ui.m_chkDriversTWAINAutoClose,
                                      ui.m_chkDriversTWAINForceUILess,
                                      ui.m_chkDriversTWAINProfileOverrides,
                                      ui.m_chkDriversTWAINFailOpenNotPresent,
                                      ui.m_chkDriversTWAINEndUserCompression,
                                      ui.m_chkDriversTWAINRememberCompression,
                                      ui.m_chkDriversTWAINUnsupportedErr,
                                      ui.m_chkDriversDefaultWIAUI,
                                      ui.m_chkDriversWIA1};
    for (QWidget* c : controls) {
      c->setEnabled(false);
      c->setToolTip(tip);
    }
  }
  // The box is hidden for administrators too, but it is still loaded and saved, so an option that
  // was on stays on.
  ui.m_chkDriversTWAINFailOpenNotPresent->hide();
}

// The page's widgets and the slots named after them.
void CNHScannerQTModuleBase::ConnectDriversConfigForm() {
  using Form = Ui::DriversConfig;
  // Each row ties one check box to its slot through member pointers. The profile combo box has
  // another signal type and is connected separately below.
  const std::pair<QCheckBox * Form::*, void (CNHScannerQTModuleBase::*)(int)> boxes[] = {
      {&Form::m_chkDriversDefaultWIAUI, &CNHScannerQTModuleBase::on_m_chkDriversDefaultWIAUI_stateChanged},
      {&Form::m_chkDriversWIA1, &CNHScannerQTModuleBase::on_m_chkDriversWIA1_stateChanged},
      {&Form::m_chkDriversTWAINAutoXfer, &CNHScannerQTModuleBase::on_m_chkDriversTWAINAutoXfer_stateChanged},
      {&Form::m_chkDriversTWAINAutoClose, &CNHScannerQTModuleBase::on_m_chkDriversTWAINAutoClose_stateChanged},
      {&Form::m_chkDriversTWAINForceUILess, &CNHScannerQTModuleBase::on_m_chkDriversTWAINForceUILess_stateChanged},
      {&Form::m_chkDriversTWAINProfileOverrides,
       &CNHScannerQTModuleBase::on_m_chkDriversTWAINProfileOverrides_stateChanged},
      {&Form::m_chkDriversTWAINEndUserCompression,
       &CNHScannerQTModuleBase::on_m_chkDriversTWAINEndUserCompression_stateChanged},
      {&Form::m_chkDriversTWAINRememberCompression,
       &CNHScannerQTModuleBase::on_m_chkDriversTWAINRememberCompression_stateChanged},
      {&Form::m_chkDriversTWAINFailOpenNotPresent,
       &CNHScannerQTModuleBase::on_m_chkDriversTWAINFailOpenNotPresent_stateChanged},
      {&Form::m_chkDriversTWAINUnsupportedErr,
       &CNHScannerQTModuleBase::on_m_chkDriversTWAINUnsupportedErr_stateChanged},
      {&Form::m_chkDriversLock, &CNHScannerQTModuleBase::on_m_chkDriversLock_stateChanged},
  };
  Form& ui = *m_pDriversConfig;
  for (const auto& [box, slot] : boxes) connect(ui.*box, &QCheckBox::stateChanged, this, slot);
  // QOverload picks the signal that carries the index, since Qt 5 also has one of the same name
  // that carries the text.
  connect(ui.m_cbxDriversProfile, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          &CNHScannerQTModuleBase::on_m_cbxDriversProfile_currentIndexChanged);
}

// False makes InitControls skip UpdateAppsSettings.
bool CNHScannerQTModuleBase::HasAppsSettings() { return false; }

std::u16string CNHScannerQTModuleBase::GetModuleFileVersion(const std::u16string& path) {
  return GetFileVersionString(path);
}

void CNHScannerQTModuleBase::UpdateAppsSettings() {}

// Pads the second box by two blanks for each digit its maximum is shorter, so that the numbers
// line up. With maxima 240 and 60 one digit is missing and the prefix becomes two blanks.
void CNHScannerQTModuleBase::AlignSpinBoxPrefixes(QSpinBox* reference, QSpinBox* aligned) {
  if (!reference || !aligned) return;
  const int missing = QString::number(reference->maximum()).length() - QString::number(aligned->maximum()).length();
  // The largest int has ten digits, so two non-negative maxima differ by nine at most. With no
  // digit missing the prefix is left as it is.
  if (missing >= 1 && missing <= 9) aligned->setPrefix(QString(2 * missing, QLatin1Char(' ')));
}

// The argument is only read here, despite the non-const reference. The model read from the device
// key is needed for the install folder, and later for the preset folder, so this must run before
// the Driver settings are loaded.
void CNHScannerQTModuleBase::setGuid(QString& guid) {
  m_strHalClsid = toU16(guid);
  m_strDeviceKey = FindDeviceKey();
  m_strFriendlyName = ReadDeviceKeyString(u"FriendlyName");
  m_strHalModel = ReadDeviceKeyString(u"HAL_MODEL");
  GetProgramFilesX86MakerSubfolder(m_strHalModel, m_strInstallFolder);
}

QPixmap* CNHScannerQTModuleBase::getImage(unsigned index) {
  // The scanner picture serves index 0 and any index without a case below.
  const char* name = ":/images/Scanner.png";
  switch (index) {
    case 1:
    case 2:
      name = ":/images/AppIcon2.png";
      break;
    case 3:
      name = ":/images/QVConnector.png";
      break;
    case 4:
      name = ":/images/QVLogo.png";
      break;
    case 5:
      name = ":/images/CalibrateScanner.png";
      break;
    case 6:
      name = ":/images/CleanScanner.png";
      break;
    default:
      break;
  }
  return new QPixmap(QString::fromLatin1(name));
}

// Shows a box and waits for the answer. An empty result means that the page or the box was deleted
// meanwhile; the caller must then return without touching the page.
std::optional<QMessageBox::StandardButton> CNHScannerQTModuleBase::ShowBox(QMessageBox::Icon icon, const QString& title,
                                                                           const QString& text,
                                                                           QMessageBox::StandardButtons buttons,
                                                                           QMessageBox::StandardButton defaultButton) {
  const QPointer<CNHScannerQTModuleBase> self(this);
  // The box is a child of the page and dies with it, so it is watched by a guarded pointer of its
  // own.
  const QPointer<QMessageBox> box(new QMessageBox(icon, title, text, buttons, this));
  box->setDefaultButton(defaultButton);
  int result = -1;
  {
    // The inner block ends this object's life as soon as the box closes, before the page is looked
    // at again.
    const QTPropSheetConnector::PageCall call;
    result = box->exec();
  }
  if (!self || !box) return std::nullopt;
  // A result of -1 means that no button was pressed and counts as Cancel. The button belongs to
  // the box, so the answer is read before the box is deleted.
  const QMessageBox::StandardButton answer =
      result == -1 ? QMessageBox::Cancel : box->standardButton(box->clickedButton());
  delete box.data();
  return answer;
}

// Without a callback nothing is recorded, not even m_nChanged, and ApplyChanges then has nothing
// to do.
void CNHScannerQTModuleBase::MarkChanged() {
  if (!m_pfnChanged) return;
  // The flag is set before the host is called, so a host that applies from inside the callback
  // finds it set.
  m_nChanged = 1;
  m_pfnChanged(m_pCookie, 1);
}

// ---------------------------------------------------------------------------------------------
// The Driver settings page.

namespace {

// The check boxes and their keys, in the order the page reads them after EMULATE_WIA_1_0.
struct OptionBox {
  // A pointer to a member of the form class, not to a widget: it becomes a check box when applied
  // to a form, as in ui.*o.box.
  QCheckBox* Ui::DriversConfig::*box;
  const char16_t* key;
};
// Both tables must list the same boxes and keys: one missing here would be saved without having
// been loaded, and one missing below would be shown but never stored.
constexpr OptionBox kReadOrder[] = {
    {&Ui::DriversConfig::m_chkDriversDefaultWIAUI, u"DEFAULT_WIA_UI"},
    {&Ui::DriversConfig::m_chkDriversTWAINAutoXfer, u"TWAIN_AutoXfer"},
    {&Ui::DriversConfig::m_chkDriversTWAINAutoClose, u"TWAIN_AutoClose"},
    {&Ui::DriversConfig::m_chkDriversTWAINForceUILess, u"TWAIN_ForceUILess"},
    {&Ui::DriversConfig::m_chkDriversTWAINProfileOverrides, u"TWAIN_ProfileOverrides"},
    {&Ui::DriversConfig::m_chkDriversTWAINEndUserCompression, u"TWAIN_EndUserCompression"},
    {&Ui::DriversConfig::m_chkDriversTWAINRememberCompression, u"TWAIN_RememberCompression"},
    {&Ui::DriversConfig::m_chkDriversTWAINFailOpenNotPresent, u"TWAIN_FailOpenNotPresent"},
    {&Ui::DriversConfig::m_chkDriversTWAINUnsupportedErr, u"TWAIN_Seq_Unsupport"},
    {&Ui::DriversConfig::m_chkDriversLock, u"DriversSettingsLock"},
};
// The order the page writes them after EMULATE_WIA_1_0: the lock before the sequence-error box.
constexpr OptionBox kWriteOrder[] = {
    {&Ui::DriversConfig::m_chkDriversDefaultWIAUI, u"DEFAULT_WIA_UI"},
    {&Ui::DriversConfig::m_chkDriversTWAINAutoXfer, u"TWAIN_AutoXfer"},
    {&Ui::DriversConfig::m_chkDriversTWAINAutoClose, u"TWAIN_AutoClose"},
    {&Ui::DriversConfig::m_chkDriversTWAINForceUILess, u"TWAIN_ForceUILess"},
    {&Ui::DriversConfig::m_chkDriversTWAINProfileOverrides, u"TWAIN_ProfileOverrides"},
    {&Ui::DriversConfig::m_chkDriversTWAINEndUserCompression, u"TWAIN_EndUserCompression"},
    {&Ui::DriversConfig::m_chkDriversTWAINRememberCompression, u"TWAIN_RememberCompression"},
    {&Ui::DriversConfig::m_chkDriversTWAINFailOpenNotPresent, u"TWAIN_FailOpenNotPresent"},
    {&Ui::DriversConfig::m_chkDriversLock, u"DriversSettingsLock"},
    {&Ui::DriversConfig::m_chkDriversTWAINUnsupportedErr, u"TWAIN_Seq_Unsupport"},
};

// Matches an Item named Sensor of type Media at any depth of the device description.
constexpr char16_t kMediaSensorPath[] = u"/.//Item[@Name=\"Sensor\"][@Type=\"Media\"]";
// The two literals join into one path, and the blanks before /ImageSources are plain XPath white
// space. A file counts as a preset when it has a Stream at this place.
constexpr char16_t kPresetStreamPath[] =
    u"/Scanner/DocumentSources/List/Item[@Name=\"DocumentSource\"]      /ImageSources/List/Item[@Name=\"ImageSource\"]"
    u"/Streams/List/Item[@Name=\"Stream\"]";

}  // namespace

// Judges the automatic transfer box by the device description. Without a media sensor or a
// combine-with feature it is hidden and disabled; when the description cannot be read it stays
// visible but disabled. Nothing here enables it, so the administrator lock is kept.
void CNHScannerQTModuleBase::ShowAutoTransferBySensor() {
  QCheckBox* autoXfer = m_pDriversConfig->m_chkDriversTWAINAutoXfer;
  BSTR xml = nullptr;
  const HRESULT hr = SendHALControl(PLXHAL_CC_GET_SUPPORTED, nullptr, &xml, nullptr, nullptr);
  MSXML6StoreSTL store;
  // The tests run in this order so that a null text never reaches the parser.
  if (hr == S_OK && xml && store.ParseXML(xml) && store.SeekRootNode()) {
    if (!store.SetContext(kMediaSensorPath) && !HasCombineWith()) {
      autoXfer->hide();
      autoXfer->setEnabled(false);
    }
  } else {
    autoXfer->setEnabled(false);
  }
  // The text returned by the service belongs to this method and is freed on both branches.
  plat::bstrFree(xml);
}

void CNHScannerQTModuleBase::LoadDriverSettings() {
  if (!m_pDriversConfig) return;
  Ui::DriversConfig& ui = *m_pDriversConfig;
  ShowAutoTransferBySensor();
  if (!m_nVista) ui.m_chkDriversWIA1->hide();

  // The loaded value is what the box shows (0 or 1), taken before the box is ticked, so
  // that filling the page never asks the question of a change the user did not make.
  const int emulate = ReadHWPropsInt(u"EMULATE_WIA_1_0", 0, kDriverOptionsSection);
  // Any non-zero value counts as 1. A stored 5 is loaded as 1, so ticking the box finds no
  // difference from the loaded value.
  m_nLoadedEmulateWia = emulate != 0 ? 1 : 0;
  ui.m_chkDriversWIA1->setChecked(emulate != 0);
  // A key that is absent reads as 0 and leaves its box unticked.
  for (const OptionBox& o : kReadOrder) (ui.*o.box)->setChecked(ReadHWPropsInt(o.key, 0, kDriverOptionsSection) != 0);

  // Without a stored profile the page falls back to the last used settings.
  const QString profile = toQ(ReadHWPropsString(u"DriversProfile", kProfileLastUsed, kDriverOptionsSection));
  LoadPresetItems(profile);
}

// Gives the preset folder of this model as a Windows path, or an empty string when the local
// application data folder cannot be found.
std::u16string CNHScannerQTModuleBase::presetFolder() const {
  std::u16string folder;
  if (plat::fs::shellFolderPath(plat::fs::ShellFolder::LocalAppData, folder) != 0) return {};
  return folder + u"\\Merrowind\\TWAIN\\" + m_strHalModel;
}

// Fills the combo box with two fixed entries and then the presets. It adds without clearing, so
// the box must be empty on entry for indexes 0 and 1 to mean the fixed entries.
void CNHScannerQTModuleBase::LoadPresetItems(const QString& profile) {
  QComboBox* combo = m_pDriversConfig->m_cbxDriversProfile;
  const std::u16string windowsFolder = presetFolder();
  const QString folder =
      windowsFolder.empty() ? QString() : QString::fromStdString(plat::fs::toHostPath(windowsFolder).string());
  if (!folder.isEmpty()) QDir().mkpath(folder);

  combo->addItem(tr("Default settings"));
  combo->addItem(tr("Last used settings"));
  // A stored preset name first selects index 1 as well; the loop below or showMissing then moves
  // the selection to the right entry.
  combo->setCurrentIndex(profile == QString::fromStdU16String(kProfileDefaultSettings) ? 0 : 1);
  // A profile naming a preset that is not in the folder is shown as stored, and said to
  // be missing, so that saving the page keeps it unless the user chooses another.
  bool shown = profile == QString::fromStdU16String(kProfileDefaultSettings) ||
               profile == QString::fromStdU16String(kProfileLastUsed);
  // The flag is captured by reference, so the call after the loop sees whether a matching file was
  // found.
  const auto showMissing = [&] {
    if (shown) return;
    combo->addItem(profile);
    combo->setItemData(combo->count() - 1, tr("This preset is no longer in the preset folder."), Qt::ToolTipRole);
    combo->setCurrentIndex(combo->count() - 1);
  };

  if (folder.isEmpty()) {
    showMissing();
    return;
  }
  const QDir dir(folder);
  const QFileInfoList entries =
      dir.entryInfoList(QStringList{QStringLiteral("*")}, QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
  for (const QFileInfo& entry : entries) {
    const QString name = entry.fileName();
    // Files of the last used settings are already represented by the second entry. The match
    // respects case: "LastUsed.xml" is skipped, "lastused.xml" is not.
    if (name.startsWith(QLatin1String("LastUsed"), Qt::CaseSensitive)) continue;
    // This loads and parses the file, so it comes after the cheap test of the name.
    if (!IsPresetFile(plat::fs::toWindowsPath(entry.absoluteFilePath().toStdString()))) continue;
    // Just the last extension is cut: "A4.duplex.xml" becomes "A4.duplex". A name without a dot is
    // used whole.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString item = dot < 0 ? name : name.left(dot);
    combo->addItem(item);
    if (item == profile) {
      combo->setCurrentIndex(combo->count() - 1);
      shown = true;
    }
  }
  showMissing();
}

// A file that cannot be loaded as XML is no preset, and neither is XML without the stream path, so
// foreign files in the folder stay out of the list.
bool CNHScannerQTModuleBase::IsPresetFile(const std::u16string& path) {
  MSXML6StoreSTL store;
  return store.Load(path.c_str()) && store.SetContext(kPresetStreamPath);
}

// Writes the whole page, not just what changed. On any other page there is nothing to write, which
// counts as success.
int CNHScannerQTModuleBase::SaveDriverSettings() {
  if (m_nPageIndex != 1 || !m_pDriversConfig) return 1;
  Ui::DriversConfig& ui = *m_pDriversConfig;
  bool written = true;
  // A failed key clears the common flag but does not stop the rest, so one bad write still lets
  // the other options through.
  const auto write = [&](const char16_t* key, int value) {
    if (WriteHWPropsInt(key, value, kDriverOptionsSection)) return true;
    written = false;
    return false;
  };

  // Before Vista the box is hidden and 0 is written whatever its state.
  const int emulate = ui.m_chkDriversWIA1->isChecked() && m_nVista == 1 ? 1 : 0;
  // The result of this key is kept apart, because the request to power cycle the scanner depends
  // on it and not on the other options.
  const bool emulateWritten = write(u"EMULATE_WIA_1_0", emulate);
  for (const OptionBox& o : kWriteOrder) write(o.key, (ui.*o.box)->isChecked() ? 1 : 0);

  // The fixed entries are recognised by their translated text but stored as constants, so the file
  // does not depend on the interface language. Any other text is stored as the preset's name.
  const QString text = ui.m_cbxDriversProfile->currentText();
  std::u16string profile = toU16(text);
  if (text == tr("Default settings"))
    profile = kProfileDefaultSettings;
  else if (text == tr("Last used settings"))
    profile = kProfileLastUsed;
  if (!WriteHWPropsString(u"DriversProfile", profile, kDriverOptionsSection)) written = false;

  if (!written)
    ErrorLine(u"SaveDriverSettings: the driver options could not be written to %s", DriverOptionsFile().c_str());
  // The last use of the page: it may be gone when the box closes.
  if (m_nVista == 1 && emulateWritten && emulate != m_nLoadedEmulateWia)
    ShowBox(QMessageBox::Information, tr("Attention!"), tr("Power cycle the scanner and click OK."), QMessageBox::Ok);
  // The flag is a local variable and remains valid even if the page was deleted while the box was
  // open.
  return written ? 1 : 0;
}

void CNHScannerQTModuleBase::on_m_chkDriversWIA1_stateChanged(int state) {
  const int value = state == Qt::Checked ? 1 : 0;
  // With 0 loaded, ticking gives 1 and leads to the question; unticking gives 0 again and returns
  // here. The flag keeps a second change from queuing another question.
  if (value == m_nLoadedEmulateWia || m_bEmulationQuestionAsked) return;
  // The question is a box, which handles window messages, and the sheet may delete the page
  // while it is open: it is asked once the check box has finished its change, never from
  // inside the check box's own signal, which would go on in a deleted check box.
  m_bEmulationQuestionAsked = true;
  // The page is the timer's context object, so the call is dropped if the page is deleted before
  // it comes.
  QTimer::singleShot(0, this, &CNHScannerQTModuleBase::AskEmulationChange);
}

void CNHScannerQTModuleBase::AskEmulationChange() {
  QCheckBox* box = m_pDriversConfig->m_chkDriversWIA1;
  // One question at a time, about the box as it is when the question comes.
  if ((box->isChecked() ? 1 : 0) == m_nLoadedEmulateWia) {
    // The user has already put the box back, so there is nothing to ask, and the next change may
    // ask again.
    m_bEmulationQuestionAsked = false;
    return;
  }
  const std::optional<QMessageBox::StandardButton> answer = ShowBox(
      QMessageBox::Information, tr("Attention!"), tr("This will change WIA driver behaviour. Do you want to continue?"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  // The page is gone, so not even the flag may be reset.
  if (!answer) return;
  m_bEmulationQuestionAsked = false;
  if (*answer == QMessageBox::No) {
    // Restoring the loaded value runs the slot again, which finds no difference and returns
    // without a question.
    box->setChecked(m_nLoadedEmulateWia != 0);
    return;
  }
  // The page is marked here and not in the slot, so the host does not hear of the change before
  // the user has answered.
  MarkChanged();
}

// The new state is ignored in these slots, because SaveDriverSettings reads the controls itself
// when the page is applied.
void CNHScannerQTModuleBase::on_m_chkDriversDefaultWIAUI_stateChanged(int) { MarkChanged(); }
void CNHScannerQTModuleBase::on_m_chkDriversTWAINAutoXfer_stateChanged(int) { MarkChanged(); }
void CNHScannerQTModuleBase::on_m_chkDriversTWAINAutoClose_stateChanged(int) { MarkChanged(); }
void CNHScannerQTModuleBase::on_m_chkDriversTWAINForceUILess_stateChanged(int) { MarkChanged(); }
void CNHScannerQTModuleBase::on_m_chkDriversTWAINProfileOverrides_stateChanged(int) { MarkChanged(); }
void CNHScannerQTModuleBase::on_m_chkDriversTWAINEndUserCompression_stateChanged(int) { MarkChanged(); }
void CNHScannerQTModuleBase::on_m_chkDriversTWAINRememberCompression_stateChanged(int) { MarkChanged(); }
void CNHScannerQTModuleBase::on_m_chkDriversTWAINFailOpenNotPresent_stateChanged(int) { MarkChanged(); }
void CNHScannerQTModuleBase::on_m_chkDriversTWAINUnsupportedErr_stateChanged(int) { MarkChanged(); }
void CNHScannerQTModuleBase::on_m_chkDriversLock_stateChanged(int) { MarkChanged(); }
void CNHScannerQTModuleBase::on_m_cbxDriversProfile_currentIndexChanged(int) { MarkChanged(); }

// ---------------------------------------------------------------------------------------------
// Queued changes of the device description, applied when the single-shot timer expires.

void CNHScannerQTModuleBase::RestartSettingsTimer(int milliseconds) {
  // Each call starts the wait afresh, so changes made close together are sent at once: with 500
  // ms, calls at 0 and 300 lead to one expiry at 800.
  m_settingsTimer.stop();
  m_settingsTimer.start(milliseconds);
}

// Fetches the device description, applies the queued changes to it in their order and sends the
// whole document back, so a later change to the same place wins.
void CNHScannerQTModuleBase::OnSettingsChangedTimer() {
  // Each call to the service handles window messages: the module may be deleted before it
  // returns, and then nothing of it is used.
  const QPointer<CNHScannerQTModuleBase> self(this);
  BSTR xml = nullptr;
  MSXML6StoreSTL store;
  const HRESULT hr = SendHALControl(PLXHAL_CC_GET_SUPPORTED, nullptr, &xml, nullptr, nullptr);
  const bool loaded = self && hr == S_OK && xml && store.ParseXML(xml) && store.SeekRootNode();
  // The text is freed before the early return below, so it does not leak when loading fails.
  plat::bstrFree(xml);
  // The queue is left untouched here, so its changes wait for the next expiry of the timer.
  if (!loaded) return;

  bool changed = false;
  while (!m_settingChanges.isEmpty()) {
    // The change leaves the queue and is owned by this pointer, so it is freed even when its path
    // matches nothing and the loop moves on.
    std::unique_ptr<SettingChange> change(m_settingChanges.takeFirst());
    if (!store.SetContext(toU16(change->strXPath).c_str())) continue;
    // SetContext already stands on the first match, so the body runs before the step to the next
    // one; every match receives the value.
    do {
      // An empty attribute name means that the value is the node's text.
      if (change->strAttribute.isEmpty())
        store.SetNodeText(toU16(change->strValue).c_str());
      else
        store.SetAttribute(toU16(change->strAttribute).c_str(), toU16(change->strValue).c_str());
      changed = true;
    } while (store.GoToNextSelected());
    // The search goes back to the root so that the next path does not start from the last match.
    store.SeekRootNode();
  }
  // When no path matched, the service is not called and no change is announced.
  if (!changed) return;
  std::u16string document;
  if (!store.GetXML(&document)) return;
  CComBSTR text(document);
  // The module is checked after the call has returned, and the signal goes out only if the service
  // accepted the document and the module still exists.
  if (SendHALControl(PLXHAL_CC_SET_CURRENT, text.m_str, nullptr, nullptr, nullptr) == S_OK && self)
    moduleSettingsHaveChanged(this);
}
