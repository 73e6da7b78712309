// The scanner session object: one per client COM object, plus the service's button
// poller. It loads the low-level driver by file name and binds its two exports, owns the
// driver's device handle from connect to close, holds the client's driver lock, keeps
// the file mappings its client named and carries the client's process id, by which the
// service sweeps the objects of clients that have ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/LogClient.h"
#include "common/MSXML6StoreSTL.h"
#include "hal/DriverThread.h"
#include "hal/HALScannerParent.h"
#include "hal/LLDText.h"
#include "hal/PollerSessionState.h"
#include "platform/os/base/Module.h"
#include "platform/os/com/ClassFactory.h"
#include "platform/os/com/Unknown.h"
#include "platform/os/com/Variant.h"
#include "platform/os/kernelobjects/CriticalSection.h"
#include "platform/os/kernelobjects/FileMapping.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"
#include "platform/plx/memmgr/MemoryManager.h"

// The abstract face of a session object: the four IPLXHAL methods first.
class IPLXHALScannerBase {
 public:
  virtual HRESULT raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) = 0;
  virtual HRESULT raw_UnlockScanner(LONG* lpStatus) = 0;
  virtual HRESULT raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) = 0;
  virtual HRESULT raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) = 0;

 protected:
  ~IPLXHALScannerBase() = default;
};

// The metadata buffer's header: five unsigned 64-bit little-endian words at offset 0.
struct MetaBufferHeader {
  ULONGLONG TextOffset;
  ULONGLONG TextLength;
  ULONGLONG DataOffset;
  ULONGLONG DataLength;
  ULONGLONG DataKind;
};
static_assert(sizeof(MetaBufferHeader) == 40);

// The button poller's pace: four idle waits before the driver is opened, one wait
// after it, then a turn per interval (a longer one after a press reached the launcher).
struct ButtonPollTimes {
  int idleWaits = 4;
  DWORD idleWaitMs = 1000;
  DWORD openWaitMs = 1000;
  DWORD intervalMs = 1000;
  DWORD afterPressMs = 2000;
  DWORD lampRetryMs = 50;
};

class CPLXHALScannerBase : public IPLXHALScannerBase, public CLogClient, public IPollerSessionHost {
 public:
  CPLXHALScannerBase(IHALScannerParent* pParent, std::u16string strSymbolicName, std::u16string strLLDName,
                     std::u16string strFirmwareUpdater, bool bPoller);
  ~CPLXHALScannerBase() override;
  CPLXHALScannerBase(const CPLXHALScannerBase&) = delete;
  CPLXHALScannerBase& operator=(const CPLXHALScannerBase&) = delete;

