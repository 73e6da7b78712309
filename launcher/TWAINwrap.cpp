// The launcher's scan steps as TWAIN operations: open and close of the source, feeder
// status, enabling with the wait for a transfer, memory transfers, end and cancel of a
// page, and the translation of TWAIN results into launcher statuses.
#include "launcher/TWAINwrap.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "launcher/ToneCurves.h"
#include "platform/os/base/Process.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/kernelobjects/Wait.h"

namespace {

using namespace twain;

// Result codes the wrapper tests for by value.
constexpr TwainResult kMaxConnections = (TwainResult{TWCC_MAXCONNECTIONS} << 16) | TWRC_FAILURE;
constexpr TwainResult kCheckDeviceOnline = (TwainResult{TWCC_CHECKDEVICEONLINE} << 16) | TWRC_FAILURE;

// The translation of TWAIN results into launcher statuses: a row matches by return code
// and, where it names one, by condition code. A result no row matches is a failure.
constexpr std::int32_t kAnyCondition = -1;
struct ResultRow {
  TW_UINT16 returnCode;
  std::int32_t condition;
  _TPSTATUS status;
};
constexpr ResultRow kResultTable[] = {
    {TWRC_SUCCESS, kAnyCondition, TPHARDWARE_STATUS_OK},
    {TWRC_CHECKSTATUS, kAnyCondition, TPHARDWARE_STATUS_OK},
    {TWRC_XFERDONE, kAnyCondition, TPHARDWARE_STATUS_OK},
    {TWRC_CANCEL, kAnyCondition, TPHARDWARE_STATUS_USERCANCEL},
    {TWRC_FAILURE, TWCC_LOWMEMORY, TPHARDWARE_STATUS_OUT_OF_MEMORY},
    {TWRC_FAILURE, TWCC_MAXCONNECTIONS, TPHARDWARE_STATUS_DRIVERBUSY},
    {TWRC_FAILURE, TWCC_PAPERJAM, TPHARDWARE_STATUS_PAPERJAM},
    {TWRC_FAILURE, TWCC_PAPERDOUBLEFEED, TPHARDWARE_STATUS_DOUBLE_FEED},
    {TWRC_FAILURE, TWCC_CHECKDEVICEONLINE, TPHARDWARE_STATUS_NOTFOUND},
    {TWRC_FAILURE, TWCC_INTERLOCK, TPHARDWARE_STATUS_LIDOPEN},
    {TWRC_FAILURE, TWCC_NOMEDIA, TPHARDWARE_STATUS_ADF_EMPTY},
    {TWRC_FAILURE, TWCC_PRIVATE_DOCSKEW, TPHARDWARE_STATUS_DOCSKEW},
    {TWRC_FAILURE, TWCC_PRIVATE_SHIPLOCK, TPHARDWARE_STATUS_SHIPLOCK},
    {TWRC_FAILURE, TWCC_PRIVATE_BLANKPAGE, TPHARDWARE_STATUS_BLANK_PAGE},
};

// The identity this bridge presents to the source; the session manager sets Id.
TW_IDENTITY ApplicationIdentity(std::uint32_t sessionId) {
  static constexpr char kProduct[] = "RI4vaZAZEV";
  TW_IDENTITY id{};
  id.Id = 0;
  id.Version.MajorNum = 5;
  id.Version.MinorNum = 1;
  id.Version.Language = TWLG_ENGLISH_USA;
  id.Version.Country = TWCY_USA;
  std::snprintf(id.Version.Info, sizeof id.Version.Info, "5.1 %s", kProduct);
  id.ProtocolMajor = TWON_PROTOCOLMAJOR;
  id.ProtocolMinor = TWON_PROTOCOLMINOR;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
  std::snprintf(id.Manufacturer, sizeof id.Manufacturer, "%s", "Merrowind");
  std::snprintf(id.ProductFamily, sizeof id.ProductFamily, "%s", kProduct);
  std::snprintf(id.ProductName, sizeof id.ProductName, "%s%d", kProduct, static_cast<int>(sessionId));
  return id;
}

TwainResult SetBool(TwainSession& s, TW_UINT16 cap, bool value) {
  return SetCapability(s, cap, TWTY_BOOL, TWON_ONEVALUE, false, Fix32Value::Integer(value ? 1 : 0));
}

// The page number and side of the image, asked for as two pieces of extended image
// information laid out as a TW_EXTIMAGEINFO.
#pragma pack(push, 2)
struct PageInfoRequest {
  TW_UINT32 NumInfos;
  TW_INFO Info[2];
};
#pragma pack(pop)
static_assert(offsetof(PageInfoRequest, Info) == offsetof(TW_EXTIMAGEINFO, Info));

using PageInfoQuery = TwainResult (*)(TwainSession&, TW_EXTIMAGEINFO*);

void ReadPageAndSide(TwainSession& s, PageInfoQuery query, _TPSCANINFO& info) {
  PageInfoRequest request{};
  request.NumInfos = 2;
  request.Info[0].InfoID = TWEI_PAGENUMBER;
  request.Info[1].InfoID = TWEI_PAGESIDE;
  if (query(s, reinterpret_cast<TW_EXTIMAGEINFO*>(&request)) != 0) return;
  info.PagesScanned = static_cast<std::int32_t>(static_cast<std::uint32_t>(request.Info[0].Item));
  info.ActiveSide = (request.Info[1].Item & 0xFFFF) == TWCS_BOTTOM ? 1 : 0;
}

// The line size of an image: whole bytes, rounded up to a multiple of four.
std::int32_t PaddedLineBytes(std::int64_t bitsPerPixel, std::int64_t width) {
  return static_cast<std::int32_t>(((bitsPerPixel * width + 7) / 8 + 3) / 4 * 4);
}

// The source delivers colour samples red first; the launcher wants blue first. 48-bit
// pixels hold 16-bit samples, which move as a whole.
void SwapRedAndBlue(std::uint8_t* data, std::size_t lines, std::size_t lineBytes, std::int32_t pixelBits) {
  const std::size_t sample = pixelBits == 48 ? 2 : 1;
  const std::size_t group = 3 * sample;
  for (std::size_t line = 0; line < lines; ++line) {
    std::uint8_t* row = data + line * lineBytes;
    for (std::size_t g = 0; g < lineBytes / group; ++g) {
      std::uint8_t* pixel = row + g * group;
      std::swap_ranges(pixel, pixel + sample, pixel + 2 * sample);
    }
  }
}

// Disables an enabled source. Its transfer-ready notice can cross the disabling: the
// source has then gone on to state 6 and refuses with a sequence error; it is reset out
// of that state and disabled again.
void DisableSource(TwainSession& s) {
  if (s.State() < kStateSourceEnabled) return;
  if (DisableDS(s) != kTwainSeqError) return;
  s.SetState(kStateTransferReady);
  ResetXfers(s);
  DisableDS(s);
}

}  // namespace

