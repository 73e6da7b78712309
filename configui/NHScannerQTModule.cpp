// The page module: its two constructors, the values the host reads (InitVars), the
// service hand-over, the help link, the changed notification and Apply.
#include "configui/NHScannerQTModule.h"

#include <QtCore/QDir>
#include <QtGui/QFontDatabase>
#include <QtGui/QPixmap>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <utility>

#include "common/FuncTrace.h"
#include "common/LogInterface.h"
#include "configui/DriverConfigResources.h"
#include "configui/NHPanel.h"
#include "configui/QTPropSheetConnector.h"
#include "ui_DriversConfig.h"
#include "ui_NHScannerQTModuleConfigPanel.h"

// Drives the Device settings page in its two faces: a property-sheet page lays the form on itself,
// while the plug-in object lays it on a child panel. On other sheet pages the form pointer stays
// null, so code that needs the form tests it first. The service arrives through
// setModule_Instance, which keeps one reference to it and refreshes the page from the device. User
// changes pass through MarkChanged, and ApplyChanges later decides by page index what is stored.
NHScannerQTModule::NHScannerQTModule(QTPropSheetConnector* connector, QWidget* parent, void* cookie, int index,
                                     void (*changed)(void* cookie, int))
    : CNHScannerQTModuleBase(connector, parent, cookie, index, changed) {
  SetLogObject2(GetModuleLogHolder());
  QTPropSheetConnector::Instance().InitApplication();
  m_pConfigPanel.reset();
  if (index == 0) {
    BuildDeviceSettingsForm(this);
    // The children take their preferred sizes first, because the page's own adjustSize below works
    // from them.
    for (QWidget* w : findChildren<QWidget*>()) w->adjustSize();
    adjustSize();
  }
  InitVars();
}

NHScannerQTModule::NHScannerQTModule() : CNHScannerQTModuleBase(nullptr) {
  SetLogObject2(GetModuleLogHolder());
  QTPropSheetConnector::Instance().InitApplication();
  // The panel is a child of this module, so Qt deletes it with the module and the raw pointer
  // needs no delete.
  m_pPanel = new NHPanel(this);
  m_pConfigPanel = std::make_unique<Ui::NHScannerQTModuleConfigPanel>();
  m_pConfigPanel->setupUi(m_pPanel);
  ConnectDeviceSettingsForm();
  InitVars();
  // Null says that the form was already set up and connected above; this call records the ranges,
  // sets the tooltips and hides buttons, the two lamp buttons among them.
  BuildDeviceSettingsForm(nullptr);
  m_pService = nullptr;
  m_pParentWidget = nullptr;
  // Without a callback MarkChanged returns before it records anything, so the slots of this face
  // leave m_nChanged at 0.
  m_pfnChanged = nullptr;
  m_pCookie = nullptr;
  m_pConnector = nullptr;
  m_nPageIndex = -1;
  m_nChanged = 0;
}

NHScannerQTModule::~NHScannerQTModule() {
  // The connector can be gone before the module, so it is reached here only while it reports
  // itself alive.
  if (QTPropSheetConnector::Alive()) QTPropSheetConnector::Instance().ClearTranslationsLoaded();
  UnregisterDriverConfigResources();
}

// Builds the form on the given widget (none: already built), then sets the lamp tooltips
// and hides what neither face shows, and the lamp buttons in the plug-in face.
void NHScannerQTModule::BuildDeviceSettingsForm(QWidget* on) {
  // With a null argument m_pConfigPanel must already hold a form, since it is dereferenced just
  // below.
  if (on) {
    m_pConfigPanel = std::make_unique<Ui::NHScannerQTModuleConfigPanel>();
    m_pConfigPanel->setupUi(on);
    ConnectDeviceSettingsForm();
  }
  Ui::NHScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  // The ranges are taken while the spin boxes still have the form's own limits, before a refresh
  // can widen them.
  m_sleepFormRange = {ui.m_spnScnrCfgPwrSave->minimum(), ui.m_spnScnrCfgPwrSave->maximum()};
  m_offFormRange = {ui.m_spnScnrCfgPwrOff->minimum(), ui.m_spnScnrCfgPwrOff->maximum()};
  const QList<QWidget*> hiddenInBothFaces = {ui.m_btnScnrCfgScanHistorySimplexReset,
                                             ui.m_btnScnrCfgScanHistoryDuplexReset,
                                             ui.m_btnScnrCfgMultifeedCtReset,
                                             ui.m_btnScnrCfgJamCtReset,
                                             ui.m_btnScnrCfgScanHistoryFlatbedReset,
                                             ui.m_btnUpdateFirmware,
                                             ui.m_chkFW,
                                             ui.m_btnScnrCfgResetDevice,
                                             ui.m_lblScnrCfgAboutDofsHdr,
                                             ui.m_lblScnrCfgAboutDofsVal};
  for (QWidget* w : hiddenInBothFaces) w->hide();
  ui.m_btnScnrCfgSleep->setToolTip(tr("Set scanner to low power now"));
  ui.m_btnScnrCfgWake->setToolTip(tr("Wake scanner from low power now"));
  if (!on) {
    ui.m_btnScnrCfgWake->hide();
    ui.m_btnScnrCfgSleep->hide();
  }
}

