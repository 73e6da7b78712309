// Registration of the in-process module: the application identity (its first script),
// the class with its program identifiers, category and type library (its second
// script), all in one registry transaction, in the machine's or the user's classes.
#include "inproc/InProcModule.h"

#include <filesystem>
#include <vector>

#include "common/ClassIds.h"
#include "common/ClassRegistration.h"
#include "common/Utilities.h"
#include "inproc/PLXHALScannerInProc.h"
#include "platform/os/base/Process.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/Transaction.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "platform/plx/plxhal/PLXModule.h"

namespace reg = plat::registry;

namespace {

HRESULT FromRegistry(DWORD err) { return err == 0 ? S_OK : HRESULT_FROM_WIN32(err); }

// The names a registration writes and removes, from the module's replacements.
struct RegistrationNames {
  std::u16string appId, name, shortName, clsid, tlbId, module, category;
  std::u16string progId;  // version-independent

  explicit RegistrationNames(const CPLXHALFL5180InProcModule& m)
      : appId(m.Replacement(u"APPID")),
        name(m.Replacement(u"PD_INPROC_NAME")),
        shortName(m.Replacement(u"SHORT_NAME")),
        clsid(m.Replacement(u"HAL_CLSID")),
        tlbId(m.Replacement(u"TLB_ID")),
        module(m.Replacement(u"MODULE")),
        category(m.Replacement(u"PLX_MODULE_CATEGORY_ID")),
        progId(u"PLXHAL" + shortName + u"InProc.PLXHAL" + shortName + u"InProc") {}
};

}  // namespace

CPLXHALFL5180InProcModule& InProcModule() {
  static CPLXHALFL5180InProcModule module;
  return module;
}

bool CPLXHALFL5180InProcModule::Init() {
  // This library's own file (the copy that holds this code, wherever the host loaded it from).
  const std::u16string self = GetModuleInstancePath();
  if (self.empty()) return false;
  m_replacements = {
      {u"APPID", plat::guidToString(APPID_PLXHALFL5180InProc)},
      {u"PD_INPROC_NAME", u"FL5180IP"},
      {u"SHORT_NAME", u"FL5180"},
      {u"HAL_CLSID", plat::guidToString(CLSID_PLXHALFL5180InProc)},
      {u"TLB_ID", plat::guidToString(LIBID_PLXHALFL5180InProcLib)},
      {u"PLX_MODULE_CATEGORY_ID", plat::guidToString(plat::plx::CATID_PLXModule)},
      {u"MODULE", self},
  };
  return true;
}

void CPLXHALFL5180InProcModule::Term() { m_replacements.clear(); }

std::u16string CPLXHALFL5180InProcModule::Replacement(const std::u16string& name) const {
  const auto it = m_replacements.find(name);
  return it == m_replacements.end() ? std::u16string() : it->second;
}

HRESULT CPLXHALFL5180InProcModule::RegisterServer(bool bPerUser) {
  const reg::Hive hive = ClassesHive(bPerUser);
  const RegistrationNames names(*this);
  const auto& [appId, name, shortName, clsid, tlbId, module, category, progId] = names;
  if (appId.empty() || module.empty()) return E_UNEXPECTED;

  const std::u16string versioned = progId + u".1";
  const std::u16string classText = u"PLXHAL" + shortName + u"InProc Class";
  const std::u16string clsidKey = u"CLSID\\" + clsid;
  const std::u16string tlbKey = u"TypeLib\\" + tlbId + u"\\1.0";

  SystemLocaleScope locale;
  reg::Transaction transaction;
  if (DWORD err = transaction.status(); err != 0) return FromRegistry(err);
  // The application identity.
  const std::vector<ScriptKey> appIdScript = {
      {u"AppID\\" + appId, name.c_str(), {}},
      {u"AppID\\" + name + u".DLL", nullptr, {{u"AppID", appId}}},
  };
  // The class, its program identifiers and its category. The class key is written whole.
  const std::vector<ScriptKey> classScript = {
      {versioned, classText.c_str(), {}},
      {versioned + u"\\CLSID", clsid.c_str(), {}},
      {progId, classText.c_str(), {}},
      {progId + u"\\CLSID", clsid.c_str(), {}},
      {progId + u"\\CurVer", versioned.c_str(), {}},
      {clsidKey, classText.c_str(), {}},
      {clsidKey + u"\\ProgID", versioned.c_str(), {}},
      {clsidKey + u"\\VersionIndependentProgID", progId.c_str(), {}},
      {clsidKey + u"\\Programmable", nullptr, {}},
      {clsidKey + u"\\InprocServer32", module.c_str(), {{u"ThreadingModel", u"Both"}}},
      {clsidKey + u"\\TypeLib", tlbId.c_str(), {}},
      {clsidKey + u"\\Implemented Categories\\" + category, nullptr, {}},
  };
  // The type library: its name, version, flags and file.
  const std::u16string typeLibName = u"PLXHAL" + shortName + u"InProcLib";
  const std::vector<ScriptKey> typeLibScript = {
      {tlbKey, typeLibName.c_str(), {{u"HelpString", u"PLXHAL" + shortName + u"InProc 1.0 Type Library"}}},
      {tlbKey + u"\\0\\win32", module.c_str(), {}},
      {tlbKey + u"\\FLAGS", u"0", {}},
  };

  HRESULT hr = S_OK;
  for (const ScriptKey& k : appIdScript)
    if (SUCCEEDED(hr)) hr = WriteScriptKey(hive, k);
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"CLSID", clsid);
  for (const ScriptKey& k : classScript)
    if (SUCCEEDED(hr)) hr = WriteScriptKey(hive, k);
  for (const ScriptKey& k : typeLibScript)
    if (SUCCEEDED(hr)) hr = WriteScriptKey(hive, k);
  if (FAILED(hr)) return hr;  // the transaction rolls everything back
  return FromRegistry(transaction.commit());
}

HRESULT CPLXHALFL5180InProcModule::UnregisterServer(bool bPerUser) {
  const reg::Hive hive = ClassesHive(bPerUser);
  const RegistrationNames n(*this);
  if (n.appId.empty()) return E_UNEXPECTED;

  SystemLocaleScope locale;
  reg::Transaction transaction;
  if (DWORD err = transaction.status(); err != 0) return FromRegistry(err);
  // In reverse: the class (with its categories) and its program identifiers, the type
  // library, then the application identity. The CLSID and AppID roots stay.
  HRESULT hr = DeleteClassesTree(hive, u"CLSID", n.clsid);
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"", n.progId + u".1");
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"", n.progId);
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"TypeLib", n.tlbId);
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"AppID", n.appId);
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"AppID", n.name + u".DLL");
  if (FAILED(hr)) return hr;
  return FromRegistry(transaction.commit());
}
