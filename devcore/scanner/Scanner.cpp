// The scanner object's construction with its mutex and event, the shared bodies of the
// operation table, and the process's one object (made by the factory above the families).
// Its destruction terminates the driver, and is with the driver's termination (DriverInit.cpp).
#include "devcore/scanner/Scanner.h"

#include <cstdint>

#include "devcore/os/Platform.h"

// Holds the process's single scanner object behind an atomic pointer and supplies the operation
// bodies an engine family inherits when it does not override them. Construction first resets two
// process-wide values, then creates the mutex and the event, and a failure of either leaves as a
// ScanError. Replacing or deleting the object swaps the pointer before the old object is
// destroyed, so a lookup made meanwhile finds the new object or none. The inherited operations
// ignore their arguments and answer with a fixed helper's result.
std::atomic<ULONGLONG> gLampWarmUpTime{kDefaultLampWarmUpTime};

std::atomic<CScanner*> CScanner::s_pScannerObject{nullptr};

// ---- construction and destruction ------------------------------------------------------

CScanner::CScanner() {
  // Base constructors run first, so a family's constructor can set its own values after these two
  // lines. Without the reset, an object built later for another family would inherit the previous
  // family's values.
  gMinResolution = kDefaultMinResolution;
  gLampWarmUpTime = kDefaultLampWarmUpTime;
  CPlatform* platform = GetPlatformObject();
  DWORD status = 0;
  plat::Mutex unusedMutex;
  if (!platform->MyCreateMutex(m_hObjectMutex, unusedMutex, status, false, nullptr)) throw ScanError(status);
  plat::Event unusedEvent;
  if (!platform->MyCreateCond(m_hObjectEvent, unusedEvent, status, false, nullptr)) {
    // A constructor that throws never reaches ~CScanner, so the mutex created above has to be
    // released here by hand.
    platform->MyDestroyMutex(m_hObjectMutex);
    throw ScanError(status);
  }
}

// ---- the process's scanner object ------------------------------------------------------

CScanner* CScanner::ScannerObject() { return s_pScannerObject.load(); }

// With no object the exchange yields null and the delete does nothing. Pointers obtained earlier
// from ScannerObject() dangle afterwards.
void CScanner::DeleteScannerObject() { delete s_pScannerObject.exchange(nullptr); }

// Takes ownership, so scanner must come from new; null just deletes the current object.
void CScanner::AdoptScannerObject(CScanner* scanner) {
  CScanner* previous = s_pScannerObject.exchange(scanner);
  // Adopting the object already held must not delete it, since the pointer still refers to it.
  if (previous != scanner) delete previous;
}

// ---- the shared bodies ---------------------------------------------------------------

BOOL CScanner::Initialize_Scanner() { return StubTrue(); }
BOOL CScanner::Send_2D_Convolution_Filter(BYTE, const BYTE*) { return StubTrue(); }
BOOL CScanner::Send_Finish_Cmd() { return StubTrue(); }

// The transferred count is not written, so a caller cannot read a length from it after this body.
BOOL CScanner::Set_Member_Of_Structure(DWORD, DWORD, void*, DWORD, DWORD*) { return StubFalse(); }
// A family that overrides this must also make ReadsContinuously() return true, or its continuous
// jobs are still refused.
BOOL CScanner::ReadContFromScanner() { return StubFalse(); }

// From here on, output buffers and values keep whatever the caller had in them.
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
