// The KQ4100 family's panel, flash, firmware and fax operations: the flash information
// and areas, the display and its text, the application list, the control-panel
// parameters, the firmware status, version and download, and a waiting fax written out
// as a BMP file. Every operation holds the device lock for its whole exchange.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "devcore/families/KQ4100.h"
#include "devcore/os/Platform.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/Calibration.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/scanner/Flash.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ProfileFile.h"
#include "platform/os/fs/ShellFolders.h"

using kq4100::FailStep;
using kq4100::RunSteps;
using kq4100::Step;

namespace {

// Area numbers as callers pass them in byType. They go to the device in the reserved byte of a
// read, but as the qualifier of a write.
constexpr BYTE kPhoneBookArea = 1;
constexpr BYTE kPanelArea = 2;
constexpr BYTE kRawLineArea = 3;
constexpr BYTE kFaxArea = 7;
constexpr DWORD kPhoneBookDumpSize = 524288;
constexpr BYTE kRawModeRgb = 4;
constexpr DWORD kPanelReplySize = 32;
constexpr DWORD kFirmwareStatusSize = 8;
constexpr DWORD kFirmwareVersionReply = 256;
constexpr DWORD kFirmwareVersionRecord = 512;
constexpr DWORD kVersionString = 64;  // each string's place in the reply
constexpr DWORD kVersionSlot = 32;    // and in the record, terminator included
constexpr DWORD kDisplayTextMax = 80;
// Four bytes of image size and the 36 bytes of the name.
constexpr DWORD kFaxInfoSize = 40;
constexpr DWORD kFaxNameSize = 36;
constexpr DWORD kFaxHeaderSize = 52;
// The most one READ or SEND carries: its length has 24 bits.
constexpr DWORD kMostOneTransfer = 0xFFFFFF;
constexpr std::size_t kModelLength = 16;
constexpr std::size_t kVersionDistance = 16;  // from the model name to the version in a firmware file

// An operation of this part: its entry and result logged at level 5, its failed step at
// level 1, all of it inside the device lock under its own name.
template <class Body>
BOOL KQ4100PanelOperation(CIoObject* io, AccessCtrlObject* lock, const char* name, Body&& body) {
  // Logged before the device is checked or the lock is taken, so a call that stops at either still
  // leaves its entry in the log.
  DebugPrint(pDebugLog, 5, "CKQ4100::%s", name);
  const std::string label = std::string("CKQ4100::") + name;
  // RunSteps fills in the %s with the failed step and the %d with gErrorCode. The name becomes
  // part of the format, so it must not contain a percent sign.
  const std::string format = label + ". ** %s fail **, gErrorCode = %d";
  const BOOL result = RunSteps(format.c_str(), [&] {
    RequireBoundDevice(io, lock);
    // The lock is held until body returns or throws, so the several transfers of one operation
    // stay together.
    DeviceLockScope scope(lock, label.c_str());
    // The body reports failure in two ways: it throws through Step, FailStep or Require, or
    // returns false, as Read_Fax_Image does when no fax waits.
    return body();
  });
  DebugPrint(pDebugLog, 5, "CKQ4100::%s out = %d", name, result);
  return result;
}

DWORD LittleEndian(const BYTE* p, std::size_t size) { return static_cast<DWORD>(cdb::GetLittleEndian(p, size)); }

void PutLittle(std::vector<BYTE>& to, DWORD value, std::size_t size) {
  // Grows the vector first and then fills its last size bytes, so fields land in the file in the
  // order of the calls.
  to.resize(to.size() + size);
  cdb::PutLittleEndian(to.data() + to.size() - size, value, size);
}

// The 52-byte header of a fax image.
struct FaxHeader {
  DWORD bits;
  DWORD bytesPerRow;
  DWORD width;
  DWORD height;
  WORD xDpi;
  WORD yDpi;

