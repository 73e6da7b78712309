// The KQ8100 family's NVRAM operations: the NVRAM record, its initialisation, the edge data
// and the calibration samples, each kept in the device's NVRAM tag stream. Every operation
// reads the whole stream, changes it in memory and writes it back whole.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "devcore/families/KQ8100.h"
#include "devcore/os/FixedText.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/scanner/Flash.h"
#include "devcore/scanner/Nvram.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/KovrBlock.h"
#include "platform/os/base/Text.h"

using kq8100::StepFailed;

namespace {

namespace nvtag {
// Several of these also serve as bases or range ends: BornYear + 1 and + 2 are the month and day,
// FBLeadingEdge + 1 to + 5 are the other edges, and JamCount ends a range that Initialize_NVM
// clears. Renumbering one therefore moves the tags counted from it.
constexpr DWORD SerialNumber = 0x10001;
constexpr DWORD ProductName = 0x10002;
constexpr DWORD IdentifyInfo = 0x10003;
constexpr DWORD FlatbedScanCount = 0x10004;
constexpr DWORD JamCount = 0x1000A;
constexpr DWORD FBLeadingEdge = 0x1000B;
constexpr DWORD PowerSavingTime = 0x10011;
constexpr DWORD BornYear = 0x10012;
constexpr DWORD FirstScanYear = 0x10015;
constexpr DWORD FirstScanDay = 0x10017;
constexpr DWORD VendorName = 0x10024;
constexpr DWORD MacAddress = 0x10025;
constexpr DWORD HostName = 0x10026;
}  // namespace nvtag

// The stream keeps the power saving time in seconds, the record in minutes.
constexpr DWORD kSecondsPerMinute = 60;
// In seconds, as the stream wants it: Read_NVM_Data reports 900 as 15 minutes.
constexpr DWORD kFactoryPowerSaving = 900;
constexpr std::size_t kNameSize = 16;
constexpr const char* kInitVendor = "Brontel";
constexpr const char* kDefaultModel = "KQ8100";

// The calibration blocks of the sensor positions, by SelectedCCD (1 to 5).
constexpr DWORD kSensorBlocks[] = {0x10018, 0x1002D, 0x10039, 0x10045, 0x10051};

// The models whose NVRAM carries a name of their own; others are "KQ8100".
struct ModelName {
  // Both numbers must match the USB ids of the selected device for the name to apply.
  WORD vid, pid;
  const char* name;
};
constexpr ModelName kModelNames[] = {
    {0x2F4C, 0x3001, "KQ8120"}, {0x2F4C, 0x3002, "KQ8150"}, {0x2F4C, 0x3003, "KQ8200"}};

// Copies at most most bytes of text into a string entry's data, cleared first.
void PutText(const TagHeader& entry, const std::string& text) {
  // Clearing the whole entry keeps the tail of a longer old text from surviving: "KQ8120" in a
  // 16-byte entry leaves ten zero bytes. A text as long as the entry fills it with no terminating
  // zero.
  std::memset(entry.pData, 0, entry.dwDataSize);
  std::memcpy(entry.pData, text.data(), std::min<std::size_t>(text.size(), entry.dwDataSize));
}

// Bounded by both the field and the entry. It adds no terminator and leaves the rest of the field
// alone, so it relies on the caller having zeroed the record.
void CopyTagText(char* field, std::size_t size, const TagHeader& entry) {
  std::memcpy(field, entry.pData, std::min<std::size_t>(size, entry.dwDataSize));
}

// The record's scalar fields and their tags: read by value, written by value.
struct ScalarField {
  DWORD tag;
  // Byte offset into NVMData, used by GetField and SetField.
  std::size_t offset;
  // Width in bytes. It must equal the member's size and can't exceed 8, because the value travels
  // through a ULONGLONG.
  std::size_t width;
  // False for the six edge values: Write_NVM_Data passes over them, so the edges in the stream
  // stay as Send_Edge_Data set them.
  bool written;
};
// Texts and the power saving time are missing here because they need a conversion; the switches of
// Read_NVM_Data and Write_NVM_Data handle them before falling back to this table.
const ScalarField kScalarFields[] = {
    {nvtag::FlatbedScanCount, offsetof(NVMData, FlatbedScanCount), 4, true},
    {0x10005, offsetof(NVMData, ADFSingleModeScanCount), 4, true},
    {0x10006, offsetof(NVMData, ADFDuplexModeScanCount), 4, true},
    {0x10007, offsetof(NVMData, PadScanCount), 4, true},
    {0x10008, offsetof(NVMData, RollerCount), 4, true},
    {0x10009, offsetof(NVMData, MultifeedCount), 4, true},
    {0x1000A, offsetof(NVMData, JamCount), 4, true},
    {0x1000B, offsetof(NVMData, LeadingEdgeFlatbed), 2, false},
    {0x1000C, offsetof(NVMData, SideEdgeFlatbed), 2, false},
    {0x1000D, offsetof(NVMData, LeadingEdgeADFFrontPage), 2, false},
    {0x1000E, offsetof(NVMData, SideEdgeADFFrontPage), 2, false},
    {0x1000F, offsetof(NVMData, LeadingEdgeADFRearPage), 2, false},
    {0x10010, offsetof(NVMData, SideEdgeADFRearPage), 2, false},
    {0x10012, offsetof(NVMData, BornYear), 2, true},
    {0x10013, offsetof(NVMData, BornMonth), 2, true},
    {0x10014, offsetof(NVMData, BornDay), 2, true},
    {0x10015, offsetof(NVMData, FirstScanYear), 2, true},
    {0x10016, offsetof(NVMData, FirstScanMonth), 2, true},
    {0x10017, offsetof(NVMData, FirstScanDay), 2, true},
};

// Fills the low bytes of a zeroed 64-bit value, which gives the right number on a little-endian
// host: a 2-byte member holding the bytes 02 01 comes back as 0x0102, or 258.
ULONGLONG GetField(const NVMData& record, std::size_t offset, std::size_t width) {
  ULONGLONG value = 0;
  std::memcpy(&value, reinterpret_cast<const BYTE*>(&record) + offset, width);
  return value;
}

// Stores the low width bytes and drops the rest: 0x12345 put into a 2-byte member becomes 0x2345.
void SetField(NVMData& record, std::size_t offset, std::size_t width, ULONGLONG value) {
  std::memcpy(reinterpret_cast<BYTE*>(&record) + offset, &value, width);
}

// An NVRAM operation, its failed step logged with the step's text and gErrorCode.
template <class Body>
BOOL NvramOperation(CIoObject* io, AccessCtrlObject* lock, const char* name, Body&& body) {
  return kq8100::LockedOperation(io, lock, name, "%s %s error=%d", std::forward<Body>(body));
}

}  // namespace

