// The scanner class of engine type 3 (KQ8100): multifunction devices that speak the block
// protocol through their own transport (UsbKQ8100.h) and describe themselves with tag
// streams. It reads the DeviceInformation stream and the DeviceCapability bytes at
// initialisation and checks scan parameters against them, keeps the NVRAM record in the
// device's NVRAM tag stream, and reaches the raw sensor data, the flash memories, the
// backup store and the front panel with block commands of their own.
#pragma once

#include <string>
#include <vector>

#include "devcore/scanner/DeviceAccess.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/TagStream.h"

namespace kq8100 {
// A failed step of an operation, by name; gErrorCode tells why.
struct StepFailed {
  const char* step;
};

// An operation of the class on the device: inside the device lock under its own name, its
// failed step logged at level 1 by failFormat (the operation's label "CKQ8100::name", the
// step, gErrorCode) and its result at level 5.
template <class Body>
BOOL LockedOperation(CIoObject* io, AccessCtrlObject* lock, const char* name, const char* failFormat, Body&& body) {
  const std::string label = std::string("CKQ8100::") + name;
  const BOOL result = RunOperation([&] {
    RequireBoundDevice(io, lock);
    DeviceLockScope scope(lock, name);
    try {
      return body();
    } catch (const StepFailed& failed) {
      DebugPrint(pDebugLog, 1, failFormat, label, failed.step, gErrorCode.load());
      FailWith(gErrorCode.load());
    }
  });
  DebugPrint(pDebugLog, 5, "%s, out=%d", label, result);
  return result;
}
}  // namespace kq8100

// The raw-data parameters sent with command 0x0027.
struct MfpRawParameter {
  WORD LineNumber = 0;
  WORD Resolution = 0;
  WORD ScanMode = 0;
  WORD ScanSource = 0;
  BYTE Exposure[4] = {};  // R, G, B, true gray
  BYTE Gain[4] = {};
  BYTE Shading = 0;
  BYTE Flag = 0;
  DWORD CarriageSteps = 0;

  static constexpr DWORD kSize = 32;
  void ToBytes(BYTE (&bytes)[kSize]) const;
};

// The raw-data format read with command 0x1005: nineteen 16-bit fields.
struct MfpRawFormat {
  enum Field {
    PixelPerLine,
    LineCount,
    BitsPerPixel,
    FirstEffPixel,
    LastEffPixel,
    SideEdgePixel,
    Ability,
    FieldCount = 19
  };
  WORD Fields[FieldCount] = {};

  static constexpr DWORD kSize = 38;
  void FromBytes(const BYTE (&bytes)[kSize]);
  WORD operator[](Field f) const { return Fields[f]; }
};

class CKQ8100 : public CScanner {
 public:
  CKQ8100();
  ~CKQ8100() override;

  BOOL Initialize_Driver() override;
  BOOL Get_Scanner_AbilityEx(ScannerAbilityEx* pAbilityEx, BYTE byIndex) override;
  BOOL Set_Scan_Parameter(const ScanParam* pScanParam) override;
  BOOL Set_Power_Save_Time(WORD) override { return 1; }
  BOOL Detect_Other_Accessories(BYTE* pData, WORD wLength) override;
  BOOL Set_Gamma_Table(const BYTE* pTable, BYTE byType, WORD wSize) override;
  BOOL Do_Calibration() override { return 1; }
  DWORD Get_Read_Size(DWORD dwLineBytes) override;
  // One page: its blocks, its end in the status block, the two sides of a duplex page line by
  // line, the release and the media check.
  BOOL ReadFromScanner() override;

  BOOL Read_NVM_Data(NVMData* pData) override;
  BOOL Write_NVM_Data(const NVMData* pData, WORD wQualifier) override;
  BOOL Initialize_NVM(const NVMInitData* pRequest) override;
  BOOL Send_Edge_Data(const EdgeData* pEdge, BYTE byScanMethod) override;
  BOOL Set_Member_Of_Structure(DWORD dwStructure, DWORD dwMember, void* pData, DWORD dwLength,
                               DWORD* pdwTransferred) override;

