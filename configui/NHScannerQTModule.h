// The panel's page module: one object per property-sheet page, or the one object of the
// Qt host's plug-in, reached there through the four module interfaces.
#pragma once

#include <QtCore/QtGlobal>
#include <memory>
#include <string>
#include <utility>

#include "configui/NHScannerQTModuleBase.h"

class MSXML6StoreSTL;
class NHPanel;
namespace Ui {
class NHScannerQTModuleConfigPanel;
}

class Q_DECL_EXPORT NHScannerQTModule : public CNHScannerQTModuleBase,
                                        public INemroModuleDocPanel,
                                        public INemroModuleCfgPanel {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID NEMRO_MODULE_BASE_IID)
  Q_INTERFACES(INemroModuleDocPanel INemroModuleCfgPanel)

 public:
  // The property-sheet face: index 0 Device settings, 1 Driver settings.
  NHScannerQTModule(QTPropSheetConnector* connector, QWidget* parent, void* cookie, int index,
                    void (*changed)(void* cookie, int));
  // The plug-in face, made by the plug-in's instance function.
  NHScannerQTModule();
  ~NHScannerQTModule() override;

  // INemroModuleBase.
  void setGuid(QString& guid) override { CNHScannerQTModuleBase::setGuid(guid); }
  void setModule_Instance(IDispatch* instance) override;
  QPixmap* getImage(unsigned index) override;
  void notifyChanged() override;
  // INemroModuleDocPanel and INemroModuleCfgPanel.
  QWidget* getDocPanelUI(unsigned) override { return nullptr; }
  const QString& getDocPanelTabName(unsigned) override { return m_strTabName; }
  QWidget* getCfgPanelUI(unsigned index) override;
  const QString& getCfgPanelTabName(unsigned) override { return m_strTabName; }

  // Refreshes the Device settings page from the device; true when its information was read.
  bool GetScannerInfo();
  // Switches the lamp, resets one device counter: each under the service's lock.
  void Lamp(bool on);
  void ResetButton(std::u16string counter);
  void InitControls();
  // Stores what the page changed; 0 when the Driver settings could not be written.
  int ApplyChanges();
  void UpdateDocSettings() {}
  void UpdateAppsSettings() override {}
  virtual void notifyChanged() const {}

 signals:
  void moduleSettingsHaveChanged(QObject* module) override;
  void invokeGlobalHelpTopic(QString& strTopic, QString& strSubtopic) override;

 protected slots:
  void on_m_btnScnrCfgPadCtReset_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgRollerCtReset_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgScanHistorySimplexReset_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgScanHistoryDuplexReset_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgMultifeedCtReset_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgJamCtReset_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgScanHistoryFlatbedReset_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgTimeoutSet_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgTimeoutReset_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgWake_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgSleep_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgResetDevice_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgOffTimeoutSet_clicked(bool _bChecked = false);
  void on_m_btnScnrCfgOffTimeoutReset_clicked(bool _bChecked = false);
  void slotOnLinkActivated(QString link);
  void on_m_cbxAutoLunchFunc_currentIndexChanged(int nIndex);
  void on_m_btnUpdateFirmware_clicked(bool _bChecked = false);
  void on_m_chkFW_stateChanged(int state);

 protected:
  const char16_t* LogFeatureLiteral() const override { return u"Scanner Driver UI"; }

 private:
  void InitVars();
  void RegisterFonts();
  // The page's error box; false when the page was deleted while the box was open.
  bool ShowError(const QString& text);
  bool NoConnection();
  void ShowInformation(MSXML6StoreSTL& info, MSXML6StoreSTL& supported);
  void ShowSleepTimeout(MSXML6StoreSTL& info, MSXML6StoreSTL& supported);
  void ShowPowerOffTimeout(MSXML6StoreSTL& info, MSXML6StoreSTL& supported);
  // Sends the row's time; false when the page was deleted meanwhile.
  bool SetTimeout(bool powerOff);
  void ResetTimeout(bool powerOff);
  // Takes the lock, sends the code, gives the lock back; false when the lock was not taken
  // or the page was deleted meanwhile (the lock is given back all the same).
  bool RunLocked(LONG code, const char16_t* xmlIn, VARTYPE type, ULONG value, bool refresh, bool reportFailure);
  void ResetCounter(const char16_t* counter);
  void LampAndNotify(bool on);
  class DeviceAction;

  void BuildDeviceSettingsForm(QWidget* on);
  void ConnectDeviceSettingsForm();
  // The Device settings form; none on a property-sheet page 1.
  std::unique_ptr<Ui::NHScannerQTModuleConfigPanel> m_pConfigPanel;
  NHPanel* m_pPanel = nullptr;
  std::u16string m_strFirmwareVersion;
  std::u16string m_strDefaultFirmwareVersion;
  // The time rows' ranges as the form gives them (minimum, maximum): each refresh of a row
  // starts from its own, so that nothing an earlier refresh added to the range stays.
  std::pair<int, int> m_sleepFormRange;
  std::pair<int, int> m_offFormRange;
  // The stored firmware-update preference as the last refresh read it: ask (anything but 2).
  bool m_bStoredAsk = true;
  // A device action of this page waits on the service (its form is disabled meanwhile).
  bool m_bDeviceActionRunning = false;
};
