// The module base of the configuration panel: the scanner's identity and device key,
// the service object, the property-sheet hook, the administrator tests, the firmware-update
// preference and the whole "Driver settings" page with its options file.
#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/LogClient.h"
#include "platform/os/com/Variant.h"
#include "platform/plx/plxhal/NemroModule.h"
#include "platform/plx/plxhal/PLXHAL.h"

class MSXML6StoreSTL;
class QAbstractButton;
class QComboBox;
class QSpinBox;
class QTPropSheetConnector;
struct SettingChange;
namespace Ui {
class DriversConfig;
}

// The tooltips of a bound setting: usable, not offered in that form, fixed (one value or
// an empty range), missing from the description.
struct SettingTips {
  QString usable;
  QString unsupported;
  QString fixed;
  QString missing;
};

// The property sheet's hook that marks a page changed: (cookie, 1).
using PageChangedCallback = void (*)(void* cookie, int value);

// The imaging-device class key below HKEY_LOCAL_MACHINE, with its trailing backslash.
inline constexpr char16_t kImagingClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// "HWProps.ini"'s section and keys.
inline constexpr char16_t kDriverOptionsSection[] = u"TWAIN";
inline constexpr char16_t kProfileDefaultSettings[] = u"_";
inline constexpr char16_t kProfileLastUsed[] = u"@Last@used@";

class CNHScannerQTModuleBase : public QWidget, public INemroModuleBase, public INemroModuleScanner, public CLogClient {
  Q_OBJECT
  Q_INTERFACES(INemroModuleBase INemroModuleScanner)

 public:
  // The plug-in face: no page of the property sheet, page index -1.
  explicit CNHScannerQTModuleBase(QWidget* parent);
  // The property-sheet face: page 0 (Device settings) or 1 (Driver settings, built here).
  CNHScannerQTModuleBase(QTPropSheetConnector* connector, QWidget* parent, void* cookie, int index,
                         PageChangedCallback changed);
  ~CNHScannerQTModuleBase() override;

  // Operations the derived module and the connector call; virtual ones may be overridden.
  virtual bool HasAppsSettings();
  virtual std::u16string GetModuleFileVersion(const std::u16string& path);
  virtual int IsUserAdmin();
  virtual int IsUserInAdminGroup();
  virtual HRESULT SendHALControl(LONG lControlCode, BSTR strXMLIn, BSTR* pstrXMLOut, VARIANT* pvBufIn,
                                 VARIANT* pvBufOut);
  virtual bool getNotAsking();
  // Traced as "plxfwupdater::setNotAsking"; false when the preference could not be stored.
  virtual bool setNotAsking(int value);
  virtual void UpdateAppsSettings();
  virtual void AlignSpinBoxPrefixes(QSpinBox* reference, QSpinBox* aligned);

  // INemroModuleBase: the bodies this class gives.
  void setGuid(QString& guid) override;
  QPixmap* getImage(unsigned index) override;
  const QString& getModelName() override { return m_strModelName; }
  QStringList getSupportedModels() override { return QStringList{m_strModelName}; }
  int getModuleKind() override { return 1; }
  bool isModuleEnabled() override { return true; }
  // INemroModuleScanner.
  const QString& getDisplayName() override { return m_strDisplayName; }
  const QString& getHeaderStyleSheet() override { return m_strHeaderStyleSheet; }
  const QString& getFontName() override { return m_strFontName; }
  QString adjustText(QString text) override { return text; }
  void applyText(QString) override {}
  QWidget* getScannerPanelUI(unsigned) override { return nullptr; }

  // The Driver settings page: fill it, and write it back. SaveDriverSettings answers 1,
  // or 0 when "HWProps.ini" could not be written whole (the failure is logged).
  void LoadDriverSettings();
  int SaveDriverSettings();
  // A file shaped like the device description with at least one stream.
  static bool IsPresetFile(const std::u16string& path);

  // The device key and its values, "HWProps.ini" and the stored strings.
  std::u16string FindDeviceKey();
  std::u16string ReadDeviceKeyString(const std::u16string& valueName);
  bool HasCombineWith();
  std::u16string ReadHWPropsString(const std::u16string& key, const std::u16string& defaultValue,
                                   const std::u16string& section);
  int ReadHWPropsInt(const std::u16string& key, int defaultValue, const std::u16string& section);
  bool WriteHWPropsString(const std::u16string& key, const std::u16string& value, const std::u16string& section);
  bool WriteHWPropsInt(const std::u16string& key, int value, const std::u16string& section);
  bool SetDeviceKeyString(const std::u16string& valueName, const std::u16string& value);
  bool GetDeviceKeyDword(const std::u16string& valueName, DWORD& value);
  bool SetDeviceKeyDword(const std::u16string& valueName, DWORD value);

  // The single-shot timer of queued setting changes.
  void RestartSettingsTimer(int milliseconds);

