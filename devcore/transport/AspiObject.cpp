// The ASPI transport: the library's host adapters and targets, binding, and commands as
// execute-command requests.
#include "devcore/transport/AspiObject.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/FixedText.h"
#include "devcore/os/Platform.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/transport/ScsiObject.h"
#include "platform/os/base/Format.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Time.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Wait.h"
#include "platform/os/scsi/AspiApi.h"

namespace scsi = plat::scsi;

namespace {

constexpr DWORD kSupportInfoPauseMs = 100;
constexpr DWORD kRequestWaitMs = 120000;
// How long an aborted request may take to end.
constexpr DWORD kAbortWaitMs = 5000;
constexpr BYTE kHighestTarget = 7;
constexpr BYTE kScannerDeviceType = 6;
constexpr BYTE kListingInquiryLength = 0x60;
// A transfer size that never goes in one piece.
constexpr DWORD kLargerThanAnyPiece = 0x10000;

// One execute-command request with the data room the library works in. The library may
// write into both until it ends the request, so they live on their own, not in a frame of
// the caller's: a request that outlives its wait stays kept (see Park).
struct AspiRequest {
  scsi::SRB_ExecSCSICmd srb{};
  plat::Event done = plat::Event::create(true, false);
  std::vector<BYTE> data;

  BYTE Status() { return std::atomic_ref<BYTE>(srb.SRB_Status).load(); }
  bool Pending() { return Status() == scsi::SS_PENDING; }
  // Waits for the request's end; whether it ended.
  bool WaitForEnd(DWORD milliseconds) {
    if (!Pending()) return true;
    plat::wait(done, milliseconds);
    return !Pending();
  }
};

struct AspiClassState {
  std::recursive_mutex guard;
  std::unique_ptr<DevInfoSCSI[]> devices;
  DWORD count = 0;
  DevInfoSCSI current;
  CASPIobject* instance = nullptr;
  plat::Module library;
  scsi::SendASPI32CommandFn send = nullptr;
  // Requests the library still holds after their wait and abort ran out.
  std::vector<std::unique_ptr<AspiRequest>> abandoned;