  HRESULT raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override;
  HRESULT raw_UnlockScanner(LONG* lpStatus) override;
  HRESULT raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) override;
  HRESULT raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override;
  virtual HRESULT SessionStateChanged(DWORD dwEventType);
  DWORD ButtonThread() override;
  HRESULT CreateInConsoleSession(REFCLSID clsid, REFIID iid, void** ppv) override;
  bool IsFirmwareUpdateNeeded() override;
  virtual DWORD GetProcessId();
  virtual IHALScannerParent* GetParent();
  virtual bool IsCalibrationNeeded();
  virtual void SetNoClients(bool bNoClients);
  bool OpenButtonDevice() override;
  void CloseButtonDevice() override;
  virtual void StartButtonThread();
  virtual void StopButtonThread();
  virtual DWORD GetDisableButtons(const std::u16string& strModel);
  virtual bool GetSleepTime(const std::u16string& strModel, DWORD* pdwExtended, DWORD* pdwMax);
  virtual bool IsExtendedSleepDue(const std::u16string& strEventName, DWORD dwExtended, DWORD dwMax);
  virtual bool ConsumeWakeupTransaction(const std::u16string& strEventName);
  virtual bool SignalWakeupTransaction(const std::u16string& strEventName);

  const char16_t* LogFeatureLiteral() const override { return u"CPLXHALScannerBase Interface"; }

  // The process the COM stand-in knows to be making the current call (0: not known, as
  // for calls from this process). Where a client names a process id to own this object
  // or to be swept by, the known caller is taken instead: a client cannot claim
  // another's process. The same id decides which shared buffers are the client's own.
  void SetCallerProcessId(DWORD dwProcessId) { m_dwCallerProcessId.store(dwProcessId); }
  bool IsLoaded() const override;
  bool GetNoClients() const { return m_bNoClients.load(); }
  bool IsPoller() const { return m_bPoller; }
  bool HasButtonThread() const;
  void SetButtonPollTimes(const ButtonPollTimes& times) { m_pollTimes = times; }

  // The scan lock and the scan-in-progress state that all session objects share.
  static plat::CriticalSection& ScanLock();
  static bool& ScanInProgress();  // guarded by ScanLock()
  static DWORD& ScanOwner();      // guarded by ScanLock()
  // The extended-sleep times of the poller's thread (milliseconds of system time).
  static std::atomic<ULONGLONG>& LastActivity();
  static std::atomic<ULONGLONG>& LastWake();

  // The model name the button and sleep settings are kept under.
  static constexpr char16_t kModelShortName[] = u"FL5180";

 protected:
  DWORD OwnerIdFor(DWORD dwClaimed) const {
    const DWORD known = m_dwCallerProcessId.load();
    return known != 0 ? known : dwClaimed;
  }
  // Milliseconds of system time (the FILETIME divided by 10000).
  virtual ULONGLONG SystemTimeMs();
  // Whether the named shared buffer was made by the calling client (or is the raster
  // block buffer this object allocated for it).
  bool IsClientsBuffer(const std::u16string& strName);
  // The driver's lock, unlock or close of the device handle, on the object's driver
  // thread (see hal/DriverThread.h): a lock lets the apartment serve other calls while
  // it waits, an unlock or a close is done before any other call runs.
  BOOL ReservationCall(DWORD dwCode, const void* pIn, std::size_t stSizeIn, BSTR* pstrError);
  // The driver's Result record names LLD_ERR_SCANNER_IN_USE.
  bool IsBusyRecord(BSTR strError);
  void UnloadDriver() override;
  // Control with the session's binding; FALSE when the driver is not bound.
  BOOL CallControl(const void* hDevice, DWORD dwCode, BSTR strXMLIn, BSTR* pstrXMLOut, const void* pIn,
                   std::size_t stSizeIn, void* pOut, std::size_t* pstSizeOut, BSTR* pstrError);
  // The device codes of raw_Control that go to the driver through one pattern.
  HRESULT DriverCode(BYTE cc, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);
  HRESULT Connect();
  HRESULT Disconnect();
  HRESULT AllocateRasterBlocks(BSTR strXMLIn, BSTR* strXMLOut);
  HRESULT AllocateVBuffer(BSTR strXMLIn);
  HRESULT ReleaseVBuffer(BSTR strXMLIn);
  HRESULT PassThrough(BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);
  bool CopyMetaToRasterBlock(MSXML6StoreSTL* pStore, plat::plx::IRasterBlockDescriptor* pDescriptor, bool bFirstChunk);
  void AppendFailureRecord(BSTR strRecord, plat::plx::IRasterBlocks* pBlocks);

  IHALScannerParent* m_pParent;
  std::atomic<DWORD> m_dwProcessId{0};
  BOOL m_bLocked = 0;
  std::atomic<bool> m_bNoClients{true};
  plat::CriticalSection m_csObject;
  std::map<std::u16string, plat::FileMapping> m_mapMMFiles;
  plat::Module m_hLLD;
  std::atomic<LLDControlFunction> m_pfnControl{nullptr};
  std::atomic<LLDReadFunction> m_pfnRead{nullptr};
  std::atomic<BOOL> m_bConnected{0};
  void* m_hDevice = nullptr;
  std::u16string m_strSymbolicName;
  std::u16string m_strLLDName;
  std::u16string m_strFirmwareUpdater;
  bool m_bPoller = false;
  bool m_bButtonDevice = false;
  std::unique_ptr<MSXML6StoreSTL> m_pOperationStore;
  std::unique_ptr<MSXML6StoreSTL> m_pResultStore;
  plat::com::ComPtr<plat::plx::IRasterBlocks> m_spRasterBlocks;
  std::u16string m_strRasterBlocksName;  // the buffer under m_spRasterBlocks
  // The client's metadata buffer, held from one call of raw_Read to the next until its
  // job ends, so that the calls of a job share one view of it instead of each mapping
  // and unmapping it anew.
  plat::FileMapping m_heldMetaBuffer;
  std::u16string m_heldMetaName;
  // The class objects of the memory manager's classes a read creates, kept for the session.
  std::vector<std::pair<GUID, plat::com::ComPtr<IClassFactory>>> m_transferClasses;

  std::atomic<DWORD> m_dwCallerProcessId{0};
  // The button poller's thread and firmware updater across session-state events.
  CPollerSessionState m_sessionState{*this, *this, m_strSymbolicName, m_strFirmwareUpdater};
  ButtonPollTimes m_pollTimes;
  hal::DriverThread m_driverThread;

 private:
  // The parts of raw_Read. Each sets hr as the call's result so far; one that returns
  // bool returns false where the call stops.
  struct ReadTransfer;
  bool CheckReadRequest(const std::u16string& rasterName, const std::u16string& metaName, bool withMeta,
                        LONG lSessionBoundary, LLDReadFunction* read, HRESULT& hr);
  bool OpenTransfer(ReadTransfer& t, BSTR strMMRasterName, BSTR strMMMetaData, HRESULT& hr);
  void FillBlocks(ReadTransfer& t, LONG lSessionBoundary, HRESULT& hr);
  void FillBlock(ReadTransfer& t, HRESULT& hr);
  // Returns whether another chunk goes into the block.
  bool TransferChunk(ReadTransfer& t, HRESULT& hr);
  bool ReadDriverChunk(ReadTransfer& t, std::size_t* size, HRESULT& hr);
  bool RecordChunk(ReadTransfer& t, std::size_t size, HRESULT& hr);
  bool CommitChunk(ReadTransfer& t, LONG* side, HRESULT& hr);
  void FetchBackground(ReadTransfer& t, HRESULT& hr);
  void WriteMetaBuffer(ReadTransfer& t, HRESULT& hr);
  void HoldMetaBuffer(const ReadTransfer* t, const std::u16string& metaName, HRESULT hr);
  HRESULT CreateTransferObject(REFCLSID clsid, REFIID iid, void** out);
};
