// Engine unit commands: TEST UNIT READY and the unit reset, REQUEST SENSE, MEDIA
// CHECK, INQUIRY, RESERVE/RELEASE UNIT, SCAN, SET WINDOW, OBJECT POSITION and the
// generic READ(10)/SEND(10), with their data-level dumps.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "lld/protocol/BrontelInterface.h"
#include "lld/protocol/CommandBlocks.h"

namespace {

// Sends the engine's unit commands: a method builds a block with a brontel_cdb builder, hands it
// to DoSCSICommand with the data buffer and direction, and returns the outcome as a bool.
// Arguments that cannot be sent are refused before that point, with the reason in m_dwLastError.
// Records cross the wire in the device's byte order, so the Swap functions convert them around the
// transfer and the dumps read them in host order. The product name in m_InquiryData must be filled
// in before GetModelKind, and through it UsesLongSense and RequestSense, can recognise the model.
struct ModelKindEntry {
  const char* prefix;
  // Characters compared, without the terminating NUL: "Feedlark" (8), a space and "5180" make 13.
  // A larger number would compare the NUL as well and miss names padded with spaces.
  std::size_t length;
  DWORD kind;
};
// Product identifications and their model kinds; this scanner's is the one we know.
constexpr ModelKindEntry kModelKinds[] = {
    {"Feedlark 5180", 13, 19},
};

// Copies exactly count characters and does not stop at a NUL, because INQUIRY text fields are
// fixed in width and need no terminator. Going through unsigned char keeps high bytes from being
// sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
std::u16string asciiField(const char* text, std::size_t count) {
  std::u16string out;
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  return out;
}

// A named field of a record dump: offset and width in bytes (0 width: a byte list of `count` bytes).
struct DumpField {
  const char16_t* name;
  std::size_t offset;
  std::size_t width;
  // Read only when width is 0; the numeric entries leave it at its default.
  std::size_t count = 0;
};

// Reads a number in host byte order, so the record must be swapped already if it came from the
// device. The copy through memcpy is needed because fields sit at odd offsets, such as the two
// bytes at 131 or 53, where a direct WORD access would be misaligned.
DWORD valueAt(const BYTE* record, std::size_t offset, std::size_t width) {
  switch (width) {
    case 1:
      return record[offset];
    case 2: {
      WORD v;
      std::memcpy(&v, record + offset, 2);
      return v;
    }
    // Widths other than 1 and 2 read four bytes, so a table entry of another width must not be
    // added without its own case.
    default: {
      DWORD v;
      std::memcpy(&v, record + offset, 4);
      return v;
    }
  }
}

std::u16string dumpField(const BYTE* record, const DumpField& f) {
  std::u16string line = f.name;
  line += u": ";
  if (f.width == 0) {
    line += FormatByteArray(record + f.offset, static_cast<int>(f.count));
  } else {
    const DWORD v = valueAt(record, f.offset, f.width);
    // The digits follow the field's width, so a two-byte 600 prints as 0x0258 and a one-byte 2 as
    // 0x02.
    line += FormatStringC(f.width == 1 ? u"0x%02X" : f.width == 2 ? u"0x%04X" : u"0x%08X", v);
  }
  return line + u"\n";
}

// clang-format off
constexpr DumpField kInquiryAbilityFields[] = {
    {u"Ability", 36, 1}, {u"OpticalResolution", 37, 1}, {u"MaximumResolution", 38, 1},
    {u"ExtendedAbility", 39, 1}, {u"MaxGrayXRes", 40, 2}, {u"MaxGrayYRes", 42, 2}, {u"MaxColorXRes", 44, 2},
    {u"MaxColorYRes", 46, 2}, {u"MaxSizeReadByDriver", 48, 2}, {u"AbilityEx1", 50, 1}, {u"AbilityEx2", 51, 1},
    {u"AbilityEx3", 52, 1}, {u"LineDif", 53, 1}, {u"ColorPixelBound", 54, 1}, {u"GrayPixelBound", 55, 1},
    {u"Gray4bitsPixelBound", 56, 1}, {u"LineartPixelBound", 57, 1}, {u"HalftonePixelBound", 58, 1},
    {u"ErrorDiffusionPixelBound", 59, 1}, {u"ChannelsPerPixel", 60, 1}, {u"BitsPerChannel", 61, 1},
    {u"ScannerType", 62, 1}, {u"HalftoneNum", 63, 1}, {u"ErrorDiffusionNum", 64, 1},
    {u"HalftoneIndex", 65, 0, 10}, {u"MaxShadingTarget", 75, 2}, {u"TransparencyMaxWidth", 77, 2},
    {u"TransparencyMaxLength", 79, 2}, {u"FlatbedMaxWidth", 81, 2}, {u"FlatbedMaxLength", 83, 2},
    {u"ADFMaxWidth", 85, 2}, {u"ADFMaxLength", 87, 2}, {u"OpticalResEx", 89, 2},
    {u"ASICShadingTableType", 91, 1}, {u"ButtonNumber", 92, 1}, {u"AbilityEx4", 93, 1}, {u"AbilityEx5", 94, 1},
    {u"AbilityEx6", 95, 1}, {u"ByModelFields", 96, 0, 32}, {u"AbilityEx7", 128, 1}, {u"YCbCrCapability", 129, 1},
    {u"ADFHardMaxLengthHighByte", 130, 1}, {u"ADFHardMaxLength", 131, 2},
};
// clang-format on

// clang-format off
constexpr DumpField kWindowFields[] = {
    {u"Data.Reserved", 0, 0, 6}, {u"Data.Length", 6, 2}, {u"Desc.Identify", 8, 1}, {u"Desc.Reserved", 9, 1},
    {u"Desc.XRes", 10, 2}, {u"Desc.YRes", 12, 2}, {u"Desc.XStart", 14, 4}, {u"Desc.YStart", 18, 4},
    {u"Desc.Width", 22, 4}, {u"Desc.Length", 26, 4}, {u"Desc.Brightness", 30, 1}, {u"Desc.Threshold", 31, 1},
    {u"Desc.Contrast", 32, 1}, {u"Desc.ImageComp", 33, 1}, {u"Desc.BitsPerChannel", 34, 1},
    {u"Desc.HalftoneNum", 35, 2}, {u"Desc.RIF", 37, 1}, {u"Desc.BitOrder", 38, 2}, {u"Desc.CompressType", 40, 1},
    {u"Desc.CompressArg", 41, 1}, {u"Desc.wPaperLength", 42, 2}, {u"Desc.Reserved2", 44, 0, 4},
    {u"Desc.VendorSP", 48, 1}, {u"Desc.VSPLength", 49, 1}, {u"Desc.ADF", 50, 1}, {u"Desc.Highlight", 51, 1},
    {u"Desc.Shadow", 52, 1}, {u"Desc.PixelNum", 53, 2}, {u"Desc.LineNum", 55, 2}, {u"Desc.UseTrans", 57, 1},
    {u"Desc.IRExposureFactor", 58, 1}, {u"Desc.RExposure", 59, 2}, {u"Desc.GExposure", 61, 2},
    {u"Desc.BExposure", 63, 2}, {u"Desc.SetCapEx1", 65, 1}, {u"Desc.AutofocusLinesPerSteps", 66, 1},
    {u"Desc.HiBytePixelNum", 67, 1}, {u"Desc.HiByteLineNum", 68, 1}, {u"Desc.BackgroundLines", 69, 1},
    {u"Desc.PagesPerJob", 70, 1}, {u"Desc.MFDenable", 71, 1},
};
// clang-format on

}  // namespace

