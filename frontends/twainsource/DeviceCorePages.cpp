// Pages scanned through the device core FL5180.dll, which the source loads from its own
// folder and binds by name as any front end does. A reader thread of the job reads each
// side whole into memory when the source asks for it; the source transfers it from there.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "devcore/DevCoreInterface.h"
#include "frontends/twainsource/CoreConditions.h"
#include "frontends/twainsource/PageSupply.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Process.h"

extern "C" twain::TW_UINT16 DS_Entry(twain::pTW_IDENTITY, twain::TW_UINT32, twain::TW_UINT16, twain::TW_UINT16,
                                     twain::TW_MEMREF);

namespace twainds {

using namespace twain;

namespace {

constexpr const char* kLibraryName = "FL5180.dll";
// The device core's status while the lamp warms up, which the source waits out.
constexpr DWORD kLampNotReady = 164;
// How long the lamp may take to warm up, and how often the parameters are tried again.
constexpr std::chrono::seconds kLampWait{60};
constexpr std::chrono::milliseconds kLampRetry{250};
constexpr DWORD kReadChunk = 256u << 10;
constexpr unsigned kMostEmptyReads = 1000;
// The most bytes one side may take in memory.
constexpr std::uint64_t kMostSideBytes = std::uint64_t{1} << 30;

}  // namespace

// clang-format off
#define DS_CORE_EXPORTS(X) \
  X(InitializeDriver)      \
  X(TerminateDriver)       \
  X(GetScannerStatusEx)    \
  X(GetScannerAbilityEx)   \
  X(GetLightStatus)        \
  X(LampOn)                \
  X(SetScanParameter)      \
  X(StartScanJob)          \
  X(EndScanJob)            \
  X(StartScan)             \
  X(ReadScanEx2)           \
  X(StopScan)              \
  X(DoCancel)
// clang-format on

class DeviceCore {
 public:
  plat::Module module;
#define DS_CORE_DECLARE(name) decltype(&::name) name = nullptr;
  DS_CORE_EXPORTS(DS_CORE_DECLARE)
#undef DS_CORE_DECLARE

  bool bind() {
    bool all = true;
#define DS_CORE_BIND(name) all = all && (name = module.symbolAs<decltype(&::name)>(#name)) != nullptr;
    DS_CORE_EXPORTS(DS_CORE_BIND)
#undef DS_CORE_BIND
    return all;
  }

  DWORD status() const {
    DWORD status = 0;
    GetScannerStatusEx(0, 0, 0, &status);
    return status;
  }

  ~DeviceCore() {
    // The driver ends before the library goes: its unloading does not survive a scanner
    // object still alive.
    if (TerminateDriver) TerminateDriver();
  }
};

#undef DS_CORE_EXPORTS

void DeviceCoreDeleter::operator()(DeviceCore* core) const { delete core; }

DeviceCorePtr OpenDeviceCore(TW_UINT16* why) {
  DeviceCorePtr core(new DeviceCore);
  const auto self = plat::modulePathOf(reinterpret_cast<const void*>(&DS_Entry));
  core->module = plat::Module::open(self.parent_path() / kLibraryName);
  if (!core->module || !core->bind()) {
    *why = TWCC_OPERATIONERROR;
    return nullptr;
  }
  if (!core->InitializeDriver()) {
    const DWORD lastError = plat::lastError();
    *why = ConditionOfFailedOpen(core->status(), lastError, !plat::closedMachineFolder().empty());
    core->TerminateDriver();
    return nullptr;
  }
  return core;
}

namespace {

// One side as read: its bytes (whole lines of lineBytes each) and the last read's status.
struct ReadSide {
  std::vector<BYTE> bytes;
  BYTE status = 0;
  bool failed = false;
  TW_UINT16 cc = TWCC_SUCCESS;
};

class DeviceCorePages final : public PageSupply {
 public:
  DeviceCorePages(DeviceCore& core, const ScanSettings& settings) : m_core(core), m_settings(settings) {
    m_sidesPerSheet = settings.feeder && settings.duplex ? 2 : 1;
    m_reader = std::thread([this] { readerMain(); });
  }
  ~DeviceCorePages() override { stop(); }