// Write_NVM_Data and Initialize_NVM call ReadStream directly instead, with step names of their own
// and without logging the entries.
void CKQ8100::GetNvramStreamData(std::vector<BYTE>& stream) {
  ReadStream(kovr::code::ReadNvram, stream, " Read Length error", "Read Data Stream");
  LogTagStream("NVRAM from FW:", stream, &NvramTagName);
}

// Throws StepFailed, which LockedOperation catches, so it must be called from inside an
// operation's body. The size sent equals the size read, since the operations change entries in
// place and don't resize the vector.
void CKQ8100::WriteNvramStream(std::vector<BYTE>& stream) {
  if (!Command(kovr::code::WriteNvram, 0, stream.data(), static_cast<DWORD>(stream.size()), true))
    throw StepFailed{"Write NVRAM"};
}

// Collects the entries in a local record and hands it over at the end. The order of tags in the
// stream doesn't matter, and tags the record has no member for are ignored.
BOOL CKQ8100::Read_NVM_Data(NVMData* pData) {
  DebugPrint(pDebugLog, 5, "CKQ8100::Read_NVM_Data, pNvmDat = 0x%08x", PointerForLog(pData));
  return NvramOperation(pScannerIO, pAccCtrl.get(), "Read_NVM_Data", [&] {
    Require(pData != nullptr, STATUS_INVALID_PARAMETER);
    // Zeroed because a tag missing from the stream leaves its member untouched, and because short
    // texts don't fill their fields.
    NVMData record{};
    std::vector<BYTE> stream;
    GetNvramStreamData(stream);
    TagWalker walker(stream.data(), stream.size());
    while (auto entry = walker.Next()) {
      switch (entry->dwTagIndex) {
        case nvtag::SerialNumber:
          CopyTagText(record.SN, cdb::kNvramSerialSize, *entry);
          break;
        case nvtag::ProductName:
          CopyTagText(record.FormalName, kNameSize, *entry);
          break;
        case nvtag::IdentifyInfo:
          CopyTagText(record.IdentifyInfo, kNameSize, *entry);
          break;
        case nvtag::PowerSavingTime:
          // Whole minutes, rounded down: 900 seconds give 15, 119 give 1.
          record.PowerSavingTime = static_cast<WORD>(GetTagValue(&*entry) / kSecondsPerMinute);
          break;
        default:
          for (const ScalarField& f : kScalarFields)
            if (f.tag == entry->dwTagIndex) SetField(record, f.offset, f.width, GetTagValue(&*entry));
          break;
      }
    }
    // Copied after the whole stream has been read, so a failed read leaves the caller's record as
    // it was.
    std::memcpy(pData, &record, sizeof record);
    return true;
  });
}

