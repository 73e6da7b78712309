// Reading and writing class registrations under HKEY_CLASSES_ROOT.
#include "platform/os/com/Registration.h"

#include "platform/os/registry/Key.h"

namespace plat::com {

using plat::registry::Hive;
using plat::registry::Key;

namespace {

// Looks up and writes the registry values that tie class ids, application ids and ProgIDs to their
// servers. The lookups go through readString, which turns every failure into nullopt, so a caller
// cannot tell a missing key from one it may not read. The writers run their steps while the error
// stays Success and return the first failure as an HRESULT; what was written before it remains.
std::optional<std::u16string> readString(std::u16string_view path, std::u16string_view name) {
  Key key;
  if (Key::open(Hive::ClassesRoot, path, plat::registry::KEY_QUERY_VALUE, key) != win_error::Success)
    return std::nullopt;
  std::u16string value;
  if (key.getString(name, value) != win_error::Success) return std::nullopt;
  return value;
}

// Text that is not a GUID counts as absent, like a missing value.
std::optional<GUID> readGuid(std::u16string_view path, std::u16string_view name) {
  auto text = readString(path, name);
  GUID g{};
  if (!text || !plat::parseGuid(*text, g)) return std::nullopt;
  return g;
}

HRESULT fromWin32(DWORD err) { return HRESULT_FROM_WIN32(err); }

}  // namespace

std::u16string clsidKeyPath(REFCLSID clsid) { return u"CLSID\\" + plat::guidToString(clsid); }

std::optional<InprocServerEntry> findInprocServer(REFCLSID clsid) {
  const std::u16string path = clsidKeyPath(clsid) + u"\\InprocServer32";
  auto library = readString(path, u"");
  // A key whose default value is empty counts as no registration.
  if (!library || library->empty()) return std::nullopt;
  InprocServerEntry entry;
  entry.path = *library;
  entry.threadingModel = readString(path, u"ThreadingModel").value_or(u"");
  return entry;
}

std::optional<std::u16string> findLocalServerCommandLine(REFCLSID clsid) {
  auto line = readString(clsidKeyPath(clsid) + u"\\LocalServer32", u"");
  if (!line || line->empty()) return std::nullopt;
  return line;
}

std::optional<GUID> findAppId(REFCLSID clsid) { return readGuid(clsidKeyPath(clsid), u"AppID"); }

std::optional<std::u16string> findLocalService(const GUID& appId) {
  auto name = readString(u"AppID\\" + plat::guidToString(appId), u"LocalService");
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<GUID> findClsidOfProgId(std::u16string_view progId) {
  // An empty id would otherwise look up the path "\CLSID".
  if (progId.empty()) return std::nullopt;
  const std::u16string base(progId);
  if (auto g = readGuid(base + u"\\CLSID", u"")) return g;
  // Reached only without a usable CLSID of its own: "App.Doc" whose CurVer is "App.Doc.2" is
  // answered from "App.Doc.2\CLSID". That key's CurVer is not followed, so a cycle cannot loop.
  if (auto current = readString(base + u"\\CurVer", u""); current && !current->empty())
    return readGuid(*current + u"\\CLSID", u"");
  return std::nullopt;
}

HRESULT registerInprocServer(REFCLSID clsid, std::u16string_view path, std::u16string_view threadingModel) {
  Key key;
  DWORD err =
      Key::create(Hive::ClassesRoot, clsidKeyPath(clsid) + u"\\InprocServer32", plat::registry::KEY_ALL_ACCESS, key);
  if (err == win_error::Success) err = key.setString(u"", path);
  // An empty model writes nothing, so a value already there stays.
  if (err == win_error::Success && !threadingModel.empty()) err = key.setString(u"ThreadingModel", threadingModel);
  return fromWin32(err);
}

HRESULT registerLocalServer(REFCLSID clsid, std::u16string_view commandLine, const GUID* appId) {
  Key key;
  DWORD err = Key::create(Hive::ClassesRoot, clsidKeyPath(clsid), plat::registry::KEY_ALL_ACCESS, key);
  // AppID goes on the class key itself, where findAppId reads it, and not on LocalServer32 below
  // it.
  if (err == win_error::Success && appId) err = key.setString(u"AppID", plat::guidToString(*appId));
  Key server;
  if (err == win_error::Success) err = key.createSubKey(u"LocalServer32", plat::registry::KEY_ALL_ACCESS, server);
  if (err == win_error::Success) err = server.setString(u"", commandLine);
  return fromWin32(err);
}

HRESULT registerAppIdService(const GUID& appId, std::u16string_view serviceName) {
  Key key;
  DWORD err =
      Key::create(Hive::ClassesRoot, u"AppID\\" + plat::guidToString(appId), plat::registry::KEY_ALL_ACCESS, key);
  if (err == win_error::Success) err = key.setString(u"LocalService", serviceName);
  return fromWin32(err);
}

HRESULT unregisterClass(REFCLSID clsid) {
  Key root;
  // The parent key is opened because the class's key is deleted by name from it.
  DWORD err = Key::open(Hive::ClassesRoot, u"CLSID", plat::registry::KEY_ALL_ACCESS, root);
  if (err == win_error::Success) err = root.deleteTree(plat::guidToString(clsid));
  return fromWin32(err);
}

}  // namespace plat::com