  // Reads up to byte 27 and skips bytes 16 to 23. The image must be at least that long;
  // Read_Fax_Image has already refused one shorter than the 52-byte header.
  static FaxHeader Of(const BYTE* image) {
    return {LittleEndian(image, 4),
            LittleEndian(image + 4, 4),
            LittleEndian(image + 8, 4),
            LittleEndian(image + 12, 4),
            static_cast<WORD>(LittleEndian(image + 24, 2)),
            static_cast<WORD>(LittleEndian(image + 26, 2))};
  }
  // Must be checked before RowSize and PaletteEntries, which take it for granted that the depth is
  // one of these four.
  bool KnownDepth() const { return bits == 1 || bits == 4 || bits == 8 || bits == 24; }
  // A BMP row: the depth's bytes of a row, rounded up to a multiple of 4.
  ULONGLONG RowSize() const {
    // Counted in 64 bits, because a width from the device times 3 may not fit in 32. Ten pixels
    // take 2 bytes at depth 1, padded to 4, and 30 bytes at depth 24, padded to 32.
    ULONGLONG bytes = 0;
    switch (bits) {
      case 1:
        bytes = (ULONGLONG{width} + 7) / 8;
        break;
      case 4:
        bytes = (ULONGLONG{width} + 1) / 2;
        break;
      case 8:
        bytes = width;
        break;
      default:
        bytes = ULONGLONG{width} * 3;
        break;
    }
    return (bytes + 3) / 4 * 4;
  }
  // Depth 1 gives 2 entries, depth 4 gives 16 and depth 8 gives 256; 24-bit pixels hold their
  // colours themselves.
  DWORD PaletteEntries() const { return bits == 24 ? 0 : 1u << bits; }
};

// The BMP file and information headers and the palette of a fax image.
std::vector<BYTE> BmpHeaders(const FaxHeader& h) {
  const DWORD entries = h.PaletteEntries();
  // The cast loses nothing, since WriteFaxBmp has refused images whose rows exceed 0xFFFFFF bytes
  // in all.
  const auto imageSize = static_cast<DWORD>(h.RowSize() * h.height);
  // The pixels start after the 14-byte file header, the 40-byte information header and 4 bytes for
  // each palette entry: 54 + 1024 = 1078 at depth 8.
  const DWORD offset = 4 * entries + 54;
  // An inch is 0.0254 m, so 200 dpi becomes 2000000 / 254 = 7874 dots per metre. DWORD arithmetic
  // is needed because the product does not fit in a WORD.
  const auto perMetre = [](WORD dpi) { return static_cast<DWORD>(DWORD{dpi} * 10000 / 254); };
  std::vector<BYTE> b{'B', 'M'};
  PutLittle(b, imageSize + offset, 4);
  PutLittle(b, 0, 4);
  PutLittle(b, offset, 4);
  PutLittle(b, 40, 4);
  PutLittle(b, h.width, 4);
  // A positive height means that the bottom row is stored first, which is why WriteFaxBmp walks
  // the rows backwards.
  PutLittle(b, h.height, 4);
  PutLittle(b, 1, 2);
  PutLittle(b, h.bits, 2);
  PutLittle(b, 0, 4);
  PutLittle(b, imageSize, 4);
  PutLittle(b, perMetre(h.xDpi), 4);
  PutLittle(b, perMetre(h.yDpi), 4);
  PutLittle(b, entries, 4);
  PutLittle(b, entries, 4);
  for (DWORD i = 0; i < entries; ++i) {
    BYTE gray = 0;
    // At depth 1, index 0 is white and 1 is black, so a set bit in the fax is a black dot.
    if (h.bits == 1) gray = i == 0 ? 255 : 0;
    // Steps of 16 would end at 240, so the last entry is set to 255 to give full white.
    if (h.bits == 4) gray = i < 15 ? static_cast<BYTE>(i * 16) : 255;
    if (h.bits == 8) gray = static_cast<BYTE>(i);
    // A palette entry is blue, green, red and a reserved zero; equal values make it gray.
    b.insert(b.end(), {gray, gray, gray, 0});
  }
  return b;
}

// Appends the BMP form of a fax image (header and rows) to a new file at path.
void WriteFaxBmp(const char* path, const BYTE* image, DWORD size) {
  const FaxHeader h = FaxHeader::Of(image);
  // The depth and size checks come before ResetFile, so an image that is refused leaves a file
  // already at path untouched.
  if (!h.KnownDepth()) FailStep("WriteNullBMP", STATUS_INVALID_PARAMETER);
  // The rows the header announces must lie within the image the device sent, and the BMP
  // must stay within its 32-bit sizes.
  const ULONGLONG rowsBytes = ULONGLONG{h.bytesPerRow} * h.height;
  // The subtraction cannot wrap, because Read_Fax_Image accepts only images of at least the
  // header's size.
  if (rowsBytes > size - kFaxHeaderSize || h.RowSize() * h.height > kMostOneTransfer)
    FailStep("Read 0x6B lpbuf", STATUS_INVALID_PARAMETER);
  // The caller's file, made new and not held: only the job's spill files stay held.
  Step(Platform().ResetFile(path), "CreateNewFile");
  const std::vector<BYTE> headers = BmpHeaders(h);
  Step(Platform().WriteToFile(path, static_cast<DWORD>(headers.size()), headers.data()), "WriteNullBMP");
  const auto rowSize = static_cast<DWORD>(h.RowSize());
  std::vector<BYTE> row(rowSize);
  // The last source row is written first: a height of 3 writes rows 2, 1, 0. The unsigned y runs
  // from height down to 1 and y - 1 is the row, so a height of 0 writes only the headers.
  for (DWORD y = h.height; y > 0; --y) {
    // Cleared for each row, so that the padding, and the rest of a source row shorter than the BMP
    // row, is zero and not left over from the row before.
    std::fill(row.begin(), row.end(), BYTE{0});
    const BYTE* source = image + kFaxHeaderSize + ULONGLONG{y - 1} * h.bytesPerRow;
    // The smaller length protects both sides: a longer source row is cut to the BMP row and a
    // shorter one is not read past its end.
    std::copy_n(source, std::min(rowSize, h.bytesPerRow), row.begin());
    // BMP stores blue before red, so the first and third byte of each pixel change places; the
    // padding at the end is left alone.
    if (h.bits == 24)
      for (DWORD x = 0; x + 3 <= std::min(rowSize, h.width * 3); x += 3) std::swap(row[x], row[x + 2]);
    Step(Platform().WriteToFile(path, rowSize, row.data()), "WriteToFile");
  }
}

}  // namespace

