// The in-process module's logic: the connection to one copy of the scanner service,
// the forwarding of locks, control codes and reads to it, the scanner list it answers
// itself, and the pipeline-module operations (configure, produce, named buffers).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/LogClient.h"
#include "platform/os/com/Unknown.h"
#include "platform/os/kernelobjects/CriticalSection.h"
#include "platform/plx/memmgr/MemoryManager.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "platform/plx/plxhal/PLXModule.h"

// Start of the metadata buffer the service writes on each read: five little-endian
// 64-bit words, then the UTF-16 metadata text, then the extra data.
struct MetaBufferHeader {
  std::uint64_t TextOffset;
  std::uint64_t TextLength;
  std::uint64_t DataOffset;
  std::uint64_t DataLength;
  std::uint64_t DataKind;
};
static_assert(sizeof(MetaBufferHeader) == 40);

// The path up to and including its last separator ("\", or "/" in a host path); "" without one.
std::u16string GetDirectoryPart(const std::u16string& path);

// The full path of the loaded library named fileName (as a Windows path when it lies
// on the machine's drives); "" when no such library is loaded.
std::u16string LoadedModulePath(std::u16string_view fileName);

class CPLXHALScannerInProc : public CLogClient {
 public:
  // model: the scanner model text; classIds: the service copies' class identities in
  // braces, in instance-digit order; moduleName / panelName: the file names of this
  // module and of its configuration panel.
  CPLXHALScannerInProc(std::u16string model, const std::u16string (&classIds)[10], std::u16string moduleName,
                       std::u16string panelName);
  ~CPLXHALScannerInProc() override;
  CPLXHALScannerInProc(const CPLXHALScannerInProc&) = delete;
  CPLXHALScannerInProc& operator=(const CPLXHALScannerInProc&) = delete;

  const char16_t* LogFeatureLiteral() const override { return u"CPLXHALScannerInProc Interface"; }

  // The COM class's own IPLXMemMgr; none in this class.
  virtual plat::plx::IPLXMemMgr* GetMemMgr() { return nullptr; }
  virtual HRESULT raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout);
  virtual HRESULT raw_UnlockScanner(LONG* lpStatus);
  virtual HRESULT raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary);
  virtual HRESULT raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);
  virtual HRESULT Configure(IUnknown* host, IUnknown* modPrecursor, IUnknown* modSuccessor, IUnknown* callback,
                            BSTR strSettings);
  virtual HRESULT Produce(IUnknown* plData);
  virtual HRESULT CreateMMFile(BSTR strName, LONG lReqSize);
  virtual HRESULT ReleaseMMFile(BSTR strName);
  virtual HRESULT raw_DLLPath(BSTR* strDLLPath);

  // The module's own control operation with local outputs; an XML answer is dropped.
  HRESULT SendHALControl(LONG lControlCode, const std::u16string* strXMLIn);

  bool IsConnected() { return static_cast<bool>(Service()); }

 private:
  // The connected service (taken under the service guard), or none.
  plat::com::ComPtr<IPLXHAL> Service();
  HRESULT GetScannerList(BSTR* strXMLOut);
  HRESULT Connect(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);
  // Steps 5 and 6 of Produce: the metadata handed to the payload, and the host's cancel.
  HRESULT HandOnMetadata(plat::plx::IRasterBlocks* blocks, plat::plx::IRasterBlockDescriptor* descriptor);
  // Zeroes the metadata buffer's header, so a read that writes nothing hands on nothing.
  HRESULT ClearMetadataHeader();
  // A forwarded call's result: a failure is logged as the service's exception and returned.
  template <class Call>
  HRESULT CallService(const char16_t* caller, const char16_t* method, Call&& call);

  plat::com::ComPtr<IPLXHAL> m_spService;
  plat::com::ComPtr<plat::plx::IVBuffer> m_spMetaBuffer;
  plat::com::ComPtr<plat::plx::IPLXModuleCallback> m_spCallback;
  std::u16string m_strModel;
  std::u16string m_strClassIds[10];
  std::u16string m_strModuleName;
  std::u16string m_strPanelName;
  std::atomic<bool> m_bLocked{false};
  // Serialises the forwarding of lock and unlock only: a pending lock must not hold up
  // control codes, reads or a connect.
  plat::CriticalSection m_lockGuard;
  // Guards the publication of m_spService; held only to copy or store the pointer.
  std::mutex m_serviceGuard;
  // Makes a connect's check, creation, process id and store one step, so that
  // concurrent connects create one service object.
  std::mutex m_connectGuard;
};
