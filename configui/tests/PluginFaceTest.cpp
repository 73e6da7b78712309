// The panel as the maker's Qt host meets it: the library loaded as a plug-in, its one
// module object, the four interfaces, the values it answers and its meta-object.
#include <gtest/gtest.h>

#include <QtCore/QLibrary>
#include <QtCore/QMetaMethod>
#include <QtCore/QPluginLoader>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>
#include <memory>

#include "BoxAnswerer.h"
#include "FakePanelService.h"
#include "QtMessageCapture.h"
#include "platform/plx/plxhal/NemroModule.h"
#include "testsupport/MachineRoot.h"

namespace paneltest {
namespace {

// Loads the panel library by its path, fetches its exported instance function and checks the
// module it returns through casts, interface calls, slots invoked by name and the meta-object. The
// library holds one module at a time: instanceOf() gives the living one, or a new one once that
// was deleted, and TearDown deletes whatever is there. HelpReceiver stands for the host's end of
// the help signal and is connected by signature text, which is why it needs Q_OBJECT and the moc
// file included at the end.
class HelpReceiver : public QObject {
  Q_OBJECT
 public:
  // Each help request adds two entries, the topic and then the subtopic.
  QStringList topics;
 public slots:
  void help(QString& topic, QString& subtopic) { topics << topic << subtopic; }
};

using InstanceFunction = QObject* (*)();

class PluginFace : public ::testing::Test {
 protected:
  void SetUp() override {
    library.setFileName(QString::fromUtf8(FL5180QV_PATH));
    ASSERT_TRUE(library.load()) << library.errorString().toStdString();
    // This is the C function that Qt's plug-in export macro defines. It is resolved by name, so
    // the tests get the module without linking to its class.
    instanceOf = reinterpret_cast<InstanceFunction>(library.resolve("qt_plugin_instance"));
    ASSERT_NE(instanceOf, nullptr);
  }
  // The module is a widget: it goes before the application object does.
  void TearDown() override {
    // The pointer is null when SetUp failed, since TearDown runs even then. If the test already
    // deleted the module, this call makes a fresh one and deletes that, so nothing is deleted
    // twice.
    if (instanceOf) delete instanceOf();
  }
  // Reads the count without changing it: with 2 references AddRef makes 3 and Release returns 2.
  static ULONG References(IUnknown* object) {
    object->AddRef();
    return object->Release();
  }
  testsupport::TempMachineRoot root;
  BoxAnswerer boxes;
  QLibrary library;
  InstanceFunction instanceOf = nullptr;
};

TEST_F(PluginFace, QtsPluginLoaderAcceptsTheLibrary) {
  QPluginLoader loader(QString::fromUtf8(FL5180QV_PATH));
  // The identifier comes from the metadata embedded in the library, which is readable before the
  // loader makes any object.
  EXPECT_EQ(loader.metaData().value(QStringLiteral("IID")).toString(), NEMRO_MODULE_BASE_IID);
  QObject* module = loader.instance();
  ASSERT_NE(module, nullptr) << loader.errorString().toStdString();
  // The loader and the resolved function must lead to the same object, or the host could end up
  // with two modules.
  EXPECT_EQ(module, instanceOf());
}

// The module the host loads says nothing through Qt while it is built and shown.
TEST_F(PluginFace, TheModulePrintsNoQtMessage) {
  // Installed before the first instanceOf(), so that messages from the module's construction are
  // caught too.
  QtMessageCapture qt;
  QObject* module = instanceOf();
  ASSERT_NE(module, nullptr);
  qobject_cast<QWidget*>(module)->show();
  EXPECT_TRUE(qt.messages().empty()) << testing::PrintToString(qt.messages());
}

TEST_F(PluginFace, OneModuleObjectUntilTheHostDeletesIt) {
  QObject* first = instanceOf();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(instanceOf(), first);
  delete first;
  // The new address is not compared with the old one, because the allocator may hand out the same
  // memory again.
  QObject* second = instanceOf();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(instanceOf(), second);
  EXPECT_TRUE(boxes.shown().empty());  // the font registered without a warning
}

TEST_F(PluginFace, CastsByInterfaceIdentifierAndByName) {
  QObject* module = instanceOf();
  EXPECT_NE(qobject_cast<INemroModuleBase*>(module), nullptr);
  EXPECT_NE(qobject_cast<INemroModuleScanner*>(module), nullptr);
  EXPECT_NE(qobject_cast<INemroModuleDocPanel*>(module), nullptr);
  EXPECT_NE(qobject_cast<INemroModuleCfgPanel*>(module), nullptr);
  // An interface can be asked for by its plain name or by its identifier, and both must give the
  // same address. That address may differ from the module's own, so the two casts are compared
  // with each other and not with the module.
  EXPECT_EQ(module->qt_metacast("INemroModuleCfgPanel"), module->qt_metacast(NEMRO_MODULE_CFGPANEL_IID));
  EXPECT_EQ(module->qt_metacast("INemroModuleDocPanel"), module->qt_metacast(NEMRO_MODULE_DOCPANEL_IID));
  EXPECT_EQ(module->qt_metacast("INemroModuleBase"), module->qt_metacast(NEMRO_MODULE_BASE_IID));
  EXPECT_EQ(module->qt_metacast("INemroModuleScanner"), module->qt_metacast(NEMRO_MODULE_SCANNER_IID));
  // The module's own class and its direct base give back the object's own address, unlike the
  // interfaces above.
  EXPECT_EQ(module->qt_metacast("NHScannerQTModule"), module);
  EXPECT_EQ(module->qt_metacast("CNHScannerQTModuleBase"), module);
  // An identifier the module does not declare gives null, even though it contains the name of a
  // real interface.
  EXPECT_EQ(module->qt_metacast("com.merrowind.QtPoC.INemroModuleCfgPanel/1.2"), nullptr);
  EXPECT_EQ(module->qt_metacast(nullptr), nullptr);
  // Names the module does not know itself are passed on to its base classes.
  EXPECT_NE(module->qt_metacast("QWidget"), nullptr);
}

TEST_F(PluginFace, TheModuleAnswersItsIdentity) {
  QObject* module = instanceOf();
  auto* base = qobject_cast<INemroModuleBase*>(module);
  auto* scanner = qobject_cast<INemroModuleScanner*>(module);
  auto* doc = qobject_cast<INemroModuleDocPanel*>(module);
  auto* cfg = qobject_cast<INemroModuleCfgPanel*>(module);
  EXPECT_EQ(base->getModuleKind(), 1);
  EXPECT_EQ(base->getSupportedModels(), QStringList{"FL5180"});
  EXPECT_EQ(base->getModelName(), "FL5180");
  EXPECT_TRUE(base->isModuleEnabled());
  EXPECT_EQ(scanner->getDisplayName(), "Orbek Feedlark 5180");
  EXPECT_EQ(scanner->getFontName(), "OrbekSans-Bold.ttf");
  // The text comes back unchanged, with its lone ampersand neither doubled nor dropped. In the tab
  // names below, a leading ampersand marks the shortcut letter in the usual Qt way.
  EXPECT_EQ(scanner->adjustText("Feedlark & co"), "Feedlark & co");
  EXPECT_EQ(scanner->getScannerPanelUI(0), nullptr);
  EXPECT_EQ(doc->getDocPanelUI(0), nullptr);
  EXPECT_EQ(doc->getDocPanelTabName(0), "&FL5180");
  EXPECT_EQ(cfg->getCfgPanelUI(1), nullptr);
  EXPECT_EQ(cfg->getCfgPanelTabName(3), "&FL5180");

  // "{", the declarations in their order separated by blanks, "}".
  const QString sheet = scanner->getHeaderStyleSheet().simplified();
  // simplified() trims the ends and folds each run of white space into one blank, so the line
  // breaks and indents of the sheet do not matter, but the order of the declarations does.
  EXPECT_EQ(sheet,
            "{ border-bottom: 2px solid #E67600; background-color: "
            "qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #EF7D2D,stop:1 #F8B029); "
            "background-image: url(:/images/QVConnector.png); background-repeat: no-repeat; "
            "background-position: top left; }");
}

TEST_F(PluginFace, ImagesAreNewPicturesOfTheResources) {
  auto* base = qobject_cast<INemroModuleBase*>(instanceOf());
  struct Case {
    unsigned index;
    bool present;
  };
  // Indexes 0 to 4 have a picture; 5 to 7 lie past the end.
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{3, true}, Case{4, true}, Case{5, false},
                       Case{6, false}, Case{7, false}}) {
    // The caller owns each returned picture. Two calls for one index must give two objects, or the
    // second unique_ptr would delete the first one's picture again.
    std::unique_ptr<QPixmap> a(base->getImage(c.index));
    std::unique_ptr<QPixmap> b(base->getImage(c.index));
    // Even an index without a picture returns an object, an empty pixmap, so the host never has to
    // handle a null pointer here.
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(!a->isNull(), c.present) << c.index;
  }
}