  BOOL Send_Finish_Cmd() override;
  BOOL Get_Raw_Data_Info(RawDataInfo* pInfo) override;
  BOOL Send_Raw_Data_Control(const RawDataControl* pControl) override;
  BOOL Shading_Calibration(BYTE byStatus) override;
  BOOL Read_FlashRAM_Info(FlashRAMInfo* pInfo) override;
  BOOL Read_FlashRAM_Data(BYTE* pData, DWORD dwSize, BYTE byType) override;
  BOOL Write_FlashRAM_Data(const BYTE* pData, DWORD dwSize, BYTE byType) override;
  BOOL MFP_Read_FlashRAMInfo(void* pInfo) override;
  BOOL MFP_Read_FlashRAMData(DWORD dwAddress, void* pBuffer, DWORD dwSize) override;
  BOOL MFP_Write_FlashRAMData(DWORD dwAddress, const void* pBuffer, DWORD dwSize) override;
  BOOL Send_Fax_Board_Data(WORD wType, DWORD dwLength, const void* pData) override;
  BOOL Read_Backup_Data(BYTE* pData, DWORD dwSize) override;
  BOOL Read_Backup_Info(void* pInfo) override;
  BOOL Send_Backup_Data_FinishedEvent(DWORD dwData) override;
  BOOL Read_Lcd_Information(void* pInfo) override;
  BOOL Send_App_list_And_CheckSum(WORD wTotalSize, const void* pData) override;
  BOOL Send_App_list_Key() override;

  // Whether the device lists value under a DeviceInformation tag: 1 listed, 2 not listed
  // (lower and upper then hold its nearest listed neighbours, 0 and all ones when there
  // are none), 0 when the tag is missing or of a type without values (gErrorCode 123).
  DWORD CheckDeviceInfoValue(DWORD tag, DWORD value, DWORD& lower, DWORD& upper) const;
  // The nearest listed value after a check that answered 2: the lower on a tie.
  static DWORD NearestValue(DWORD value, DWORD lower, DWORD upper);
  static const char* GetDeviceInfoTagName(DWORD tag) { return DeviceInfoTagName(tag); }
  static std::string GetNvramTagName(DWORD tag) { return NvramTagName(tag); }
  static void DumpTagData(const TagHeader& entry) { ::DumpTagData(entry); }

  const std::vector<BYTE>& DeviceInformation() const { return m_DeviceInformation; }
  const std::vector<BYTE>& DeviceCapability() const { return m_DeviceCapability; }
  const MfpRawParameter& RawParameter() const { return m_BRMFP_RawParameter; }

 private:
  class PageReader;  // the hooks in the reading loop (KQ8100Reader.cpp)
  // A block command in the transport's raw form.
  bool Command(WORD code, WORD parameter, void* data, DWORD size, bool send);
  // A "size first" read: the length (bounded by the transport), then the data.
  void ReadStream(WORD code, std::vector<BYTE>& data, const char* sizeStep, const char* dataStep);
  // The NVRAM tag stream, logged entry by entry.
  void GetNvramStreamData(std::vector<BYTE>& stream);
  void WriteNvramStream(std::vector<BYTE>& stream);
  bool HasCapability(std::size_t byte, BYTE bit) const;
  // A DeviceInformation tag's value as a 16-bit size; fallback when absent or 0.
  WORD TagWord(DWORD tag, WORD fallback) const;
  // Steps of Set_Scan_Parameter.
  void CheckListedMode();
  void CheckListedResolutions();
  void ScaleToListedResolution(WORD lineBoundary);
  void SendRawParameter(const MfpRawParameter& parameter, const char* step);
  void ReadRawFormat(MfpRawFormat& format, const char* step);
  void ReadRawChunks(BYTE* data, DWORD size, WORD channel, DWORD bytesPerLine);

  std::vector<BYTE> m_DeviceInformation;
  std::vector<BYTE> m_DeviceCapability;
  MfpRawParameter m_BRMFP_RawParameter;
  MfpRawFormat m_BRMFP_RawFormat;
};

// Logs every entry of a tag stream at level 6, with the names of a vocabulary.
void LogTagStream(const char* heading, std::vector<BYTE>& stream, std::string (*name)(DWORD));