bool CBrontelInterface::TestUnitReady() {
  InfoLine(u"TestUnitReady Entered.");
  const auto cdb = brontel_cdb::TestUnitReady();
  const bool result = DoSCSICommand(cdb.data(), cdb.length, nullptr, 0, SCSI_DIR_NONE);
  InfoLine(u"TestUnitReady Exit. [%s]", BoolText(result));
  return result;
}

// Shares its operation code with TestUnitReady; control byte 1 in byte 5 is the whole difference
// between the two blocks.
bool CBrontelInterface::ResetUnit() {
  InfoLine(u"Reset Unit Entered");
  const auto cdb = brontel_cdb::ResetUnit();
  const bool result = DoSCSICommand(cdb.data(), cdb.length, nullptr, 0, SCSI_DIR_NONE);
  InfoLine(u"Reset Unit Exit. [%s]", BoolText(result));
  return result;
}

// Polls TestUnitReady up to ten times under a shorter command time-out and returns an engine error
// code, not a bool. Both ways out of the loop pass the line that restores the caller's time-out; a
// return added inside the loop would leave 1000 in force for later commands.
DWORD CBrontelInterface::WaitForUnitReady() {
  const DWORD saved = m_dwCommandTimeout;
  m_dwCommandTimeout = 1000;
  DWORD result = ENGINE_ERR_UNKNOWN;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (TestUnitReady()) {
      result = ENGINE_ERR_OK;
      break;
    }
    // Taken after each failed test, so when the tenth one fails the caller gets that last error
    // rather than ENGINE_ERR_UNKNOWN.
    result = m_dwLastError;
    // A time-out ends the polling at once, while other errors are tried again without a pause.
    // Repeating time-outs would cost the full wait up to ten times over.
    if (result == ENGINE_ERR_TIMEOUT) break;
  }
  m_dwCommandTimeout = saved;
  return result;
}