CTWAINwrap::~CTWAINwrap() { Close(nullptr); }

TwainSession* CTWAINwrap::Session() const { return m_sessionId ? TwainSessionMap::Find(m_sessionId) : nullptr; }

_TPSTATUS CTWAINwrap::MapTwainResult(TwainResult result) {
  const auto returnCode = static_cast<TW_UINT16>(result & 0xFFFF);
  const auto condition = static_cast<std::int32_t>(result >> 16);
  for (const ResultRow& row : kResultTable) {
    if (row.returnCode == returnCode && (row.condition == kAnyCondition || row.condition == condition)) {
      return row.status;
    }
  }
  return TPHARDWARE_STATUS_FAIL;
}

_TPSTATUS CTWAINwrap::Open(_TPSCANINFO* /*info*/, std::u16string path) {
  // A wrapper holds one source: a second open releases the first.
  Close(nullptr);
  const std::uint32_t id = TwainSessionMap::LowestFreeId();
  std::unique_ptr<TwainSession> session(new (std::nothrow) TwainSession);
  if (!session) {
    m_sessionId = 0;
    return TPHARDWARE_STATUS_OUT_OF_MEMORY;
  }
  const _TPSTATUS status = OpenSource(*session, id, path);
  if (status != TPHARDWARE_STATUS_OK) {
    m_sessionId = 0;
    return status;
  }
  TwainSessionMap::Insert(id, session.release());
  m_sessionId = id;
  return TPHARDWARE_STATUS_OK;
}