// ---- flash --------------------------------------------------------------------------------

void CKQ4100::ReadFlashInfo(FlashRAMInfo& info, const char* step) {
  // Fills info straight from the device and then turns its sizes from big-endian to host order in
  // place. A failed read throws under the caller's step name, so this must run inside an
  // operation.
  std::memset(&info, 0, sizeof info);
  Step(ReadBlock(cdb::kDataTypeFlashInfo, &info, sizeof info, cdb::kRecordQualifier), step);
  // The record is packed: the sizes are read and written by value, never through a reference.
  const BYTE* sizes = reinterpret_cast<const BYTE*>(&info) + offsetof(FlashRAMInfo, FlashRamSize);
  for (std::size_t i = 0; i < sizeof info.FlashRamSize / sizeof(DWORD); ++i)
    info.FlashRamSize[i] = cdb::GetBigEndian(sizes + 4 * i, 4);
}

BOOL CKQ4100::Read_FlashRAM_Info(FlashRAMInfo* pInfo) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Read_FlashRAM_Info", [&] {
    Require(pInfo != nullptr, STATUS_INVALID_PARAMETER);
    ReadFlashInfo(*pInfo, "Read 0x6A");
    // Keeps the device's own length of the raw line before the size is replaced below.
    // Read_FlashRAM_Data reads the raw line by this value, so Read_FlashRAM_Info has to be called
    // before it.
    m_dwRawLineLength = pInfo->FlashRamSize[2];
    BYTE wire[kRawDataFormatSize] = {};
    Step(ReadBlock(cdb::kDataTypeRawDataFormat, wire, sizeof wire, cdb::kRecordQualifier), "Read 0x70");
    const CaliFormat format = CaliFormatFromWire(wire);
    pInfo->Ability1 |= kFlashAbilityRawLine;
    // The size shown to the caller is that of a full RGB line: 2 bytes per channel and 5100 pixels
    // give 30600. When the format reports 0 bytes per channel, the device's own size stays.
    if (format.bytesPerChannel != 0) pInfo->FlashRamSize[2] = DWORD{format.bytesPerChannel} * format.pixelPerLine * 3;
    return true;
  });
}