// Decides how many sense bytes RequestSense asks for. With the present model table GetModelKind
// yields 19 or 0, so a recognised scanner gets the long form and an unknown one the short form.
bool CBrontelInterface::UsesLongSense() {
  const DWORD kind = GetModelKind();
  return (kind >= 16 && kind <= 19) || kind == 21 || kind == 22;
}

bool CBrontelInterface::RequestSense(SenseData* sense) {
  InfoLine(u"RequestSense Entered");
  // The flag is raised for the duration of this request and lowered again on the shared way out,
  // also when sense is null. An early return in between would leave it set.
  m_bInSense = true;
  bool result = false;
  if (sense) {
    // The same count goes into the block as the allocation length and to DoSCSICommand as the
    // buffer size; the two must agree. In the short form, the bytes past kShortSenseDataSize are
    // not requested from the device.
    const BYTE n = UsesLongSense() ? static_cast<BYTE>(kSenseDataSize) : static_cast<BYTE>(kShortSenseDataSize);
    const auto cdb = brontel_cdb::RequestSense(n);
    result = DoSCSICommand(cdb.data(), cdb.length, reinterpret_cast<BYTE*>(sense), n, SCSI_DIR_IN);
    // Converts the caller's record in place, so the dump below and the caller both see InfoBytes
    // in host order. Swapping again later would undo it.
    SwapSenseData(*sense);
    if (LogsData()) {
      const BYTE* raw = reinterpret_cast<const BYTE*>(sense);
      std::u16string text = FormatStringC(u"\nErrorCode = 0x%02X\n", sense->ErrorCode);
      text += FormatStringC(u"SegNum = 0x%02X\n", sense->SegNum);
      text += FormatStringC(u"SenseKey = 0x%02X\n", sense->SenseKey);
      text += FormatStringC(u"InfoBytes = %d\n", static_cast<DWORD>(sense->InfoBytes));
      text += FormatStringC(u"AddLength = 0x%02X\n", sense->AddLength);
      text += u"CommandInfo: " + FormatByteArray(raw + 8, 4) + u"\n";
      text += FormatStringC(u"Additional Sense Code = 0x%02X\n", sense->ASC);
      text += FormatStringC(u"Additional Sense Qualifier= 0x%02X\n", sense->ASCQ);
      text += u"SenseKeySpecific: " + FormatByteArray(raw + 15, 3);
      text += u"\nASByte: " + FormatByteArray(raw + 18, 4) + u"\n";
      DumpText(text);
    }
  } else {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
  }
  m_bInSense = false;
  InfoLine(u"RequestSense Exit. [%s]", BoolText(result));
  return result;
}