_TPSTATUS CTWAINwrap::OpenSource(TwainSession& s, std::uint32_t id, const std::u16string& path) {
  if (OpenDSM(s, id, ApplicationIdentity(id)) != 0) return TPHARDWARE_STATUS_FAIL;
  const TwainResult opened = OpenDS(s, path.c_str());
  if (opened != 0) {
    CloseDSM(s);
    if (opened == kMaxConnections) return TPHARDWARE_STATUS_DRIVERBUSY;
    if (opened == kCheckDeviceOnline) return TPHARDWARE_STATUS_NOTFOUND;
    return TPHARDWARE_STATUS_FAIL;
  }
  // Only a failure without a readable condition makes these two fatal.
  for (const TW_UINT16 cap : {CAP_FEEDERENABLED, CAP_AUTOMATICSENSEMEDIUM}) {
    if (SetBool(s, cap, true) == kTwainBummer) {
      CloseDS(s);
      CloseDSM(s);
      return TPHARDWARE_STATUS_FAIL;
    }
  }
  return TPHARDWARE_STATUS_OK;
}

_TPSTATUS CTWAINwrap::Close(_TPSCANINFO* /*info*/) {
  ++m_interruptions;
  m_enabled = false;
  m_batchDone = false;
  m_pending = false;
  if (!m_sessionId) return TPHARDWARE_STATUS_OK;
  // Out of the table first, so that no callback of the source reaches the session while
  // it closes.
  std::unique_ptr<TwainSession> session(TwainSessionMap::Erase(m_sessionId));
  m_sessionId = 0;
  if (!session) return TPHARDWARE_STATUS_OK;
  bool pending = false;
  EndXfer(*session, pending);
  ResetXfers(*session);
  DisableSource(*session);
  CloseDS(*session);
  CloseDSM(*session);
  return TPHARDWARE_STATUS_OK;
}

_TPSTATUS CTWAINwrap::GetADFStatus() {
  if (m_enabled) return m_pending ? TPHARDWARE_STATUS_ADF_PAGE : TPHARDWARE_STATUS_ADF_EMPTY;
  if (m_batchDone) return TPHARDWARE_STATUS_ADF_EMPTY;
  TwainSession* s = Session();
  if (!s) return TPHARDWARE_STATUS_FAIL;
  std::uint16_t type = 0;
  Fix32Value value;
  TwainResult r = GetCapability(*s, CAP_FEEDERENABLED, type, value);
  if (r == kTwainBummer) return MapTwainResult(r);
  if (r != 0 || type != TWTY_BOOL || value.value == 0) return TPHARDWARE_STATUS_ADF_PAGE;
  r = GetCapability(*s, CAP_FEEDERLOADED, type, value);
  if (r == kTwainBummer) return MapTwainResult(r);
  if (r == 0 && type == TWTY_BOOL && value.value == 0) return TPHARDWARE_STATUS_ADF_EMPTY;
  return TPHARDWARE_STATUS_ADF_PAGE;
}

_TPSTATUS CTWAINwrap::SendLauncherData(TwainSession& s, std::uint16_t message, std::int32_t member, bool isAddress) {
  // Only a launcher address goes to the source as a pointer; a plain number is not one.
  void* data = isAddress ? const_cast<void*>(TPAddressOf(member)) : nullptr;
  if (SendPrivateUIMessage(s, message, data) == kTwainBummer) {
    CloseDS(s);
    CloseDSM(s);
    return TPHARDWARE_STATUS_FAIL;
  }
  return TPHARDWARE_STATUS_OK;
}

