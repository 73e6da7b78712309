// The scan command layer: the launcher's commands and scan steps over the TWAIN wrapper.
#include "launcher/TP4PLXHAL.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "launcher/TWAINwrap.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Time.h"

CTP4PLXHAL::CTP4PLXHAL() { InfoLine(u"ctor<TP4PLXHAL>"); }

CTP4PLXHAL::~CTP4PLXHAL() { InfoLine(u"~ctor(TP4PLXHAL)"); }

void CTP4PLXHAL::Pause(DWORD ms) const {
  if (m_pause)
    m_pause(ms);
  else
    plat::sleepMs(ms);
}

// --- Operations ----------------------------------------------------------------------
// Before the first initialisation there is no wrapper: the steps that need the source
// fail, closing and cancelling have nothing to do.

_TPSTATUS CTP4PLXHAL::Initialize(_TPSCANINFO* info) {
  if (!m_pWrap) {
    m_pWrap.reset(new (std::nothrow) CTWAINwrap());
    if (!m_pWrap) return TPHARDWARE_STATUS_OUT_OF_MEMORY;
  }
  // A unit whose data source is not loaded from where its driver key says: nothing is
  // loaded, and the reason is the error text that GetLastError answers.
  if (!m_strSourcePathRefusal.empty()) {
    m_pWrap->Close(info);
    m_bstrErrorText = m_strSourcePathRefusal;
    return TPHARDWARE_STATUS_DRIVERNOLOAD;
  }
  return m_pWrap->Open(info, m_strDataSourcePath);
}

_TPSTATUS CTP4PLXHAL::Uninitialize(_TPSCANINFO* info) {
  if (m_pWrap) m_pWrap->Close(info);
  return TPHARDWARE_STATUS_OK;
}

_TPSTATUS CTP4PLXHAL::GetADFStatus() { return m_pWrap ? m_pWrap->GetADFStatus() : TPHARDWARE_STATUS_FAIL; }

_TPSTATUS CTP4PLXHAL::Config(_TPSCANINFO* info) {
  m_bPageEndPending = false;
  // Worked out in 64 bits: the launcher's window edges may be anything its record holds.
  const std::int64_t widthPixels = std::int64_t{info->Window.xExtent} - info->Window.xPos;
  const std::int64_t lines = std::int64_t{info->Window.yExtent} - info->Window.yPos;
  std::int32_t pixelBits = 1;
  switch (info->DataType) {
    case 2:
      pixelBits = 8;
      break;
    case 4:
      pixelBits = 24;
      break;
    default:
      break;
  }
  const std::int64_t widthBytes = (pixelBits * widthPixels + 7) / 8;
  // A window whose size the record cannot hold is no scan area: refused, record untouched.
  auto fits = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  if (!fits(widthPixels) || !fits(lines) || !fits(widthBytes)) return TPHARDWARE_STATUS_FAIL;
  info->WidthPixels = static_cast<std::int32_t>(widthPixels);
  info->Lines = static_cast<std::int32_t>(lines);
  info->PagesScanned = 0;
  info->PixelBits = pixelBits;
  info->WidthBytes = static_cast<std::int32_t>(widthBytes);
  return m_pWrap ? m_pWrap->Config(info) : TPHARDWARE_STATUS_FAIL;
}

_TPSTATUS CTP4PLXHAL::Start(_TPSCANINFO* info) {
  m_bPageEndPending = false;
  return m_pWrap ? m_pWrap->Start(info) : TPHARDWARE_STATUS_FAIL;
}

LONG CTP4PLXHAL::TransferData(_TPSCANINFO* info, BYTE* buffer, LONG size, _TPSTATUS* status) {
  *status = TPHARDWARE_STATUS_OK;
  if (m_bPageEndPending) {
    // The empty transfer after the page's last data marks the page's end.
    m_bPageEndPending = false;
    m_lastStatus = TPHARDWARE_STATUS_OK;
    return 0;
  }
  if (!m_pWrap) {
    *status = TPHARDWARE_STATUS_FAIL;
    m_lastStatus = *status;
    return 0;
  }
  bool end = false;
  const long n = m_pWrap->Read(info, buffer, size, status, &end);
  if (end && n > 0) m_bPageEndPending = true;
  if (*status != TPHARDWARE_STATUS_OK && *status != TPHARDWARE_STATUS_BACKSIDE) m_lastStatus = *status;
  return static_cast<LONG>(n);
}

_TPSTATUS CTP4PLXHAL::Finish(_TPSCANINFO* info) {
  info->LinesScanned = 0;
  m_bPageEndPending = false;
  return m_pWrap ? m_pWrap->Finish(info) : TPHARDWARE_STATUS_FAIL;
}

_TPSTATUS CTP4PLXHAL::Cancel() {
  if (m_pWrap) m_pWrap->Cancel();
  return TPHARDWARE_STATUS_OK;
}