// Asks for the one-byte feeder status of checkType. The builder fixes the allocation length at 1,
// matching the single byte that adfStatus must provide.
bool CBrontelInterface::MediaCheck(BYTE* adfStatus, BYTE checkType) {
  InfoLine(u"MediaCheck Entered");
  DataLine(u"Check Type: 0x%02X", checkType);
  bool result = false;
  if (!adfStatus) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
  } else {
    const auto cdb = brontel_cdb::MediaCheck(checkType);
    result = DoSCSICommand(cdb.data(), cdb.length, adfStatus, 1, SCSI_DIR_IN);
    DataLine(u"ADF Status : 0x%02X", *adfStatus);
  }
  InfoLine(u"MediaCheck Exit. [%s]", BoolText(result));
  return result;
}

// Reads the record in two steps: a first request of 0x60 bytes tells how long the record is, and a
// second fetches it whole. The second step runs only for ProductQualifier 6; for other values the
// first answer is what the caller gets, without a swap.
bool CBrontelInterface::Inquiry(BrontelInq* inquiry) {
  InfoLine(u"Inquiry Entered");
  bool result = false;
  if (!inquiry) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
    InfoLine(u"Inquiry Exit. [%s]", BoolText(result));
    return false;
  }
  // The record is cleared before each INQUIRY, so that only bytes the device sent
  // are ever taken for its answer.
  *inquiry = BrontelInq{};
  const auto first = brontel_cdb::Inquiry(brontel_cdb::kInquiryFirstLength);
  result = DoSCSICommand(first.data(), first.length, reinterpret_cast<BYTE*>(inquiry), brontel_cdb::kInquiryFirstLength,
                         SCSI_DIR_IN);
  if (inquiry->ProductQualifier == 6) {
    SwapInquiry(*inquiry);
    // AdditionalLength counts the bytes after itself, and it is byte 4, hence the 5 added: 91
    // stands for a record of 96 bytes. The sum is formed as a DWORD, so 255 gives 260 instead of
    // wrapping to 4, and is then capped at the size of the caller's record. The cast in the next
    // step needs kInquirySize to fit in a byte.
    const DWORD n = std::min<DWORD>(DWORD{inquiry->AdditionalLength} + 5, kInquirySize);
    const auto whole = brontel_cdb::Inquiry(static_cast<BYTE>(n));
    *inquiry = BrontelInq{};
    result = DoSCSICommand(whole.data(), whole.length, reinterpret_cast<BYTE*>(inquiry), n, SCSI_DIR_IN);
    // A device that announces fewer than kInquirySize bytes also ends here, since the request was
    // cut to its announced length.
    if (m_dwLastTransferCount < kInquirySize) {
      // Like every fixed-size record, the capabilities count only whole: zero
      // fields in their place would size the window and pick the model kind.
      *inquiry = BrontelInq{};
      // The error is replaced only when the command itself reported success; otherwise the code
      // left by the failed command says more and is kept.
      if (result) {
        m_dwLastError = ENGINE_ERR_COMMUNICATION;
        ErrorLine(u"Calling GetLastError(): %s", GetErrorText(m_dwLastError));
        result = false;
      }
    } else {
      // The record was cleared and read afresh, so this swap starts from device order and does not
      // undo the one made after the first request.
      SwapInquiry(*inquiry);
    }
  }
  if (LogsData()) {
    const BYTE* raw = reinterpret_cast<const BYTE*>(inquiry);
    std::u16string text;
    text += FormatStringC(u"ProductQualifier: 0x%02X\n", inquiry->ProductQualifier);
    text += FormatStringC(u"RMB_DType: 0x%02X\n", inquiry->RMB_DType);
    text += FormatStringC(u"IVersion: 0x%02X\n", inquiry->IVersion);
    text += FormatStringC(u"AENC: 0x%02X\n", inquiry->AENC);
    text += FormatStringC(u"AdditionalLength: 0x%02X\n", inquiry->AdditionalLength);
    text += u"SIDReserved: " + FormatByteArray(raw + 5, 2) + u"\n";
    text += FormatStringC(u"Addr: 0x%02X\n", inquiry->Addr);
    text += u"VendorIdent: " + asciiField(inquiry->VendorIdent, 8) + u"\n";
    // Eight characters are logged, so "Feedlark 5180" appears as "Feedlark"; GetModelKind compares
    // the longer name.
    text += u"ProductIdent: " + asciiField(inquiry->ProductIdent, 8) + u"\n";
    text += u"ProductReversion: " + asciiField(inquiry->ProductReversion, 4) + u"\n";
    for (const DumpField& f : kInquiryAbilityFields) text += dumpField(raw, f);
    // The remaining bytes share one label, and their order tells them apart: offset 133, then 149,
    // then 153 up to the end of the record.
    text += FormatStringC(u"AbilityEx8: 0x%02X\n", raw[133]);
    text += FormatStringC(u"AbilityEx8: 0x%02X\n", raw[149]);
    for (std::size_t i = 153; i < kInquirySize; ++i) text += FormatStringC(u"AbilityEx8: 0x%02X\n", raw[i]);
    text += u"\n";
    DumpText(text);
  }
  InfoLine(u"Inquiry Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::ReserveUnit() {
  InfoLine(u"ReserveUnit Entered");
  DataLine(u"Control: 0x%02X", 0);
  const auto cdb = brontel_cdb::ReserveUnit();
  const bool result = DoSCSICommand(cdb.data(), cdb.length, nullptr, 0, SCSI_DIR_NONE);
  InfoLine(u"ReserveUnit Exit. [%s]", BoolText(result));
  return result;
}

