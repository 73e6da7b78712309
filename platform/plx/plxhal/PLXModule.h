// The capture platform's pipeline-module interfaces, as a module implements them and
// the pipeline host calls them: IPLXModule (a stage of the host's pipeline), IPLXMemMgr
// (a module that shares named buffers with a device service) and IPLXUIModule (where a
// module's configuration panel lives), and the host's component category of pipeline
// modules. All are dual: IDispatch fills slots 3 to 6; the comments give each method's slot.
#pragma once

#include "platform/os/com/Dispatch.h"
#include "platform/os/com/Variant.h"

namespace plat::plx {

inline constexpr IID IID_IPLXModule = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A30");
inline constexpr IID IID_IPLXMemMgr = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A31");
inline constexpr IID IID_IPLXUIModule = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A32");

// Component category under which pipeline modules register ("Implemented Categories").
inline constexpr GUID CATID_PLXModule = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A40");

// A stage of the pipeline. A source module has no precursor; the host configures it
// once per job and then asks it for one payload after another.
class IPLXModule : public IDispatch {
 public:
  // The same control-code word and results as IPLXHAL::Control.
  virtual HRESULT Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) = 0;  // 7
  // host: the pipeline host object; modPrecursor: the preceding module (null for a
  // source); modSuccessor: the following module; callback: the host's callback object
  // (IPLXModuleCallback); strSettings: the module's settings XML.
  virtual HRESULT Configure(IUnknown* host, IUnknown* modPrecursor, IUnknown* modSuccessor, IUnknown* callback,
                            BSTR strSettings) = 0;  // 8
  // plData: the payload to fill (IRasterBlocks, IRasterBlockDescriptor).
  virtual HRESULT Produce(IUnknown* plData) = 0;  // 9

 protected:
  ~IPLXModule() = default;
};

// Named buffers that the module's device service opens by name.
class IPLXMemMgr : public IDispatch {
 public:
  virtual HRESULT CreateMMFile(BSTR name, LONG requestedSize) = 0;  // 7
  virtual HRESULT ReleaseMMFile(BSTR name) = 0;                     // 8

 protected:
  ~IPLXMemMgr() = default;
};

// The module's configuration panel library.
class IPLXUIModule : public IDispatch {
 public:
  virtual HRESULT DLLPath(BSTR* path) = 0;  // 7

 protected:
  ~IPLXUIModule() = default;
};

}  // namespace plat::plx