  void DropList() {
    devices.reset();
    count = 0;
  }
  void Unload() {
    send = nullptr;
    library.close();
  }
};

AspiClassState& AspiState() {
  static AspiClassState state;
  return state;
}

// Loads "WNASPI32.DLL" from the system folder; false with the failed step's log line.
bool LoadLibrary(AspiClassState& state, bool withSupportInfo, scsi::GetASPI32SupportInfoFn* supportInfo) {
  std::u16string folder;
  plat::fs::shellFolderPath(plat::fs::ShellFolder::System, folder);
  if (folder.empty() || folder.back() != u'\\') folder += u'\\';
  const std::u16string path = folder + u"WNASPI32.DLL";
  DebugPrint(pDebugLog, 12, "wnaspi32.dll path = %s", plat::toUtf8(path));
  state.library = plat::fs::loadLibrary(path);
  if (!state.library) {
    DebugPrint(pDebugLog, 12, "**** %s LastError=%d **** ", "LoadLibrary", plat::lastError());
    return false;
  }
  state.send = state.library.symbolAs<scsi::SendASPI32CommandFn>("SendASPI32Command");
  if (withSupportInfo) *supportInfo = state.library.symbolAs<scsi::GetASPI32SupportInfoFn>("GetASPI32SupportInfo");
  if (state.send == nullptr || (withSupportInfo && *supportInfo == nullptr)) {
    DebugPrint(pDebugLog, 12, "**** %s LastError=%d **** ", "GetProcAddress", plat::lastError());
    state.Unload();
    return false;
  }
  return true;
}

std::atomic<DWORD> gRequestWaitMs{kRequestWaitMs};

// A request the library neither ended nor gave up on its abort: it is kept for the life of
// the process, since the library may still end it.
void Park(AspiClassState& state, std::unique_ptr<AspiRequest> request) {
  std::lock_guard lock(state.guard);
  state.abandoned.push_back(std::move(request));
}

// One execute-command request to adapter and target, ended or cancelled before it returns.
// False when the request failed: gErrorCode then tells why, unless translate is false
// (the listing), which leaves the status alone.
bool Execute(AspiClassState& state, BYTE adapter, BYTE target, const BYTE* cdb, DWORD cdbLength, BYTE direction,
             void* buffer, DWORD length, bool translate) {
  DebugPrint(pDebugLog, 13, "==>ASPIExecSCSICommand");
  auto request = std::make_unique<AspiRequest>();
  scsi::SRB_ExecSCSICmd& srb = request->srb;
  srb.SRB_Cmd = scsi::SC_EXEC_SCSI_CMD;
  srb.SRB_HaId = adapter;
  srb.SRB_Flags = static_cast<BYTE>(direction | scsi::SRB_EVENT_NOTIFY);
  srb.SRB_Target = target;
  srb.SRB_Lun = 0;
  srb.SRB_BufLen = length;
  if (length != 0) {
    request->data.assign(length, 0);
    if (direction == scsi::SRB_DIR_OUT) std::memcpy(request->data.data(), buffer, length);
    srb.SRB_BufPointer = request->data.data();
  }
  srb.SRB_SenseLen = static_cast<BYTE>(scsi::kAspiSenseLength);
  srb.SRB_CDBLen = static_cast<BYTE>(std::min<DWORD>(cdbLength, sizeof srb.CDBByte));
  std::memcpy(srb.CDBByte, cdb, srb.SRB_CDBLen);
  srb.SRB_PostProc = &request->done;
  request->done.reset();
  state.send(&srb);
  if (!request->WaitForEnd(gRequestWaitMs.load())) {
    // The request is cancelled rather than left to end in memory nobody keeps.
    DebugPrint(pDebugLog, 1, "ASPIExecSCSICommand time-out, abort the request");
    scsi::SRB_Abort abort{};
    abort.SRB_Cmd = scsi::SC_ABORT_SRB;
    abort.SRB_HaId = adapter;
    abort.SRB_ToAbort = &srb;
    state.send(&abort);
    if (!request->WaitForEnd(kAbortWaitMs)) {
      DebugPrint(pDebugLog, 1, "ASPIExecSCSICommand abort status = %d, the request is kept", abort.SRB_Status);
      if (translate) gErrorCode = STATUS_TRANSFER_FAILED;
      Park(state, std::move(request));
      DebugPrint(pDebugLog, 13, "<==ASPIExecSCSICommand = %d", 0);
      return false;
    }
  }
  DebugPrint(pDebugLog, 13, "srbExec.SRB_Status=%d, srbExec.SRB_HaStat=%d, srbExec.SRB_TargStat=%d", srb.SRB_Status,
             srb.SRB_HaStat, srb.SRB_TargStat);
  const bool ok = srb.SRB_Status == scsi::SS_COMP;
  // The request ended: what came in is the caller's, also before a check condition (the
  // part of a block before an end of page).
  if (direction == scsi::SRB_DIR_IN && length != 0) std::memcpy(buffer, request->data.data(), length);
  if (!ok && translate) {
    // The area holds 22 bytes; the rest of a full sense record (the multi-feed numbers of
    // an end of page) reads as zero.
    BYTE sense[kScsiSenseSize] = {};
    std::memcpy(sense, srb.SenseArea, scsi::kAspiSenseLength);
    const bool empty = sense[2] == 0 && sense[12] == 0 && sense[13] == 0;
    if (empty || srb.SRB_Status == scsi::SS_NO_DEVICE) {
      gErrorCode = STATUS_TRANSFER_FAILED;
    } else if (srb.SRB_TargStat == scsi::TARGET_STATUS_CHECK_CONDITION) {
      CIoObject::TakeSenseStatus(sense);
    } else {
      gErrorCode = STATUS_DEVICE_ERROR;
    }
  }
  DebugPrint(pDebugLog, 13, "<==ASPIExecSCSICommand = %d", ok ? 1 : 0);
  return ok;
}

// The listing of the library's adapters, one scanner each (the highest target id).
void ListDevices(AspiClassState& state) {
  DebugPrint(pDebugLog, 13, "CASPIobject::GetDeviceList in");
  scsi::GetASPI32SupportInfoFn supportInfo = nullptr;
  std::vector<std::unique_ptr<DevInfoSCSI>> found;
  if (LoadLibrary(state, true, &supportInfo)) {
    plat::sleepMs(kSupportInfoPauseMs);
    const DWORD info = supportInfo();
    if (((info >> 8) & 0xFF) != scsi::SS_COMP) {
      DebugPrint(pDebugLog, 12, "**** %s LastError=%d **** ", "byASPIStatus != SS_COMP", plat::lastError());
    } else {
      const BYTE adapters = static_cast<BYTE>(info & 0xFF);
      DebugPrint(pDebugLog, 13, "HACount = %d", adapters);
      for (BYTE adapter = 0; adapter < adapters; ++adapter) {
        for (int target = kHighestTarget; target >= 0; --target) {
          const auto id = static_cast<BYTE>(target);
          DebugPrint(pDebugLog, 13, "HA_num = %d, SCSI_ID = %d", adapter, id);
          BYTE inquiry[kListingInquiryLength] = {};
          const cdb::Block block = cdb::Inquiry(0, kListingInquiryLength);
          const bool answered =
              Execute(state, adapter, id, block.bytes, block.length, scsi::SRB_DIR_IN, inquiry, sizeof inquiry, false);
          DebugPrint(pDebugLog, 13, "tempRet = %d", answered ? 1 : 0);
          if (!answered || (inquiry[0] & 0x1F) != kScannerDeviceType) continue;
          DebugPrint(pDebugLog, 13, "Find SCSI bySCSIID = %d, byAdaptorID = %d", id, adapter);
          auto record = std::make_unique<DevInfoSCSI>();
          record->byAdapter = adapter;
          record->byTargetId = id;
          CopyFixedText(record->szPort, sizeof record->szPort, std::to_string(id));
          CopyFixedText(record->chCurrentIOString, sizeof record->chCurrentIOString,
                        plat::format("0000ASPI_%s%d%d", ScsiModelText(inquiry), adapter, id));
          FillScsiRecord(record->Info, inquiry);
          DebugPrint(pDebugLog, 13, "ScannerType = %d", record->Info.ScannerType);
          BYTE nvram[cdb::kNvramSize] = {};
          const cdb::Block read = cdb::ReadNvram();
          if (Execute(state, adapter, id, read.bytes, read.length, scsi::SRB_DIR_IN, nvram, sizeof nvram, false))
            TakeScsiSerialNumber(record->Info, nvram);
          found.push_back(std::move(record));
          break;
        }
      }
    }
  }
  state.Unload();
  DebugPrint(pDebugLog, 13, "CWinASPI::GetDeviceList m_DeviceCount = %d", static_cast<DWORD>(found.size()));
  if (found.empty()) return;
  state.devices.reset(new DevInfoSCSI[found.size()]);
  for (const auto& record : found) {
    DevInfoSCSI& to = state.devices[state.count++];
    to.Info = record->Info;
    std::memcpy(to.chCurrentIOString, record->chCurrentIOString, sizeof to.chCurrentIOString);
    std::memcpy(to.szPort, record->szPort, sizeof to.szPort);
    to.byAdapter = record->byAdapter;
    to.byTargetId = record->byTargetId;
  }
}

}  // namespace