// The form's widgets and the slots named after them; the combo box that the slot
// on_m_cbxAutoLunchFunc_currentIndexChanged is named after is not on the form.
void NHScannerQTModule::ConnectDeviceSettingsForm() {
  using Form = Ui::NHScannerQTModuleConfigPanel;
  // Each row pairs a pointer to a form member with its slot, so a misspelt name fails to compile.
  // Hidden buttons are connected as well; a new button needs a row here.
  const std::pair<QPushButton * Form::*, void (NHScannerQTModule::*)(bool)> buttons[] = {
      {&Form::m_btnScnrCfgPadCtReset, &NHScannerQTModule::on_m_btnScnrCfgPadCtReset_clicked},
      {&Form::m_btnScnrCfgRollerCtReset, &NHScannerQTModule::on_m_btnScnrCfgRollerCtReset_clicked},
      {&Form::m_btnScnrCfgScanHistorySimplexReset, &NHScannerQTModule::on_m_btnScnrCfgScanHistorySimplexReset_clicked},
      {&Form::m_btnScnrCfgScanHistoryDuplexReset, &NHScannerQTModule::on_m_btnScnrCfgScanHistoryDuplexReset_clicked},
      {&Form::m_btnScnrCfgMultifeedCtReset, &NHScannerQTModule::on_m_btnScnrCfgMultifeedCtReset_clicked},
      {&Form::m_btnScnrCfgJamCtReset, &NHScannerQTModule::on_m_btnScnrCfgJamCtReset_clicked},
      {&Form::m_btnScnrCfgScanHistoryFlatbedReset, &NHScannerQTModule::on_m_btnScnrCfgScanHistoryFlatbedReset_clicked},
      {&Form::m_btnScnrCfgTimeoutSet, &NHScannerQTModule::on_m_btnScnrCfgTimeoutSet_clicked},
      {&Form::m_btnScnrCfgTimeoutReset, &NHScannerQTModule::on_m_btnScnrCfgTimeoutReset_clicked},
      {&Form::m_btnScnrCfgWake, &NHScannerQTModule::on_m_btnScnrCfgWake_clicked},
      {&Form::m_btnScnrCfgSleep, &NHScannerQTModule::on_m_btnScnrCfgSleep_clicked},
      {&Form::m_btnScnrCfgResetDevice, &NHScannerQTModule::on_m_btnScnrCfgResetDevice_clicked},
      {&Form::m_btnScnrCfgOffTimeoutSet, &NHScannerQTModule::on_m_btnScnrCfgOffTimeoutSet_clicked},
      {&Form::m_btnScnrCfgOffTimeoutReset, &NHScannerQTModule::on_m_btnScnrCfgOffTimeoutReset_clicked},
      {&Form::m_btnUpdateFirmware, &NHScannerQTModule::on_m_btnUpdateFirmware_clicked},
  };
  Form& ui = *m_pConfigPanel;
  for (const auto& [button, slot] : buttons) connect(ui.*button, &QPushButton::clicked, this, slot);
  connect(ui.m_chkFW, &QCheckBox::stateChanged, this, &NHScannerQTModule::on_m_chkFW_stateChanged);
}

// Null stands both for an index other than 0 and for a page without a form; setModule_Instance
// uses the latter to skip the refresh.
QWidget* NHScannerQTModule::getCfgPanelUI(unsigned index) {
  return index == 0 && m_pConfigPanel ? m_pConfigPanel->layoutWidget : nullptr;
}