BOOL CKQ4100::Read_FlashRAM_Data(BYTE* pData, DWORD dwSize, BYTE byType) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Read_FlashRAM_Data", [&] {
    Require(pData != nullptr || dwSize == 0, STATUS_INVALID_PARAMETER);
    // The raw line is read in one transfer whose length comes from the last Read_FlashRAM_Info,
    // not from dwSize; dwSize only limits what is copied out at the end.
    if (byType == kRawLineArea) {
      const DWORD length = m_dwRawLineLength;
      Require(length <= kMostOneTransfer, STATUS_INVALID_PARAMETER);
      std::unique_ptr<BYTE[]> line(new (std::nothrow) BYTE[length + 1]());
      Require(line != nullptr, STATUS_OUT_OF_MEMORY);
      Step(ReadBlock(cdb::kDataTypeRawData, line.get(), length, cdb::kRecordQualifier), "Read 0x71");
      const RawDataControl control = m_Page.RawControl();
      std::vector<BYTE> out(line.get(), line.get() + length);
      // Each of the first length / 3 bytes is written three times, so a line of 9 bytes beginning
      // a, b, c becomes aaabbbccc. It is read from line and written to out, as widening in place
      // would overwrite bytes still to be read.
      if (control.RawDataMode != kRawModeRgb) {
        // A gray line widened to RGB triples.
        for (DWORD i = 0; i < length / 3; ++i) std::fill_n(out.begin() + 3 * i, 3, line[i]);
      }
      if (length >= 3) {
        const DWORD at = length / 6 * 3;
        const std::string csv = plat::format("%d,%d,%d\n", out[at], out[at + 1], out[2]);
        DebugSaveFileBin(pDebugLog, 8, "GetRawData.csv", csv.data(), static_cast<DWORD>(csv.size()));
      }
      // The device's line length does not decide how much of the caller's buffer is written.
      std::copy_n(out.begin(), std::min(length, dwSize), pData);
      return true;
    }
    if (byType == kPhoneBookArea) {
      // This area is read with a single transfer, of at most kFlashReadPiece bytes even when
      // dwSize is larger.
      const DWORD length = std::min(dwSize, kFlashReadPiece);
      Step(ReadBlock(cdb::kDataTypeFlashData, pData, length, cdb::kRecordQualifier, byType), "Read 0x6B");
      DebugSaveFile(pDebugLog, 8, "ReadPhoneBook.epf");
      DebugSaveFileBin(pDebugLog, 8, "ReadPhoneBook.epf", pData, length);
      return true;
    }
    // No offset goes with a piece, so the pieces must be read in order and under one lock. The
    // last is as short as what remains, and a size of 0 reads nothing.
    for (DWORD done = 0; done < dwSize;) {
      const DWORD piece = std::min(dwSize - done, kFlashReadPiece);
      Step(ReadBlock(cdb::kDataTypeFlashData, pData + done, piece, cdb::kRecordQualifier, byType), "Read 0x6B");
      done += piece;
    }
    return true;
  });
}

BOOL CKQ4100::Write_FlashRAM_Data(const BYTE* pData, DWORD dwSize, BYTE byType) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Write_FlashRAM_Data", [&] {
    Require(pData != nullptr || dwSize == 0, STATUS_INVALID_PARAMETER);
    // Four bytes are logged in hexadecimal and as dotted decimals; this has no effect on what is
    // written.
    if (dwSize == 4)
      DebugPrint(pDebugLog, 5, "%#X.%#X.%#X.%#X , %d.%d.%d.%d", pData[0], pData[1], pData[2], pData[3], pData[0],
                 pData[1], pData[2], pData[3]);
    if (byType == kPanelArea && dwSize == kPhoneBookDumpSize) {
      DebugSaveFile(pDebugLog, 8, "WritePhoneBook.epf");
      DebugSaveFileBin(pDebugLog, 8, "WritePhoneBook.epf", pData, dwSize);
    }
    for (DWORD done = 0; done < dwSize;) {
      const DWORD piece = std::min(dwSize - done, kFlashReadPiece);
      // The area number goes as the qualifier here, unlike in the reads, where it is the reserved
      // byte. A failed piece ends the operation, and the pieces before it have already been sent.
      Step(SendBlock(cdb::kDataTypeFlashWrite, pData + done, piece, byType), "Send 0x86");
      done += piece;
    }
    return true;
  });
}

// ---- panel and application list -----------------------------------------------------------

BOOL CKQ4100::Read_Lcd_Information(void* pInfo) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Read_Lcd_Information", [&] {
    Require(pInfo != nullptr, STATUS_INVALID_PARAMETER);
    BYTE reply[kPanelReplySize] = {};
    Step(ReadBlock(cdb::kDataTypePanel, reply, sizeof reply, cdb::kRecordQualifier, 1), "Read 0xC1");
    // Of the 32 bytes received the caller gets 8, so pInfo must hold that many. Bytes 0, 1, 6 and
    // 7 are passed on as they are, and the two words between them are turned to host order.
    BYTE record[8] = {reply[0], reply[1], 0, 0, 0, 0, reply[6], reply[7]};
    const auto second = static_cast<WORD>(cdb::GetBigEndian(reply + 2, 2));
    const auto third = static_cast<WORD>(cdb::GetBigEndian(reply + 4, 2));
    std::memcpy(record + 2, &second, sizeof second);
    std::memcpy(record + 4, &third, sizeof third);
    std::memcpy(pInfo, record, sizeof record);
    return true;
  });
}

