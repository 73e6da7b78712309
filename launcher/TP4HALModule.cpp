// Registration of the bridge: the application identity (its first script), the class
// with its program identifiers and category (its second script), then the type library,
// all in one registry transaction, in the machine's or the user's classes.
#include "launcher/TP4HALModule.h"

#include <filesystem>
#include <vector>

#include "common/ClassIds.h"
#include "common/ClassRegistration.h"
#include "platform/os/base/Process.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/registry/Transaction.h"
#include "platform/plx/launchermodule/HardwareInterface.h"

namespace {

// Fills a table of named texts once at set-up, then builds the registry keys to write or remove
// from it. Init has to succeed first: both registration methods copy the table into
// RegistrationNames and answer E_UNEXPECTED when the application identity is empty, as it is
// before Init and after Term. Each method then opens one transaction, works through its keys in a
// fixed order, does nothing more after the first failure, and commits last.
constexpr char16_t kClassText[] = u"Scanner_FL5180 Class";

// The names a registration writes and removes, from the module's replacements.
struct RegistrationNames {
  std::u16string appId, name, shortName, clsid, tlbId, module, category;
  std::u16string progId;  // version-independent

  // Members are initialised in the order of their declaration, so shortName has to stay declared
  // before progId, which is built from it: "FL5180" gives "NemroTP4.Hardware.FL5180".
  explicit RegistrationNames(const CTP4HALModule& m)
      : appId(m.Replacement(u"APPID")),
        name(m.Replacement(u"PD_TP4HAL_NAME")),
        shortName(m.Replacement(u"SHORT_NAME")),
        clsid(m.Replacement(u"TP4HAL_CLSID")),
        tlbId(m.Replacement(u"TLB_ID")),
        module(m.Replacement(u"MODULE")),
        category(m.Replacement(u"TP4_MODULE_CATEGORY_ID")),
        progId(u"NemroTP4.Hardware." + shortName) {}
};

// Serves both the transaction's opening status and its commit: 0 becomes S_OK, and Win32 error 5
// becomes 0x80070005.
HRESULT Committed(DWORD err) { return err == 0 ? S_OK : HRESULT_FROM_WIN32(err); }

}  // namespace

CTP4HALModule& TP4HALModule() {
  // Built on the first call, so the load-time set-up can use it whatever the order of static
  // initialisation. It is complete before ModuleAttach creates its detach object, so it is
  // destroyed after that object has called Term.
  static CTP4HALModule module;
  return module;
}

bool CTP4HALModule::Init() {
  // The library's own file, the copy that holds this code wherever it was loaded from.
  const std::filesystem::path file = plat::modulePathOf(reinterpret_cast<const void*>(&TP4HALModule));
  if (file.empty()) return false;
  // These names must match the ones RegistrationNames asks for: a misspelt one gives an empty
  // text, not an error.
  m_replacements = {
      {u"APPID", plat::guidToString(APPID_TPFL5180)},
      {u"PD_TP4HAL_NAME", u"TPFL5180"},
      {u"SHORT_NAME", u"FL5180"},
      {u"TP4HAL_CLSID", plat::guidToString(CLSID_FL5180_Scanner)},
      {u"TLB_ID", plat::guidToString(LIBID_FL5180TP4HALLib)},
      {u"MODULE", plat::fs::toWindowsPath(file.lexically_normal())},
      {u"TP4_MODULE_CATEGORY_ID", plat::guidToString(CATID_TP4HardwareModule)},
  };
  return true;
}

void CTP4HALModule::Term() { m_replacements.clear(); }

const GUID& CTP4HALModule::TypeLibId() const { return LIBID_FL5180TP4HALLib; }

std::u16string CTP4HALModule::Replacement(const std::u16string& name) const {
  // A lookup with find adds no entry for an unknown name, as operator[] would.
  const auto it = m_replacements.find(name);
  return it == m_replacements.end() ? std::u16string() : it->second;
}