// The caller's control value goes unchanged into byte 5 of the block, where ReserveUnit sends 0.
bool CBrontelInterface::ReleaseUnit(BYTE control) {
  InfoLine(u"ReleaseUnit Entered");
  DataLine(u"Control: 0x%02X", control);
  const auto cdb = brontel_cdb::ReleaseUnit(control);
  const bool result = DoSCSICommand(cdb.data(), cdb.length, nullptr, 0, SCSI_DIR_NONE);
  InfoLine(u"ReleaseUnit Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::Scan() {
  InfoLine(u"Scan Entered");
  // Both values are literals for the log. The SCAN block takes no arguments and is the same for
  // each call.
  if (LogsData()) DumpText(FormatStringC(u"Preview: [%s]\n", u"FALSE") + FormatStringC(u"Quality: [%s]\n", u"TRUE"));
  const auto cdb = brontel_cdb::Scan();
  const bool result = DoSCSICommand(cdb.data(), cdb.length, nullptr, 0, SCSI_DIR_NONE);
  InfoLine(u"Scan Exit. [%s]", BoolText(result));
  return result;
}

// Takes the window in host byte order and leaves it so: the buffer is swapped for the transfer and
// restored afterwards, whether or not the command succeeded. The buffer must be writable and hold
// a full WindowData, even when Length describes a shorter descriptor, because the whole structure
// is copied in and out.
bool CBrontelInterface::SetWindow(BYTE* windowData) {
  InfoLine(u"SetWindow Entered");
  bool result = false;
  if (!windowData) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
    InfoLine(u"SetWindow Exit. [%s]", BoolText(result));
    return false;
  }
  WindowData window;
  std::memcpy(&window, windowData, sizeof window);
  // The descriptor length must lie within the window data the caller holds; counted
  // wide, so that a length near 255 cannot wrap the command's length byte.
  const std::size_t n = (window.Length & 0xFFu) + kWindowHeaderSize;
  if (n > kWindowDataSize) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
    ErrorLine(u"Calling GetLastError(): %s", GetErrorText(m_dwLastError));
    InfoLine(u"SetWindow Exit. [%s]", BoolText(result));
    return false;
  }
  if (LogsData()) {
    std::u16string text;
    // Dumped before the swap, as valueAt expects host order; afterwards a resolution of 0x0258
    // would be logged as 0x5802.
    for (const DumpField& f : kWindowFields) text += dumpField(windowData, f);
    text += FormatStringC(u"Desc.MFDlevel: %d\n", window.Desc.MFDlevel);
    DumpText(text);
  }
  SwapWindowData(window);
  std::memcpy(windowData, &window, sizeof window);
  const auto cdb = brontel_cdb::SetWindow(static_cast<BYTE>(n));
  result = DoSCSICommand(cdb.data(), cdb.length, windowData, n, SCSI_DIR_OUT);
  // Swapping the local copy a second time brings back the original values, for example 0x0258 to
  // 0x5802 and back to 0x0258.
  SwapWindowData(window);
  std::memcpy(windowData, &window, sizeof window);
  InfoLine(u"SetWindow Exit. [%s]", BoolText(result));
  return result;
}