BOOL CKQ4100::Send_App_list_And_CheckSum(WORD wTotalSize, const void* pData) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Send_App_list_And_CheckSum", [&] {
    Require(pData != nullptr || wTotalSize == 0, STATUS_INVALID_PARAMETER);
    // The sends to this data type differ by qualifier: 1 for the list, 2 for the key and 0 for the
    // checksum. The list goes as one block, whose size the WORD parameter keeps below 64 KB.
    Step(SendBlock(cdb::kDataTypePanel, pData, wTotalSize, 1), "Send 0xC1");
    return true;
  });
}

BOOL CKQ4100::Send_App_list_Key() {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Send_App_list_Key", [&] {
    // Four characters are sent, without the terminator of the literal.
    Step(SendBlock(cdb::kDataTypePanel, "laon", 4, 2), "Send 0xC1");
    return true;
  });
}

BOOL CKQ4100::Send_App_List(DWORD dwChecksum) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Send_App_List", [&] {
    BYTE block[4] = {};
    // Only the low 16 bits are sent, high byte first, and the last two bytes stay zero: 0x12345678
    // goes as 56 78 00 00.
    cdb::PutBigEndian(block, dwChecksum & 0xFFFF, 2);
    Step(SendBlock(cdb::kDataTypePanel, block, sizeof block, 0), "Send 0xC1");
    return true;
  });
}

BOOL CKQ4100::Read_App_List(DWORD* pdwChecksum) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Read_App_List", [&] {
    Require(pdwChecksum != nullptr, STATUS_INVALID_PARAMETER);
    // The four bytes are stored as the device sends them; no byte order is changed here.
    Step(ReadBlock(cdb::kDataTypePanel, pdwChecksum, sizeof *pdwChecksum, 0), "Read 0xC1");
    return true;
  });
}

BOOL CKQ4100::Get_LCD_String(char* pszString, BYTE* pbyLength) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Get_LCD_String", [&] {
    Require(pszString != nullptr && pbyLength != nullptr, STATUS_INVALID_PARAMETER);
    FlashRAMInfo info;
    ReadFlashInfo(info, "Read 0x6a");
    // The panel area starts with FlashRamSize[0] bytes that are not part of the text; the text
    // follows them and is FlashRamSize[1] bytes long.
    const DWORD before = info.FlashRamSize[0];
    const DWORD text = info.FlashRamSize[1];
    // On entry *pbyLength is the room in the caller's buffer. This check also proves that the text
    // length fits in a BYTE, which the cast on return needs.
    if (*pbyLength < text) FailStep("*Length < tempFlashRamInfo.FlashRamSize[1]", STATUS_NOT_SUPPORTED);
    if (before > kMostOneTransfer - text) FailStep("Read 0x6b", STATUS_INVALID_PARAMETER);
    std::unique_ptr<BYTE[]> area(new (std::nothrow) BYTE[before + text + 1]());
    Require(area != nullptr, STATUS_OUT_OF_MEMORY);
    // The read starts at the beginning of the area, so the bytes before the text are fetched with
    // it and skipped in the copy.
    Step(ReadBlock(cdb::kDataTypeFlashData, area.get(), before + text, cdb::kRecordQualifier, kPanelArea), "Read 0x6b");
    // Only the text itself is copied and no terminator is added; the caller goes by the returned
    // length.
    std::memcpy(pszString, area.get() + before, text);
    *pbyLength = static_cast<BYTE>(text);
    return true;
  });
}

BOOL CKQ4100::Set_LCD_String(const char* pszString, BYTE byLength) {
  // Refused before the lock is taken, so a text over 80 bytes causes no traffic with the device.
  if (byLength > kDisplayTextMax) {
    gErrorCode = STATUS_BAD_ARGUMENT;
    return 0;
  }
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Set_LCD_String", [&] {
    Require(pszString != nullptr || byLength == 0, STATUS_INVALID_PARAMETER);
    // Three fixed bytes and the length come before the text, so a two-character text makes a block
    // of 6 bytes.
    std::vector<BYTE> block = {0x00, 0xFF, 0xFF, byLength};
    block.insert(block.end(), pszString, pszString + byLength);
    Step(SendBlock(cdb::kDataTypeFlashWrite, block.data(), static_cast<DWORD>(block.size()), 0), "Send 0x86");
    return true;
  });
}

