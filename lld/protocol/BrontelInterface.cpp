// Engine command transport: the three phases of one command over the bulk pipes,
// the automatic REQUEST SENSE after a check condition, the mapping of sense data
// and device errors to engine error codes, and the engine's error texts.
#include "lld/protocol/BrontelInterface.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "platform/os/kernelobjects/CriticalSection.h"

namespace {

// The process-wide command lock: every command of every engine object, with its
// phases and its automatic REQUEST SENSE, runs under it. It is created by the
// first engine object and deleted with the last one.
std::atomic<LONG> g_instanceCount{0};
std::mutex g_lockLifetime;  // orders creation and deletion of the lock
plat::CriticalSection* g_commandLock = nullptr;

struct CommandLockScope {
  CommandLockScope() : cs(g_commandLock) {
    if (cs) cs->enter();
  }
  ~CommandLockScope() {
    if (cs) cs->leave();
  }
  plat::CriticalSection* cs;
};

struct ErrorText {
  DWORD code;
  const char16_t* text;
};

constexpr ErrorText kErrorTexts[] = {
    {0, u"OK"},
    {1, u"Unknown Error"},
    {2, u"Paper Jam"},
    {3, u"Device Not Ready"},
    {4, u"The ADF cover is open."},
    {7,
     u"No documents are loaded in the scanner. Place a document in the scanner. Click on Retry to continue "
     u"scanning."},
    {8, u"An item is jammed in the scanner."},
    {10, u"Multiple pages were fed through the ADF at one time."},
    {12, u"Invalid Field in Parameter List"},
    {13, u"Invalid Parameter List Length"},
    {14, u"Bad Parameter"},
    {15, u"The wrong parameter has been passed to the called function."},
    {19, u"Mechanical Error"},
    {21, u"Invalid Command"},
    {29, u"No Sense Information"},
    {30, u"Communication Error"},
    {31, u"The scan has been canceled by the user or by an application command."},
    {32, u"Device or Bus Reset Detected"},
    {33, u"Invalid Window Combination"},
    {34, u"Command Cleared"},
    {35, u"Write NVM operation failed."},
    {37, u"Target Failure"},
    {38, u"SCSI Parity Error"},
    {39, u"SCSI Messge Error"},
    {40, u"The scanner lamp cannot be turned on."},
    {41, u"The scanner lamp cannot be turned on."},
    {42, u"The scanner lamp cannot be turned on."},
    {43, u"Head Position Error"},
    {44, u"Firmware Mismatch"},
    {45, u"Multisource Feed"},
    {46, u"Filter Position Error"},
    {47, u"Mechanical Position Error"},
    {48, u"Flatbed Home Sensor Error"},
    {49, u"ADF Home Sensor Error"},
    {50, u"The scanner is locked."},
    {51, u"Invalid Identity Bit"},
    {52, u"Unknown Message"},
    {54, u"Scanner Busy"},
    {55, u"Vendor Specific"},
    {56, u"Invalid Operation Code"},
    {57, u"Invalid CDB Field"},
    {58, u"LUN Unsupported"},
    {59, u"A Read/Write operation to DRAM failed."},
    {60, u"A Read/Write operation to DRAM failed."},
    {61, u"An error occured while scanning a long document."},
    {62, u"ADF Pre-feeding"},
    {63, u"Flatbed Cover Open"},
    {64, u"ADF Paper Start"},
    {65, u"Mutli ADF Paper End Start"},
    {66, u"Mutli ADF Paper End"},
    {75, u"The ADF cable is not securely plugged into the base of the scanner."},
    {0x8000, u"Cannot connect to the scanner."},
    {0x8001, u"Timeout Expired"},
    {0x8002, u"Driver Crashed"},
};

// Additional sense code and qualifier pairs that name an engine error.
struct SenseMapping {
  BYTE asc;
  BYTE ascq;
  DWORD error;
};

constexpr SenseMapping kSenseMappings[] = {
    {0x00, 0x06, 30}, {0x15, 0x01, 47}, {0x15, 0x02, 48}, {0x15, 0x03, 49}, {0x15, 0x04, 50}, {0x1A, 0x00, 13},
    {0x20, 0x00, 56}, {0x24, 0x00, 57}, {0x25, 0x00, 58}, {0x26, 0x00, 12}, {0x26, 0x01, 14}, {0x26, 0x02, 15},
    {0x29, 0x00, 32}, {0x2C, 0x00, 14}, {0x2C, 0x02, 33}, {0x2F, 0x00, 34}, {0x3D, 0x00, 51}, {0x43, 0x00, 52},
    {0x44, 0x00, 37}, {0x44, 0x01, 59}, {0x44, 0x02, 60}, {0x44, 0x03, 35}, {0x47, 0x00, 38}, {0x49, 0x00, 39},
    {0x60, 0x00, 40}, {0x60, 0x01, 41}, {0x60, 0x02, 42}, {0x62, 0x00, 43}, {0x80, 0x00, 54}, {0x80, 0x01, 8},
    {0x80, 0x02, 4},  {0x80, 0x03, 7},  {0x80, 0x04, 61}, {0x80, 0x05, 10}, {0x80, 0x06, 62}, {0x80, 0x07, 63},
    {0x80, 0x08, 44}, {0x80, 0x09, 45}, {0x80, 0x0A, 64}, {0x80, 0x0B, 65}, {0x80, 0x0C, 66}, {0x90, 0x00, 54},
    {0xA0, 0x01, 46},
};

}  // namespace