// Sends a ten-byte block in which everything but the operation code is zero, the position
// included.
bool CBrontelInterface::ObjectPosition() {
  InfoLine(u"ObjectPosition Entered");
  DataLine(u"Position: 0x%02X", 0);
  const auto cdb = brontel_cdb::ObjectPosition();
  const bool result = DoSCSICommand(cdb.data(), cdb.length, nullptr, 0, SCSI_DIR_NONE);
  InfoLine(u"ObjectPosition Exit. [%s]", BoolText(result));
  return result;
}

// Reads length bytes of one data type under the fixed record qualifier. A null buffer is accepted
// together with length 0, which sends the command without a data phase.
bool CBrontelInterface::Read(BYTE dataType, void* data, DWORD length) {
  InfoLine(u"Read Entered");
  bool result = false;
  // A length the 24-bit field cannot carry, or a transfer without its buffer (the
  // device's data would then be read as the status byte), is never sent.
  if (length > brontel_cdb::kMaxTransferLength || (!data && length != 0)) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
    ErrorLine(u"Calling GetLastError(): %s", GetErrorText(m_dwLastError));
  } else {
    DataLine(u"Data Type: 0x%02X", dataType);
    DataLine(u"Data Type Qualifier: 0x%04X", brontel_cdb::kRecordQualifier);
    const auto cdb = brontel_cdb::Read10(dataType, length);
    BYTE* bytes = static_cast<BYTE*>(data);
    result = DoSCSICommand(cdb.data(), cdb.length, bytes, length, SCSI_DIR_IN);
    // Dumps the count actually transferred rather than the requested length, since a short answer
    // leaves the rest of the buffer without device data.
    if (bytes && LogsData()) DumpText(FormatByteArray(bytes, static_cast<int>(m_dwLastTransferCount)));
  }
  InfoLine(u"Read Exit. [%s]", BoolText(result));
  return result;
}

// Counterpart of Read, with a qualifier chosen by the caller. The length limit matters because the
// block keeps the low 24 bits: 0x012345 is sent as 01 23 45, but 0x1000000 would go out as 0.
bool CBrontelInterface::Send(BYTE dataType, WORD qualifier, const void* data, DWORD length) {
  InfoLine(u"Send Entered");
  bool result = false;
  if (length > brontel_cdb::kMaxTransferLength || (!data && length != 0)) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
    ErrorLine(u"Calling GetLastError(): %s", GetErrorText(m_dwLastError));
  } else {
    // The transport writes the data phase from this pointer and never into it.
    BYTE* bytes = const_cast<BYTE*>(static_cast<const BYTE*>(data));
    if (bytes && LogsData()) DumpText(FormatByteArray(bytes, static_cast<int>(length)));
    const auto cdb = brontel_cdb::Send10(dataType, qualifier, length);
    result = DoSCSICommand(cdb.data(), cdb.length, bytes, length, SCSI_DIR_OUT);
  }
  InfoLine(u"Send Exit. [%s]", BoolText(result));
  return result;
}

// Looks up the product name of the stored INQUIRY record. Only the first e.length characters are
// compared, so padding or a suffix after the name does not matter; a name that matches no entry
// gives 0. A new prefix must not be longer than the ProductIdent field.
DWORD CBrontelInterface::GetModelKind() {
  for (const ModelKindEntry& e : kModelKinds) {
    if (std::memcmp(m_InquiryData.ProductIdent, e.prefix, e.length) == 0) return e.kind;
  }
  return 0;
}