LONG CTP4PLXHAL::CustomizeEvent(const char* name, _TPSCANINFO* info) {
  if (std::strcmp(name, "DUPLEX") == 0) {
    if (info->Duplex == 0) info->Duplex = 1;
  } else if (std::strcmp(name, "SIMPLEX") == 0) {
    info->Duplex = 0;
  }
  return 0;
}

// --- Dispatch ------------------------------------------------------------------------

HRESULT CTP4PLXHAL::ScanCommand(_TPSCANCOMMAND cmd, _TPSCANINFO* info, _TPSTATUS* status) {
  _TPSTATUS st = TPHARDWARE_STATUS_OK;
  // The error text goes with the last status: a command that sets none leaves none.
  m_bstrErrorText.Empty();
  // A command that works on the launcher's record fails without one.
  auto needsInfo = [&] {
    if (info) return true;
    st = TPHARDWARE_STATUS_FAIL;
    return false;
  };
  switch (cmd) {
    // Opening and closing the source use nothing of the record: without one they still
    // run, so that the device is never held for want of it.
    case TPSCAN_INITIALIZE:
      st = Initialize(info);
      break;
    case TPSCAN_UNINITIALIZE:
      Uninitialize(info);
      break;
    case TPSCAN_GETADFSTATUS:
    case TPSCAN_GETADFSTATUSEX:
      st = GetADFStatus();
      break;
    case TPSCAN_CANCELSCAN:
      Cancel();
      break;
    case TPSCAN_CUSTOMIZE_EVENT:
      // The event's name is the text at the address in Value; no address, no name.
      if (needsInfo() && info->Value != 0) CustomizeEvent(static_cast<const char*>(TPAddressOf(info->Value)), info);
      break;
    case TPSCAN_GETBORDERFILLSUPPORT:
    case TPSCAN_ISBORDERFILLENABLED:
    case TPSCAN_CONTROLBORDERFILL:
      if (needsInfo()) info->Value = 0;
      break;
    case TPSCAN_GETMINHEIGHT:
      if (needsInfo()) info->Value = m_lMinHeight;
      break;
    case TPSCAN_GETMINWIDTH:
      if (needsInfo()) info->Value = m_lMinWidth;
      break;
    case TPSCAN_PUT_LIST_IN_FRIENDLY_NAME:
      PutListInFriendlyName();
      break;
    case TPSCAN_SET_FRIENDLY_NUMBER:
      if (info) {
        m_lUnitNumber = info->Value;
        if (m_lUnitNumber == 0)
          m_bstrFriendlyName = m_strBaseFriendlyName;
        else
          m_bstrFriendlyName = m_strBaseFriendlyName + u" #" + plat::toUtf16(std::to_string(m_lUnitNumber));
        IsInstalled(nullptr);
      }
      break;
    default:
      break;
  }
  if (status) *status = st;
  m_lastStatus = st;
  return S_OK;
}

HRESULT CTP4PLXHAL::Scan(_TPSCANCOMMAND cmd, _TPSCANINFO* info, LONG size, BYTE* buffer, LONG* written) {
  const bool isStep = cmd == TPSCAN_CONFIG || cmd == TPSCAN_START || cmd == TPSCAN_SCAN || cmd == TPSCAN_FINISH;
  if (isStep && !info) return E_POINTER;
  if ((cmd == TPSCAN_START || cmd == TPSCAN_SCAN) && !buffer && size > 0) return E_POINTER;
  auto write = [written](LONG value) {
    if (written) *written = value;
  };
  switch (cmd) {
    case TPSCAN_CONFIG: {
      m_lastScanFailure = TPHARDWARE_STATUS_OK;
      const _TPSTATUS st = Config(info);
      write(static_cast<LONG>(st));
      return !TPStatusFailed(st) || st == TPHARDWARE_STATUS_LAMPWARMUP ? S_OK : E_FAIL;
    }
    case TPSCAN_START: {
      m_lastScanFailure = TPHARDWARE_STATUS_OK;
      const _TPSTATUS st = Start(info);
      if (TPStatusFailed(st)) {
        m_lastScanFailure = st;
        return static_cast<HRESULT>(st);
      }
      [[fallthrough]];  // the first data come back with the start
    }
    case TPSCAN_SCAN: {
      _TPSTATUS st = TPHARDWARE_STATUS_OK;
      write(TransferData(info, buffer, size, &st));
      if (TPStatusFailed(st)) {
        m_lastScanFailure = st;
        return static_cast<HRESULT>(st);
      }
      return S_OK;
    }
    case TPSCAN_FINISH: {
      write(0);
      const _TPSTATUS st = Finish(info);
      if (!TPStatusFailed(st)) return S_OK;
      // A skewed document seen while scanning is what the launcher hears about.
      return static_cast<HRESULT>(m_lastScanFailure == TPHARDWARE_STATUS_DOCSKEW ? TPHARDWARE_STATUS_DOCSKEW : st);
    }
    default:
      return S_OK;
  }
}
