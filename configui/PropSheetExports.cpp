// The panel's flat exports to the device property sheet, and the library's detach.
#include <QtCore/QtGlobal>

#include "configui/QTPropSheetConnector.h"

extern "C" {

// Forwards the sheet's flat C calls to the single connector object, which keeps the pages, the
// service object and the Qt application alive between calls.
Q_DECL_EXPORT int GetHWPPCount() { return QTPropSheetConnector::Instance().GetHWPPCount(); }

Q_DECL_EXPORT int GetHWPPName(int index, BSTR* name) {
  return QTPropSheetConnector::Instance().GetHWPPName(index, name);
}

Q_DECL_EXPORT int CreateHWPropPage(int index, void* instance, plat::user32::HWND page, void* cookie,
                                   const char16_t* classId, const char16_t* halClsid,
                                   void (*changed)(void* cookie, int value)) {
  // An exception must not cross the C boundary into the sheet, so a page that throws while being
  // built gets 0, like a refused one.
  try {
    return QTPropSheetConnector::Instance().CreateHWPropPage(index, instance, page, cookie, classId, halClsid, changed);
  } catch (...) {
    return 0;
  }
}

Q_DECL_EXPORT int ApplyChanges(int index) { return QTPropSheetConnector::Instance().ApplyChanges(index); }

Q_DECL_EXPORT void DestroyHWPropPage(int index) { QTPropSheetConnector::Instance().DestroyHWPropPage(index); }

}  // extern "C"
