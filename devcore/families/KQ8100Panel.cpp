// The KQ8100 family's raw data, flash, backup and panel operations: the raw-data parameters,
// format, data and statistics, the flash RAM, the multifunction flash, the backup store,
// the panel information, the application list and its key, the finish notification and the
// fax board data. Every operation that reaches the device holds the device lock for it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devcore/families/KQ8100.h"
#include "devcore/records/AbilityRecords.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/Calibration.h"
#include "devcore/scanner/Flash.h"
#include "devcore/transport/KovrBlock.h"
#include "devcore/transport/UsbKQ8100.h"

using kq8100::StepFailed;

namespace {

// Upper bound for one raw read command, unless a single line is longer; see ReadRawChunks.
constexpr DWORD kRawChunkLimit = 256 * 1024;
// The raw parameters' own code for colour, as Send_Raw_Data_Control stores it, not a SCANMODE
// value.
constexpr DWORD kRawModeColour = 5;
// Bits of the format's Ability field. With this one the channels are fetched by separate commands,
// numbered 1 to 3.
constexpr WORD kAbilityPerChannel = 0x01;
// Set when the device has no raw data to give; both raw data readers then stop with
// STATUS_NO_RAW_DATA.
constexpr WORD kAbilityNoRawData = 0x02;
// FirstEffPixel and LastEffPixel bound the statistics; this takes precedence over the side edge.
constexpr WORD kAbilityEffectiveRange = 0x08;
// The statistics start at SideEdgePixel instead of pixel 0.
constexpr WORD kAbilitySideEdge = 0x10;
constexpr DWORD kFlashEntrySize = 32;
constexpr DWORD kFlashOperationSize = 64;
constexpr DWORD kBackupInfoSize = 20;
// Ten 32-bit words, of which Read_Lcd_Information uses the first six.
constexpr DWORD kPanelAnswerSize = 40;
constexpr DWORD kPanelRecordSize = 8;
// The most raw bytes one line of the statistics may hold.
constexpr DWORD kRawLineLimit = 1u << 20;

template <class Body>
BOOL KQ8100PanelOperation(CIoObject* io, AccessCtrlObject* lock, const char* name, Body&& body) {
  // The format receives the operation's label, the failed step and gErrorCode, in that order.
  return kq8100::LockedOperation(io, lock, name, "%s. ** %s **, gErrorCode = %d", std::forward<Body>(body));
}

// Ends the operation by an exception that LockedOperation catches, so call it from inside an
// operation's body. Code 0 keeps gErrorCode as it stands, which suits a failed command; a check
// made on the host has to pass its own code, or the log shows an unrelated one.
void Fail(const char* step, DWORD code = 0) {
  if (code != 0) gErrorCode = code;
  throw StepFailed{step};
}

// Keeps the high byte of every 16-bit sample.
void Discard_16bit_2_8bit(const BYTE* source, BYTE* target, std::size_t targetSize) {
  // The source must hold twice targetSize bytes. Samples are little-endian, so the high byte is
  // the second: 0x12F0 arrives as F0 12 and becomes 0x12.
  for (std::size_t i = 0; i < targetSize; ++i) target[i] = source[2 * i + 1];
}

// Lines of one channel after the other (R, G, B) into interleaved RGB, pixels per line.
void Pack_8bit_ChannelPerChannel_to_RGB(BYTE* data, std::size_t size, std::size_t pixels) {
  const std::size_t group = pixels * 3;
  // A zero group would keep the loop below from advancing.
  if (group == 0) return;
  // The work is done in place, so a group is assembled here first; writing straight into data
  // would overwrite samples still to be read.
  std::vector<BYTE> line(group);
  // Bytes after the last complete group stay as they are.
  for (std::size_t at = 0; at + group <= size; at += group) {
    // With 4 pixels, the green sample of pixel 2 moves from offset 1 x 4 + 2 = 6 to 2 x 3 + 1 = 7.
    for (std::size_t i = 0; i < pixels; ++i)
      for (std::size_t k = 0; k < 3; ++k) line[i * 3 + k] = data[at + k * pixels + i];
    std::memcpy(data + at, line.data(), group);
  }
}

}  // namespace