  std::optional<SideImage> current(std::chrono::milliseconds timeout, TW_UINT16* why) override {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_have || m_finished; })) {
      *why = TWCC_OPERATIONERROR;
      return std::nullopt;
    }
    if (!m_have) {
      *why = TWCC_NOMEDIA;
      return std::nullopt;
    }
    SideImage image;
    image.sheet = m_index / m_sidesPerSheet + 1;
    image.side = m_index % m_sidesPerSheet;
    image.width = m_param.PixelNum;
    image.length = m_lineBytes == 0 ? 0 : static_cast<std::uint32_t>(m_side.bytes.size() / m_lineBytes);
    image.bitsPerPixel = m_param.BitsPerPixel;
    image.pixelType = m_settings.pixelType;
    image.xResolution = m_param.Xres;
    image.yResolution = m_param.YRes;
    if (m_side.failed) {
      image.faulted = true;
      image.faultRc = TWRC_FAILURE;
      image.faultCc = m_side.cc;
      image.faultEndsBatch = true;
    }
    return image;
  }

  void rows(std::uint32_t first, std::uint32_t count, std::uint8_t* out, std::uint32_t stride) override {
    std::lock_guard lock(m_mutex);
    const bool binary = m_param.BitsPerPixel == 1;
    for (std::uint32_t r = 0; r < count; ++r) {
      std::uint8_t* row = out + std::size_t{r} * stride;
      std::memset(row, 0, stride);
      const std::size_t at = std::size_t{first + r} * m_lineBytes;
      if (at + m_lineBytes > m_side.bytes.size()) continue;
      std::memcpy(row, m_side.bytes.data() + at, std::min<std::size_t>(m_lineBytes, stride));
      // The device core sets a bit for black; a black-and-white image has 0 for black.
      if (binary)
        for (std::uint32_t k = 0; k < m_lineBytes && k < stride; ++k) row[k] = static_cast<std::uint8_t>(~row[k]);
    }
  }

  TW_UINT16 pendingAfterCurrent() override {
    std::lock_guard lock(m_mutex);
    if (!m_have || m_side.failed) return 0;
    const std::uint32_t done = m_index + 1;
    if (m_settings.mostSides != 0 && done >= m_settings.mostSides) return 0;
    const bool sheetGoesOn = done % m_sidesPerSheet != 0;
    const bool paperLeft = m_settings.feeder && (m_side.status & IOSTATUS_HAS_PAPER) != 0;
    if (sheetGoesOn) return paperLeft ? kUnknownPending : 1;
    return paperLeft ? kUnknownPending : 0;
  }

  void advance() override {
    const bool more = pendingAfterCurrent() != 0;
    std::lock_guard lock(m_mutex);
    m_have = false;
    m_side = {};
    ++m_index;
    if (more) {
      m_wanted = true;
    } else {
      m_ending = true;
    }
    m_changed.notify_all();
  }

  void stop() override {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
      m_changed.notify_all();
    }
    if (m_reader.joinable()) m_reader.join();
  }

 private:
  // The record for the settings over the ability's area; false with the condition when
  // no window fits.
  bool chooseParameters(const ScannerAbilityEx& a, TW_UINT16* why) {
    const bool feeder = m_settings.feeder;
    const double maxWidth = feeder ? a.ADFMaxWidth : a.FlatbedMaxWidth;
    const double maxLength = feeder ? a.ADFMaxLength : a.FlatbedMaxLength;
    const WORD dpi = static_cast<WORD>(std::clamp(m_settings.dpi + 0.5, 1.0, 65535.0));
    BYTE mode = SCANMODE_GRAY;
    WORD bits = 8;
    if (m_settings.pixelType == TWPT_BW) {
      const bool halftone = m_settings.bitDepthReduction == TWBR_HALFTONE;
      mode = halftone ? SCANMODE_HALFTONE : SCANMODE_LINEART;
      bits = 1;
    } else if (m_settings.pixelType == TWPT_RGB) {
      mode = SCANMODE_COLOR;
      bits = 24;
    }
    double left = 0, top = 0, width = maxWidth, length = maxLength;
    if (m_settings.frameInches) {
      const TW_FRAME& f = *m_settings.frameInches;
      // A frame's edges are fixed-point inches, a step of 1/65536 inch: an edge worked out
      // from a pixel count by truncating or rounding (128 pixels at 100 dpi as 1.279998
      // inches) lies up to a step short of the pixels it means. So the far edges are read a
      // step further out, and a near edge within a step of a whole 1/300 inch (the unit of
      // the window's position) is read as that.
      constexpr double kStep = kBaseResolution / 65536.0;
      const auto nearEdge = [](double edge) {
        const double whole = std::ceil(edge);
        return whole - edge < kStep ? whole : edge;
      };
      left = std::clamp(nearEdge(Fix32ToDouble(f.Left) * kBaseResolution), 0.0, maxWidth);
      top = std::clamp(nearEdge(Fix32ToDouble(f.Top) * kBaseResolution), 0.0, maxLength);
      width = std::clamp(Fix32ToDouble(f.Right) * kBaseResolution + kStep, left, maxWidth) - left;
      length = std::clamp(Fix32ToDouble(f.Bottom) * kBaseResolution + kStep, top, maxLength) - top;
    }
    const PageWindow window = PageWindowOf(left, top, width, length, dpi, ScanPixelBound(a, mode));
    if (!window.HoldsALine() || !window.FitsTheRecord()) {
      *why = TWCC_BADVALUE;
      return false;
    }
    ScanParam& p = m_param;
    p = ScanParam{};
    window.PutInto(p);
    p.ScanMode = mode;
    p.ScanMethod = !feeder ? SCANMETHOD_FLATBED : m_settings.duplex ? SCANMETHOD_DUPLEX : SCANMETHOD_ADF;
    p.BitsPerPixel = static_cast<BYTE>(bits);
    p.HTPatternNo = mode == SCANMODE_HALFTONE && a.HalftoneNum != 0 ? 1 : 0;
    p.Highlight = 255;
    p.Shadow = 0;
    p.ColorFilter = mode <= SCANMODE_GRAY ? 2 : 0;  // one channel through the green filter
    p.ExtScanParam = kExtValid;
    const std::uint64_t sides = m_settings.mostSides;
    p.byTotalPages = feeder && sides != 0 && sides <= 254 ? static_cast<BYTE>(sides) : 0;
    m_lineBytes = static_cast<DWORD>(window.pixels * bits / 8);
    m_sideLimit = std::min<std::uint64_t>(std::uint64_t{m_lineBytes} * window.lines, kMostSideBytes);
    return true;
  }

  // Ability, parameters, lamp and the job; false with the condition.
  bool begin(TW_UINT16* why) {
    ScannerAbilityEx ability{};
    if (!m_core.GetScannerAbilityEx(&ability)) {
      *why = ConditionOfCoreStatus(m_core.status());
      return false;
    }
    if (!chooseParameters(ability, why)) return false;
    BYTE light = 0;
    if (!m_core.GetLightStatus(&light) || (light == 0 && !m_core.LampOn())) {
      *why = ConditionOfCoreStatus(m_core.status());
      return false;
    }
    if (!m_core.StartScanJob()) {
      *why = ConditionOfCoreStatus(m_core.status());
      return false;
    }
    m_jobOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + kLampWait;
    for (;;) {
      ScanParam request = m_param;
      if (m_core.SetScanParameter(&request)) return true;
      const DWORD status = m_core.status();
      if (status != kLampNotReady || std::chrono::steady_clock::now() >= deadline || stopping()) {
        *why = ConditionOfCoreStatus(status);
        return false;
      }
      std::unique_lock lock(m_mutex);
      m_changed.wait_for(lock, kLampRetry, [&] { return m_stopping; });
    }
  }

  bool stopping() {
    std::lock_guard lock(m_mutex);
    return m_stopping;
  }

  ReadSide readSide() {
    ReadSide side;
    const auto fail = [&] {
      side.failed = true;
      const DWORD status = m_core.status();
      side.cc = IsNotReady(status) ? conditionOfNotReadyScan() : ConditionOfCoreStatus(status);
      return side;
    };
    if (!m_core.StartScan()) return fail();
    const DWORD chunk = std::max(m_lineBytes, kReadChunk / m_lineBytes * m_lineBytes);
    std::vector<BYTE> buffer(chunk);
    for (unsigned empty = 0;;) {
      IO_Status2 io{};
      io.dwSize = sizeof io;
      io.pBuffer = buffer.data();
      io.dwBufferSize = chunk;
      if (!m_core.ReadScanEx2(&io)) return fail();
      const DWORD delivered = std::min(io.dwEffective, chunk);
      const std::size_t room =
          static_cast<std::size_t>(m_sideLimit - std::min<std::uint64_t>(m_sideLimit, side.bytes.size()));
      side.bytes.insert(side.bytes.end(), buffer.begin(), buffer.begin() + std::min<std::size_t>(delivered, room));
      side.status = io.bStatus;
      if ((io.bStatus & IOSTATUS_PAGE_DELIVERED) != 0) break;
      empty = delivered == 0 ? empty + 1 : 0;
      // Reads that bring nothing without ending the side: the core's status tells why (busy
      // when its reading stage could not get the scanner, which another job holds).
      if (empty > kMostEmptyReads || stopping()) return fail();
    }
    if (!m_core.StopScan()) return fail();
    side.bytes.resize(side.bytes.size() / m_lineBytes * m_lineBytes);
    return side;
  }

  // A scan the scanner answered as not ready: an open cover, or a sheet that was gone.
  // The job ends first (while it runs, the core's status is the failed page's), then the
  // scanner's readiness test tells which.
  TW_UINT16 conditionOfNotReadyScan() {
    m_core.DoCancel();
    m_core.EndScanJob();
    m_jobOpen = false;
    ScannerAbilityEx ability{};
    return ConditionOfNotReadyScan(m_core.GetScannerAbilityEx(&ability) ? 0 : m_core.status());
  }

  void publish(ReadSide side) {
    std::lock_guard lock(m_mutex);
    m_side = std::move(side);
    m_have = true;
    m_changed.notify_all();
  }

  void readerMain() {
    TW_UINT16 why = TWCC_SUCCESS;
    bool ok = begin(&why);
    if (!ok) {
      ReadSide failed;
      failed.failed = true;
      failed.cc = why;
      publish(std::move(failed));
    }
    while (ok) {
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_wanted || m_ending || m_stopping; });
        if (!m_wanted || m_stopping) break;
        m_wanted = false;
      }
      ReadSide side = readSide();
      ok = !side.failed;
      publish(std::move(side));
    }
    if (m_jobOpen) {
      bool cut;
      {
        std::lock_guard lock(m_mutex);
        cut = !m_ending || m_stopping;
      }
      if (cut || !ok) m_core.DoCancel();
      m_core.EndScanJob();
      m_jobOpen = false;
    }
    std::lock_guard lock(m_mutex);
    m_finished = true;
    m_changed.notify_all();
  }

  DeviceCore& m_core;
  ScanSettings m_settings;
  std::uint32_t m_sidesPerSheet = 1;
  ScanParam m_param{};
  DWORD m_lineBytes = 0;
  std::uint64_t m_sideLimit = 0;
  bool m_jobOpen = false;  // reader thread only

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_wanted = true;  // the first side is read at once
  bool m_ending = false;
  bool m_stopping = false;
  bool m_finished = false;
  bool m_have = false;
  ReadSide m_side;
  std::uint32_t m_index = 0;
  std::thread m_reader;
};

}  // namespace

std::unique_ptr<PageSupply> MakeDeviceCorePages(DeviceCore& core, const ScanSettings& settings) {
  return std::make_unique<DeviceCorePages>(core, settings);
}

}  // namespace twainds