// Changes just the entries the stream already contains; a member whose tag the device doesn't list
// is dropped without an error. Tags unknown here go back as they were read. The qualifier is
// ignored.
BOOL CKQ8100::Write_NVM_Data(const NVMData* pData, WORD) {
  DebugPrint(pDebugLog, 5, "CKQ8100::Write_NVM_Data, pNvmDat = 0x%08x", PointerForLog(pData));
  return NvramOperation(pScannerIO, pAccCtrl.get(), "Write_NVM_Data", [&] {
    Require(pData != nullptr, STATUS_INVALID_PARAMETER);
    NVMData record;
    std::memcpy(&record, pData, sizeof record);
    std::vector<BYTE> stream;
    ReadStream(kovr::code::ReadNvram, stream, "Read NVRAM length", "Read NVRAM error");
    // With no entries there is nothing to change: the call succeeds without sending a write.
    if (stream.empty()) return true;
    TagWalker walker(stream.data(), stream.size());
    while (auto entry = walker.Next()) {
      switch (entry->dwTagIndex) {
        case nvtag::SerialNumber:
          PutText(*entry, std::string(FixedText(record.SN, cdb::kNvramSerialSize)));
          break;
        case nvtag::ProductName:
          PutText(*entry, std::string(FixedText(record.FormalName, kNameSize)));
          break;
        case nvtag::IdentifyInfo:
          PutText(*entry, std::string(FixedText(record.IdentifyInfo, kNameSize)));
          break;
        case nvtag::PowerSavingTime:
          // Back to seconds, 15 giving 900. Fractions of a minute don't survive a read and write
          // of the record: 119 seconds are read as 1 and written as 60.
          SetTagValue(&*entry, ULONGLONG{record.PowerSavingTime} * kSecondsPerMinute);
          break;
        default:
          for (const ScalarField& f : kScalarFields)
            if (f.tag == entry->dwTagIndex && f.written) SetTagValue(&*entry, GetField(record, f.offset, f.width));
          break;
      }
    }
    WriteNvramStream(stream);
    return true;
  });
}

