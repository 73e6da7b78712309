// fl5180-devcore-front: a small front end of the device-core library. It loads FL5180.dll
// by name at run time, as a scanning front end does, binds its exports and runs the steps
// of its command line in order in one process: list, select and initialise a device, read
// its abilities, switch its lamp, set its power times, read and write its NVRAM record,
// read its flash, scan pages into PNG files, terminate the driver. A step that fails prints
// the device core's status and ends the run.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "devcore/exports/DriverExports.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/records/AbilityRecords.h"
#include "devcore/records/ScanParam.h"
#include "devcore/records/ScannerRecords.h"
#include "devcore/scanner/Flash.h"
#include "devcore/scanner/Nvram.h"
#include "devcore/transport/ScanModel.h"
#include "frontends/pagefiles/PageFiles.h"
#include "platform/os/base/Machine.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/registry/Database.h"

namespace {

constexpr const char16_t* kLibraryName = u"FL5180.dll";

// The most bytes one flash-read step takes: the whole buffer is held in memory.
constexpr std::uint64_t kMostFlashRead = 16u << 20;

int usage(std::ostream& err) {
  err << "usage: fl5180-devcore-front STEP...\n"
         "Steps, run in order in one process:\n"
         "  list [FLAG]        the devices found (FLAG 0: this product's, 1: also one per table row\n"
         "                     without a device, other values such as -1: every matched device; default 0)\n"
         "  select SELECTION   sets the selection (\"usb:0x3e8b:0x5a17\", \"scsi:VENDOR:MODEL\", ...; \"\" for\n"
         "                     the first scanner of this product)\n"
         "  init               initialises the driver for the selected device (the first scanner of\n"
         "                     this product without a selection)\n"
         "  describe           the selection, the record of the device it names, and the status\n"
         "  abilities          the records ScannerAbility and ScannerAbilityEx, field by field\n"
         "  lamp-on, lamp-off  switches the lamp\n"
         "  light-status       the lamp's status (0 off, 1 on, 2 warming up)\n"
         "  power-save MINUTES the time after which the idle scanner saves power\n"
         "  power-off MINUTES  the time after which the idle scanner switches itself off\n"
         "  nvram-read         the NVRAM record NVMData, field by field\n"
         "  nvram-set FIELD VALUE\n"
         "                     reads the record, changes the field named as nvram-read names it, writes\n"
         "                     the record back (WriteNVMData) and prints the field as read again\n"
         "  nvram-value TAG VALUE\n"
         "                     changes one value by tag (SetNVRAMValue) and prints its field as read again:\n"
         "                     1 FormalName, 2 IdentifyInfo, 8 PadScanCount, 9 RollerCount,\n"
         "                     10 PowerSavingTime, 14 byValue119, 15 byValue120\n"
         "  nvram-init SERIAL  initialises the record for this serial number (the record's CCD type and\n"
         "                     function code are kept)\n"
         "  nvram-test         the NVRAM self-test\n"
         "  flash-info         the record FlashRAMInfo, field by field\n"
         "  flash-read AREA SIZE FILE\n"
         "                     reads SIZE bytes (at most 16 MiB) of flash area AREA into FILE\n"
         "  scan [OPTION]... FOLDER\n"
         "                     scans the scanner's whole area into FOLDER (see below; a step's name is no\n"
         "                     FOLDER: write ./terminate for a folder named terminate), one PNG a\n"
         "                     page side, page-NNNN-front.png and page-NNNN-back.png; a feeder scan goes on\n"
         "                     until the feeder is empty or the number of pages is reached. Options:\n"
         "    --mode M         lineart, halftone, gray or colour (also color); default colour\n"
         "    --dpi N          resolution in dots per inch, both ways; default 200\n"
         "    --source S       flatbed, feeder or duplex (the feeder, both sides); default feeder\n"
         "    --continuous     the feeder feeds continuously: one scan command for the whole job\n"
         "    --pages N        at most N sheets (0: until the feeder is empty); default 0\n"
         "    --lamp-wait S    waits at most S seconds for the lamp to warm up; default 60\n"
         "  terminate          ends the driver: the device is released and the selection cleared\n"
         "Numbers are decimal or 0x hexadecimal. A step that fails prints the device core's status, with what it\n"
         "means where it is known, and ends the run (exit 1). Each saved page is printed as soon as it is saved.\n"
         "The library is searched as Windows searches: this program's folder, the machine's System32, PATH.\n"
         "The machine is $FL5180_MACHINE_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/fl5180/machine.\n";
  err << "The scan FOLDER: " << plat::plx::capture::kOutputFolderRule;
  return 2;
}

// ---- the library ----------------------------------------------------------------------------

// The exports this program binds, by name.
// clang-format off
#define FRONT_EXPORTS(X)    \
  X(GetDeviceList)          \
  X(DestroyDeviceList)      \
  X(SelectDevice)           \
  X(GetOperatingDeviceName) \
  X(GetScannerStatusEx)     \
  X(InitializeDriver)       \
  X(TerminateDriver)        \
  X(GetScannerAbility)      \
  X(GetScannerAbilityEx)    \
  X(LampOn)                 \
  X(LampOff)                \
  X(GetLightStatus)         \
  X(SetPowerSaveTime)       \
  X(SendPowerOffTime)       \
  X(ReadNVMData)            \
  X(WriteNVMData)           \
  X(InitializeNVM)          \
  X(TestNVM)                \
  X(SetNVRAMValue)          \
  X(ReadFlashRAMInfo)       \
  X(ReadFlashRAMData)       \
  X(SetScanParameter)       \
  X(StartScanJob)           \
  X(StartScan)              \
  X(ReadScanEx2)            \
  X(StopScan)               \
  X(EndScanJob)             \
  X(DoCancel)
// clang-format on

// The library with the exports this program uses, each under the export's own name.
struct DeviceCore {
  plat::Module module;
#define FRONT_DECLARE(name) decltype(&::name) name = nullptr;
  FRONT_EXPORTS(FRONT_DECLARE)
#undef FRONT_DECLARE

  bool load(std::ostream& err) {
    module = plat::fs::loadLibrary(kLibraryName);
    if (!module) {
      err << "ERROR: FL5180.dll cannot be loaded\n";
      return false;
    }
#define FRONT_BIND(name) &&bind(name, #name, err)
    return true FRONT_EXPORTS(FRONT_BIND);
#undef FRONT_BIND
  }

