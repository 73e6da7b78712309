// Finding, loading and binding the property-page library.
#include "frontends/qthost/PropertyPageLibrary.h"

#include "platform/os/base/Text.h"
#include "platform/os/com/Registration.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/fs/Paths.h"

namespace plat::qthost {

namespace {

// The library beside the registered in-process server of the class, or an empty module.
plat::Module loadBesideInprocServer(std::u16string_view configUi, const GUID& inprocClass) {
  const auto server = plat::com::findInprocServer(inprocClass);
  if (!server) return plat::Module();
  const std::size_t slash = server->path.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return plat::Module();
  // Named in the server's own terms (a Windows path finds its file without regard to case).
  return plat::Module::open(plat::fs::toHostPath(server->path.substr(0, slash + 1) + std::u16string(configUi)));
}

}  // namespace

std::optional<PropertyPageLibrary> PropertyPageLibrary::load(std::u16string_view configUi, const GUID& inprocClass,
                                                             std::string& error) {
  PropertyPageLibrary library;
  library.m_module = plat::fs::loadLibrary(configUi);
  // Only a bare name is looked for elsewhere: a path names the one file meant.
  if (!library.m_module && configUi.find_first_of(u"\\/:") == std::u16string_view::npos)
    library.m_module = loadBesideInprocServer(configUi, inprocClass);
  if (!library.m_module) {
    error = "the property-page library " + plat::toUtf8(configUi) +
            " is neither on the library search path nor beside the in-process module";
    return std::nullopt;
  }
  const plat::Module& m = library.m_module;
  library.getCount = m.symbolAs<GetHWPPCountFn>("GetHWPPCount");
  library.getName = m.symbolAs<GetHWPPNameFn>("GetHWPPName");
  library.createPage = m.symbolAs<CreateHWPropPageFn>("CreateHWPropPage");
  library.applyChanges = m.symbolAs<ApplyChangesFn>("ApplyChanges");
  library.destroyPage = m.symbolAs<DestroyHWPropPageFn>("DestroyHWPropPage");
  for (const auto& [bound, name] : {std::pair<bool, const char*>{library.getCount != nullptr, "GetHWPPCount"},
                                    {library.getName != nullptr, "GetHWPPName"},
                                    {library.createPage != nullptr, "CreateHWPropPage"},
                                    {library.applyChanges != nullptr, "ApplyChanges"},
                                    {library.destroyPage != nullptr, "DestroyHWPropPage"}}) {
    if (!bound) {
      error = "the property-page library " + m.path().string() + " has no export " + name;
      return std::nullopt;
    }
  }
  return library;
}

}  // namespace plat::qthost