TEST_F(PluginFace, TheServiceObjectIsHeldOnceAndReleased) {
  auto* base = qobject_cast<INemroModuleBase*>(instanceOf());
  auto service = makeFakeService();
  // Later counts are compared with this one, so the test does not depend on how many references
  // the fake starts with.
  const ULONG before = References(service.get());
  base->setModule_Instance(service.get());
  EXPECT_EQ(References(service.get()), before + 1);
  base->setModule_Instance(service.get());  // the same object: kept as it is
  EXPECT_EQ(References(service.get()), before + 1);
  base->setModule_Instance(nullptr);
  EXPECT_EQ(References(service.get()), before);
  base->setModule_Instance(service.get());
  // TearDown then finds no module and makes one of its own, which never gets this service.
  delete instanceOf();  // the module's end releases it
  EXPECT_EQ(References(service.get()), before);
}

TEST_F(PluginFace, TheHelpLinkAsksForTheScannerTopic) {
  QObject* module = instanceOf();
  HelpReceiver receiver;
  // A connection by signature text is checked only at run time, and a mismatch just returns false,
  // hence the ASSERT.
  ASSERT_TRUE(QObject::connect(module, SIGNAL(invokeGlobalHelpTopic(QString&, QString&)), &receiver,
                               SLOT(help(QString&, QString&))));
  // The slot is protected, so it is invoked by name. Everything lives in one thread, so the signal
  // has reached the receiver before the call returns.
  ASSERT_TRUE(QMetaObject::invokeMethod(module, "slotOnLinkActivated", Q_ARG(QString, "panel_doc_scnr_help")));
  EXPECT_EQ(receiver.topics, (QStringList{"Scanner_Help_CSH.htm", "docset_scanner_panel"}));
  ASSERT_TRUE(QMetaObject::invokeMethod(module, "slotOnLinkActivated", Q_ARG(QString, "elsewhere")));
  // An unknown link raises no signal: the list still holds the two entries of the first request.
  EXPECT_EQ(receiver.topics.size(), 2);
}