// Resets the entries by tag: names, birth date and power saving time get new values, counters and
// first scan date become zero. The edge tags 0x1000B to 0x10010 and the calibration blocks match
// no branch and so keep their contents.
BOOL CKQ8100::Initialize_NVM(const NVMInitData* pRequest) {
  DebugPrint(pDebugLog, 5, "CKQ8100::Initialize_NVM, pNvmDat = 0x%08x", PointerForLog(pRequest));
  return NvramOperation(pScannerIO, pAccCtrl.get(), "Initialize_NVM", [&] {
    Require(pRequest != nullptr, STATUS_INVALID_PARAMETER);
    NVMInitData request{};
    // Takes the smaller of the two sizes, so neither the caller's data nor the local structure is
    // overrun; what isn't copied stays zero.
    std::memcpy(&request, pRequest, std::min<std::size_t>(kNvmInitDataSize, sizeof request));
    const std::string serial(FixedText(request.SN, sizeof request.SN));
    BYTE mac[6];
    std::memcpy(mac, request.MacAddress, sizeof mac);
    DebugPrint(pDebugLog, 2, "pNvmData->DataSize=%d", DWORD{request.DataSize});
    DebugPrint(pDebugLog, 2, "pNvmData->SN=%s", serial);
    DebugPrint(pDebugLog, 2, "pNvmData->EN=%s", std::string(FixedText(request.EN, sizeof request.EN)));
    DebugPrint(pDebugLog, 2, "%d-%d-%d-%d-%d-%d", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    const plat::SystemTime today = NvmLocalDate();
    std::string model = kDefaultModel;
    // For instance, ids 0x2F4C and 0x3002 select "KQ8150"; if either id differs from the table,
    // the default name stays.
    const DevInfo& selected = pSelectedDevice.Info;
    for (const ModelName& m : kModelNames)
      if (m.vid == selected.LinkIds.USB.wVendorId && m.pid == selected.LinkIds.USB.wProductId) model = m.name;
    std::vector<BYTE> stream;
    ReadStream(kovr::code::ReadNvram, stream, "Read NVRAM length", "Read NVRAM error");
    TagWalker walker(stream.data(), stream.size());
    while (auto entry = walker.Next()) {
      const DWORD t = entry->dwTagIndex;
      if (t == nvtag::SerialNumber) {
        PutText(*entry, serial.substr(0, cdb::kNvramSerialSize));
      } else if (t == nvtag::ProductName) {
        PutText(*entry, model);
      } else if ((t >= nvtag::IdentifyInfo && t <= nvtag::JamCount) ||
                 (t >= nvtag::FirstScanYear && t <= nvtag::FirstScanDay)) {
        // Clears the raw bytes, so texts and numbers of whatever width in these two ranges,
        // 0x10003 to 0x1000A and 0x10015 to 0x10017, are treated alike.
        std::memset(entry->pData, 0, entry->dwDataSize);
      } else if (t == nvtag::PowerSavingTime) {
        SetTagValue(&*entry, kFactoryPowerSaving);
      } else if (t == nvtag::BornYear) {
        SetTagValue(&*entry, today.year);
      } else if (t == nvtag::BornYear + 1) {
        SetTagValue(&*entry, today.month);
      } else if (t == nvtag::BornYear + 2) {
        SetTagValue(&*entry, today.day);
      } else if (t == nvtag::VendorName) {
        PutText(*entry, kInitVendor);
      } else if (t == nvtag::MacAddress) {
        // The explicit length matters: the six bytes are binary and may contain zeros, at which a
        // C string would end.
        PutText(*entry, std::string(reinterpret_cast<const char*>(mac), sizeof mac));
      } else if (t == nvtag::HostName) {
        // Model name plus the last three address bytes in hex: "KQ8120" with 10, 27 and 44 gives
        // "KQ81200a1b2c".
        PutText(*entry, model + plat::format("%02x%02x%02x", mac[3], mac[4], mac[5]));
      }
    }
    WriteNvramStream(stream);
    return true;
  });
}

// Updates one pair of edge tags, leading edge first and side edge right after it, chosen by the
// scan method.
BOOL CKQ8100::Send_Edge_Data(const EdgeData* pEdge, BYTE byScanMethod) {
  return NvramOperation(pScannerIO, pAccCtrl.get(), "Send_Edge_Data", [&] {
    Require(pEdge != nullptr, STATUS_INVALID_PARAMETER);
    EdgeData edge;
    std::memcpy(&edge, pEdge, sizeof edge);
    DebugPrint(pDebugLog, 2, "pEdgeData->FBLeading = %u", WORD{edge.FBLeading});
    DebugPrint(pDebugLog, 2, "pEdgeData->FBLeftSide = %u", WORD{edge.FBLeftSide});
    DebugPrint(pDebugLog, 2, "pEdgeData->ADF_Leading = %u", WORD{edge.ADF_Leading});
    DebugPrint(pDebugLog, 2, "pEdgeData->ADF_ReverseLeading = %u", WORD{edge.ADF_ReverseLeading});
    DebugPrint(pDebugLog, 2, "pEdgeData->ADF_Side = %u", WORD{edge.ADF_Side});
    DebugPrint(pDebugLog, 2, "pEdgeData->ADF_ReverseSide = %u", WORD{edge.ADF_ReverseSide});
    std::vector<BYTE> stream;
    GetNvramStreamData(stream);
    DWORD first = 0;
    WORD leading = 0, side = 0;
    // Method 0 selects tags 0x1000B and 0x1000C, method 1 selects 0x1000D and 0x1000E, method 5
    // selects 0x1000F and 0x10010.
    switch (byScanMethod) {
      case 0:
        first = nvtag::FBLeadingEdge;
        leading = edge.FBLeading;
        side = edge.FBLeftSide;
        break;
      case 1:
        first = nvtag::FBLeadingEdge + 2;
        leading = edge.ADF_Leading;
        side = edge.ADF_Side;
        break;
      case 5:
        first = nvtag::FBLeadingEdge + 4;
        leading = edge.ADF_ReverseLeading;
        side = edge.ADF_ReverseSide;
        break;
      default:
        // For another method first stays 0: no entry changes, yet the stream is still written back
        // and the call succeeds.
        break;
    }
    if (first != 0) {
      // FindTag may find nothing; that half of the pair is then skipped.
      if (const auto e = FindTag(stream.data(), stream.size(), first)) SetTagValue(&*e, leading);
      if (const auto e = FindTag(stream.data(), stream.size(), first + 1)) SetTagValue(&*e, side);
    }
    WriteNvramStream(stream);
    return true;
  });
}

BOOL CKQ8100::Set_Member_Of_Structure(DWORD dwStructure, DWORD dwMember, void* pData, DWORD dwLength, DWORD*) {
  // Calls for other members are answered with success, without touching the device or the log.
  if (dwStructure != 2 || dwMember != 2) return 1;
  return NvramOperation(pScannerIO, pAccCtrl.get(), "Set_Member_Of_Structure", [&] {
    Require(pData != nullptr && dwLength >= 4, STATUS_INVALID_PARAMETER);
    DWORD word = 0;
    std::memcpy(&word, pData, sizeof word);
    // Unpacks the selection word from its low bits up. 0x42A gives sensor 2, channel 1, mode 1 and
    // 4 samples. BitsPerSample, ResDenominator and SelectedSeg are logged but don't affect what is
    // stored.
    const DWORD ccd = word & 0x7;
    const DWORD channel = (word >> 3) & 0x3;
    const DWORD selectedMode = (word >> 5) & 0x1;
    const DWORD bits = (word >> 6) & 0x3;
    const DWORD samples = (word >> 8) & 0xF;
    const DWORD denominator = (word >> 12) & 0xF;
    const DWORD segment = (word >> 16) & 0xF;
    DebugPrint(pDebugLog, 2, "pGammaIndex->SelectedCCD = %u", ccd);
    DebugPrint(pDebugLog, 2, "pGammaIndex->SelectedChannel = %u", channel);
    DebugPrint(pDebugLog, 2, "pGammaIndex->SelectedMode = %u", selectedMode);
    DebugPrint(pDebugLog, 2, "pGammaIndex->BitsPerSample = %u", bits);
    DebugPrint(pDebugLog, 2, "pGammaIndex->SamplesPerGroup = %u", samples);
    DebugPrint(pDebugLog, 2, "pGammaIndex->ResDenominator = %u", denominator);
    DebugPrint(pDebugLog, 2, "pGammaIndex->SelectedSeg = %u", segment);
    // The samples follow the word: the record must hold all 2N of them.
    Require(ULONGLONG{dwLength} >= 4 + 4ull * samples, STATUS_INVALID_PARAMETER);
    const auto* sampleBytes = static_cast<const BYTE*>(pData) + 4;
    // Joins two bytes, low one first, so the samples need no alignment. Indices 0 to N-1 are the
    // pregamma samples, N to 2N-1 the standard ones; with N = 4 the record needs 4 + 16 = 20
    // bytes.
    const auto sample = [&](DWORD i) { return static_cast<WORD>(sampleBytes[2 * i] | (sampleBytes[2 * i + 1] << 8)); };
    std::vector<BYTE> stream;
    GetNvramStreamData(stream);
    // Sensor 0, 6 or 7 has no block; the stream is then written back unchanged.
    if (ccd >= 1 && ccd <= 5) {
      // Each block has three groups of four tags: densities at + 0, pregamma at + 4, standard at +
      // 8. Sensor 2, green, therefore uses 0x1002E, 0x10032 and 0x10036.
      const DWORD block = kSensorBlocks[ccd - 1];
      // The channel offsets within a group of four: R, G, B, Gray.
      std::vector<DWORD> channels;
      // Mode 0 means gray. Otherwise samples go to the one selected channel, counted from 1, and a
      // sample count of 0 resets all three colours whatever channel is selected. Samples with
      // channel 0 match no case and change nothing.
      if (selectedMode == 0)
        channels = {3};
      else if (samples > 0 && channel >= 1)
        channels = {channel - 1};
      else if (samples == 0)
        channels = {0, 1, 2};
      for (const DWORD c : channels) {
        const auto densities = FindTag(stream.data(), stream.size(), block + c);
        const auto pregamma = FindTag(stream.data(), stream.size(), block + 4 + c);
        const auto standard = FindTag(stream.data(), stream.size(), block + 8 + c);
        if (samples > 0) {
          // The densities entry holds the number of samples, not the samples themselves.
          if (densities) SetTagValue(&*densities, samples);
          for (DWORD i = 0; i < samples; ++i) {
            if (pregamma) SetTagArrayValue(&*pregamma, i, pregamma->dwDataSize, sample(i));
            if (standard) SetTagArrayValue(&*standard, i, standard->dwDataSize, sample(samples + i));
          }
        } else {
          // No samples: the count and both sample entries are set to 0 where they exist.
          for (const auto& e : {densities, pregamma, standard})
            if (e) SetTagValue(&*e, 0);
        }
      }
    }
    WriteNvramStream(stream);
    return true;
  });
}
