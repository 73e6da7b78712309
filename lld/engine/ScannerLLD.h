// CScannerLLD: the scanner class of the FL5180: its identity and constants, and the
// cross-driver lock, a machine-wide mutex shared with the device-core library of the
// same scanner.
#pragma once

#include <string>

#include "lld/engine/PLXBrontelLLD.h"
#include "platform/os/kernelobjects/SyncObjects.h"

class CScannerLLD : public CPLXBrontelLLD {
 public:
  explicit CScannerLLD(const std::u16string& devicePath);
  ~CScannerLLD() override;

  const char16_t* LogFeatureLiteral() const override { return u"PLX 5180 LLD"; }

  DWORD OpenScanner() override;
  DWORD MediaCheck(BYTE* status, BYTE checkType) override;
  // This model keeps the sleep time in the NVRAM record as well.
  bool SendPowerSavingTime(WORD minutes) override;
  // The firmware of this model is not written through the driver: no image passes.
  bool CheckFirmwareID(const BYTE* master, DWORD masterSize, const BYTE* slave, DWORD slaveSize) override;
  // The descriptor of this model: the image's byte sum alone.
  DWORD MakeFirmwareDescriptor(const BYTE* image, DWORD size, BYTE* descriptor, DWORD* descriptorSize) override;
  bool LoadOldLLDSyncObject() override;
  bool UnLoadOldLLDSyncObject() override;
  bool UnlockOldLLDSyncObject() override;
  bool LockOldLLDSyncObject(DWORD waitMilliseconds) override;

  // The cross-driver mutex's name for a device path: "Global\" + the path from its
  // fifth character + the suffix.
  static std::u16string CtrlMutexName(const std::u16string& devicePath, const std::u16string& suffix);

  // Identity of the model, which the settings take over.
  static constexpr const char16_t* kProductName = u"Orbek Feedlark 5180";
  static constexpr const char16_t* kVendorName = u"Orbek Incorporated";
  static constexpr const char16_t* kModel = u"FL5180";
  static constexpr DWORD kProductID = 0x5A17;
  static constexpr DWORD kVendorID = 0x3E8B;
  static constexpr DWORD kOverScanWidth = 500;
  static constexpr DWORD kOverScanTop = 200;
  static constexpr DWORD kOverScanBottom = 200;
  static constexpr BYTE kVSPLength = 29;
  static constexpr WORD kHalftoneNum = 127;

  // Scanning
  // Chunk limits for the window, then the engine family's read; an empty chunk in the
  // middle of an image is read once more.
  DWORD Read(BYTE* pbyBufferOut, std::size_t* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary) override;
  DWORD ReadOnce(BYTE* pbyBufferOut, std::size_t* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary);
  bool ReadBackgroundRaster(BYTE* buffer, DWORD size) override;
  void GetEngineGammaTables(BYTE** ppbyRed, BYTE** ppbyGreen, BYTE** ppbyBlue, WORD* pwSize) override;

 protected:
  BYTE m_ThresholdGamma[3 * 512] = {};

 private:
  plat::Mutex m_hOldLLDMutex;
  bool m_bOldLLDMutexHeld = false;
};