CBrontelInterface::CBrontelInterface() {
  SetLogObject2(GetModuleLogHolder());
  // This scanner's row; the maker's other products on this engine are not ours to accept.
  m_Models.push_back({0x3E8B, 0x5A17, u"FL5180"});
  std::lock_guard<std::mutex> guard(g_lockLifetime);
  if (g_instanceCount.fetch_add(1) == 0) g_commandLock = new plat::CriticalSection;
}

CBrontelInterface::~CBrontelInterface() {
  std::lock_guard<std::mutex> guard(g_lockLifetime);
  if (g_instanceCount.fetch_sub(1) == 1) {
    delete g_commandLock;
    g_commandLock = nullptr;
  }
}

LONG CBrontelInterface::InstanceCount() { return g_instanceCount.load(); }

namespace {

// A failed phase leaves the pipes clean for the next command: each pipe's transfer is
// cancelled and the pipe reset, first first, then second.
void ResetPipes(CUSBDevice& device, DWORD first, DWORD second) {
  device.CancelPipeIo(first);
  device.ResetPipe(first);
  device.CancelPipeIo(second);
  device.ResetPipe(second);
}

}  // namespace

bool CBrontelInterface::TransferCommand(const BYTE* cdb, DWORD cdbLength, BYTE* data, DWORD dataLength,
                                        DWORD direction) {
  CommandLockScope lock;
  if (direction != SCSI_DIR_NONE && (!data || dataLength == 0)) {
    WarnLine(u"Detected no data condition and incorrect direction flag, correcting");
    direction = SCSI_DIR_NONE;
  }
  std::memset(m_CommandBlock, 0, sizeof m_CommandBlock);
  if (!m_bInSense) {
    m_SenseCache = SenseData{};
    m_dwLastError = 0;
  }
  m_dwLastTransferCount = 0;
  // A block longer than the command block, or none, cannot be sent.
  if (!cdb || cdbLength == 0 || cdbLength > sizeof m_CommandBlock) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
    ErrorLine(u"Calling GetLastError(): %s", GetErrorText(m_dwLastError));
    return false;
  }
  std::memcpy(m_CommandBlock, cdb, cdbLength);

  CUSBDevice* device = m_pUSBDevice;
  if (!device) {
    m_dwLastError = ENGINE_ERR_CANNOT_CONNECT;
    ErrorLine(u"Calling GetLastError(): %s", GetErrorText(m_dwLastError));
    return false;
  }
  device->SetTimeout(m_dwCommandTimeout);

  const bool statusArrived = RunPhases(*device, data, dataLength, direction);
  const bool result = ConcludeStatus(statusArrived);
  if (!result && m_dwLastError != ENGINE_ERR_NO_SENSE) {
    ErrorLine(u"Calling GetLastError(): %s", GetErrorText(m_dwLastError));
  }
  return result;
}

bool CBrontelInterface::RunPhases(CUSBDevice& device, BYTE* data, DWORD dataLength, DWORD direction) {
  // Command phase: always ten bytes; the device file may repeat the write once.
  if (device.Write(m_CommandBlock, sizeof m_CommandBlock, true) < sizeof m_CommandBlock) {
    m_dwLastError = MapDeviceError();
    ErrorLine(u"Detected Write Command Phase failure");
    device.CancelPipeIo(USB_PIPE_WRITE);
    return false;
  }
  // Data phase.
  if (data && direction == SCSI_DIR_OUT) {
    const DWORD written = device.Write(data, dataLength, false);
    if (written == 0) {
      m_dwLastError = MapDeviceError();
      ErrorLine(u"Detected Write Data Phase failure");
      ResetPipes(device, USB_PIPE_WRITE, USB_PIPE_READ);
      return false;
    }
    m_dwLastTransferCount = written;
    InfoLine(u"Actual bytes transferred = %d", written);
  } else if (data && direction == SCSI_DIR_IN) {
    const DWORD got = device.Read(data, dataLength, false);
    // A read that completed with no bytes is a zero-length data phase (the engine had
    // nothing to send): the status byte that follows tells the command's outcome.
    if (got == 0 && device.GetLastError() != 0) {
      m_dwLastError = MapDeviceError();
      ErrorLine(u"Detected Read Data Phase failure");
      ResetPipes(device, USB_PIPE_READ, USB_PIPE_WRITE);
      if (m_dwLastError == ENGINE_ERR_UNKNOWN) m_dwLastError = MapDeviceError();
      return false;
    }
    m_dwLastTransferCount = got;
    if (got != 0) InfoLine(u"Actual bytes transferred = %d", got);
  }
  // Status phase.
  BYTE status = 0;
  if (device.Read(&status, 1, false) == 1) {
    m_byStatus = status;
    return true;
  }
  m_dwLastError = MapDeviceError();
  ErrorLine(u"Detected Read Status Phase failure");
  ResetPipes(device, USB_PIPE_READ, USB_PIPE_WRITE);
  return false;
}