// Writes the block field by field because its layout differs from the structure's in memory. Bytes
// 22 to 31 stay zero.
void MfpRawParameter::ToBytes(BYTE (&bytes)[kSize]) const {
  std::memset(bytes, 0, sizeof bytes);
  cdb::PutLittleEndian(bytes + 0, LineNumber, 2);
  cdb::PutLittleEndian(bytes + 2, Resolution, 2);
  cdb::PutLittleEndian(bytes + 4, ScanMode, 2);
  cdb::PutLittleEndian(bytes + 6, ScanSource, 2);
  std::memcpy(bytes + 8, Exposure, 4);
  std::memcpy(bytes + 12, Gain, 4);
  bytes[16] = Shading;
  bytes[17] = Flag;
  // Follows Flag directly, at offset 18; the compiler aligns the member to a multiple of four, so
  // a plain copy of the structure would put it elsewhere.
  cdb::PutLittleEndian(bytes + 18, CarriageSteps, 4);
}

void MfpRawFormat::FromBytes(const BYTE (&bytes)[kSize]) {
  // Field i lies at byte 2 x i, so 19 fields fill the 38 bytes. The enumeration names the first
  // seven; the others are kept without a name.
  for (std::size_t i = 0; i < FieldCount; ++i) Fields[i] = static_cast<WORD>(cdb::GetLittleEndian(bytes + 2 * i, 2));
}

// ---- raw data ------------------------------------------------------------------------------

BOOL CKQ8100::Shading_Calibration(BYTE byStatus) {
  // Values 0 to 3 are taken as given, others become 2. Nothing is sent here: the value travels
  // with the next block that Read_FlashRAM_Info sends.
  m_BRMFP_RawParameter.Shading = byStatus < 4 ? byStatus : 2;
  return 1;
}

// Prepares the stored parameters without reaching the device, hence no lock. Read_FlashRAM_Info
// sends them later. Shading is left alone, as Shading_Calibration sets it.
BOOL CKQ8100::Send_Raw_Data_Control(const RawDataControl* pControl) {
  return RunOperation([&] {
    Require(pControl != nullptr, STATUS_INVALID_PARAMETER);
    RawDataControl control;
    std::memcpy(&control, pControl, sizeof control);
    MfpRawParameter& p = m_BRMFP_RawParameter;
    DebugPrint(pDebugLog, 6, "m_BRMFP_RawParameter.LineNumber  = %d", p.LineNumber);
    // Fixed number of lines; the caller's record doesn't choose it.
    p.LineNumber = 10;
    p.Resolution = control.resolution;
    // An exposure of the record is a factor of 100; the device's field has 8 bits.
    p.Exposure[0] = static_cast<BYTE>(100 * control.rExposure);
    // An exposure of 1 becomes 100 and 2 becomes 200; from 2.56 on the product no longer fits the
    // byte.
    p.Exposure[1] = static_cast<BYTE>(100 * control.gExposure);
    p.Exposure[2] = static_cast<BYTE>(100 * control.bExposure);
    p.Exposure[3] = 100;
    // Gains are passed on unscaled, unlike the exposures; the fourth, for true gray, is fixed at
    // 100.
    p.Gain[0] = control.rGain;
    p.Gain[1] = control.gGain;
    p.Gain[2] = control.bGain;
    p.Gain[3] = 100;
    p.ScanSource = 0;
    p.Flag = 0;
    p.CarriageSteps = static_cast<DWORD>(control.carriageSteps);
    const BYTE mode = control.RawDataMode;
    // Without ability data the device counts as having no true gray, and gray scans use code 2.
    const bool trueGray =
        m_pAbilityEx != nullptr &&
        (reinterpret_cast<const ScannerAbilityEx*>(m_pAbilityEx.get())->ScannerCapability & 0x10) != 0;
    // The raw parameters' own mode codes: 0 one bit, 2 gray, 4 true gray, 5 colour.
    p.ScanMode = mode <= SCANMODE_HALFTONE ? 0 : mode == SCANMODE_GRAY ? (trueGray ? 4 : 2) : 5;
    return true;
  });
}

// Takes the block as an argument so that Get_Raw_Data_Info can send one of its own without
// disturbing the stored parameters.
void CKQ8100::SendRawParameter(const MfpRawParameter& parameter, const char* step) {
  BYTE bytes[MfpRawParameter::kSize];
  parameter.ToBytes(bytes);
  if (!Command(kovr::code::RawParameter, 0, bytes, sizeof bytes, true)) Fail(step);
}