void CASPIobject::GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count) {
  devices.reset();
  count = 0;
  AspiClassState& state = AspiState();
  {
    std::lock_guard lock(state.guard);
    if (state.count == 0) ListDevices(state);
    if (state.count != 0) {
      devices.reset(new DevInfo[state.count]);
      for (; count < state.count; ++count) devices[count] = state.devices[count].Info;
    }
  }
  LogDeviceRecords(devices.get(), count);
  DebugPrint(pDebugLog, 12, "CWinASPI::GetDeviceList out, nCount = %d", count);
}

CASPIobject* CASPIobject::InitializeDevice(const DevInfo& device) {
  DebugPrint(pDebugLog, 12, "CASPIobject::InitializeDevice in");
  AspiClassState& state = AspiState();
  std::lock_guard lock(state.guard);
  for (DWORD i = 0; i < state.count; ++i) {
    const DevInfo& listed = state.devices[i].Info;
    if (!plat::iequals(FixedText(listed.szModelName, sizeof listed.szModelName),
                       FixedText(device.szModelName, sizeof device.szModelName)) ||
        !plat::iequals(FixedText(listed.szVendorName, sizeof listed.szVendorName),
                       FixedText(device.szVendorName, sizeof device.szVendorName)))
      continue;
    DevInfoSCSI& current = state.current;
    current.Info = listed;
    std::memcpy(current.chCurrentIOString, state.devices[i].chCurrentIOString, sizeof current.chCurrentIOString);
    std::memcpy(current.szPort, state.devices[i].szPort, sizeof current.szPort);
    current.byAdapter = state.devices[i].byAdapter;
    current.byTargetId = state.devices[i].byTargetId;
    state.Unload();
    if (!LoadLibrary(state, false, nullptr)) continue;
    SetCurrentObjectName(plat::format("aspi%d", current.byAdapter).c_str());
    if (state.instance == nullptr) state.instance = new CASPIobject;
  }
  state.DropList();
  DebugPrint(pDebugLog, 12, "CSCSIobject::InitializeDevice out");
  return state.instance;
}