  template <class F>
  bool bind(F& function, const char* name, std::ostream& err) {
    function = module.symbolAs<F>(name);
    if (function == nullptr) err << "ERROR: FL5180.dll has no export " << name << "\n";
    return function != nullptr;
  }
};

#undef FRONT_EXPORTS

// What a device-core status means to the user, and what to do about it; null for a status
// without words, which is printed as its number alone.
const char* statusWords(DWORD status) {
  struct Words {
    DWORD status;
    const char* words;
  };
  static constexpr Words kWords[] = {
      {0, "no scanner is initialised (run the init step first)"},
      {101, "the scanner is not ready (is its cover open?): check it and try again"},
      {103, "paper jam: open the feeder, take the sheet out, close it and scan the rest again"},
      {104, "the scanner's cover is open: close it and try again"},
      {105, "the feeder is empty: load paper and try again"},
      {116, "the scanner cannot take these scan settings"},
      {123, "the scanner does not offer this operation"},
      {129, "the scanner does not answer: is it plugged in and switched on?"},
      {150, "the scanner is busy with another program: try again when that one is done"},
      {152, "out of memory"},
      {154, "the scanner reports a hardware fault: switch it off and on again"},
      {159, "the scanner refused the request"},
      {164, "the lamp is not ready; wait a moment and try again"},
      {178, "the lamp failed: switch the scanner off and on again"},
      {187, "more than one sheet was fed at once: take the sheets out and scan them again"},
      {188, "the feeder is empty: load paper and try again"},
      {189, "more than one sheet was fed at once: take the sheets out and scan them again"},
      {194, "the lamp failed: switch the scanner off and on again"},
      {195, "the lamp failed: switch the scanner off and on again"},
      {250, "the system could not give what the scanner needs (its device list, a lock or an event)"},
  };
  for (const Words& w : kWords)
    if (w.status == status) return w.words;
  return nullptr;
}

// The loaded library and where the steps print.
struct Front {
  DeviceCore core;
  std::ostream& out;
  std::ostream& err;

  // The device core's status: the last failure's code, or 0.
  DWORD status() const {
    DWORD status = 0;
    core.GetScannerStatusEx(0, 0, 0, &status);
    return status;
  }
  // A call that returned FALSE: its name, the device core's status and what it means; the
  // run ends.
  bool failed(const char* call) {
    const DWORD code = status();
    return failedWithStatus(call, code, wordsFor(code));
  }
  bool failedWithStatus(const char* call, DWORD code, const std::string& words) {
    out.flush();
    err << "ERROR: " << call << " failed, status " << code;
    if (!words.empty()) err << ": " << words;
    err << "\n";
    return false;
  }
  // The words of a status; for a system object the device core could not have, the
  // machine's registry is looked at, as a damaged one is the likely cause.
  static std::string wordsFor(DWORD code) {
    if (code == STATUS_SYSTEM_OBJECT_FAILED) {
      const DWORD registry = plat::registry::checkDatabase();
      if (registry != 0) return plat::registry::failureWords(registry, "no device can be found");
      const std::string closed = plat::closedMachineWords();
      if (!closed.empty()) return closed;
    }
    const char* words = statusWords(code);
    return words ? words : "";
  }
  // A failure of this program's own: the reason; the run ends.
  bool failedWith(std::string_view why) {
    out.flush();
    err << "ERROR: " << why << "\n";
    return false;
  }
  bool done(BOOL result, const char* call) { return result != 0 || failed(call); }
};

// A device list that the library frees.
struct DeviceList {
  explicit DeviceList(const DeviceCore& core) : core(core) {}
  ~DeviceList() { core.DestroyDeviceList(devices); }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  const DeviceCore& core;
  DevInfo* devices = nullptr;
  DWORD count = 0;
};

// ---- numbers and the fields of the records --------------------------------------------------

// A whole number, decimal or with "0x" hexadecimal, of at most max; no sign, no spaces.
std::optional<std::uint64_t> readNumber(std::string_view text, std::uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc{} || stop != end || value > max) return std::nullopt;
  return value;
}