BOOL CKQ4100::Set_ControlPanel_Parm(BYTE byIndex, BYTE byValue) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Set_ControlPanel_Parm", [&] {
    BYTE block[3] = {0xFF, 0x00, 0x00};
    // The parameters lie in reverse order, index 0 in the last byte. Index 1 with value 5 sends FF
    // 05 00; the bytes not chosen keep the values above, and an index over 2 changes none of them.
    if (byIndex <= 2) block[2 - byIndex] = byValue;
    Step(SendBlock(cdb::kDataTypeFlashWrite, block, sizeof block, 0), "Send 0x86");
    return true;
  });
}

BOOL CKQ4100::Get_ControlPanel_Parm(BYTE byIndex, BYTE* pbyValue) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Get_ControlPanel_Parm", [&] {
    Require(pbyValue != nullptr, STATUS_INVALID_PARAMETER);
    const BYTE mode = Plan().FW.ScanParam.ScanMode;
    // True when no matrix has been set since the last Set_Scan_Parameter. Set_Color_Matrix sets
    // the flag itself, so further calls for the same scan do not send the matrix again.
    if (m_bColorMatrix == 0 && (mode == SCANMODE_GRAY || mode == SCANMODE_COLOR)) {
      // The unit matrix: the device's colours as they are.
      BYTE matrix[2 + 9 * 4] = {};
      const WORD count = 3;
      std::memcpy(matrix, &count, sizeof count);
      for (int i = 0; i < 3; ++i) {
        const LONG one = 10000;
        // The diagonal elements are numbers 0, 4 and 8 of the nine, at bytes 2, 18 and 34. 10000
        // stands for 1.0 in the scale that Set_Color_Matrix expects.
        std::memcpy(matrix + 2 + 4 * (4 * i), &one, sizeof one);
      }
      Step(Set_Color_Matrix(matrix), "SetColorMatrix");
    }
    FlashRAMInfo info;
    ReadFlashInfo(info, "Set 0x6a");
    const DWORD before = info.FlashRamSize[0];
    const DWORD text = info.FlashRamSize[1];
    // The three parameters lie in the area's first bytes; a shorter area has none to give.
    if (before > kMostOneTransfer - text || before + text < 3) FailStep("Read 0x6B", STATUS_INVALID_PARAMETER);
    std::unique_ptr<BYTE[]> area(new (std::nothrow) BYTE[before + text]());
    Require(area != nullptr, STATUS_OUT_OF_MEMORY);
    Step(ReadBlock(cdb::kDataTypeFlashData, area.get(), before + text, 0, kPanelArea), "Read 0x6B");
    // The same reversed order as in Set_ControlPanel_Parm. For an index over 2 the operation
    // succeeds and *pbyValue is left as it was.
    if (byIndex <= 2) *pbyValue = area[2 - byIndex];
    return true;
  });
}

// ---- firmware -----------------------------------------------------------------------------

BOOL CKQ4100::Detect_Firmware_Status(void* pStatus) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Detect_Firmware_Status", [&] {
    Require(pStatus != nullptr, STATUS_INVALID_PARAMETER);
    auto* status = static_cast<BYTE*>(pStatus);
    Step(ReadBlock(cdb::kDataTypeFirmware, status, kFirmwareStatusSize, cdb::kRecordQualifier), "Read 0x90");
    // The caller gets bytes 0 and 6 exchanged, so the byte that Download_Firmware tests as
    // status[0] is at index 6 here. The buffer must hold 8 bytes.
    std::swap(status[0], status[6]);
    return true;
  });
}