_TPSTATUS CTWAINwrap::WaitForTransfer(TwainSession& s, plat::Event& transferEvent) {
  constexpr DWORD kIdleSliceMs = 10;
  constexpr DWORD kIdleBudgetMs = 30000;
  DWORD idle = 0;
  const std::uint32_t interruptions = m_interruptions;
  const plat::WaitHandle handles[] = {transferEvent};
  for (;;) {
    plat::Message m;
    if (!plat::peekMessage(m, true)) {
      // Nothing queued: sleep a slice, waking for a message or for the source's callback.
      const plat::WaitResult w = plat::msgWaitAny(handles, kIdleSliceMs);
      if (w.status == plat::WaitStatus::Signalled) {
        if (s.LastMessage() == MSG_XFERREADY) return TPHARDWARE_STATUS_OK;
        return TPHARDWARE_STATUS_USERCANCEL;
      }
      if (w.status == plat::WaitStatus::Timeout) {
        idle += kIdleSliceMs;
        if (idle > kIdleBudgetMs) return TPHARDWARE_STATUS_USERCANCEL;
      } else if (w.status != plat::WaitStatus::Message) {
        return TPHARDWARE_STATUS_USERCANCEL;
      }
      continue;
    }
    if (m.id == plat::msg::Quit) {
      // The thread's own loop must still see the request to end.
      plat::postThreadMessage(plat::currentThreadId(), plat::msg::Quit, m.wParam, m.lParam);
      return TPHARDWARE_STATUS_OK;
    }
    bool handled = false;
    std::uint16_t twainMessage = 0;
    if (const TwainResult offered = ProcessEvent(s, &m, handled, twainMessage); offered != 0) {
      // The source failed on the message: no transfer is ready, and the start ends with
      // the source's failure. The message is the launcher's all the same.
      plat::dispatchMessage(m);
      if (m_interruptions != interruptions) return TPHARDWARE_STATUS_USERCANCEL;
      const _TPSTATUS failed = MapTwainResult(offered);
      return failed == TPHARDWARE_STATUS_OK ? TPHARDWARE_STATUS_FAIL : failed;
    }
    if (!handled) {
      plat::dispatchMessage(m);
      // The launcher cancelled or let the device go from that message: the source is
      // disabled (or closed and gone), and the start ends as cancelled.
      if (m_interruptions != interruptions) return TPHARDWARE_STATUS_USERCANCEL;
    }
    if (handled && twainMessage == MSG_XFERREADY) return TPHARDWARE_STATUS_OK;
    const plat::WaitResult w = plat::wait(transferEvent, 0);
    if (w.status == plat::WaitStatus::Timeout) continue;
    if (w.status == plat::WaitStatus::Signalled && s.LastMessage() == MSG_XFERREADY) return TPHARDWARE_STATUS_OK;
    return TPHARDWARE_STATUS_USERCANCEL;
  }
}

_TPSTATUS CTWAINwrap::EnableAndWait(TwainSession& s, const _TPSCANINFO& info) {
  _TPSTATUS status =
      SendLauncherData(s, MSG_PRIVATE_SCANDIRECTION, info.ScanDirection, info.ScanDirection > kLargestPlainFlag);
  if (status != TPHARDWARE_STATUS_OK) return status;
  if (info.RawDataFormat != 0) {
    status = SendLauncherData(s, MSG_PRIVATE_RAWDATAFORMAT, info.RawDataFormat, true);
    if (status != TPHARDWARE_STATUS_OK) return status;
  }
  m_enabled = true;
  plat::Event* transferEvent = nullptr;
  const TwainResult enabled = EnableDS(s, &transferEvent);
  if (enabled != 0) {
    status = MapTwainResult(enabled);
    if (status != TPHARDWARE_STATUS_OK) {
      // The source did not enable: the next start must try again.
      m_enabled = false;
      return status;
    }
  } else {
    status = WaitForTransfer(s, transferEvent ? *transferEvent : s.m_transferEvent);
    if (status != TPHARDWARE_STATUS_OK) return status;
  }
  TW_SETUPMEMXFER setup{};
  SetupMemXfer(s, setup);
  m_enabled = true;
  return TPHARDWARE_STATUS_OK;
}

_TPSTATUS CTWAINwrap::Start(_TPSCANINFO* info) {
  TwainSession* s = Session();
  if (!s || !info) return TPHARDWARE_STATUS_FAIL;
  if (!m_enabled) {
    const _TPSTATUS status = EnableAndWait(*s, *info);
    if (status != TPHARDWARE_STATUS_OK) return status;
  }
  TW_IMAGEINFO image{};
  const _TPSTATUS status = MapTwainResult(GetImageInfo(*s, image));
  if (status == TPHARDWARE_STATUS_OK) {
    info->WidthBytes = PaddedLineBytes(image.BitsPerPixel, image.ImageWidth);
    info->WidthPixels = image.ImageWidth;
    info->Lines = image.ImageLength;
    info->PixelBits = image.BitsPerPixel;
    if (image.PixelType == TWPT_BW) {
      info->DataType = TPSCANMODE_BITONAL;
    } else if (image.PixelType == TWPT_GRAY) {
      info->DataType = image.BitsPerPixel <= 8 ? TPSCANMODE_GREY : TPSCANMODE_GREY16;
    } else if (image.PixelType == TWPT_RGB) {
      info->DataType = image.BitsPerPixel <= 24 ? TPSCANMODE_COLOR : TPSCANMODE_COLOR48;
    }
  }
  info->LinesScanned = 0;
  if (info->PagesScanned != 0 && info->Duplex != 0) info->ActiveSide = info->ActiveSide == 0 ? 1 : 0;
  ReadPageAndSide(*s, &GetPrivateImageInfo, *info);
  m_bytesRead = 0;
  const std::int64_t total = static_cast<std::int64_t>(info->Lines) * info->WidthBytes;
  m_bytesTotal = static_cast<std::uint32_t>(std::clamp<std::int64_t>(total, 0, UINT32_MAX));
  return status;
}

