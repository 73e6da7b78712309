// The memory manager's COM classes over VirtualBuffer and RasterBlockSet, created
// directly in this process or through their class objects.
#pragma once

#include <string_view>

#include "platform/os/com/ClassFactory.h"
#include "platform/plx/memmgr/MemoryManager.h"

namespace plat::plx {

// A new object of CLSID_VBuffer, CLSID_RasterBlocks or CLSID_RasterBlockDescriptor,
// asked for iid. CLASS_E_CLASSNOTAVAILABLE for another class.
HRESULT createMemoryManagerObject(REFCLSID clsid, REFIID iid, void** object);
// The class object of one of those classes (DllGetClassObject).
HRESULT getMemoryManagerClassObject(REFCLSID clsid, REFIID iid, void** object);
// Objects and class-object locks alive in this process (DllCanUnloadNow).
long memoryManagerObjectsAlive();

// Writes the three classes under HKCR\CLSID with InprocServer32 = libraryPath and
// threading model "Both", so that activation by class id loads that library.
HRESULT registerMemoryManagerClasses(std::u16string_view libraryPath);
HRESULT unregisterMemoryManagerClasses();

}  // namespace plat::plx
