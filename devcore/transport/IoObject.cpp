// The command layer's builders: each standard command block built once and handed to the
// transport's DoIo, and the translation of sense data into status codes.
#include "devcore/transport/IoObject.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/records/CommandBlocks.h"

CIoObject* pScannerIO = nullptr;
std::atomic<DWORD> gdwTransfer{0};

namespace {

// Every builder but the image READ moves its data in one piece.
using cdb::kNoAlignment;

// The numbers of the last end-of-page sense with multifeed information, in the order
// GetMultifeedInfo hands them out.
struct MultifeedNumbers {
  std::atomic<DWORD> first{0};
  std::atomic<DWORD> second{0};
  std::atomic<DWORD> third{0};
};
MultifeedNumbers gMultifeed;

// Byte offsets of the 16-bit big-endian fields of the INQUIRY answer.
constexpr std::size_t kInquiryWordFields[] = {40, 42, 44,  46,  48,  75,  77,  79,  81,  83, 85,
                                              87, 89, 131, 134, 136, 138, 140, 142, 144, 151};

bool RunBlock(CIoObject& io, const cdb::Block& block, void* buffer = nullptr, DWORD readLength = 0,
              DWORD writeLength = 0, DWORD alignment = kNoAlignment) {
  return io.DoIo(block.bytes, block.length, buffer, readLength, writeLength, alignment);
}

}  // namespace

CIoObject::CIoObject() : m_byInquiry{} {}

CIoObject::~CIoObject() = default;

void CIoObject::UninitializeDevice() {
  CIoObject* current = pScannerIO;
  pScannerIO = nullptr;
  delete current;
}

bool CIoObject::InitButton() { return true; }

bool CIoObject::TestUnitCmd(BYTE control) { return RunBlock(*this, cdb::TestUnitReady(control)); }

bool CIoObject::InquiryCmd(BYTE* buffer, DWORD length, BYTE byte1) {
  std::memset(buffer, 0, length);
  const bool header =
      RunBlock(*this, cdb::Inquiry(byte1, cdb::kInquiryHeaderLength), buffer, cdb::kInquiryHeaderLength);
  if (!header || length <= cdb::kInquiryHeaderLength) return header;
  // The whole answer: the header and its additional length, an 8-bit sum as the block carries it.
  const auto allocation = static_cast<BYTE>(cdb::kInquiryHeaderLength + buffer[cdb::kInquiryAdditionalLength]);
  const DWORD answer = std::min<DWORD>(allocation, length);
  const bool whole = RunBlock(*this, cdb::Inquiry(byte1, static_cast<BYTE>(answer)), buffer, answer);
  for (const std::size_t at : kInquiryWordFields) {
    if (at + 2 > answer) break;
    const WORD value = static_cast<WORD>(cdb::GetBigEndian(buffer + at, 2));
    std::memcpy(buffer + at, &value, sizeof value);
  }
  std::memcpy(m_byInquiry, buffer, std::min<std::size_t>(answer, sizeof m_byInquiry));
  return whole;
}

bool CIoObject::MediaCheckCmd(BYTE* buffer, BYTE type, BYTE length) {
  return RunBlock(*this, cdb::Block6(cdb::op::MediaCheck, 0, 0, type, length, 0), buffer, length);
}

bool CIoObject::SetWindowCmd(const ScanParam& param, bool background) {
  BYTE data[kWindowHeaderSize + kWindowDescSize] = {};
  cdb::PutBigEndian(data + 6, kWindowDescSize, 2);
  if (!ParamToWindowDescription(param, data + kWindowHeaderSize, background)) return false;
  cdb::Block block;
  block.bytes[0] = cdb::op::SetWindow;
  cdb::PutBigEndian(block.bytes + 6, sizeof data, 3);
  return RunBlock(*this, block, data, 0, sizeof data);
}

bool CIoObject::SendGammaCmd(const BYTE* table, DWORD lengthPerChannel, BYTE channel) {
  auto send = [&](WORD index) {
    return SetSendCmd(cdb::kDataTypeGamma, table + std::size_t{lengthPerChannel} * index, lengthPerChannel, 0, index, 0,
                      0, kNoAlignment);
  };
  if (channel != 0) return send(static_cast<WORD>(channel - 1));
  for (WORD index = 0; index < 3; ++index)
    if (!send(index)) return false;
  return true;
}

bool CIoObject::ReserveCmd(BYTE control) {
  return RunBlock(*this, cdb::Block6(cdb::op::ReserveUnit, 0, 0, 0, 0, control));
}