bool CBrontelInterface::ConcludeStatus(bool statusArrived) {
  // Only a status byte this command received can call for its sense: a stale one
  // would replace the device error of a failed phase by the sense of an older command.
  if (!statusArrived) return false;
  if (m_byStatus == 2) {
    WarnLine(u"Received a check condition status byte.");
    // The sense read's own check condition is left to the sense read.
    if (m_bInSense) return true;
    m_bInSense = true;
    const DWORD transferred = m_dwLastTransferCount;  // the sense read has its own
    SenseData sense{};
    if (RequestSense(&sense)) {
      m_SenseCache = sense;
      m_dwLastError = MapSenseToError(&m_SenseCache);
      // A sense that maps to "OK" (a unit attention) still ended this command unfinished.
      if (m_dwLastError == ENGINE_ERR_OK) m_dwLastError = ENGINE_ERR_UNKNOWN;
    } else {
      m_SenseCache = sense;
    }
    m_bInSense = false;
    m_byStatus = 2;
    m_dwLastTransferCount = transferred;
    return false;
  }
  InfoLine(u"Status Byte: %02X", m_byStatus);
  // Only "good" means the device carried the command out; any other status
  // (busy, reservation conflict, ...) refuses it without sense to fetch.
  if (m_byStatus != 0) {
    m_dwLastError = MapStatusToError(m_byStatus);
    return false;
  }
  return true;
}

DWORD CBrontelInterface::MapSenseToError(const SenseData* sense) {
  if (!sense) return ENGINE_ERR_UNKNOWN;
  DWORD error;
  switch (sense->SenseKey & 0x0F) {
    case 0:
      error = 29;
      break;
    case 2:
      error = 3;
      break;
    case 3:
      error = 2;
      break;
    case 4:
      error = 19;
      break;
    case 5:
      error = 21;
      break;
    case 6:
      error = 0;
      break;
    case 9:
      error = 55;
      break;
    case 11:
      error = 31;
      break;
    default:
      error = 1;
      break;
  }
  for (const SenseMapping& m : kSenseMappings) {
    if (m.asc == sense->ASC && m.ascq == sense->ASCQ) return m.error;
  }
  return error;
}

DWORD CBrontelInterface::MapStatusToError(BYTE status) {
  switch (status) {
    case 0x08:  // busy
    case 0x18:  // reservation conflict: another host holds the unit
    case 0x28:  // task set full
      return ENGINE_ERR_SCANNER_BUSY;
    default:
      return ENGINE_ERR_UNKNOWN;
  }
}

DWORD CBrontelInterface::MapDeviceError() {
  if (!m_pUSBDevice) return ENGINE_ERR_CANNOT_CONNECT;
  switch (m_pUSBDevice->GetLastError()) {
    case 2:
    case 5:
    case 1167:
      return ENGINE_ERR_CANNOT_CONNECT;
    case 258:
      return ENGINE_ERR_TIMEOUT;
    default:
      return m_pUSBDevice->IsOpen() ? ENGINE_ERR_UNKNOWN : ENGINE_ERR_CANNOT_CONNECT;
  }
}

std::u16string CBrontelInterface::GetErrorText(DWORD code) {
  for (const ErrorText& e : kErrorTexts) {
    if (e.code == code) return e.text;
  }
  return u"Unknown Error Code";
}

bool CBrontelInterface::SetDevice(CDevice* device, const BrontelInq* cachedInquiry, DWORD unitReadyTimeout) {
  if (!AttachDevice(device)) return false;
  if (cachedInquiry) {
    m_InquiryData = *cachedInquiry;
    return true;
  }
  if (unitReadyTimeout != 0) {
    const DWORD saved = m_dwCommandTimeout;
    m_dwCommandTimeout = unitReadyTimeout;
    TestUnitReady();
    m_dwCommandTimeout = saved;
  }
  m_InquiryData = BrontelInq{};
  // A check condition may follow a complete answer (a unit attention); the record
  // counts whenever it arrived, which Inquiry tells by leaving it zeroed otherwise.
  Inquiry(&m_InquiryData);
  return m_InquiryData.ProductQualifier == 6;
}