// The format is filled after the command has succeeded, so a failure leaves the previous one in
// place.
void CKQ8100::ReadRawFormat(MfpRawFormat& format, const char* step) {
  BYTE bytes[MfpRawFormat::kSize] = {};
  if (!Command(kovr::code::RawFormat, 0, bytes, sizeof bytes, false)) Fail(step);
  format.FromBytes(bytes);
  DebugPrint(pDebugLog, 6, "m_BRMFP_RawFormat.PixelPerLine        = %d", format[MfpRawFormat::PixelPerLine]);
  DebugPrint(pDebugLog, 6, "m_BRMFP_RawFormat.LineCount           = %d", format[MfpRawFormat::LineCount]);
  DebugPrint(pDebugLog, 6, "m_BRMFP_RawFormat.BitsPerPixel        = %d", format[MfpRawFormat::BitsPerPixel]);
  DebugPrint(pDebugLog, 6, "m_BRMFP_RawFormat.Ability             = %d", format[MfpRawFormat::Ability]);
}

// Sends the stored parameters, then reads the format that answers them; the order matters because
// the format depends on what was sent. The format is kept in the object, where Read_FlashRAM_Data
// finds it, so this call has to come before that one.
BOOL CKQ8100::Read_FlashRAM_Info(FlashRAMInfo* pInfo) {
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Read_FlashRAM_Info", [&] {
    Require(pInfo != nullptr, STATUS_INVALID_PARAMETER);
    FlashRAMInfo info{};
    SendRawParameter(m_BRMFP_RawParameter, "SendRawParameter (0x0027) buffer=m_BRMFP_RawParameter fail");
    ReadRawFormat(m_BRMFP_RawFormat, "Read Raw Format (0x1005) buffer=m_BRMFP_RawFormat fail");
    info.Ability1 |= 4;
    info.BytesPerUnit = 1;
    // Counts 8-bit samples, whatever BitsPerPixel says, because Read_FlashRAM_Data reduces wider
    // samples to 8 bits. 5000 pixels by 10 lines give 50000, in colour 150000. The cast comes
    // first so that the product isn't computed as a signed int.
    DWORD size = DWORD{m_BRMFP_RawFormat[MfpRawFormat::PixelPerLine]} * m_BRMFP_RawFormat[MfpRawFormat::LineCount];
    if (m_BRMFP_RawParameter.ScanMode == kRawModeColour) size *= 3;
    info.FlashRamSize[2] = size;
    DebugPrint(pDebugLog, 2, "pFlashRAMInfo->BytesPerUnit     = %d", info.BytesPerUnit);
    DebugPrint(pDebugLog, 2, "pFlashRAMInfo->Ability1         = 0x%02x", info.Ability1);
    for (int i = 0; i < 8; ++i)
      DebugPrint(pDebugLog, 2, "pFlashRAMInfo->FlashRamSize[%d] = %d", i, DWORD{info.FlashRamSize[i]});
    std::memcpy(pInfo, &info, sizeof info);
    return true;
  });
}

// Fetches size bytes of one channel, 0 standing for all of them together. bytesPerLine must not be
// 0, as it is a divisor. Lines of 15000 bytes give chunks of 17 lines, 255000 bytes, so 600000
// bytes take three commands: 255000, 255000 and 90000.
void CKQ8100::ReadRawChunks(BYTE* data, DWORD size, WORD channel, DWORD bytesPerLine) {
  // Whole lines up to 256 KiB a command; a line longer than that goes alone.
  const DWORD chunk = std::max(bytesPerLine, kRawChunkLimit / bytesPerLine * bytesPerLine);
  for (DWORD done = 0; done < size;) {
    const DWORD piece = std::min(chunk, size - done);
    // The command carries the channel but no offset, so the pieces have to be requested in
    // sequence.
    if (!Command(kovr::code::ReadRaw, channel, data + done, piece, false)) Fail("ReadRawData (0x1006) fail");
    done += piece;
  }
}