TEST_F(PluginFace, TheMetaObjectListsTheSignalsAndSlotsInOrder) {
  const QMetaObject* meta = instanceOf()->metaObject();
  EXPECT_STREQ(meta->className(), "NHScannerQTModule");
  EXPECT_STREQ(meta->superClass()->className(), "CNHScannerQTModuleBase");
  std::vector<std::string> expected = {"moduleSettingsHaveChanged(QObject*)",
                                       "invokeGlobalHelpTopic(QString&,QString&)"};
  for (const char* button :
       {"m_btnScnrCfgPadCtReset", "m_btnScnrCfgRollerCtReset", "m_btnScnrCfgScanHistorySimplexReset",
        "m_btnScnrCfgScanHistoryDuplexReset", "m_btnScnrCfgMultifeedCtReset", "m_btnScnrCfgJamCtReset",
        "m_btnScnrCfgScanHistoryFlatbedReset", "m_btnScnrCfgTimeoutSet", "m_btnScnrCfgTimeoutReset", "m_btnScnrCfgWake",
        "m_btnScnrCfgSleep", "m_btnScnrCfgResetDevice", "m_btnScnrCfgOffTimeoutSet", "m_btnScnrCfgOffTimeoutReset"}) {
    // A slot with a default argument gets two entries, the full signature and directly after it a
    // clone without the argument.
    expected.push_back(std::string("on_") + button + "_clicked(bool)");
    expected.push_back(std::string("on_") + button + "_clicked()");
  }
  expected.push_back("slotOnLinkActivated(QString)");
  expected.push_back("on_m_cbxAutoLunchFunc_currentIndexChanged(int)");
  expected.push_back("on_m_btnUpdateFirmware_clicked(bool)");
  expected.push_back("on_m_btnUpdateFirmware_clicked()");
  expected.push_back("on_m_chkFW_stateChanged(int)");
  // 2 signals, 14 buttons with 2 entries each and 5 further slots make 35. Subtracting the offset
  // leaves out inherited methods, and the ASSERT keeps the loop within the expected list.
  ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 35);
  for (int i = 0; i < 35; ++i) {
    const QMetaMethod m = meta->method(meta->methodOffset() + i);
    EXPECT_EQ(m.methodSignature().toStdString(), expected[i]) << i;
    EXPECT_EQ(m.methodType(), i < 2 ? QMetaMethod::Signal : QMetaMethod::Slot) << i;
    if (i >= 2) {
      EXPECT_EQ(m.access(), QMetaMethod::Protected) << i;
    }
    // In this list a signature ending in "()" occurs only as the clone of a "(bool)" slot, so the
    // ending tells which entries must carry the flag.
    const bool clone = expected[i].size() > 2 && expected[i].substr(expected[i].size() - 2) == "()";
    EXPECT_EQ((m.attributes() & QMetaMethod::Cloned) != 0, clone) << i;
  }
  EXPECT_EQ(meta->method(meta->methodOffset() + 2).parameterNames(), QList<QByteArray>{"_bChecked"});

  const QMetaObject* base = meta->superClass();
  // Names of the form on_object_signal are what Qt's connectSlotsByName matches against object
  // names, so renaming a slot or its widget would break such a connection without a compile error.
  const char* baseSlots[] = {"on_m_chkDriversDefaultWIAUI_stateChanged(int)",
                             "on_m_chkDriversWIA1_stateChanged(int)",
                             "on_m_chkDriversTWAINAutoXfer_stateChanged(int)",
                             "on_m_chkDriversTWAINAutoClose_stateChanged(int)",
                             "on_m_chkDriversTWAINForceUILess_stateChanged(int)",
                             "on_m_chkDriversTWAINProfileOverrides_stateChanged(int)",
                             "on_m_chkDriversTWAINEndUserCompression_stateChanged(int)",
                             "on_m_chkDriversTWAINRememberCompression_stateChanged(int)",
                             "on_m_chkDriversTWAINFailOpenNotPresent_stateChanged(int)",
                             "on_m_chkDriversTWAINUnsupportedErr_stateChanged(int)",
                             "on_m_chkDriversLock_stateChanged(int)",
                             "on_m_cbxDriversProfile_currentIndexChanged(int)",
                             "OnSettingsChangedTimer()"};
  ASSERT_EQ(base->methodCount() - base->methodOffset(), 13);
  for (int i = 0; i < 13; ++i)
    EXPECT_EQ(base->method(base->methodOffset() + i).methodSignature().toStdString(), baseSlots[i]) << i;
}

}  // namespace
}  // namespace paneltest

#include "PluginFaceTest.moc"
