// The SCSI class driver's transport: listing, binding and commands in pieces.
#include "devcore/transport/ScsiObject.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/FixedText.h"
#include "devcore/os/Platform.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/records/CommandBlocks.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"

namespace scsi = plat::scsi;

namespace {

constexpr DWORD kLargestPiece = 65535;
using cdb::kSrbStatusMask;

// The state shared by the whole class. The current device is a record of its own beside the list,
// so a binding outlives DropList, which empties only the list.
struct ScsiClassState {
  std::recursive_mutex guard;
  std::unique_ptr<DevInfoSCSI[]> devices;
  DWORD count = 0;
  DevInfoSCSI current;
  CSCSIobject* instance = nullptr;

  // The caller holds the guard. The devices are closed while their records still exist, and the
  // zero count makes the next GetDeviceList enumerate again.
  void DropList() {
    for (DWORD i = 0; i < count; ++i) GetPlatformObject()->CloseSCSIDevice(devices[i]);
    devices.reset();
    count = 0;
  }
};

ScsiClassState& ScsiState() {
  // The state is built on the first call, once even if several threads arrive together.
  // PrepareClassState calls this just to bring that moment forward.
  static ScsiClassState state;
  return state;
}

// Copies what identifies the device but not hDevice, so the list entry's handle is not shared with
// the copy. InitializeDevice opens the copy afterwards.
void CopyRecord(DevInfoSCSI& to, const DevInfoSCSI& from) {
  to.Info = from.Info;
  std::memcpy(to.chCurrentIOString, from.chCurrentIOString, sizeof to.chCurrentIOString);
  std::memcpy(to.szPort, from.szPort, sizeof to.szPort);
  to.byAdapter = from.byAdapter;
  to.byTargetId = from.byTargetId;
}

bool SameTexts(const DevInfo& a, const DevInfo& b) {
  return plat::iequals(FixedText(a.szModelName, sizeof a.szModelName),
                       FixedText(b.szModelName, sizeof b.szModelName)) &&
         plat::iequals(FixedText(a.szVendorName, sizeof a.szVendorName),
                       FixedText(b.szVendorName, sizeof b.szVendorName));
}

}  // namespace

// A total that fits in one piece is returned unchanged, even if it is no multiple of the
// alignment. A longer one is cut to whole units: with an alignment of 1000 a piece is 65535 / 1000
// * 1000 = 65000 bytes. An alignment of 0 counts as 1, which also avoids dividing by zero.
DWORD CSCSIobject::PieceSize(DWORD total, DWORD alignment) {
  if (total <= kLargestPiece) return total;
  const DWORD unit = std::max<DWORD>(alignment, 1);
  // An alignment unit larger than a piece may hold goes in pieces of the largest size.
  return unit > kLargestPiece ? kLargestPiece : kLargestPiece / unit * unit;
}

void CSCSIobject::GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count) {
  devices.reset();
  count = 0;
  ScsiClassState& state = ScsiState();
  {
    std::lock_guard lock(state.guard);
    // A list already held is reused, so a scanner attached later shows up only after the list is
    // dropped. An empty result is not remembered and is asked for again on the next call.
    if (state.count == 0) GetPlatformObject()->GetSCSIDeviceList(state.devices, state.count);
    if (state.count != 0) {
      devices.reset(new DevInfo[state.count]);
      for (; count < state.count; ++count) devices[count] = state.devices[count].Info;
    }
  }
  LogDeviceRecords(devices.get(), count);
  DebugPrint(pDebugLog, 12, "CSCSIobject::GetDeviceList out, pdwCount = %d", count);
}