// Relies on the format that Read_FlashRAM_Info stored and on the scan mode it sent. dwSize counts
// the 8-bit samples delivered, not the bytes transferred. The type is logged and otherwise unused.
BOOL CKQ8100::Read_FlashRAM_Data(BYTE* pData, DWORD dwSize, BYTE byType) {
  DebugPrint(pDebugLog, 5, "CKQ8100::Read_FlashRAM_Data, dwSize = %ld, type = %d", dwSize, byType);
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Read_FlashRAM_Data", [&] {
    Require(pData != nullptr || dwSize == 0, STATUS_INVALID_PARAMETER);
    const MfpRawFormat& f = m_BRMFP_RawFormat;
    const bool colour = m_BRMFP_RawParameter.ScanMode == kRawModeColour;
    const DWORD bits = f[MfpRawFormat::BitsPerPixel];
    // 5000 pixels of 48 bits give 30000 bytes.
    const DWORD bytesPerLine = DWORD{f[MfpRawFormat::PixelPerLine]} * bits / 8;
    // BitsPerPixel covers all three samples in colour, so 48 there and 16 in gray both mean 16
    // bits a sample.
    const bool discard = colour ? bits >= 48 : bits >= 16;
    DebugPrint(pDebugLog, 6, "bColor=%d, BytesPerLine=%d, bNeedDiscard=%d", colour ? 1 : 0, bytesPerLine,
               discard ? 1 : 0);
    if ((f[MfpRawFormat::Ability] & kAbilityNoRawData) != 0) Fail("**NO RAW DATA**", STATUS_NO_RAW_DATA);
    // Without a format (none read yet, or one with no pixels or bits) there is no line to
    // read in; a sample wider than 16 bits has no reduction to 8 bits.
    if (bytesPerLine == 0 || (colour ? bits > 48 : bits > 16)) Fail("**NO RAW FORMAT**", STATUS_NO_RAW_DATA);
    // Two bytes are read for every one delivered when samples are reduced. The product is formed
    // in 64 bits so that a dwSize of 0x80000000 or more is refused rather than wrapping to a small
    // buffer.
    const ULONGLONG bufferSize = discard ? 2ull * dwSize : dwSize;
    Require(bufferSize <= 0xFFFFFFFFull, STATUS_INVALID_PARAMETER);
    std::unique_ptr<BYTE[]> work;
    // Without a reduction the data goes straight into the caller's buffer, so a read that fails
    // midway can leave part of it filled.
    BYTE* target = pData;
    if (discard) {
      // The nothrow form turns a failed allocation into a named step with an error code.
      work.reset(new (std::nothrow) BYTE[static_cast<std::size_t>(bufferSize)]);
      if (!work) Fail("allocate pSrc fail", STATUS_OUT_OF_MEMORY);
      target = work.get();
    }
    const auto total = static_cast<DWORD>(bufferSize);
    if (colour && (f[MfpRawFormat::Ability] & kAbilityPerChannel) != 0) {
      DebugPrint(pDebugLog, 6, "CHANNEL_PER_CHANNEL.dwBufferSize =%d", total);
      const DWORD third = total / 3;
      for (WORD channel = 1; channel <= 3; ++channel)
        ReadRawChunks(target + (channel - 1) * third, third, channel, bytesPerLine);
      if (discard) Discard_16bit_2_8bit(target, pData, dwSize);
      Pack_8bit_ChannelPerChannel_to_RGB(pData, dwSize, f[MfpRawFormat::PixelPerLine]);
    } else {
      DebugPrint(pDebugLog, 6, "Raw data.dwBufferSize =%d", total);
      ReadRawChunks(target, total, 0, bytesPerLine);
      // The reduction comes before any reordering, because the packing function works on one byte
      // a sample.
      if (discard) Discard_16bit_2_8bit(target, pData, dwSize);
      if (colour && (InquiryData.AbilityEx2 & kAbilityEx2Planar) != 0)
        Pack_8bit_ChannelPerChannel_to_RGB(pData, dwSize, f[MfpRawFormat::PixelPerLine]);
    }
    return true;
  });
}

// Sends the whole buffer in one command; the type is logged and otherwise unused.
BOOL CKQ8100::Write_FlashRAM_Data(const BYTE* pData, DWORD dwSize, BYTE byType) {
  DebugPrint(pDebugLog, 5, "CKQ8100::Write_FlashRAM_Data, dwSize = %ld, type = %d", dwSize, byType);
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Write_FlashRAM_Data", [&] {
    // Command takes one untyped pointer for both directions, hence the cast; the final true marks
    // this as a send.
    if (!Command(kovr::code::WriteFlashRam, 0, const_cast<BYTE*>(pData), dwSize, true)) Fail("Write FlashRAM (0x0028)");
    return true;
  });
}