BOOL CKQ4100::Get_Firmware_Version(void* pVersion) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Get_Firmware_Version", [&] {
    Require(pVersion != nullptr, STATUS_INVALID_PARAMETER);
    auto* record = static_cast<BYTE*>(pVersion);
    // The caller's record must be 512 bytes. Clearing it first supplies the terminators of the
    // strings copied below and leaves the first 32 bytes zero.
    std::memset(record, 0, kFirmwareVersionRecord);
    BYTE reply[kFirmwareVersionReply] = {};
    Step(ReadBlock(cdb::kDataTypeFirmwareVersion, reply, sizeof reply, cdb::kRecordQualifier), "Read 0x52");
    for (DWORD i = 0; i < 4; ++i) {
      const char* text = reinterpret_cast<const char*>(reply + kVersionString * i);
      // Each string is looked for only within its own 64 bytes, since it may fill them without a
      // terminator, and is cut to 31 characters so that a zero remains in its 32-byte slot.
      const std::size_t length = std::min<std::size_t>(strnlen(text, kVersionString), kVersionSlot - 1);
      // Slot 0 is skipped: the four strings land at 32, 64, 96 and 128.
      std::memcpy(record + kVersionSlot * (i + 1), text, length);
    }
    return true;
  });
}

std::string CKQ4100::FirmwareFileName(const std::string& model) {
  const bool pathCharacter = std::any_of(model.begin(), model.end(), [](char c) {
    // The cast to unsigned char keeps bytes from 0x80 up from counting as control characters where
    // char is signed.
    return static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
  });
  if (model.empty() || pathCharacter || model.find("..") != std::string::npos || model == ".") return {};
  std::u16string folder;
  plat::fs::shellFolderPath(plat::fs::ShellFolder::System, folder);
  if (folder.empty()) return {};
  // The separator is added only if the folder does not end in one, as a drive's root does.
  if (folder.back() != u'\\') folder += u'\\';
  return plat::toUtf8(folder) + model + ".bin";
}

DWORD CKQ4100::VersionNumber(const char* text) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  // The tests run from left to right and stop at the first mismatch, so a shorter text is not read
  // past its terminator: "1.2" fails at text[3] and gives 0, while "1.23" gives 123.
  if (!digit(text[0]) || text[1] != '.' || !digit(text[2]) || !digit(text[3])) return 0;
  return DWORD(text[0] - '0') * 100 + DWORD(text[2] - '0') * 10 + DWORD(text[3] - '0');
}

BOOL CKQ4100::Download_Firmware(const char*) {
  // The file name passed in is not used; the file is found from the model name in the device's
  // inquiry data.
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Download_Firmware", [&] {
    BYTE status[kFirmwareStatusSize] = {};
    Step(ReadBlock(cdb::kDataTypeFirmware, status, sizeof status, cdb::kRecordQualifier), "Read 0x90 FWstatus");
    // A first status byte of 0 means that no download is wanted, and the operation succeeds
    // without opening a file.
    if (status[0] == 0) return true;
    DebugPrint(pDebugLog, 1, "Need to download FW");
    BYTE inquiry[kInquiryCacheSize] = {};
    Step(pScannerIO->InquiryCmd(inquiry, sizeof inquiry, 0), "Read inquiry");
    Step(pScannerIO->TestUnitCmd(0), "test unit ready");
    // In standard inquiry data the product name is the 16 bytes from 16 on, padded with spaces,
    // and the revision text begins at 32.
    std::string model(reinterpret_cast<const char*>(inquiry + 16), kModelLength);
    // For a name of spaces only, find_last_not_of returns npos and npos + 1 is 0, so the whole
    // text is erased and FirmwareFileName then returns an empty name.
    model.erase(model.find_last_not_of(' ') + 1);
    model.erase(std::find(model.begin(), model.end(), '\0'), model.end());
    const std::string fileName = FirmwareFileName(model);
    DebugPrint(pDebugLog, 1, "binFileName = %s", fileName);
    std::ifstream file;
    // An empty name leaves the stream closed, so an unusable model name and a missing file end in
    // the same branch below.
    if (!fileName.empty()) file.open(plat::fs::toHostPath(plat::toUtf16(fileName)), std::ios::binary);
    if (!file.is_open()) {
      // No firmware for this device: the download failed, whatever the unit says after it.
      gErrorCode = STATUS_NO_FIRMWARE_FILE;
      if (!pScannerIO->TestUnitCmd(0)) FailStep("TestUnitCmd after FW disappear");
      FailStep("Open firmware file", STATUS_NO_FIRMWARE_FILE);
    }
    file.seekg(0, std::ios::end);
    const std::streamoff fileSize = file.tellg();
    file.seekg(0, std::ios::beg);
    // Four bytes of the largest transfer are kept free for the checksum that follows the file.
    if (fileSize < 0 || static_cast<ULONGLONG>(fileSize) > kMostOneTransfer - 4)
      FailStep("ReadFile", STATUS_INVALID_PARAMETER);
    const auto size = static_cast<DWORD>(fileSize);
    std::unique_ptr<BYTE[]> code(new (std::nothrow) BYTE[size + 4]());
    if (code == nullptr) FailStep("Allocate firmwareCode", STATUS_OUT_OF_MEMORY);
    if (!file.read(reinterpret_cast<char*>(code.get()), size)) FailStep("ReadFile", STATUS_TRANSFER_FAILED);
    file.close();
    if (plat::fs::getPrivateProfileInt(u"CALI_INFO", u"CheckFirmVersion", 1, u"win.ini") == 0) return true;
    // The file carries the model's name; the version stands 16 bytes after it.
    const BYTE* begin = code.get();
    const BYTE* end = begin + size;
    // The name is compared without regard to case. It cannot be empty here, because an empty name
    // would have given no file to open.
    const BYTE* found = std::search(begin, end, model.begin(), model.end(), [](BYTE a, char b) {
      return std::tolower(a) == std::tolower(static_cast<unsigned char>(b));
    });
    if (found == end) FailStep("Firmware file is not for this model", STATUS_NO_FIRMWARE_FILE);
    char fileVersion[4] = {};
    const auto versionAt = static_cast<std::size_t>(found - begin) + model.size() + kVersionDistance;
    // A name too near the end of the file leaves fileVersion zero, which VersionNumber turns into
    // 0. With a 6-character name found at 100, the version is read at 122.
    if (versionAt + sizeof fileVersion <= size) std::memcpy(fileVersion, begin + versionAt, sizeof fileVersion);
    const DWORD onBoard = VersionNumber(reinterpret_cast<const char*>(inquiry + 32));
    DebugPrint(pDebugLog, 1, "FW OnBoardVer=%d, FileVer=%d", onBoard, VersionNumber(fileVersion));
    DWORD sum = 0;
    // The sum fits in 32 bits: at most 16777211 bytes of 255 each come to 4278188805.
    for (DWORD i = 0; i < size; ++i) sum += code[i];
    // The checksum goes big-endian into the four extra bytes allocated behind the file, and both
    // are sent as one block.
    cdb::PutBigEndian(code.get() + size, sum, 4);
    Step(SendBlock(cdb::kDataTypeFirmware, code.get(), size + 4, 0), "Send 0x90 FWcode");
    Step(pScannerIO->TestUnitCmd(0), "last test unit ready");
    return true;
  });
}

