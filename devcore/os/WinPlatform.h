// The platform layer over the machine: kernel objects for threads, mutexes and events,
// the imaging-device interfaces and the still-image USB driver's device files for
// scanners, and the machine's files, temporary folder, memory and Windows version.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "devcore/os/Platform.h"
#include "platform/os/libraries/kernel32/SystemInfo.h"

class CWinPlatform : public CPlatform {
 public:
  // How long MyLockMutex waits unless asked to wait forever.
  static constexpr DWORD kMutexWaitMs = 6000;
  // How long GetButtonState lets the button wait run before it asks for the result.
  static constexpr DWORD kButtonPollMs = 70;
  // How long a USB transfer may go without the device moving a byte before it fails: the
  // engine keeps a command waiting at most while its lamp warms up (8 s, the longest
  // warm-up of the engine classes) and picks the sheet; the main path gives every transfer
  // to the same engine 10 s as well.
  static constexpr DWORD kTransferBoundMs = 10000;
  // The slice in which a waiting read looks at the job's cancel (the device file counts its
  // time-outs in whole seconds).
  static constexpr DWORD kTransferSliceMs = 1000;
  // How long the stages of a job may show no progress at all while the application waits
  // for them: a transfer the device leaves waiting fails after the transfer bound and ends
  // the page, so a wait that sees nothing move for longer than that with a margin has met a
  // stuck stage.
  static constexpr DWORD kStageStallBoundMs = kTransferBoundMs + 5000;

  // Reads the operating system's version once.
  CWinPlatform();
  ~CWinPlatform() override;

  // The instance made last and not yet deleted.
  static CWinPlatform* Instance() { return m_pInstance; }

  // Lets a test shorten the mutex wait.
  void SetMutexWaitForTesting(DWORD milliseconds) { m_dwMutexWaitMs = milliseconds; }
  // Lets a test that stalls the device shorten the transfer bound (whole seconds count).
  void SetTransferBoundForTesting(DWORD milliseconds) { m_dwTransferBoundMs = milliseconds; }
  // Lets a test shorten the bound on a wait for stages that show no progress.
  void SetStageStallBoundForTesting(DWORD milliseconds) { m_dwStageStallBoundMs = milliseconds; }
  DWORD StageStallBoundMs() const { return m_dwStageStallBoundMs.load(); }
  // Lets a test lengthen the slice of every wait that follows the stages, to show that the
  // wait ends on the stages' progress rather than at the end of a slice (0: the slices the
  // waits give).
  void SetStageWaitSliceForTesting(DWORD milliseconds) { m_dwStageWaitSliceMs = milliseconds; }
  // The slice of a wait that follows the stages, given as sliceMs.
  DWORD StageWaitSliceMs(DWORD sliceMs) const {
    const DWORD forced = m_dwStageWaitSliceMs.load();
    return forced != 0 ? forced : sliceMs;
  }

  bool CreateNewThread(plat::Thread& hThread, ThreadStartRoutine start, void* argument, DWORD& threadId) override;
  void DestroyThread(plat::Thread& hThread) override;
  [[noreturn]] void EndThread() override;

  bool MyCreateMutex(plat::Mutex& hMutex, plat::Mutex& hUnused, DWORD& status, bool global,
                     const char* objectName) override;
  void MyDestroyMutex(plat::Mutex& hMutex) override;
  bool MyLockMutex(plat::Mutex& hMutex, DWORD& status, bool waitForever) override;
  bool MyTryLockMutex(plat::Mutex& hMutex, DWORD& status) override;
  bool MyUnlockMutex(plat::Mutex& hMutex, DWORD& status) override;

  bool MyCreateCond(plat::Event& hEvent, plat::Event& hUnused, DWORD& status, bool global,
                    const char* eventName) override;
  void MyDestroyCond(plat::Event& hEvent) override;
  bool MyWaitCond(plat::Event& hEvent, DWORD& status, DWORD milliseconds) override;
  bool MySignalCond(plat::Event& hEvent, DWORD& status) override;