// Reads a single colour line with fixed parameters and finds the smallest and largest sample of
// each channel, with their pixel positions.
BOOL CKQ8100::Get_Raw_Data_Info(RawDataInfo* pInfo) {
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Get_Raw_Data_Info", [&] {
    Require(pInfo != nullptr, STATUS_INVALID_PARAMETER);
    RawDataInfo info;
    std::memcpy(&info, pInfo, sizeof info);
    DebugPrint(pDebugLog, 5, "CScanner::Get_Raw_Data_Info in, PRNU method=%d", info.PRNUMethod);
    info.Ability1 = 3;
    // Starting values that real samples replace: an 8-bit sample is always below 65535. If no
    // sample is looked at, min stays above max.
    for (int k = 0; k < 3; ++k) {
      info.max[k] = 0;
      info.min[k] = 65535;
      info.ave[k] = 0;
    }
    // A local block: the parameters stored for Read_FlashRAM_Info stay as they are.
    MfpRawParameter own;
    own.LineNumber = 1;
    own.Resolution = 600;
    own.ScanMode = kRawModeColour;
    // Method 1 selects source 1, but 4 selects 3 and 5 selects 2; other methods use source 0.
    switch (info.PRNUMethod) {
      case 1:
        own.ScanSource = 1;
        break;
      case 4:
        own.ScanSource = 3;
        break;
      case 5:
        own.ScanSource = 2;
        break;
      default:
        own.ScanSource = 0;
        break;
    }
    std::fill(std::begin(own.Exposure), std::end(own.Exposure), BYTE{100});
    std::fill(std::begin(own.Gain), std::end(own.Gain), BYTE{100});
    own.Shading = 2;
    own.Flag = 1;
    SendRawParameter(own, "Send Raw Parameter (0x0027)");
    // Also local, so the format that a later Read_FlashRAM_Data depends on isn't replaced.
    MfpRawFormat format;
    ReadRawFormat(format, "Read Raw Format (0x1005)");
    const WORD ability = format[MfpRawFormat::Ability];
    if ((ability & kAbilityNoRawData) != 0) Fail("**NO RAW DATA**", STATUS_NO_RAW_DATA);
    const DWORD pixels = format[MfpRawFormat::PixelPerLine];
    const DWORD lineSize = DWORD{format[MfpRawFormat::BitsPerPixel]} * pixels / 8;
    // The device supplies this length, so it is bounded to 1 MiB before memory is allocated.
    // Refusing 0 also guarantees at least one pixel, without which pixels - 1 below would wrap
    // around.
    if (lineSize == 0 || lineSize > kRawLineLimit) Fail("**NO RAW FORMAT**", STATUS_NO_RAW_DATA);
    std::vector<BYTE> line(lineSize);
    bool planar = (InquiryData.AbilityEx2 & kAbilityEx2Planar) != 0;
    if ((ability & kAbilityPerChannel) != 0) {
      // At 24 bits a pixel a third is exactly one byte per pixel: 5000 pixels give 15000 bytes and
      // thirds of 5000, which is where the planar index expects each channel.
      const DWORD third = lineSize / 3;
      const char* steps[] = {"ReadRawData (0x1006) channel R", "ReadRawData (0x1006) channel G",
                             "ReadRawData (0x1006) channel B"};
      for (WORD c = 1; c <= 3; ++c)
        if (!Command(kovr::code::ReadRaw, c, line.data() + (c - 1) * third, third, false)) Fail(steps[c - 1]);
      // Channels read separately lie one after the other, whatever the inquiry data says.
      planar = true;
    } else if (!Command(kovr::code::ReadRaw, 0, line.data(), lineSize, false)) {
      Fail("ReadRawData (0x1006)");
    }
    DWORD first = (ability & kAbilitySideEdge) != 0 ? format[MfpRawFormat::SideEdgePixel] : 0;
    DWORD last = pixels - 1;
    if ((ability & kAbilityEffectiveRange) != 0) {
      first = format[MfpRawFormat::FirstEffPixel];
      // Held to the last pixel of the line in case the device reports a range that goes beyond it.
      last = std::min<DWORD>(format[MfpRawFormat::LastEffPixel], pixels - 1);
    }
    // 8-bit samples: pixel i's channel k at i x 3 + k interleaved, at k x pixels + i planar;
    // a sample outside the line read is not looked at.
    const DWORD end = planar ? last : last + 1;
    for (DWORD i = first; i < end; ++i) {
      for (DWORD k = 0; k < 3; ++k) {
        const std::size_t at = planar ? std::size_t{k} * pixels + i : std::size_t{i} * 3 + k;
        if (at >= line.size()) continue;
        const WORD sample = line[at];
        // The comparison is strict, so the first of several equal extremes gives the position:
        // samples 7, 9, 9 put the maximum at pixel 1.
        if (sample > info.max[k]) {
          info.max[k] = sample;
          info.maxIndex[k] = static_cast<WORD>(i);
        }
        if (sample < info.min[k]) {
          info.min[k] = sample;
          info.minIndex[k] = static_cast<WORD>(i);
        }
      }
    }
    DebugPrint(pDebugLog, 5, "pRawInfo->Ability1=0x%X", DWORD{info.Ability1});
    // The caller's record is replaced after all steps have succeeded.
    std::memcpy(pInfo, &info, sizeof info);
    return true;
  });
}