void NHScannerQTModule::InitVars() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"NHScannerQTModule::InitVars"));
  m_strModelName = QStringLiteral("FL5180");
  // In a Qt label the ampersand marks the next letter as the shortcut, so "&FL5180" shows FL5180
  // with F as its key.
  m_strTabName = QStringLiteral("&") + m_strModelName;
  m_strDisplayName = QStringLiteral("Orbek Feedlark 5180");
  m_strHeaderStyleSheet = QStringLiteral(
      "{    border-bottom: 2px solid #E67600;    background-color:    "
      "qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #EF7D2D,stop:1 #F8B029);    "
      "background-image: url(:/images/QVConnector.png);    background-repeat: no-repeat;    "
      "background-position: top left;    }");
  RegisterFonts();
  m_strFontName = QStringLiteral("OrbekSans-Bold.ttf");
}

void NHScannerQTModule::RegisterFonts() {
  const QDir fonts(QStringLiteral(":/fonts"));
  const QFileInfoList files = fonts.entryInfoList(QStringList{QStringLiteral("*")}, QDir::Files, QDir::Unsorted);
  for (const QFileInfo& file : files) {
    // Font ids start at 0 and -1 means failure, hence the comparison with -1. A font that fails is
    // reported and the loop goes on with the next one.
    if (QFontDatabase::addApplicationFont(file.absoluteFilePath()) != -1) continue;
    ShowBox(
        QMessageBox::Warning, tr("Error In Driver UI Module"),
        tr("Unable to load font ") + QLatin1Char('"') + file.fileName() + QLatin1Char('"') + tr(" from the resources."),
        QMessageBox::Ok);
  }
}

// The pixmap is newly allocated at each call and not kept here, so the caller has to free it.
QPixmap* NHScannerQTModule::getImage(unsigned index) {
  if (index == 0) return new QPixmap(QStringLiteral(":/images/FL5180.png"));
  return CNHScannerQTModuleBase::getImage(index);
}

void NHScannerQTModule::setModule_Instance(IDispatch* instance) {
  if (static_cast<IUnknown*>(instance) != static_cast<IUnknown*>(m_pService)) {
    // The old pointer is released last, after the member holds the new one or null, so m_pService
    // never names a reference already given back. A null instance or a failed query leaves the
    // module without a service.
    IPLXHAL* previous = m_pService;
    m_pService = nullptr;
    if (instance) {
      void* service = nullptr;
      // QueryInterface adds the reference that m_pService holds; the base destructor or the next
      // change of instance gives it back.
      if (SUCCEEDED(instance->QueryInterface(IID_IPLXHAL, &service))) m_pService = static_cast<IPLXHAL*>(service);
    }
    if (previous) previous->Release();
  }
  // This runs even when the same instance is handed over again, so a repeated call works as a
  // refresh.
  if (getCfgPanelUI(0)) GetScannerInfo();
}

void NHScannerQTModule::notifyChanged() { GetScannerInfo(); }

void NHScannerQTModule::slotOnLinkActivated(QString link) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"slotOnLinkActivated"));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) detail->Trace(u"link = %s", link.toStdU16String().c_str());
  if (link == QLatin1String("panel_doc_scnr_help")) {
    // The signal takes its arguments by non-const reference, so both texts must be named
    // variables.
    QString topic = QStringLiteral("Scanner_Help_CSH.htm");
    QString subtopic = QStringLiteral("docset_scanner_panel");
    emit invokeGlobalHelpTopic(topic, subtopic);
    return;
  }
  WarnLine(u"There is no handler implemented for the link \"%s\".", link.toStdU16String().c_str());
}

void NHScannerQTModule::InitControls() {
  if (HasAppsSettings()) UpdateAppsSettings();
  // The Driver settings form exists on sheet page 1 alone; elsewhere this step is skipped.
  if (m_pDriversConfig) LoadDriverSettings();
}

// Returns 1 also when there was nothing to store, so 0 always means a failed write.
int NHScannerQTModule::ApplyChanges() {
  if (!m_nChanged) return 1;
  if (m_nPageIndex != 0) return SaveDriverSettings();
  if (!m_pConfigPanel) return 1;
  // The stored preference stays as it is (any value) until the box says otherwise.
  const bool ask = m_pConfigPanel->m_chkFW->isChecked();
  if (ask == m_bStoredAsk) return 1;
  // Ticked is stored as 0 and unticked as 2. The remembered value changes after a successful write
  // only, so after a failure the box still differs from it and a later Apply tries again.
  if (!setNotAsking(ask ? 0 : 2)) return 0;
  m_bStoredAsk = ask;
  return 1;
}

// The slot just marks the page; ApplyChanges compares the box with the stored preference, so
// ticking and unticking it again writes nothing.
void NHScannerQTModule::on_m_chkFW_stateChanged(int) { MarkChanged(); }
void NHScannerQTModule::on_m_cbxAutoLunchFunc_currentIndexChanged(int) { MarkChanged(); }