template <std::size_t N>
std::string_view text(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// A field of a byte-packed record: Number and Flags hold one or more values of unit bytes
// each (host order), printed in decimal or hexadecimal; Text holds characters, terminated
// or filling the field.
enum class Kind { Number, Flags, Text };
struct Field {
  std::string_view name;
  std::size_t offset;
  std::size_t width;
  std::size_t unit;
  Kind kind;
};

#define FIELD(Record, member, kind)                                              \
  Field {                                                                        \
#member, offsetof(Record, member), sizeof(Record::member),                   \
        sizeof(std::remove_all_extents_t <decltype(Record::member)>), Kind::kind \
  }

const Field kAbilityFields[] = {
    FIELD(ScannerAbility, Model, Text),
    FIELD(ScannerAbility, FWversion, Text),
    FIELD(ScannerAbility, OpticalRes, Number),
    FIELD(ScannerAbility, MaxXRes, Number),
    FIELD(ScannerAbility, MaxYRes, Number),
    FIELD(ScannerAbility, DataWidth, Number),
    FIELD(ScannerAbility, HasExtendAbility, Number),
    FIELD(ScannerAbility, ImageType, Flags),
    FIELD(ScannerAbility, ScanMethod, Flags),
    FIELD(ScannerAbility, FlatbedMaxWidth, Number),
    FIELD(ScannerAbility, FlatbedMaxLength, Number),
    FIELD(ScannerAbility, ADFMaxWidth, Number),
    FIELD(ScannerAbility, ADFMaxLength, Number),
    FIELD(ScannerAbility, byReserved30, Flags),
    FIELD(ScannerAbility, HalftoneNum, Number),
    FIELD(ScannerAbility, HighShadow, Number),
    FIELD(ScannerAbility, Invert, Number),
    FIELD(ScannerAbility, TransparencyMaxWidth, Number),
    FIELD(ScannerAbility, TransparencyMaxLength, Number),
    FIELD(ScannerAbility, ButtonNumber, Number),
    FIELD(ScannerAbility, byReserved39, Flags),
};

const Field kAbilityExFields[] = {
    FIELD(ScannerAbilityEx, VendorName, Text),
    FIELD(ScannerAbilityEx, ModelName, Text),
    FIELD(ScannerAbilityEx, FirmwareVersion, Text),
    FIELD(ScannerAbilityEx, PortType, Text),
    FIELD(ScannerAbilityEx, PortAddress, Text),
    FIELD(ScannerAbilityEx, HalftoneIndex, Number),
    FIELD(ScannerAbilityEx, ScannerCapability, Flags),
    FIELD(ScannerAbilityEx, DriverFunctionSupport, Flags),
    FIELD(ScannerAbilityEx, ReserveA, Flags),
    FIELD(ScannerAbilityEx, FlatbedMaxWidth, Number),
    FIELD(ScannerAbilityEx, FlatbedMaxLength, Number),
    FIELD(ScannerAbilityEx, ADFMaxWidth, Number),
    FIELD(ScannerAbilityEx, ADFMaxLength, Number),
    FIELD(ScannerAbilityEx, OpticalRes, Number),
    FIELD(ScannerAbilityEx, MaxGrayXRes, Number),
    FIELD(ScannerAbilityEx, MaxGrayYRes, Number),
    FIELD(ScannerAbilityEx, MaxColorXRes, Number),
    FIELD(ScannerAbilityEx, MaxColorYRes, Number),
    FIELD(ScannerAbilityEx, ImageType, Flags),
    FIELD(ScannerAbilityEx, ScanMethod, Flags),
    FIELD(ScannerAbilityEx, ReserveB, Flags),
    FIELD(ScannerAbilityEx, ChannelsPerPixel, Number),
    FIELD(ScannerAbilityEx, BitsPerChannel, Number),
    FIELD(ScannerAbilityEx, HalftoneNum, Number),
    FIELD(ScannerAbilityEx, ErrorDiffusionNum, Number),
    FIELD(ScannerAbilityEx, LineartPixelBound, Number),
    FIELD(ScannerAbilityEx, GrayPixelBound, Number),
    FIELD(ScannerAbilityEx, ColorPixelBound, Number),
    FIELD(ScannerAbilityEx, HalftonePixelBound, Number),
    FIELD(ScannerAbilityEx, ErrorDiffusionPixelBound, Number),
    FIELD(ScannerAbilityEx, Gray4bitsPixelBound, Number),
    FIELD(ScannerAbilityEx, ScannerCapability2, Flags),
    FIELD(ScannerAbilityEx, DriverFunctionSupport2, Flags),
    FIELD(ScannerAbilityEx, TransparencyMaxWidth, Number),
    FIELD(ScannerAbilityEx, TransparencyMaxLength, Number),
    FIELD(ScannerAbilityEx, MaxShadingTarget, Number),
    FIELD(ScannerAbilityEx, ButtonNumber, Number),
    FIELD(ScannerAbilityEx, ExtIndex, Number),
    FIELD(ScannerAbilityEx, YCbCrCapability, Flags),
    FIELD(ScannerAbilityEx, UltraSonicSensorCount, Number),
    FIELD(ScannerAbilityEx, ScannerCapability3, Flags),
    FIELD(ScannerAbilityEx, Reserve, Flags),
};

const Field kNvmFields[] = {
    FIELD(NVMData, PadScanCount, Number),
    FIELD(NVMData, ADFSingleModeScanCount, Number),
    FIELD(NVMData, ADFDuplexModeScanCount, Number),
    FIELD(NVMData, FlatbedScanCount, Number),
    FIELD(NVMData, LeadingEdgeFlatbed, Number),
    FIELD(NVMData, SideEdgeFlatbed, Number),
    FIELD(NVMData, LeadingEdgeADFFrontPage, Number),
    FIELD(NVMData, SideEdgeADFFrontPage, Number),
    FIELD(NVMData, LeadingEdgeADFRearPage, Number),
    FIELD(NVMData, SideEdgeADFRearPage, Number),
    FIELD(NVMData, BornMonth, Number),
    FIELD(NVMData, BornDay, Number),
    FIELD(NVMData, BornYear, Number),
    FIELD(NVMData, FirstScanMonth, Number),
    FIELD(NVMData, FirstScanDay, Number),
    FIELD(NVMData, FirstScanYear, Number),
    FIELD(NVMData, VerticalMagnification, Number),
    FIELD(NVMData, HorizontalMagnification, Number),
    FIELD(NVMData, CCDType, Number),
    FIELD(NVMData, ScanSpeed, Number),
    FIELD(NVMData, SN, Text),
    FIELD(NVMData, PowerSavingTime, Number),
    FIELD(NVMData, AutoFeed, Number),
    FIELD(NVMData, RollerCount, Number),
    FIELD(NVMData, MultifeedCount, Number),
    FIELD(NVMData, JamCount, Number),
    FIELD(NVMData, Reserved1, Number),
    FIELD(NVMData, IdentifyInfo, Text),
    FIELD(NVMData, FormalName, Text),
    FIELD(NVMData, FunctionCode, Number),
    FIELD(NVMData, byValue119, Number),
    FIELD(NVMData, byValue120, Number),
    FIELD(NVMData, byReserved121, Number),
    FIELD(NVMData, PowerOffTime, Number),
    FIELD(NVMData, byReserved124, Flags),
};

const Field kFlashInfoFields[] = {
    FIELD(FlashRAMInfo, BytesPerUnit, Number),
    FIELD(FlashRAMInfo, Ability1, Flags),
    FIELD(FlashRAMInfo, FlashRamSize, Number),
    FIELD(FlashRAMInfo, byReserved, Flags),
};

#undef FIELD

template <class Record>
const BYTE* bytesOf(const Record& record) {
  return reinterpret_cast<const BYTE*>(&record);
}
template <class Record>
BYTE* bytesOf(Record& record) {
  return reinterpret_cast<BYTE*>(&record);
}

std::uint32_t valueAt(const BYTE* at, std::size_t unit) {
  if (unit == 4) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  if (unit == 2) {
    std::uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  return *at;
}

std::string fieldText(const BYTE* record, const Field& field) {
  const BYTE* at = record + field.offset;
  if (field.kind == Kind::Text) {
    const char* chars = reinterpret_cast<const char*>(at);
    return std::string(chars, strnlen(chars, field.width));
  }
  std::ostringstream s;
  for (std::size_t i = 0; i < field.width; i += field.unit) {
    if (i != 0) s << ' ';
    const std::uint32_t value = valueAt(at + i, field.unit);
    if (field.kind == Kind::Flags)
      s << "0x" << std::hex << std::setw(static_cast<int>(2 * field.unit)) << std::setfill('0') << value;
    else
      s << value;
  }
  return s.str();
}

void printField(std::ostream& out, const BYTE* record, const Field& field) {
  out << "  " << std::left << std::setw(25) << field.name << std::right << fieldText(record, field) << "\n";
}

template <class Record>
void printFields(std::ostream& out, std::string_view heading, const Record& record, std::span<const Field> fields) {
  out << heading << "\n";
  for (const Field& field : fields) printField(out, bytesOf(record), field);
}

const Field* nvmField(std::string_view name) {
  for (const Field& field : kNvmFields)
    if (field.name == name) return &field;
  return nullptr;
}

// The bytes a single-valued field takes from a command-line value: a number that fits in
// its width (host order), or text of at most its width. None when the value does not fit.
std::optional<std::vector<BYTE>> fieldValue(const Field& field, const std::string& value) {
  if (field.kind == Kind::Text) {
    if (value.size() > field.width) return std::nullopt;
    return std::vector<BYTE>(value.begin(), value.end());
  }
  if (field.unit != field.width) return std::nullopt;  // an array is not set from one number
  const std::optional<std::uint64_t> number = readNumber(value, (std::uint64_t{1} << (8 * field.width)) - 1);
  if (!number) return std::nullopt;
  std::vector<BYTE> bytes(field.width);
  const auto narrow = static_cast<std::uint32_t>(*number);
  if (field.width == 4) std::memcpy(bytes.data(), &narrow, 4);
  if (field.width == 2) {
    const auto word = static_cast<std::uint16_t>(narrow);
    std::memcpy(bytes.data(), &word, 2);
  }
  if (field.width == 1) bytes[0] = static_cast<BYTE>(narrow);
  return bytes;
}

// The tags of SetNVRAMValue this program offers and the field each changes.
struct NvramTag {
  WORD tag;
  std::string_view field;
};
constexpr NvramTag kNvramTags[] = {
    {1, "FormalName"},       {2, "IdentifyInfo"}, {8, "PadScanCount"}, {9, "RollerCount"},
    {10, "PowerSavingTime"}, {14, "byValue119"},  {15, "byValue120"},
};

// ---- the steps --------------------------------------------------------------------------------

using Args = std::vector<std::string>;
using Action = std::function<bool(Front&)>;
// Checks a step's arguments before anything runs: the step to run, or none (with the reason
// on err) for a usage error.
using MakeStep = std::optional<Action> (*)(const Args& args, std::ostream& err);

std::optional<Action> refused(std::ostream& err, std::string_view step, std::string_view why) {
  err << "ERROR: " << step << ": " << why << "\n";
  return std::nullopt;
}

template <bool (*Run)(Front&)>
std::optional<Action> noArguments(const Args&, std::ostream&) {
  return Action(Run);
}

void printDevice(std::ostream& out, const DevInfo& d) {
  out << "  szDeviceName    " << text(d.szDeviceName) << "\n"
      << "  szVendorName    " << text(d.szVendorName) << "\n"
      << "  szModelName     " << text(d.szModelName) << "\n"
      << "  szSerialNumber  " << text(d.szSerialNumber) << "\n";
  if (d.LinkType == LINK_SCSI) {
    const std::string_view ids(d.LinkIds.SCSI, sizeof d.LinkIds.SCSI);
    const auto copy = [&](std::size_t offset) {
      const std::string_view rest = ids.substr(offset - kScsiVendorCopyOffset);
      return rest.substr(0, rest.find('\0'));
    };
    out << "  SCSI vendor     " << copy(kScsiVendorCopyOffset) << "\n"
        << "  SCSI model      " << copy(kScsiModelCopyOffset) << "\n";
  } else {
    const auto hex4 = [](unsigned value) {
      std::ostringstream s;
      s << "0x" << std::hex << std::setw(4) << std::setfill('0') << value;
      return s.str();
    };
    out << "  wVendorId       " << hex4(d.LinkIds.USB.wVendorId) << "\n"
        << "  wProductId      " << hex4(d.LinkIds.USB.wProductId) << "\n";
  }
  out << "  LinkType        " << d.LinkType << "\n"
      << "  ScannerType     " << static_cast<unsigned>(d.ScannerType) << "\n";
}

std::optional<Action> makeList(const Args& args, std::ostream& err) {
  DWORD flag = 0;
  if (!args.empty()) {
    const std::optional<std::uint64_t> number =
        args[0] == "-1" ? std::optional<std::uint64_t>(0xFFFFFFFF) : readNumber(args[0], 0xFFFFFFFF);
    if (!number) return refused(err, "list", "bad flag: " + args[0]);
    flag = static_cast<DWORD>(*number);
  }
  return [flag](Front& f) {
    DeviceList list(f.core);
    if (!f.core.GetDeviceList(&list.devices, &list.count, flag)) return f.failed("GetDeviceList");
    // A machine this program may not write into hides its scanners: that is said, not "none".
    const std::string closed = list.count == 0 ? plat::closedMachineWords() : std::string();
    if (!closed.empty()) return f.failedWith(closed);
    f.out << "devices: " << list.count << "\n";
    for (DWORD i = 0; i < list.count; ++i) {
      f.out << "device " << i << "\n";
      printDevice(f.out, list.devices[i]);
    }
    return true;
  };
}

std::optional<Action> makeSelect(const Args& args, std::ostream&) {
  return [selection = args[0]](Front& f) {
    if (!f.core.SelectDevice(selection.c_str())) {
      f.err << "ERROR: SelectDevice refused the selection\n";
      return false;
    }
    f.out << "selected: " << selection << "\n";
    return true;
  };
}

bool initialize(Front& f) {
  if (f.core.InitializeDriver()) {
    f.out << "initialized\n";
    return true;
  }
  // Initialising without a scanner fails as a failed transfer would: the device list tells
  // the two apart (and a machine this program may not write into, which hides its scanners,
  // is named).
  const DWORD code = f.status();
  if (code == STATUS_TRANSFER_FAILED) {
    DeviceList list(f.core);
    if (f.core.GetDeviceList(&list.devices, &list.count, 0) && list.count == 0) {
      const std::string closed = plat::closedMachineWords();
      return f.failedWithStatus("InitializeDriver", code, closed.empty() ? "no Feedlark 5180 is plugged in" : closed);
    }
  }
  return f.failedWithStatus("InitializeDriver", code, Front::wordsFor(code));
}

bool terminate(Front& f) {
  f.core.TerminateDriver();
  f.out << "terminated\n";
  return true;
}

bool describe(Front& f) {
  char name[256];
  DWORD status = 0;
  if (!f.core.GetOperatingDeviceName(name, sizeof name) || !f.core.GetScannerStatusEx(0, 0, 0, &status)) {
    f.err << "ERROR: the selection cannot be read\n";
    return false;
  }
  const std::string_view selection = text(name);
  f.out << "selection: " << selection << "\n";
  DeviceList list(f.core);
  if (!f.core.GetDeviceList(&list.devices, &list.count, 0xFFFFFFFF)) return f.failed("GetDeviceList");
  bool found = false;
  for (DWORD i = 0; i < list.count && !found; ++i) {
    // A selection without a serial number names the device whose name adds one.
    const std::string_view device = text(list.devices[i].szDeviceName);
    const bool named =
        device == selection || (!selection.empty() && device.size() > selection.size() &&
                                device.substr(0, selection.size()) == selection && device[selection.size()] == ':');
    if (!named) continue;
    printDevice(f.out, list.devices[i]);
    found = true;
  }
  if (!found) f.out << "  no device of this name is attached\n";
  f.out << "status: " << status << "\n";
  return true;
}

bool abilities(Front& f) {
  ScannerAbility ability{};
  ScannerAbilityEx abilityEx{};
  if (!f.done(f.core.GetScannerAbility(&ability), "GetScannerAbility") ||
      !f.done(f.core.GetScannerAbilityEx(&abilityEx), "GetScannerAbilityEx"))
    return false;
  printFields(f.out, "ScannerAbility", ability, kAbilityFields);
  printFields(f.out, "ScannerAbilityEx", abilityEx, kAbilityExFields);
  return true;
}

bool lampOn(Front& f) {
  if (!f.done(f.core.LampOn(), "LampOn")) return false;
  f.out << "lamp: on\n";
  return true;
}

bool lampOff(Front& f) {
  if (!f.done(f.core.LampOff(), "LampOff")) return false;
  f.out << "lamp: off\n";
  return true;
}

bool lightStatus(Front& f) {
  BYTE status = 0;
  if (!f.done(f.core.GetLightStatus(&status), "GetLightStatus")) return false;
  f.out << "light status: " << static_cast<unsigned>(status) << "\n";
  return true;
}

// power-save and power-off: a number of minutes handed to the export.
template <BOOL (*DeviceCore::*Export)(WORD)>
std::optional<Action> makeMinutes(std::string_view step, const char* call, const char* what, const Args& args,
                                  std::ostream& err) {
  const std::optional<std::uint64_t> minutes = readNumber(args[0], 0xFFFF);
  if (!minutes) return refused(err, step, "bad number of minutes: " + args[0]);
  return [minutes = static_cast<WORD>(*minutes), call, what](Front& f) {
    if (!f.done((f.core.*Export)(minutes), call)) return false;
    f.out << what << ": " << minutes << " minutes\n";
    return true;
  };
}

std::optional<Action> makePowerSave(const Args& args, std::ostream& err) {
  return makeMinutes<&DeviceCore::SetPowerSaveTime>("power-save", "SetPowerSaveTime", "power-saving time", args, err);
}

std::optional<Action> makePowerOff(const Args& args, std::ostream& err) {
  return makeMinutes<&DeviceCore::SendPowerOffTime>("power-off", "SendPowerOffTime", "power-off time", args, err);
}

bool readNvram(Front& f, NVMData& record) { return f.done(f.core.ReadNVMData(&record), "ReadNVMData"); }

bool nvramRead(Front& f) {
  NVMData record{};
  if (!readNvram(f, record)) return false;
  printFields(f.out, "NVMData", record, kNvmFields);
  return true;
}

// The field as the device holds it after a change, read again.
bool printNvramField(Front& f, std::string_view heading, const Field& field) {
  NVMData record{};
  if (!readNvram(f, record)) return false;
  f.out << heading << "\n";
  printField(f.out, bytesOf(record), field);
  return true;
}

std::optional<Action> makeNvramSet(const Args& args, std::ostream& err) {
  const Field* field = nvmField(args[0]);
  if (field == nullptr) return refused(err, "nvram-set", "no such field: " + args[0]);
  std::optional<std::vector<BYTE>> value = fieldValue(*field, args[1]);
  if (!value) return refused(err, "nvram-set", "bad value for " + args[0] + ": " + args[1]);
  return [field, value = std::move(*value)](Front& f) {
    NVMData record{};
    if (!readNvram(f, record)) return false;
    BYTE* at = bytesOf(record) + field->offset;
    std::memset(at, 0, field->width);
    std::memcpy(at, value.data(), value.size());
    if (!f.done(f.core.WriteNVMData(&record), "WriteNVMData")) return false;
    return printNvramField(f, "NVMData after WriteNVMData", *field);
  };
}

std::optional<Action> makeNvramValue(const Args& args, std::ostream& err) {
  const std::optional<std::uint64_t> tag = readNumber(args[0], 0xFFFF);
  const Field* field = nullptr;
  for (const NvramTag& row : kNvramTags)
    if (tag && row.tag == *tag) field = nvmField(row.field);
  if (field == nullptr) return refused(err, "nvram-value", "not a tag this program sets: " + args[0]);
  std::optional<std::vector<BYTE>> value = fieldValue(*field, args[1]);
  if (!value) return refused(err, "nvram-value", "bad value for tag " + args[0] + ": " + args[1]);
  return [tag = static_cast<WORD>(*tag), field, value = std::move(*value)](Front& f) mutable {
    if (!f.done(f.core.SetNVRAMValue(value.data(), static_cast<DWORD>(value.size()), tag), "SetNVRAMValue"))
      return false;
    return printNvramField(f, "NVMData after SetNVRAMValue", *field);
  };
}

std::optional<Action> makeNvramInit(const Args& args, std::ostream& err) {
  if (args[0].size() > sizeof NVMInitData::SN) return refused(err, "nvram-init", "serial number too long: " + args[0]);
  return [serial = args[0]](Front& f) {
    NVMData record{};
    if (!readNvram(f, record)) return false;
    NVMInitData request{};
    request.DataSize = sizeof request;
    std::memcpy(request.SN, serial.data(), serial.size());
    request.CCDType = record.CCDType;
    request.FunctionCode = record.FunctionCode;
    if (!f.done(f.core.InitializeNVM(&request), "InitializeNVM")) return false;
    f.out << "nvram initialized: " << serial << "\n";
    return true;
  };
}

bool nvramTest(Front& f) {
  if (!f.done(f.core.TestNVM(), "TestNVM")) return false;
  f.out << "nvram test: passed\n";
  return true;
}

bool flashInfo(Front& f) {
  FlashRAMInfo info{};
  if (!f.done(f.core.ReadFlashRAMInfo(&info), "ReadFlashRAMInfo")) return false;
  printFields(f.out, "FlashRAMInfo", info, kFlashInfoFields);
  return true;
}

std::optional<Action> makeFlashRead(const Args& args, std::ostream& err) {
  const std::optional<std::uint64_t> area = readNumber(args[0], 0xFF);
  if (!area) return refused(err, "flash-read", "bad area: " + args[0]);
  const std::optional<std::uint64_t> size = readNumber(args[1], kMostFlashRead);
  if (!size) return refused(err, "flash-read", "bad size (at most 16 MiB): " + args[1]);
  if (args[2].empty()) return refused(err, "flash-read", "no file named");
  return [area = static_cast<BYTE>(*area), size = static_cast<DWORD>(*size), file = args[2]](Front& f) {
    std::vector<BYTE> data(size);
    if (!f.done(f.core.ReadFlashRAMData(data.data(), size, area), "ReadFlashRAMData")) return false;
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    stream.close();
    if (!stream) {
      f.out.flush();
      f.err << "ERROR: " << file << " cannot be written\n";
      return false;
    }
    f.out << "flash area " << static_cast<unsigned>(area) << ": " << size << " bytes written to " << file << "\n";
    return true;
  };
}

// ---- scanning ---------------------------------------------------------------------------------

// The status SetScanParameter gives while the lamp is off or warming up.
constexpr DWORD kLampNotReady = 164;
// How often a refused SetScanParameter is tried again while the lamp warms up.
constexpr std::chrono::milliseconds kLampRetryInterval{250};
// The most lamp wait a scan step takes, in seconds.
constexpr std::uint64_t kMostLampWait = 3600;
// The most sheets one scan step takes: their number has four digits in the file names.
constexpr std::uint64_t kMostSheets = 9999;
// The bytes one read call asks for, rounded down to whole lines (one line at least).
constexpr DWORD kReadChunk = 256u << 10;
// Read calls in a row that may deliver nothing before the side is given up.
constexpr unsigned kMostEmptyReads = 1000;

struct ModeName {
  std::string_view name;
  BYTE mode;
};
constexpr ModeName kModes[] = {{"lineart", SCANMODE_LINEART},
                               {"halftone", SCANMODE_HALFTONE},
                               {"gray", SCANMODE_GRAY},
                               {"colour", SCANMODE_COLOR},
                               {"color", SCANMODE_COLOR}};

struct SourceName {
  std::string_view name;
  BYTE method;
};
constexpr SourceName kSources[] = {
    {"flatbed", SCANMETHOD_FLATBED}, {"feeder", SCANMETHOD_ADF}, {"duplex", SCANMETHOD_DUPLEX}};

template <class Row, std::size_t N>
const Row* rowNamed(const Row (&rows)[N], std::string_view name) {
  for (const Row& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

bool isBinary(BYTE mode) { return mode == SCANMODE_LINEART || mode == SCANMODE_HALFTONE; }

// What a scan step asks for.
struct ScanRequest {
  BYTE mode = SCANMODE_COLOR;
  WORD dpi = 200;
  BYTE method = SCANMETHOD_ADF;
  bool continuous = false;
  std::uint64_t sheets = 0;  // 0: until the feeder is empty
  std::uint64_t lampWaitSeconds = 60;
  std::filesystem::path folder;

  bool feeder() const { return method != SCANMETHOD_FLATBED; }
  unsigned sidesPerSheet() const { return method == SCANMETHOD_DUPLEX ? 2 : 1; }
};

// The scan parameters of a request over the scanner's whole area for its source: the pixels
// of a line rounded down to the mode's pixel bound (and to whole bytes), the window as wide
// as those pixels and as long as the source reaches; a sheet shorter than that ends its page
// where it ends. Nothing, with the reason, when no such window fits the record.
std::optional<ScanParam> scanParameters(const ScanRequest& r, const ScannerAbilityEx& a, std::string* why) {
  const WORD maxWidth = r.feeder() ? a.ADFMaxWidth : a.FlatbedMaxWidth;
  const WORD maxLength = r.feeder() ? a.ADFMaxLength : a.FlatbedMaxLength;
  // Halftone by the device's first pattern when it has patterns, else by error diffusion.
  const BYTE pattern = r.mode == SCANMODE_HALFTONE && a.HalftoneNum != 0 ? 1 : 0;
  const PageWindow window = PageWindowOf(0, 0, maxWidth, maxLength, r.dpi, ScanPixelBound(a, r.mode));
  if (!window.HoldsALine()) {
    *why = "the scanner's area holds no whole line at " + std::to_string(r.dpi) + " dpi";
    return std::nullopt;
  }
  if (!window.FitsTheRecord()) {
    *why = std::to_string(r.dpi) + " dpi is too fine for the scanner's area";
    return std::nullopt;
  }
  ScanParam p{};
  window.PutInto(p);
  p.ScanMode = r.mode;
  p.ScanMethod = r.method;
  p.BitsPerPixel = isBinary(r.mode) ? 1 : r.mode == SCANMODE_GRAY ? 8 : 24;
  p.HTPatternNo = pattern;
  p.Highlight = 255;
  p.Shadow = 0;
  p.ColorFilter = r.mode <= SCANMODE_GRAY ? 2 : 0;  // one channel through the green filter
  p.ExtScanParam = static_cast<WORD>(kExtValid | (r.continuous ? kExtContinuous : 0));
  // Feeder jobs count page sides; more than a byte holds reads "until the feeder is empty"
  // and the step stops at its count itself.
  const std::uint64_t sides = r.sheets * r.sidesPerSheet();
  p.byTotalPages = r.feeder() && sides <= 254 ? static_cast<BYTE>(sides) : 0;
  // A page count of 0 reads until the feeder is empty only with batch scanning allowed:
  // without it most models make the job a single page.
  if (r.feeder() && p.byTotalPages == 0) p.EnableBatchScan = 1;
  return p;
}

// One page side as the device core delivered it, and the status of its last read.
struct DeliveredSide {
  std::vector<BYTE> bytes;
  BYTE status = 0;
};

// One scan job through the device core, from the parameters to the saved sides. Every job
// it opens is ended, whatever happens.
class ScanJob {
 public:
  ScanJob(Front& f, const ScanRequest& r) : f(f), r(r) {}

  bool run() {
    // The folder is made once the scanner has taken the request, and before any paper
    // moves: a refused scan leaves nothing behind.
    if (!chooseParameters() || !switchLampOn()) return false;
    if (!f.done(f.core.StartScanJob(), "StartScanJob")) return false;
    const bool scanned = setParameters() && makeFolder() && scanSheets();
    if (!scanned) f.core.DoCancel();
    // A scan that fails before its first side leaves no folder behind.
    if (!scanned && sidesDone == 0) folder.removeIfUnused();
    f.core.EndScanJob();
    if (scanned) f.out << "scanned: " << sheetsDone << " sheet(s), " << sidesDone << " side(s)\n";
    return scanned;
  }

 private:
  bool makeFolder() {
    std::string why;
    return folder.prepare(r.folder, &why) || f.failedWith(why);
  }

  bool chooseParameters() {
    ScannerAbilityEx ability{};
    if (!f.done(f.core.GetScannerAbilityEx(&ability), "GetScannerAbilityEx")) return false;
    std::string why;
    std::optional<ScanParam> chosen = scanParameters(r, ability, &why);
    if (!chosen) return f.failedWith("scan: " + why);
    param = *chosen;
    lineBytes = LineBytesOf(param);
    sideLimit = std::uint64_t{lineBytes} * LinesOf(param);
    return true;
  }

  bool switchLampOn() {
    BYTE light = 0;
    if (!f.done(f.core.GetLightStatus(&light), "GetLightStatus")) return false;
    if (light == 0 && !f.done(f.core.LampOn(), "LampOn")) return false;
    return true;
  }

  // SetScanParameter, tried again while the lamp warms up, at most for the lamp wait.
  bool setParameters() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(r.lampWaitSeconds);
    for (bool told = false;; told = true) {
      ScanParam request = param;
      if (f.core.SetScanParameter(&request)) return true;
      if (f.status() != kLampNotReady) return f.failed("SetScanParameter");
      if (std::chrono::steady_clock::now() >= deadline)
        return f.failedWith("SetScanParameter failed, status 164: the lamp is not ready after " +
                            std::to_string(r.lampWaitSeconds) + " seconds");
      if (!told) f.out << "lamp: warming up\n" << std::flush;
      std::this_thread::sleep_for(kLampRetryInterval);
    }
  }

  // Sheet after sheet, each side started, read, stopped and saved, until the count is
  // reached or a sheet's last side ends with the feeder empty. In continuous feeding the
  // job's first StartScan starts the feed, and each read that ends a side stops it and
  // starts the next one itself.
  bool scanSheets() {
    for (long sheet = 1;; ++sheet) {
      BYTE status = 0;
      for (unsigned side = 0; side < r.sidesPerSheet(); ++side) {
        const bool start = !r.continuous || sidesDone == 0;
        if (start && !f.done(f.core.StartScan(), "StartScan")) return false;
        DeliveredSide delivered;
        if (!readSide(delivered)) return false;
        if (!r.continuous && !f.done(f.core.StopScan(), "StopScan")) return false;
        if (!saveSide(delivered, sheet, side == 1)) return false;
        status = delivered.status;
        ++sidesDone;
      }
      sheetsDone = static_cast<std::uint64_t>(sheet);
      if (!r.feeder() || sheetsDone == r.sheets || sheetsDone == kMostSheets) return true;
      if ((status & IOSTATUS_HAS_PAPER) == 0) return true;
    }
  }

  // ReadScanEx2 until the side's end has been delivered; never more than the window holds.
  bool readSide(DeliveredSide& side) {
    const DWORD chunk = std::max(lineBytes, kReadChunk / lineBytes * lineBytes);
    std::vector<BYTE> buffer(chunk);
    for (unsigned empty = 0; empty <= kMostEmptyReads;) {
      IO_Status2 io{};
      io.dwSize = sizeof io;
      io.pBuffer = buffer.data();
      io.dwBufferSize = chunk;
      if (!f.core.ReadScanEx2(&io)) return f.failed("ReadScanEx2");
      const DWORD delivered = std::min(io.dwEffective, chunk);
      if (side.bytes.size() + delivered > sideLimit)
        return f.failedWith("ReadScanEx2 delivered more than the " + std::to_string(sideLimit) + " bytes a side holds");
      side.bytes.insert(side.bytes.end(), buffer.begin(), buffer.begin() + delivered);
      side.status = io.bStatus;
      if ((io.bStatus & IOSTATUS_PAGE_DELIVERED) != 0) return true;
      empty = delivered == 0 ? empty + 1 : 0;
    }
    return f.failedWith("ReadScanEx2 delivers nothing and does not end the side");
  }

  // The side's whole lines as a PNG: gray or RGB bytes as delivered; line art and halftone
  // with their bits turned over, as the device core sets a bit for black and PNG stores
  // black as zero.
  bool saveSide(const DeliveredSide& side, long sheet, bool back) {
    const std::filesystem::path file =
        r.folder / plat::plx::capture::sideFileStem(sheet, back).replace_extension(".png");
    const std::size_t lines = side.bytes.size() / lineBytes;
    if (lines == 0) return f.failedWith(file.filename().string() + ": the side delivered no whole line");
    plat::plx::capture::RasterImage image;
    image.width = param.PixelNum;
    image.height = static_cast<std::uint32_t>(lines);
    image.channels = param.ScanMode == SCANMODE_COLOR ? 3 : 1;
    image.bitDepth = isBinary(param.ScanMode) ? 1 : 8;
    image.rows.assign(side.bytes.begin(), side.bytes.begin() + static_cast<std::ptrdiff_t>(lines * lineBytes));
    if (image.bitDepth == 1)
      for (std::uint8_t& byte : image.rows) byte = static_cast<std::uint8_t>(~byte);
    std::string why;
    if (!plat::plx::capture::savePng(image, file, &why)) return f.failedWith(why);
    // Each page is told as soon as it is on disk, so that a run ended from outside shows
    // what it saved.
    f.out << file.filename().string() << ": " << image.width << " x " << image.height << std::endl;
    return true;
  }

  Front& f;
  const ScanRequest& r;
  plat::plx::capture::OutputFolder folder;  // held while the job runs
  ScanParam param{};
  DWORD lineBytes = 0;
  std::uint64_t sideLimit = 0;  // the bytes of the window's lines
  std::uint64_t sheetsDone = 0;
  std::uint64_t sidesDone = 0;
};

// The options of the scan step: those with a value, and the flags.
constexpr std::string_view kScanValued[] = {"--mode", "--dpi", "--source", "--pages", "--lamp-wait"};
constexpr std::string_view kScanFlags[] = {"--continuous"};

struct StepKind;
const StepKind* stepNamed(std::string_view name);

// The step's words are its options (each valued one with its value; the command line's
// reading checked that) and the folder last.
std::optional<Action> makeScan(const Args& args, std::ostream& err) {
  ScanRequest request;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string_view option = args[i];
    if (option == "--continuous") {
      request.continuous = true;
      continue;
    }
    const std::string& value = args[++i];
    if (option == "--mode") {
      const ModeName* mode = rowNamed(kModes, value);
      if (mode == nullptr) return refused(err, "scan", "not a mode: " + value);
      request.mode = mode->mode;
    } else if (option == "--dpi") {
      const std::optional<std::uint64_t> dpi = readNumber(value, 0xFFFF);
      if (!dpi || *dpi == 0) return refused(err, "scan", "bad resolution: " + value);
      request.dpi = static_cast<WORD>(*dpi);
    } else if (option == "--source") {
      const SourceName* source = rowNamed(kSources, value);
      if (source == nullptr) return refused(err, "scan", "not a source: " + value);
      request.method = source->method;
    } else if (option == "--pages") {
      const std::optional<std::uint64_t> sheets = readNumber(value, kMostSheets);
      if (!sheets) return refused(err, "scan", "bad number of pages (at most 9999): " + value);
      request.sheets = *sheets;
    } else if (option == "--lamp-wait") {
      const std::optional<std::uint64_t> seconds = readNumber(value, kMostLampWait);
      if (!seconds) return refused(err, "scan", "bad lamp wait (at most 3600 seconds): " + value);
      request.lampWaitSeconds = *seconds;
    }
  }
  if (args.back().empty()) return refused(err, "scan", "no folder named");
  // A step's name where the folder belongs is the step, its folder left out: refused rather
  // than scanned into a folder of that name.
  if (stepNamed(args.back()) != nullptr)
    return refused(err, "scan",
                   "no folder named (" + args.back() + " is a step; a folder of that name is ./" + args.back() + ")");
  if (request.continuous && !request.feeder()) return refused(err, "scan", "continuous feeding needs the feeder");
  request.folder = args.back();
  return [request = std::move(request)](Front& f) { return ScanJob(f, request).run(); };
}

// Every step: its name, how many arguments follow it (an optional one is taken when the
// next word is not a step's name), what checks them and makes the step, and the options
// ("--name", before the arguments) it takes: with a value each, or as flags.
struct StepKind {
  std::string_view name;
  std::size_t required;
  std::size_t optional;
  MakeStep make;
  std::span<const std::string_view> valued = {};
  std::span<const std::string_view> flags = {};

  bool hasOptions() const { return !valued.empty() || !flags.empty(); }
};

constexpr StepKind kSteps[] = {
    {"list", 0, 1, makeList},
    {"select", 1, 0, makeSelect},
    {"init", 0, 0, noArguments<initialize>},
    {"describe", 0, 0, noArguments<describe>},
    {"abilities", 0, 0, noArguments<abilities>},
    {"lamp-on", 0, 0, noArguments<lampOn>},
    {"lamp-off", 0, 0, noArguments<lampOff>},
    {"light-status", 0, 0, noArguments<lightStatus>},
    {"power-save", 1, 0, makePowerSave},
    {"power-off", 1, 0, makePowerOff},
    {"nvram-read", 0, 0, noArguments<nvramRead>},
    {"nvram-set", 2, 0, makeNvramSet},
    {"nvram-value", 2, 0, makeNvramValue},
    {"nvram-init", 1, 0, makeNvramInit},
    {"nvram-test", 0, 0, noArguments<nvramTest>},
    {"flash-info", 0, 0, noArguments<flashInfo>},
    {"flash-read", 3, 0, makeFlashRead},
    {"scan", 1, 0, makeScan, kScanValued, kScanFlags},
    {"terminate", 0, 0, noArguments<terminate>},
};

const StepKind* stepNamed(std::string_view name) {
  for (const StepKind& kind : kSteps)
    if (kind.name == name) return &kind;
  return nullptr;
}

// The options after a step's name at words[i]: each is taken into args, a valued one with
// the word after it; i ends on the last word taken. False (with the reason on err) for an
// option the step does not take or a value missing.
bool readOptions(const StepKind& kind, const Args& words, std::size_t& i, Args& args, std::ostream& err) {
  const auto listed = [](std::span<const std::string_view> names, std::string_view word) {
    return std::find(names.begin(), names.end(), word) != names.end();
  };
  while (i + 1 < words.size() && words[i + 1].starts_with("--")) {
    const std::string& option = words[++i];
    if (listed(kind.flags, option)) {
      args.push_back(option);
    } else if (!listed(kind.valued, option)) {
      err << "ERROR: " << kind.name << ": unknown option " << option << "\n";
      return false;
    } else if (i + 1 >= words.size()) {
      err << "ERROR: " << kind.name << ": " << option << " needs a value\n";
      return false;
    } else {
      args.push_back(option);
      args.push_back(words[++i]);
    }
  }
  return true;
}

// The steps of a command line, or none (with the reason on err) when it cannot be taken.
std::optional<std::vector<Action>> readSteps(const Args& words, std::ostream& err) {
  std::vector<Action> steps;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const StepKind* kind = stepNamed(words[i]);
    if (kind == nullptr) {
      err << "ERROR: unknown step: " << words[i] << "\n";
      return std::nullopt;
    }
    Args args;
    if (kind->hasOptions() && !readOptions(*kind, words, i, args, err)) return std::nullopt;
    const std::size_t options = args.size();
    for (; args.size() - options < kind->required && i + 1 < words.size(); ++i) args.push_back(words[i + 1]);
    if (args.size() - options < kind->required) {
      err << "ERROR: " << kind->name << " needs " << kind->required << " argument" << (kind->required == 1 ? "" : "s")
          << "\n";
      return std::nullopt;
    }
    for (std::size_t extra = 0; extra < kind->optional && i + 1 < words.size() && !stepNamed(words[i + 1]); ++extra)
      args.push_back(words[++i]);
    std::optional<Action> step = kind->make(args, err);
    if (!step) return std::nullopt;
    steps.push_back(std::move(*step));
  }
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  const Args words(argv + 1, argv + argc);
  if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
    usage(std::cout);
    return 0;
  }
  if (words.empty()) return usage(std::cerr);

  // The whole command line is checked before the library is loaded.
  std::optional<std::vector<Action>> steps = readSteps(words, std::cerr);
  if (!steps) return usage(std::cerr);

  Front front{{}, std::cout, std::cerr};
  if (!front.core.load(std::cerr)) return 1;
  bool done = true;
  for (const Action& step : *steps)
    if (!(done = step(front))) break;
  // The driver is ended before the library is unloaded, whatever the steps left, as the
  // library asks of its callers: unloading releases a scanner object still alive as well,
  // but waits for its job's threads while the loader's lock is held.
  front.core.TerminateDriver();
  return done ? 0 : 1;
}