HRESULT CTP4HALModule::RegisterServer(bool bPerUser) {
  const plat::registry::Hive hive = ClassesHive(bPerUser);
  const RegistrationNames n(*this);
  // Checked before the transaction opens. The module path counts here because InprocServer32 and
  // the type library's win32 key are written from it.
  if (n.appId.empty() || n.module.empty()) return E_UNEXPECTED;

  const std::u16string versioned = n.progId + u".1";
  const std::u16string clsidKey = u"CLSID\\" + n.clsid;
  const std::u16string tlbKey = u"TypeLib\\" + n.tlbId + u"\\1.0";
  // The trailing separator is kept: "C:\Apps\TPFL5180.dll" gives "C:\Apps\". Without a separator,
  // npos + 1 wraps to 0 and the folder is empty.
  const std::u16string moduleFolder = n.module.substr(0, n.module.find_last_of(u"\\/") + 1);

  SystemLocaleScope locale;
  // The write and delete helpers are not handed the transaction, so it must stay alive in this
  // scope until the commit.
  plat::registry::Transaction transaction;
  if (DWORD err = transaction.status(); err != 0) return Committed(err);
  const std::vector<ScriptKey> appIdScript = {
      {u"AppID\\" + n.appId, n.name.c_str(), {}},
      {u"AppID\\" + n.name + u".DLL", nullptr, {{u"AppID", n.appId}}},
  };
  // Both program identifiers lead to the class, and CurVer leads from the plain one to the ".1"
  // one; the class key points back to both.
  const std::vector<ScriptKey> classScript = {
      {versioned, kClassText, {}},
      {versioned + u"\\CLSID", n.clsid.c_str(), {}},
      {n.progId, kClassText, {}},
      {n.progId + u"\\CLSID", n.clsid.c_str(), {}},
      {n.progId + u"\\CurVer", versioned.c_str(), {}},
      {clsidKey, kClassText, {}},
      {clsidKey + u"\\ProgID", versioned.c_str(), {}},
      {clsidKey + u"\\VersionIndependentProgID", n.progId.c_str(), {}},
      {clsidKey + u"\\InprocServer32", n.module.c_str(), {{u"ThreadingModel", u"Apartment"}}},
      {clsidKey + u"\\TypeLib", n.tlbId.c_str(), {}},
      {clsidKey + u"\\Implemented Categories\\" + n.category, nullptr, {}},
  };
  const std::vector<ScriptKey> typeLibScript = {
      {tlbKey, u"FL5180TP4HAL 1.0 Type Library", {}},
      {tlbKey + u"\\0\\win32", n.module.c_str(), {}},
      {tlbKey + u"\\FLAGS", u"0", {}},
      {tlbKey + u"\\HELPDIR", moduleFolder.c_str(), {}},
  };

  // The loops run to their end, but after a failure they write nothing more, so hr keeps the first
  // error.
  HRESULT hr = S_OK;
  for (const ScriptKey& k : appIdScript)
    if (SUCCEEDED(hr)) hr = WriteScriptKey(hive, k);
  // The class key is replaced whole.
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"CLSID", n.clsid);
  for (const ScriptKey& k : classScript)
    if (SUCCEEDED(hr)) hr = WriteScriptKey(hive, k);
  for (const ScriptKey& k : typeLibScript)
    if (SUCCEEDED(hr)) hr = WriteScriptKey(hive, k);
  if (FAILED(hr)) return hr;  // the transaction rolls everything back
  return Committed(transaction.commit());
}

HRESULT CTP4HALModule::UnregisterServer(bool bPerUser) {
  const plat::registry::Hive hive = ClassesHive(bPerUser);
  const RegistrationNames n(*this);
  // With an empty table the deletes below would be given empty names. The module path is not
  // needed for removal, so it is not checked.
  if (n.appId.empty()) return E_UNEXPECTED;

  SystemLocaleScope locale;
  plat::registry::Transaction transaction;
  if (DWORD err = transaction.status(); err != 0) return Committed(err);
  // The class and its program identifiers, the type library, then the application identity.
  HRESULT hr = DeleteClassesTree(hive, u"", n.progId + u".1");
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"", n.progId);
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"CLSID", n.clsid);
  // Takes the library's whole key, not just the "1.0" branch that registration writes.
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"TypeLib", n.tlbId);
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"AppID", n.appId);
  if (SUCCEEDED(hr)) hr = DeleteClassesTree(hive, u"AppID", n.name + u".DLL");
  if (FAILED(hr)) return hr;
  return Committed(transaction.commit());
}
