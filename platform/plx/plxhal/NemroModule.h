// The module interfaces of the maker's Qt host: what a scanner module offers the host
// (identity, device and service hand-over, header style, panels). A module is a Qt
// plug-in whose one object the host reaches through these four interfaces by qobject_cast.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtPlugin>

class IDispatch;
class QPixmap;
class QWidget;

#define NEMRO_MODULE_BASE_IID "com.merrowind.QtPoC.INemroModule/1.1"
#define NEMRO_MODULE_SCANNER_IID "com.merrowind.QtPoC.INemroModuleScanner/1.2"
#define NEMRO_MODULE_DOCPANEL_IID "com.merrowind.QtPoC.INemroModuleDocPanel/1.1"
#define NEMRO_MODULE_CFGPANEL_IID "com.merrowind.QtPoC.INemroModuleCfgPanel/1.1"

// Identity, the device and service hand-over and the refresh. The two signals
// moduleSettingsHaveChanged(QObject*) and invokeGlobalHelpTopic(QString&, QString&) are
// Qt signals of the module object; they stand here as the slots a host connects to.
class INemroModuleBase {
 public:
  virtual ~INemroModuleBase() {}
  virtual void setGuid(QString& guid) = 0;
  virtual void setModule_Instance(IDispatch* instance) = 0;
  virtual int getModuleKind() = 0;
  virtual QStringList getSupportedModels() = 0;
  virtual const QString& getModelName() = 0;
  virtual QPixmap* getImage(unsigned index) = 0;  // the caller owns the pixmap
  virtual bool isModuleEnabled() = 0;
  virtual void notifyChanged() = 0;
  virtual void moduleSettingsHaveChanged(QObject* module) = 0;
  virtual void invokeGlobalHelpTopic(QString& strTopic, QString& strSubtopic) = 0;
};

class INemroModuleScanner {
 public:
  virtual ~INemroModuleScanner() {}
  virtual const QString& getDisplayName() = 0;
  virtual const QString& getHeaderStyleSheet() = 0;
  virtual const QString& getFontName() = 0;
  virtual QString adjustText(QString text) = 0;
  virtual void applyText(QString text) = 0;
  virtual QWidget* getScannerPanelUI(unsigned index) = 0;
};

class INemroModuleDocPanel {
 public:
  virtual ~INemroModuleDocPanel() {}
  virtual QWidget* getDocPanelUI(unsigned index) = 0;
  virtual const QString& getDocPanelTabName(unsigned index) = 0;
};

class INemroModuleCfgPanel {
 public:
  virtual ~INemroModuleCfgPanel() {}
  virtual QWidget* getCfgPanelUI(unsigned index) = 0;
  virtual const QString& getCfgPanelTabName(unsigned index) = 0;
};

Q_DECLARE_INTERFACE(INemroModuleBase, NEMRO_MODULE_BASE_IID)
Q_DECLARE_INTERFACE(INemroModuleScanner, NEMRO_MODULE_SCANNER_IID)
Q_DECLARE_INTERFACE(INemroModuleDocPanel, NEMRO_MODULE_DOCPANEL_IID)
Q_DECLARE_INTERFACE(INemroModuleCfgPanel, NEMRO_MODULE_CFGPANEL_IID)