  // Settings of the device description bound to widgets: shown (enabled only when the
  // setting can change, each case with its tooltip), and written back to the service.
  static bool ParseSettingBool(const QString& text);
  static double ParseDoubleC(const QString& text, double fallback = 0);
  static int CountChildNodes(MSXML6StoreSTL& store, const std::u16string& xpath,
                             const std::u16string& elementName = {});
  static void FillComboToolTips(QComboBox* combo);
  bool BindRangeSetting(MSXML6StoreSTL& store, const std::u16string& xpath, QWidget* control,
                        const QList<QWidget*>& companions, const SettingTips& tips);
  bool BindEnumSetting(MSXML6StoreSTL& store, const std::u16string& xpath, QWidget* control,
                       const QMap<QString, int>& indexOfValue, const QList<QWidget*>& companions,
                       const SettingTips& tips);
  bool BindEnumCheckSetting(MSXML6StoreSTL& store, const std::u16string& xpath, QAbstractButton* box,
                            const SettingTips& tips);
  bool BindSensorSetting(MSXML6StoreSTL& store, const std::u16string& xpath, QAbstractButton* enabledBox,
                         QComboBox* action, const QMap<QString, int>& indexOfAction, const SettingTips& tips);
  bool SetSettingNodeText(const std::u16string& xpath, const QString& text, bool notify);
  bool SetSettingAttribute(const std::u16string& xpath, const QString& attribute, const QString& value, bool notify);
  // With a delay other than -1 the change is queued and the settings timer restarted.
  bool ApplyRangeSetting(const std::u16string& xpath, double value, int delay, bool notify);
  bool ApplyEnumSetting(const std::u16string& xpath, const QString& text, bool notify);
  bool ApplyOnOffSetting(const std::u16string& xpath, bool on, bool notify);

  int pageIndex() const { return m_nPageIndex; }
  int changedFlag() const { return m_nChanged; }
  const std::u16string& halClassId() const { return m_strHalClsid; }
  const std::u16string& deviceKeyPath() const { return m_strDeviceKey; }
  const std::u16string& friendlyName() const { return m_strFriendlyName; }
  const std::u16string& halModel() const { return m_strHalModel; }
  const std::u16string& installFolder() const { return m_strInstallFolder; }
  // The per-user folder of the TWAIN data source's presets (a Windows path).
  std::u16string presetFolder() const;

 protected slots:
  void on_m_chkDriversDefaultWIAUI_stateChanged(int state);
  void on_m_chkDriversWIA1_stateChanged(int state);
  void on_m_chkDriversTWAINAutoXfer_stateChanged(int state);
  void on_m_chkDriversTWAINAutoClose_stateChanged(int state);
  void on_m_chkDriversTWAINForceUILess_stateChanged(int state);
  void on_m_chkDriversTWAINProfileOverrides_stateChanged(int state);
  void on_m_chkDriversTWAINEndUserCompression_stateChanged(int state);
  void on_m_chkDriversTWAINRememberCompression_stateChanged(int state);
  void on_m_chkDriversTWAINFailOpenNotPresent_stateChanged(int state);
  void on_m_chkDriversTWAINUnsupportedErr_stateChanged(int state);
  void on_m_chkDriversLock_stateChanged(int state);
  void on_m_cbxDriversProfile_currentIndexChanged(int index);
  void OnSettingsChangedTimer();

 protected:
  // Marks the page changed towards the property sheet (nothing without a callback).
  void MarkChanged();
  // A message box over the page and the button that closed it. The box handles window
  // messages while it is open, and the sheet may delete the page (and the box with it)
  // meanwhile: then there is no answer, and the caller uses nothing of the page.
  std::optional<QMessageBox::StandardButton> ShowBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                                                     QMessageBox::StandardButtons buttons,
                                                     QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
  const char16_t* LogFeatureLiteral() const override { return u"Base Scanner Driver UI"; }
  // The device name of the per-user preference key: FriendlyName cut before its "#".
  std::u16string PreferenceDeviceName();
  std::u16string DriverOptionsFile() const;

  // Set by the derived module's InitVars.
  QString m_strModelName;
  QString m_strDisplayName;
  QString m_strTabName;
  QString m_strHeaderStyleSheet;
  QString m_strFontName;

  std::u16string m_strHalClsid;
  IPLXHAL* m_pService = nullptr;  // one counted reference
  QTPropSheetConnector* m_pConnector = nullptr;
  QWidget* m_pParentWidget = nullptr;
  void* m_pCookie = nullptr;
  PageChangedCallback m_pfnChanged = nullptr;
  std::u16string m_strFriendlyName;
  std::u16string m_strHalModel;
  std::u16string m_strDeviceKey;
  int m_nLoadedEmulateWia = 0;
  // The emulation question is on its way or open.
  bool m_bEmulationQuestionAsked = false;
  std::u16string m_strInstallFolder;
  int m_nPageIndex = -1;
  int m_nChanged = 0;
  int m_nVista = 0;
  std::unique_ptr<Ui::DriversConfig> m_pDriversConfig;
  QTimer m_settingsTimer;
  QList<SettingChange*> m_settingChanges;

 private:
  void InitCommon();
  void BuildDriversConfigPage();
  void ConnectDriversConfigForm();
  void ShowAutoTransferBySensor();
  // Asks whether to change the WIA emulation the check box now shows; No puts the box back.
  void AskEmulationChange();
  // Fetches the description, changes it, sends it whole; emits the change when asked.
  bool ChangeSetting(const std::function<bool(MSXML6StoreSTL&)>& change, bool notify);
  void LoadPresetItems(const QString& profile);
};

// One pending edit of the device description: node, attribute (empty: the node's text), value.
struct SettingChange {
  QString strXPath;
  QString strAttribute;
  QString strValue;
};