bool CIoObject::ScanCmd(bool flag) {
  return RunBlock(*this, cdb::Block6(cdb::op::Scan, 0, 0, 0, 0, flag ? cdb::kScanFlagSet : cdb::kScanFlagClear));
}

bool CIoObject::ReleaseCmd(BYTE control) {
  return RunBlock(*this, cdb::Block6(cdb::op::ReleaseUnit, 0, 0, 0, 0, control));
}

namespace {

// The fields of a READ(10) or SEND(10), logged under the builder's name as it starts.
struct DataTransfer {
  BYTE dataType;
  const void* buffer;
  DWORD length;
  BYTE reserved;
  WORD qualifier;
  BYTE controlLink;
  BYTE lun;
  DWORD alignment;

  cdb::Block BlockOf(BYTE opcode, const char* builder) const {
    DebugPrint(pDebugLog, 13,
               "%s in, dataType=%d, pBuffer=%p, dataLen=%d,Reserved=%d,dtq=0x%x, CtrlLink=%d, Lun=%d, ByteAlign=%d",
               builder, dataType, buffer, length, reserved, qualifier, controlLink, lun, alignment);
    return cdb::DataBlock10(opcode, dataType, length, reserved, qualifier, controlLink, lun);
  }

  // A length the block cannot carry would go out cut to its low 24 bits (2^24 as 0) while
  // the data phase expects the whole: it is refused before anything is sent.
  bool Fits(const char* builder) const {
    if (length <= cdb::kDataBlock10MaxLength) return true;
    DebugPrint(pDebugLog, 1, "%s, dataLen=%u does not fit the block's 24 bits", builder, length);
    gErrorCode = STATUS_INVALID_PARAMETER;
    return false;
  }
};

}  // namespace

bool CIoObject::SetReadCmd(BYTE dataType, void* buffer, DWORD dataLength, BYTE reserved, WORD qualifier,
                           BYTE controlLink, BYTE lun, DWORD alignment) {
  const DataTransfer read{dataType, buffer, dataLength, reserved, qualifier, controlLink, lun, alignment};
  if (!read.Fits("SetReadCmd")) return false;
  return RunBlock(*this, read.BlockOf(cdb::op::Read10, "SetReadCmd"), buffer, dataLength, 0, alignment);
}

bool CIoObject::SetSendCmd(BYTE dataType, const void* buffer, DWORD dataLength, BYTE reserved, WORD qualifier,
                           BYTE controlLink, BYTE lun, DWORD alignment) {
  const DataTransfer send{dataType, buffer, dataLength, reserved, qualifier, controlLink, lun, alignment};
  if (!send.Fits("SetSendCmd")) return false;
  // The data goes in one piece; the transport only reads from the buffer of a data-out phase.
  return RunBlock(*this, send.BlockOf(cdb::op::Send10, "SetSendCmd"), const_cast<void*>(buffer), 0, dataLength);
}

// ------------------------------------------------------------------- sense data