// ---- multifunction flash -------------------------------------------------------------------

BOOL CKQ8100::MFP_Read_FlashRAMInfo(void* pInfo) {
  // The caller puts the wanted flash type into the first four bytes of pInfo, and the matching
  // 32-byte entry replaces the whole buffer, which must therefore hold 32 bytes.
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "MFP_Read_FlashRAMInfo", [&] {
    Require(pInfo != nullptr, STATUS_INVALID_PARAMETER);
    BYTE wanted[kFlashEntrySize] = {};
    // Saves the type and clears the other 28 bytes, so a failure leaves the caller with the type
    // followed by zeros.
    std::memcpy(wanted, pInfo, 4);
    std::memcpy(pInfo, wanted, sizeof wanted);
    if (!pScannerIO->TestUnitCmd(0)) Fail("MFP_Read_FlashRAMInfo.TestUnitReady error");
    BYTE countBytes[4] = {};
    // Parameter 0 asks for the number of entries, parameter 1 for the entries themselves; the
    // first answer gives the size of the second.
    if (!Command(kovr::code::MfpFlashInfo, 0, countBytes, sizeof countBytes, false))
      Fail("ReadFlashRAMInfo count error");
    const auto count = static_cast<DWORD>(cdb::GetLittleEndian(countBytes, 4));
    DebugPrint(pDebugLog, 6, "MFP_Read_FlashRAMInfo. dwFlashRAMTypeCount = %d", count);
    // The count comes from the device: its entries must fit in what the host takes.
    if (ULONGLONG{count} * kFlashEntrySize > CUSB_KQ8100::kMaxStreamLength)
      Fail("ReadFlashRAMInfo count error", STATUS_TRANSFER_FAILED);
    std::vector<BYTE> entries(std::size_t{count} * kFlashEntrySize);
    // With no entries the second command is left out, and the search ends in the type not being
    // found.
    if (count != 0 && !Command(kovr::code::MfpFlashInfo, 1, entries.data(), static_cast<DWORD>(entries.size()), false))
      Fail("ReadFlashRAMInfo array error");
    const auto type = static_cast<DWORD>(cdb::GetLittleEndian(wanted, 4));
    for (DWORD i = 0; i < count; ++i) {
      const BYTE* e = entries.data() + std::size_t{i} * kFlashEntrySize;
      DebugPrint(pDebugLog, 6, "Type = %d", static_cast<DWORD>(cdb::GetLittleEndian(e, 4)));
      DebugPrint(pDebugLog, 6, "    Address   = 0x%08X", static_cast<DWORD>(cdb::GetLittleEndian(e + 4, 4)));
      DebugPrint(pDebugLog, 6, "    TotalSize = %d", static_cast<DWORD>(cdb::GetLittleEndian(e + 8, 4)));
      DebugPrint(pDebugLog, 6, "    UsedSize  = %d", static_cast<DWORD>(cdb::GetLittleEndian(e + 12, 4)));
      DebugPrint(pDebugLog, 6, "    Flag      = 0x%02X", e[24]);
    }
    for (DWORD i = 0; i < count; ++i) {
      const BYTE* e = entries.data() + std::size_t{i} * kFlashEntrySize;
      // The first entry of the type wins; later ones aren't considered.
      if (cdb::GetLittleEndian(e, 4) != type) continue;
      std::memcpy(pInfo, e, kFlashEntrySize);
      return true;
    }
    // Fail throws, so the return after it merely completes the function for the compiler.
    Fail("Type not found!", STATUS_FLASH_TYPE_MISSING);
    return false;
  });
}

BOOL CKQ8100::MFP_Read_FlashRAMData(DWORD dwAddress, void* pBuffer, DWORD dwSize) {
  DebugPrint(pDebugLog, 5, "CKQ8100::MFP_Read_FlashRAMData, dwAddress = %#08x, pBuffer = %#08x, dwSize = %ld",
             dwAddress, PointerForLog(pBuffer), dwSize);
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "MFP_Read_FlashRAMData", [&] {
    // A null buffer is accepted when no bytes are asked for.
    Require(pBuffer != nullptr || dwSize == 0, STATUS_INVALID_PARAMETER);
    // Clears the buffer up front, so a failure before the data command leaves zeros and not old
    // contents.
    if (dwSize != 0) std::memset(pBuffer, 0, dwSize);
    if (!pScannerIO->TestUnitCmd(0)) Fail("MFP_Read_FlashRAMData. TestUnit error");
    // The address goes ahead in a block of its own: four little-endian bytes, the other 60 zero.
    // It must be sent before the data command, which carries the size but no address.
    BYTE operation[kFlashOperationSize] = {};
    cdb::PutLittleEndian(operation, dwAddress, 4);
    if (!Command(kovr::code::FlashAddress, 0, operation, sizeof operation, true))
      Fail("MFP_Read_FlashRAMData. Send Flash RAM Operation parameter error");
    if (!Command(kovr::code::ReadMfpFlash, 0, pBuffer, dwSize, false))
      Fail("MFP_Read_FlashRAMData. Read FlashRAM Data error");
    return true;
  });
}

