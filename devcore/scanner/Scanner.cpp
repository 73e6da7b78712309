// The scanner object's life: construction with its mutex and event, destruction, the shared
// bodies of the operation table, the process's one object (made by the factory above the
// families), and the status the status query reports.
#include "devcore/scanner/Scanner.h"

#include <cstdint>

#include "devcore/os/Platform.h"

std::atomic<ULONGLONG> gLampWarmUpTime{kDefaultLampWarmUpTime};

std::atomic<CScanner*> CScanner::s_pScannerObject{nullptr};

// ---- construction and destruction ------------------------------------------------------

CScanner::CScanner() {
  gMinResolution = kDefaultMinResolution;
  gLampWarmUpTime = kDefaultLampWarmUpTime;
  CPlatform* platform = GetPlatformObject();
  DWORD status = 0;
  plat::Mutex unusedMutex;
  if (!platform->MyCreateMutex(m_hObjectMutex, unusedMutex, status, false, nullptr)) throw ScanError(status);
  plat::Event unusedEvent;
  if (!platform->MyCreateCond(m_hObjectEvent, unusedEvent, status, false, nullptr)) {
    platform->MyDestroyMutex(m_hObjectMutex);
    throw ScanError(status);
  }
}

CScanner::~CScanner() {
  Terminate_Driver();
  // The object's mutex and event live as long as the object: a terminated object may be
  // initialised again and scan.
  CPlatform* platform = GetPlatformObject();
  platform->MyDestroyCond(m_hObjectEvent);
  platform->MyDestroyMutex(m_hObjectMutex);
}

// ---- the process's scanner object ------------------------------------------------------

void CScanner::DeleteScannerObject() { delete s_pScannerObject.exchange(nullptr); }

void CScanner::AdoptScannerObject(CScanner* scanner) {
  CScanner* previous = s_pScannerObject.exchange(scanner);
  if (previous != scanner) delete previous;
}

DWORD CScanner::GetScannerStatus() const {
  if (bInAPJobState.load() != 0 && Stages().entries) {
    const LONG index = m_Reader.PageIndex().load();
    return Stages().entries[index < 0 ? 0 : static_cast<std::size_t>(index) % kImageHeaderCount].dwError.load();
  }
  return gErrorCode.load();
}

// ---- the shared bodies ---------------------------------------------------------------

BOOL CScanner::Initialize_Scanner() { return StubTrue(); }
BOOL CScanner::Send_2D_Convolution_Filter(BYTE, const BYTE*) { return StubTrue(); }
BOOL CScanner::Send_Finish_Cmd() { return StubTrue(); }

BOOL CScanner::Set_Member_Of_Structure(DWORD, DWORD, void*, DWORD, DWORD*) { return StubFalse(); }
BOOL CScanner::ReadContFromScanner() { return StubFalse(); }

BOOL CScanner::Read_Endorser_NVM_Data(void*) { return NotSupported(); }
BOOL CScanner::Read_Edge_Data(BYTE*, BYTE) { return NotSupported(); }
BOOL CScanner::Send_Control_Raw_Data(void*, DWORD) { return NotSupported(); }
BOOL CScanner::Read_Raw_Data(BYTE*, DWORD) { return NotSupported(); }
BOOL CScanner::MFP_Read_FlashRAMInfo(void*) { return NotSupported(); }
BOOL CScanner::MFP_Read_FlashRAMData(DWORD, void*, DWORD) { return NotSupported(); }
BOOL CScanner::MFP_Write_FlashRAMData(DWORD, const void*, DWORD) { return NotSupported(); }
BOOL CScanner::Send_Fax_Board_Data(WORD, DWORD, const void*) { return NotSupported(); }
BOOL CScanner::Read_Backup_Data(BYTE*, DWORD) { return NotSupported(); }
BOOL CScanner::Read_Backup_Info(void*) { return NotSupported(); }
BOOL CScanner::Send_Backup_Data_FinishedEvent(DWORD) { return NotSupported(); }
BOOL CScanner::Read_Lcd_Information(void*) { return NotSupported(); }
BOOL CScanner::Send_App_list_And_CheckSum(WORD, const void*) { return NotSupported(); }
BOOL CScanner::Send_App_list_Key() { return NotSupported(); }
BOOL CScanner::Send_App_List(DWORD) { return NotSupported(); }
BOOL CScanner::Read_App_List(DWORD*) { return NotSupported(); }
BOOL CScanner::Get_LCD_String(char*, BYTE*) { return NotSupported(); }
BOOL CScanner::Set_LCD_String(const char*, BYTE) { return NotSupported(); }
BOOL CScanner::Send_Asic_Register(WORD, BYTE) { return NotSupported(); }
BOOL CScanner::Read_Asic_Register(WORD, BYTE*) { return NotSupported(); }
BOOL CScanner::Detect_Firmware_Status(void*) { return NotSupported(); }
BOOL CScanner::Set_ControlPanel_Parm(BYTE, BYTE) { return NotSupported(); }
BOOL CScanner::Get_ControlPanel_Parm(BYTE, BYTE*) { return NotSupported(); }
BOOL CScanner::Set_Color_Matrix(const void*) { return NotSupported(); }
BOOL CScanner::Set_Convolution(BYTE, BYTE, BYTE, BYTE, BYTE, BYTE) { return NotSupported(); }
BOOL CScanner::Get_Firmware_Version(void*) { return NotSupported(); }
BOOL CScanner::Read_Fax_Image(const char*, char*) { return NotSupported(); }
BOOL CScanner::Download_Firmware(const char*) { return NotSupported(); }