namespace {

// Fixed-format sense data.
constexpr std::size_t kSenseResponseCode = 0;
constexpr std::size_t kSenseKeyByte = 2;
constexpr std::size_t kSenseInformation = 3;  // 32-bit: the transfer residue of an end of page
using cdb::kSenseAsc;
using cdb::kSenseAscq;
constexpr std::size_t kSenseMultifeedSecond = 22;  // 24-bit
constexpr std::size_t kSenseMultifeedThird = 25;   // 24-bit
constexpr std::size_t kSenseMultifeedFirst = 28;   // 32-bit
constexpr BYTE kEndOfMediumIllegalRequest = 0x45;  // key 5 with the end-of-medium bit
constexpr BYTE kEndOfPageAsc = 0x80;
constexpr BYTE kEndOfPageAscq = 0x04;

namespace sense_key {
constexpr BYTE NotReady = 0x2;
constexpr BYTE IllegalRequest = 0x5;
constexpr BYTE AbortedCommand = 0xB;
}  // namespace sense_key

// ASC with a run of ASCQ values: one code for all of them, or consecutive codes.
struct SenseCodes {
  BYTE asc;
  BYTE firstAscq;
  BYTE lastAscq;
  DWORD code;
  bool consecutive = false;
};

constexpr SenseCodes kSenseTable[] = {
    {0x00, 0x00, 0x00, 0},         {0x00, 0x06, 0x06, 129},
    {0x15, 0x01, 0x01, 10},        {0x15, 0x02, 0x02, 190},
    {0x15, 0x03, 0x03, 191},       {0x15, 0x04, 0x04, 179},
    {0x1A, 0x00, 0x00, 116},       {0x20, 0x00, 0x00, 116},
    {0x24, 0x00, 0x00, 116},       {0x26, 0x00, 0x02, 116},
    {0x2C, 0x02, 0x02, 116},       {0x25, 0x00, 0x00, 154},
    {0x29, 0x00, 0x00, 154},       {0x2F, 0x00, 0x00, 154},
    {0x3D, 0x00, 0x00, 154},       {0x43, 0x00, 0x00, 154},
    {0x44, 0x00, 0x00, 154},       {0x44, 0x01, 0x01, 192},
    {0x44, 0x02, 0x02, 193},       {0x44, 0x03, 0x03, 154},
    {0x47, 0x00, 0x00, 154},       {0x49, 0x00, 0x00, 154},
    {0x60, 0x00, 0x00, 178},       {0x60, 0x01, 0x01, 194},
    {0x60, 0x02, 0x02, 195},       {0x62, 0x00, 0x00, 176},
    {0x80, 0x01, 0x01, 103},       {0x80, 0x02, 0x02, 104},
    {0x80, 0x03, 0x03, 105},       {kEndOfPageAsc, kEndOfPageAscq, kEndOfPageAscq, STATUS_END_OF_PAGE},
    {0x80, 0x05, 0x05, 187},       {0x80, 0x06, 0x08, 154},
    {0x80, 0x09, 0x09, 2025},      {0x80, 0x0D, 0x14, 3201, true},
    {0x80, 0x15, 0x15, 189},       {0x81, 0x00, 0x00, 200},
    {0x81, 0x01, 0x08, 201, true}, {0x90, 0x00, 0x00, 162},
    {0xA0, 0x01, 0x01, 154},
};

DWORD LookUpSense(BYTE asc, BYTE ascq) {
  const auto* row = std::find_if(std::begin(kSenseTable), std::end(kSenseTable), [&](const SenseCodes& r) {
    return r.asc == asc && ascq >= r.firstAscq && ascq <= r.lastAscq;
  });
  if (row == std::end(kSenseTable)) return STATUS_NOT_SUPPORTED;
  return row->consecutive ? row->code + (ascq - row->firstAscq) : row->code;
}

// The end of a page with multifeed information: the residue for the reading thread and the
// three numbers for the page header.
void StoreEndOfPage(const BYTE* sense) {
  gdwTransfer = cdb::GetBigEndian(sense + kSenseInformation, 4);
  gMultifeed.first = cdb::GetBigEndian(sense + kSenseMultifeedFirst, 4);
  gMultifeed.second = cdb::GetBigEndian(sense + kSenseMultifeedSecond, 3);
  gMultifeed.third = cdb::GetBigEndian(sense + kSenseMultifeedThird, 3);
}

}  // namespace

DWORD CIoObject::TranslateSenseData(const BYTE* sense) {
  DebugPrint(pDebugLog, 13, "=>IoObject::TranslateSenseData() ");
  const BYTE responseCode = sense[kSenseResponseCode] & 0x7F;
  if (responseCode != 0x70 && responseCode != 0x7F) {
    DebugPrint(pDebugLog, 13, "<=IoObject::TranslateSenseData()");
    return 0;
  }
  const BYTE asc = sense[kSenseAsc];
  const BYTE ascq = sense[kSenseAscq];
  DWORD code = LookUpSense(asc, ascq);
  if (asc == kEndOfPageAsc && ascq == kEndOfPageAscq) StoreEndOfPage(sense);
  const BYTE key = sense[kSenseKeyByte] & 0x0F;
  if (key == sense_key::NotReady) {
    code = STATUS_NOT_READY;
  } else if (key == sense_key::IllegalRequest || key == sense_key::AbortedCommand) {
    code = sense[kSenseKeyByte] == kEndOfMediumIllegalRequest ? STATUS_END_OF_MEDIUM : STATUS_ILLEGAL_REQUEST;
  }
  DebugPrint(pDebugLog, 12, "Sense data -- ASC&ASCQ=0x%x, SenseKey=%d, Errorcode=%d", (asc << 8) | ascq, key, code);
  DebugPrint(pDebugLog, 13, "<=IoObject::TranslateSenseData()");
  return code;
}

void CIoObject::TakeSenseStatus(const BYTE* sense) {
  // Sense that names no condition says nothing of this command: a failed transfer, never a
  // status an earlier command left.
  const DWORD code = TranslateSenseData(sense);
  gErrorCode = code != 0 ? code : STATUS_TRANSFER_FAILED;
}

void CIoObject::GetMultifeedInfo(DWORD& first, DWORD& second, DWORD& third) {
  first = gMultifeed.first;
  second = gMultifeed.second;
  third = gMultifeed.third;
}