BOOL CKQ8100::MFP_Write_FlashRAMData(DWORD dwAddress, const void* pBuffer, DWORD dwSize) {
  DebugPrint(pDebugLog, 5, "CKQ8100::MFP_Write_FlashRAMData, dwAddress = %#08x, pBuffer = %#08x, dwSize = %ld",
             dwAddress, PointerForLog(pBuffer), dwSize);
  // The order is fixed: address, reservation, data, release. The reservation precedes the data so
  // that the device is held while its flash is written.
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "MFP_Write_FlashRAMData", [&] {
    if (!pScannerIO->TestUnitCmd(0)) Fail("MFP_Write_FlashRAMData.TestUnit error");
    BYTE operation[kFlashOperationSize] = {};
    cdb::PutLittleEndian(operation, dwAddress, 4);
    if (!Command(kovr::code::FlashAddress, 0, operation, sizeof operation, true))
      Fail("MFP_Write_FlashRAMData. Send FlashRAM OP Param error");
    if (!Command(kovr::code::ReserveMfp, 0, nullptr, 0, true)) Fail("MFP_Write_FlashRAMData. ReserveMFP error");
    if (!Command(kovr::code::WriteMfpFlash, 0, const_cast<void*>(pBuffer), dwSize, true))
      Fail("MFP_Write_FlashRAMData.Send FlashRAM Data error");
    if (!Command(kovr::code::ReleaseMfp, 0, nullptr, 0, true)) Fail("MFP_Write_FlashRAMData.ReleaseMFP error");
    return true;
  });
}

// ---- backup, panel, application list, finish, fax -----------------------------------------

BOOL CKQ8100::Read_Backup_Info(void* pInfo) {
  DebugPrint(pDebugLog, 5, "CScanner::Read_Backup_Info in, pInfo=0x%08x", PointerForLog(pInfo));
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Read_Backup_Info", [&] {
    // The caller's buffer must hold 20 bytes; it receives them as the device sent them, with no
    // conversion.
    Require(pInfo != nullptr, STATUS_INVALID_PARAMETER);
    BYTE info[kBackupInfoSize] = {};
    // Parameter 0 of the backup command reads this description, parameter 1 reads the data.
    if (!Command(kovr::code::Backup, 0, info, sizeof info, false)) Fail("Read Backup Info (0x1044)");
    std::memcpy(pInfo, info, sizeof info);
    // The type at offset 4 merely picks the log text: 0 is a copy, 1 a print, and another value is
    // logged as undefined without failing the call.
    const auto type = static_cast<DWORD>(cdb::GetLittleEndian(info + 4, 4));
    DebugPrint(pDebugLog, 6, "pBackupInfo->BDfileSize=%u", static_cast<DWORD>(cdb::GetLittleEndian(info, 4)));
    DebugPrint(pDebugLog, 6,
               type == 0   ? "pBackupInfo->BDfileType=%u (COPY)"
               : type == 1 ? "pBackupInfo->BDfileType=%u (PRINT)"
                           : "pBackupInfo->BDfileType=%u (**undefined**)",
               type);
    return true;
  });
}

BOOL CKQ8100::Read_Backup_Data(BYTE* pData, DWORD dwSize) {
  DebugPrint(pDebugLog, 5, "CScanner::Read_Backup_Data in, pData=0x%08x, dwSize = %d", PointerForLog(pData), dwSize);
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Read_Backup_Data", [&] {
    // Asks for exactly dwSize bytes in one command, straight into the caller's buffer.
    if (!Command(kovr::code::Backup, 1, pData, dwSize, false)) Fail("Read Backup Data (0x1044)");
    return true;
  });
}