// ---- fax ----------------------------------------------------------------------------------

BOOL CKQ4100::Read_Fax_Image(const char* pszPath, char* pszName) {
  return KQ4100PanelOperation(pScannerIO, pAccCtrl.get(), "Read_Fax_Image", [&] {
    Require(pszPath != nullptr && pszName != nullptr, STATUS_INVALID_PARAMETER);
    BYTE info[kFaxInfoSize] = {};
    Step(ReadBlock(cdb::kDataTypeFlashData, info, sizeof info, cdb::kRecordQualifier, kFaxArea), "Read 0x6B");
    // The first four bytes give the image's size and the 36 after them its name; unlike the flash
    // sizes, fax numbers are little-endian.
    const DWORD size = LittleEndian(info, 4);
    if (size == 0) {
      // Nothing waits: no failure, and the status says so rather than an earlier one.
      DebugPrint(pDebugLog, 5, "CKQ4100::Read_Fax_Image, no fax waits");
      gErrorCode = 0;
      // The caller gets 0 as for a failure; gErrorCode tells the two apart.
      return false;
    }
    const char* name = reinterpret_cast<const char*>(info + 4);
    // Copies at most 36 characters and no terminator, so pszName must have that much room and be
    // cleared beforehand if it is to be read as a string.
    std::memcpy(pszName, name, strnlen(name, kFaxNameSize));
    // The image comes in one READ, and must at least hold its header.
    if (size > kMostOneTransfer || size < kFaxHeaderSize) FailStep("Read 0x6B lpbuf", STATUS_INVALID_PARAMETER);
    std::unique_ptr<BYTE[]> image(new (std::nothrow) BYTE[size]());
    if (image == nullptr) FailStep("Allocate lpbuf", STATUS_OUT_OF_MEMORY);
    // The same area is read a second time, now for the whole image; the device lock is held across
    // both reads.
    Step(ReadBlock(cdb::kDataTypeFlashData, image.get(), size, cdb::kRecordQualifier, kFaxArea), "Read 0x6B lpbuf");
    WriteFaxBmp(pszPath, image.get(), size);
    return true;
  });
}
