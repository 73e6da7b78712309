// Base of the engine objects: the table of products whose device files the engine
// accepts, the attached device file, and DoSCSICommand, the one entry every engine
// command goes through, with its dumps.
#pragma once

#include <string>
#include <vector>

#include "common/LogClient.h"
#include "lld/protocol/USBDevice.h"
#include "platform/os/base/Types.h"

class CScannerBase : public CLogClient {
 public:
  struct ModelRow {
    DWORD vendorId;
    DWORD productId;
    std::u16string productName;
  };

  CScannerBase();
  ~CScannerBase() override;
  CScannerBase(const CScannerBase&) = delete;
  CScannerBase& operator=(const CScannerBase&) = delete;

  const char16_t* LogFeatureLiteral() const override { return u"Scanner Base"; }

  virtual bool AttachDevice(CDevice* device);
  virtual bool TransferCommand(const BYTE* cdb, DWORD cdbLength, BYTE* data, DWORD dataLength, DWORD direction);
  virtual bool IsCompatibleUSBDevice(CUSBDevice* device);
  virtual bool IsCompatibleSCSIDevice(CSCSIDevice* device);

  bool DoSCSICommand(const BYTE* cdb, DWORD cdbLength, BYTE* data, DWORD dataLength, DWORD direction);

  CUSBDevice* GetUSBDevice() const { return m_pUSBDevice; }

 protected:
  // Hands one assembled dump to the sink as one line.
  void DumpText(const std::u16string& text) { DataLine(u"%s", text); }
  static const char16_t* BoolText(bool value) { return value ? u"TRUE" : u"FALSE"; }

  CSCSIDevice* m_pSCSIDevice = nullptr;
  CUSBDevice* m_pUSBDevice = nullptr;
  std::vector<ModelRow> m_Models;
};