void CASPIobject::DropDevices() {
  AspiClassState& state = AspiState();
  std::lock_guard lock(state.guard);
  state.Unload();
  state.DropList();
}

void CASPIobject::PrepareClassState() { AspiState(); }

void CASPIobject::SetRequestWaitForTesting(DWORD milliseconds) { gRequestWaitMs = milliseconds; }

CASPIobject::~CASPIobject() {
  AspiClassState& state = AspiState();
  std::lock_guard lock(state.guard);
  if (state.instance == this) state.instance = nullptr;
  if (pScannerIO == this) pScannerIO = nullptr;
}

void CASPIobject::UninitializeDevice() {
  DropDevices();
  delete this;
}

const char* CASPIobject::GetPortName() { return AspiState().current.szPort; }

bool CASPIobject::GetButtonState(BYTE* buffer, DWORD length) {
  if (buffer != nullptr) std::memset(buffer, 0, length);
  return true;
}

bool CASPIobject::DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
                       DWORD alignment) {
  DebugPrint(pDebugLog, 12, "=>CASPIobject::DoIo, cmd=0x%02X, dwReadLen=%d, dwWriteLen=%d", cdb[0], readLength,
             writeLength);
  AspiClassState& state = AspiState();
  bool ok = false;
  if (state.send == nullptr) {
    gErrorCode = STATUS_TRANSFER_FAILED;
  } else if (readLength == 0 && writeLength == 0) {
    ok = Execute(state, state.current.byAdapter, state.current.byTargetId, cdb, cdbLength, 0, nullptr, 0, true);
  } else if (readLength == 0) {
    ok = Execute(state, state.current.byAdapter, state.current.byTargetId, cdb, cdbLength, scsi::SRB_DIR_OUT, buffer,
                 writeLength, true);
  } else {
    // Every piece is a whole number of alignment units (the last what remains), also
    // when the whole read would fit one request.
    const DWORD piece = CSCSIobject::PieceSize(kLargerThanAnyPiece, alignment);
    auto* bytes = static_cast<BYTE*>(buffer);
    ok = true;
    for (DWORD done = 0; ok && done < readLength; done += piece) {
      const DWORD length = std::min(piece, readLength - done);
      ok = Execute(state, state.current.byAdapter, state.current.byTargetId, cdb, cdbLength, scsi::SRB_DIR_IN,
                   bytes + done, length, true);
    }
  }
  DebugPrint(pDebugLog, 12, "<=CAspiIO::DoIo, ret = %d", ok ? 1 : 0);
  return ok;
}