  void GetDeviceList(std::unique_ptr<DevInfoUSB[]>& devices, DWORD& count) override;
  bool OpenSCSIDevice(DevInfoSCSI& device) override;
  bool ProbeUSBDevice(DevInfoUSB& device) override;
  void GetSCSIObjectName(const DevInfoSCSI& device, char* name, std::size_t size) override;
  void GetUSBObjectName(const DevInfoUSB& device, char* name, std::size_t size) override;
  bool OpenUSBDevice(DevInfoUSB& device) override;
  bool USBbulkWrite(DevInfoUSB& device, const void* data, DWORD length) override;
  bool USBbulkRead(DevInfoUSB& device, void* buffer, DWORD length) override;
  bool CloseUSBDevice(DevInfoUSB& device) override;
  void CloseSCSIDevice(DevInfoSCSI& device) override;
  void CloseUSBDeviceAll(DevInfoUSB& device) override;
  bool InitButton(DevInfoUSB& device) override;
  bool GetButtonState(DevInfoUSB& device, BYTE* buffer, DWORD length) override;
  void GetSCSIDeviceList(std::unique_ptr<DevInfoSCSI[]>& devices, DWORD& count) override;

  bool ReadFromFile(const char* fileName, ULONGLONG offset, DWORD length, void* buffer) override;
  bool WriteToFile(const char* fileName, DWORD length, const void* data) override;
  void GetTempFilePath(char* path, DWORD capacity, const char* fileName) override;
  bool CreateNewFile(const char* fileName) override;
  bool CreateTempFile(char* path, DWORD capacity, const char* prefix) override;
  void RemoveFile(const char* fileName) override;
  bool ResetFile(const char* fileName) override;

  ULONGLONG GetTotalMemory() override;

 private:
  // The files made by CreateNewFile (locked, named) and CreateTempFile (without a name),
  // each held open until RemoveFile.
  struct HeldFile {
    int fd;
    bool named;
  };
  std::mutex m_heldFilesLock;
  std::map<std::string, HeldFile> m_heldFiles;
  void ReleaseHeldFiles();
  void set_USB_timeout(plat::usbscan::DeviceFile& hHandle);
  bool StartButtonWait(DevInfoUSB& device);

  static CWinPlatform* m_pInstance;
  plat::kernel32::OSVERSIONINFOA m_OSVersionInfo{};
  DWORD m_dwMutexWaitMs = kMutexWaitMs;
  std::atomic<DWORD> m_dwTransferBoundMs{kTransferBoundMs};
  std::atomic<DWORD> m_dwStageStallBoundMs{kStageStallBoundMs};
  std::atomic<DWORD> m_dwStageWaitSliceMs{0};
};

// The slice of a wait that follows the stages, given as sliceMs, as the platform object
// sets it for a test.
inline DWORD StageWaitSlice(DWORD sliceMs) {
  const CWinPlatform* platform = CWinPlatform::Instance();
  return platform != nullptr ? platform->StageWaitSliceMs(sliceMs) : sliceMs;
}

// Whether a device interface path is a USB device's: it begins with "\\?\usb#", in any case.
bool IsUSBInterfacePath(std::string_view path);

// The system's message text for a Win32 error (English), or an empty text.
std::string SystemMessageText(DWORD error);

// The scanner class driver's pass-through of one command block with its data (the whole
// transfer in one request, to or from buffer by the flags' direction) and 32 bytes of
// automatic sense. True when the device took the request; srbStatus and sense tell how the
// command went, moved how many bytes were transferred.
inline constexpr DWORD kScsiSenseSize = 32;
bool SendScsiScanCommand(plat::scsi::ScannerFile& device, const BYTE* cdb, DWORD cdbLength, ULONG srbFlags,
                         void* buffer, DWORD transferLength, BYTE& srbStatus, BYTE* sense, DWORD& moved);

// The vendor and model texts of an INQUIRY answer, without their trailing blanks; a vendor
// "Merrowin" (in any case) is this maker's "Merrowind".
std::string ScsiVendorText(const BYTE* inquiry);
std::string ScsiModelText(const BYTE* inquiry);
// Fills a SCSI-listed record from the INQUIRY answer: texts at 256 and 320, their copies
// (vendor copy at 512, model copy at 520), link type 2, scanner type and selection string.
void FillScsiRecord(DevInfo& info, const BYTE* inquiry);
// Appends ":" and the serial number found in the NVRAM record to the selection string.
void TakeScsiSerialNumber(DevInfo& info, const BYTE* nvram);

// A number naming a kernel object handle in the log.
DWORD HandleNumber(const plat::WaitHandle& handle);