CSCSIobject* CSCSIobject::InitializeDevice(const DevInfo& device) {
  DebugPrint(pDebugLog, 12, "CSCSIobject::InitializeDevice in");
  CPlatform& platform = *GetPlatformObject();
  ScsiClassState& state = ScsiState();
  std::lock_guard lock(state.guard);
  // Only records already gathered by GetDeviceList are searched. With an empty list the loop does
  // nothing and the binding stays as it was.
  for (DWORD i = 0; i < state.count; ++i) {
    if (!SameTexts(state.devices[i].Info, device)) {
      platform.CloseSCSIDevice(state.devices[i]);
      continue;
    }
    // The record replaced takes its handle with it; every matching entry is tried.
    platform.CloseSCSIDevice(state.current);
    CopyRecord(state.current, state.devices[i]);
    if (!platform.OpenSCSIDevice(state.current)) continue;
    char objectName[kObjectNameSize] = {};
    platform.GetSCSIObjectName(state.current, objectName, sizeof objectName);
    SetCurrentObjectName(objectName);
    // One instance serves all bindings: a later one replaces the current record and keeps the
    // object.
    if (state.instance == nullptr) state.instance = new CSCSIobject;
  }
  state.DropList();
  DebugPrint(pDebugLog, 12, "CSCSIobject::InitializeDevice out");
  return state.instance;
}

void CSCSIobject::DropDevices() {
  ScsiClassState& state = ScsiState();
  std::lock_guard lock(state.guard);
  GetPlatformObject()->CloseSCSIDevice(state.current);
  state.DropList();
}

void CSCSIobject::PrepareClassState() { ScsiState(); }

CSCSIobject::~CSCSIobject() {
  ScsiClassState& state = ScsiState();
  std::lock_guard lock(state.guard);
  // Both pointers are cleared only if they refer to this object, so another transport bound in
  // pScannerIO stays. With instance empty, the next successful binding creates a new object.
  if (state.instance == this) state.instance = nullptr;
  if (pScannerIO == this) pScannerIO = nullptr;
}

void CSCSIobject::UninitializeDevice() {
  // The device is closed before the object goes. DropDevices has released the guard by the time
  // the destructor takes it. The caller must not use the object after this call.
  DropDevices();
  delete this;
}

const char* CSCSIobject::GetPortName() { return ScsiState().current.szPort; }

bool CSCSIobject::GetButtonState(BYTE* buffer, DWORD length) {
  if (buffer != nullptr) std::memset(buffer, 0, length);
  return true;
}

bool CSCSIobject::DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
                       DWORD alignment) {
  // The read length decides first: if both lengths are given, the transfer is a read and
  // writeLength is ignored.
  const ULONG flags = readLength != 0    ? scsi::SRB_FLAGS_DATA_IN | scsi::SRB_FLAGS_DISABLE_SYNCH_TRANSFER
                      : writeLength != 0 ? scsi::SRB_FLAGS_DATA_OUT | scsi::SRB_FLAGS_DISABLE_SYNCH_TRANSFER
                                         : scsi::SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
  const bool data = readLength != 0 || writeLength != 0;
  // A command without data gets a total of 1, so the loop still runs once. It then sends a null
  // buffer with length 0, and done jumps straight to the total.
  const DWORD total = readLength != 0 ? readLength : writeLength != 0 ? writeLength : 1;
  const DWORD piece = PieceSize(total, alignment);
  auto* bytes = static_cast<BYTE*>(buffer);
  DevInfoSCSI& device = ScsiState().current;
  BYTE sense[kScsiSenseSize] = {};
  for (DWORD done = 0; done < total;) {
    // The last piece takes what is left. 150000 bytes with an alignment of 1000 go as 65000, 65000
    // and 20000, each sent with the same command block.
    const DWORD length = data ? std::min(piece, total - done) : 0;
    BYTE status = 0;
    DWORD moved = 0;
    const bool sent = SendScsiScanCommand(device.hDevice, cdb, cdbLength, flags, data ? bytes + done : nullptr, length,
                                          status, sense, moved);
    // A piece counts only if it was sent, its masked status is success and every byte moved. A
    // short piece ends the whole transfer, because the next one would start at the wrong place in
    // the buffer.
    if (!sent || (status & kSrbStatusMask) != scsi::SRB_STATUS_SUCCESS || moved != length) {
      DebugPrint(pDebugLog, 13, "SCSI.SendCommand error = %d", plat::lastError());
      // A piece that failed without sense that says why (the device gone, the request never
      // answered) is a failed transfer.
      CIoObject::TakeSenseStatus(sense);
      return false;
    }
    done += data ? length : total;
  }
  return true;
}