BOOL CKQ8100::Send_Backup_Data_FinishedEvent(DWORD dwData) {
  DebugPrint(pDebugLog, 5, "CScanner::Send_Backup_Data_FinishedEvent in, dwData=%d", dwData);
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Send_Backup_Data_FinishedEvent", [&] {
    BYTE value[4];
    // Written byte by byte so that the order sent doesn't depend on the host.
    cdb::PutLittleEndian(value, dwData, 4);
    if (!Command(kovr::code::BackupFinished, 0, value, sizeof value, true)) Fail("Send Backup Finished (0x0044)");
    return true;
  });
}

BOOL CKQ8100::Read_Lcd_Information(void* pInfo) {
  DebugPrint(pDebugLog, 5, "CScanner::Read_Lcd_Information in pPannelInfo=0x%08x", PointerForLog(pInfo));
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Read_Lcd_Information", [&] {
    // The caller's buffer must hold the 8-byte record, not the 40-byte answer.
    Require(pInfo != nullptr, STATUS_INVALID_PARAMETER);
    if (!pScannerIO->TestUnitCmd(0)) Fail("Test Unit Ready");
    BYTE answer[kPanelAnswerSize] = {};
    if (!Command(kovr::code::PanelInfo, 0, answer, sizeof answer, false)) Fail("Read LCD Info (0x1040)");
    // Word i starts at byte 4 x i, so word 2, the width, is at byte 8.
    const auto word = [&](std::size_t i) { return cdb::GetLittleEndian(answer + 4 * i, 4); };
    // Packs six words into eight bytes: two single bytes, width and height with two bytes each,
    // then two more single bytes. Higher bits are cut off, so a word of 0x141 stored in a single
    // byte becomes 0x41.
    BYTE record[kPanelRecordSize] = {};
    record[0] = static_cast<BYTE>(word(0));
    record[1] = static_cast<BYTE>(word(1));
    const WORD width = static_cast<WORD>(word(2));
    const WORD height = static_cast<WORD>(word(3));
    std::memcpy(record + 2, &width, 2);
    std::memcpy(record + 4, &height, 2);
    record[6] = static_cast<BYTE>(word(4));
    record[7] = static_cast<BYTE>(word(5));
    // Copied last, so a failed command leaves the caller's record untouched.
    std::memcpy(pInfo, record, sizeof record);
    return true;
  });
}

BOOL CKQ8100::Send_App_list_And_CheckSum(WORD wTotalSize, const void* pData) {
  DebugPrint(pDebugLog, 5, "CScanner::Send_App_list_And_CheckSum in totalsizes=%u, pApplisRegisterInfoData=0x%08x",
             wTotalSize, PointerForLog(pData));
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Send_App_list_And_CheckSum", [&] {
    Require(pData != nullptr || wTotalSize == 0, STATUS_INVALID_PARAMETER);
    // Parameter 0 sends the list; Send_App_list_Key uses the same command code with parameter 1.
    // The data goes out as given, with no checksum computed here.
    if (!Command(kovr::code::AppList, 0, const_cast<void*>(pData), wTotalSize, true)) Fail("Send App List (0x0040)");
    return true;
  });
}

BOOL CKQ8100::Send_App_list_Key() {
  DebugPrint(pDebugLog, 5, "CScanner::Send_App_list_Key (write LAON)");
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Send_App_list_Key", [&] {
    if (!pScannerIO->TestUnitCmd(0)) Fail("Test Unit Ready");
    // Four characters without a terminating zero, so that sizeof key is the exact length to send.
    BYTE key[4] = {'L', 'A', 'O', 'N'};
    if (!Command(kovr::code::AppList, 1, key, sizeof key, true)) Fail("Send LAON fail");
    return true;
  });
}

BOOL CKQ8100::Send_Finish_Cmd() {
  DebugPrint(pDebugLog, 5, "CScanner::Send_Finish_Cmd in");
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Send_Finish_Cmd", [&] {
    // A command without data: the code alone carries the message.
    if (!Command(kovr::code::Finish, 0, nullptr, 0, true)) Fail("Finish (0x002A)");
    return true;
  });
}

BOOL CKQ8100::Send_Fax_Board_Data(WORD wType, DWORD dwLength, const void* pData) {
  // Tested before the lock is taken. A device without this capability bit gets no command, and the
  // caller still sees success.
  if (!HasCapability(1, 0x04)) return 1;
  return KQ8100PanelOperation(pScannerIO, pAccCtrl.get(), "Send_Fax_Board_Data", [&] {
    // The data type travels as the command's parameter, separate from the data.
    if (!Command(kovr::code::FaxBoard, wType, const_cast<void*>(pData), dwLength, true))
      Fail("Fax Board Data (0x0052)");
    return true;
  });
}