long CTWAINwrap::Read(_TPSCANINFO* info, std::uint8_t* buffer, long size, _TPSTATUS* status, bool* end) {
  if (end) *end = false;
  if (m_bytesRead >= m_bytesTotal) {
    if (end) *end = true;
    return 0;
  }
  TwainSession* s = Session();
  // Without a line size no whole line can be asked for.
  if (!s || !info || info->WidthBytes <= 0) {
    m_lastReadStatus = TPHARDWARE_STATUS_FAIL;
    if (status) *status = m_lastReadStatus;
    return 0;
  }
  const auto lineBytes = static_cast<std::uint32_t>(info->WidthBytes);
  const auto room = static_cast<std::uint64_t>(std::max<long>(size, 0));
  TW_IMAGEMEMXFER transfer{};
  transfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
  transfer.Memory.Length = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(room / lineBytes * lineBytes, UINT32_MAX / lineBytes * lineBytes));
  transfer.Memory.TheMem = buffer;
  const TwainResult r = ImageMemXfer(*s, transfer);
  const _TPSTATUS mapped = MapTwainResult(r);
  // The source cannot have written more than it was given room for.
  const std::uint32_t bytesWritten = transfer.BytesWritten, given = transfer.Memory.Length;  // packed: copied first
  const std::uint32_t written = std::min(bytesWritten, given);
  m_bytesRead += written;
  if (mapped == TPHARDWARE_STATUS_OK && (info->Compression & 0xFFFF) != 1 && info->PixelBits >= 24) {
    SwapRedAndBlue(buffer, written / lineBytes, lineBytes, info->PixelBits);
  }
  info->LinesScanned = static_cast<std::int32_t>(m_bytesRead / lineBytes);
  if (r == TWRC_XFERDONE) {
    m_bytesRead = m_bytesTotal;
    if (end) *end = true;
    ReadPageAndSide(*s, &GetExtImageInfo, *info);
  }
  m_lastReadStatus = mapped;
  if (status) *status = mapped;
  return mapped == TPHARDWARE_STATUS_OK ? static_cast<long>(written) : 0;
}

_TPSTATUS CTWAINwrap::Finish(_TPSCANINFO* info) {
  ++m_interruptions;
  TwainSession* s = Session();
  if (!s || !info) return TPHARDWARE_STATUS_FAIL;
  info->Value = 0;
  if (info->ScanDirection > kLargestPlainFlag) {
    const _TPSTATUS sent = SendLauncherData(*s, MSG_PRIVATE_SCANDIRECTION, info->ScanDirection, true);
    if (sent != TPHARDWARE_STATUS_OK) return sent;
  }
  bool pending = false;
  const _TPSTATUS status = MapTwainResult(EndXfer(*s, pending));
  m_pending = pending;
  if (pending && status == TPHARDWARE_STATUS_OK) return TPHARDWARE_STATUS_OK;
  m_enabled = false;
  if (status == TPHARDWARE_STATUS_OK && m_lastReadStatus == TPHARDWARE_STATUS_OK) {
    m_batchDone = true;
    info->Value = 1;
  }
  DisableSource(*s);
  return status;
}

_TPSTATUS CTWAINwrap::Cancel() {
  ++m_interruptions;
  if (TwainSession* s = Session()) {
    bool pending = false;
    EndXfer(*s, pending);
    ResetXfers(*s);
    DisableSource(*s);
  }
  m_enabled = false;
  m_pending = false;
  m_batchDone = true;
  return TPHARDWARE_STATUS_OK;
}

bool CTWAINwrap::BuildToneTable(int /*channel*/, _TPSCANINFO* info, std::uint8_t* table, unsigned length) {
  if (!info) return false;
  return BuildComputedToneTable(info->Intensity, info->Contrast, table, length);
}

bool CTWAINwrapOver::BuildToneTable(int /*channel*/, _TPSCANINFO* /*info*/, std::uint8_t* table, unsigned length) {
  return BuildFixedToneTable(table, length);
}
