// The capture host's scan job (see CaptureHost.h).
#include "frontends/capturehost/CaptureHost.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Guid.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/ClassObject.h"
#include "platform/os/com/Variant.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/registry/Database.h"
#include "platform/os/registry/Key.h"
#include "platform/plx/memmgr/MemoryManager.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "platform/plx/plxhal/PLXHALMarshal.h"
#include "platform/plx/plxhal/PLXModule.h"

namespace plat::plx::capture {

namespace {

using plat::com::ComPtr;
using F = DescriptorField;

constexpr WORD kVendorId = 0x3E8B;
constexpr WORD kProductId = 0x5A17;

// A result as the host reports it: its code, and in words what it means where the code
// is one a job meets.
std::string resultText(HRESULT hr) {
  struct Known {
    HRESULT hr;
    const char* words;
  };
  static constexpr Known kKnown[] = {
      {RPC_E_DISCONNECTED, "the scanner's service went away"},
      {RPC_E_SERVER_DIED, "the scanner's service ended during the call"},
      {RPC_E_SERVER_DIED_DNE, "the scanner's service ended during the call"},
      {CO_E_SERVER_EXEC_FAILURE, "the scanner's service could not be started"},
      {REGDB_E_CLASSNOTREG, "the class is not registered"},
      {E_OUTOFMEMORY, "out of memory"},
      {E_ACCESSDENIED, "access denied"},
  };
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  for (const Known& k : kKnown)
    if (k.hr == hr) return std::string(text) + ": " + k.words;
  return text;
}

// Why a service could not be started, where a folder of the machine is the cause: one that
// may not be used as the service's start needs (written), named with the reason; else
// nothing.
std::string machineFolderCause(HRESULT hr) {
  if (hr != CO_E_SERVER_EXEC_FAILURE) return {};
  const auto refused = plat::refusedMachineFolder(plat::MachineUse::Write);
  return refused ? "; " + plat::refusedMachineFolderText(*refused) : std::string();
}

// A BSTR owned for the length of a call.
class Text {
 public:
  Text() = default;
  explicit Text(std::u16string_view s) : m_s(plat::bstrAlloc(s)) {}
  ~Text() { plat::bstrFree(m_s); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  BSTR get() const { return m_s; }
  BSTR* put() {
    plat::bstrFree(m_s);
    m_s = nullptr;
    return &m_s;
  }
  std::u16string str() const { return m_s ? std::u16string(plat::bstrView(m_s)) : std::u16string(); }

 private:
  BSTR m_s = nullptr;
};

// The host's pipeline callback: answers the module's cancel question.
class HostCallback final : public plat::com::RefCounted<plat::com::NoMemberDispatch<IPLXModuleCallback>> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object && iid == IID_IDispatch) return plat::com::handOut<IPLXModuleCallback>(this, object);
    return plat::com::answerInterface<IPLXModuleCallback>(this, iid, IID_IPLXModuleCallback, object);
  }
  HRESULT Progress(LONG) override { return S_OK; }
  HRESULT Status(BSTR) override { return S_OK; }
  HRESULT Error(HRESULT, BSTR) override { return S_OK; }
  HRESULT PayloadProduced(IUnknown*) override { return S_OK; }
  HRESULT get_JobId(LONG* id) override {
    if (!id) return E_POINTER;
    *id = 1;
    return S_OK;
  }
  HRESULT get_Paused(VARIANT_BOOL* paused) override {
    if (!paused) return E_POINTER;
    *paused = VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_CancelWanted(VARIANT_BOOL* cancel) override {
    if (!cancel) return E_POINTER;
    *cancel = m_cancel ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  void wantCancel() { m_cancel = true; }

 private:
  ~HostCallback() override = default;
  std::atomic<bool> m_cancel{false};
};

// IPLXHAL::Control with no value buffers; the answer's XML in *xmlOut when asked for.
HRESULT control(IPLXHAL* hal, LONG code, std::u16string_view xmlIn, std::u16string* xmlOut = nullptr) {
  Text in(xmlIn);
  Text out;
  VARIANT bufIn, bufOut;
  plat::com::variantInit(&bufIn);
  plat::com::variantInit(&bufOut);
  const HRESULT hr = hal->Control(code, xmlIn.empty() ? nullptr : in.get(), out.put(), &bufIn, &bufOut);
  plat::com::variantClear(&bufIn);
  plat::com::variantClear(&bufOut);
  if (xmlOut) *xmlOut = out.str();
  return hr;
}

// What the job holds on the service side, given back in reverse order on every path.
struct ServiceSession {
  IPLXHAL* hal = nullptr;
  IPLXMemMgr* memMgr = nullptr;
  bool connected = false;
  bool lockTried = false;
  std::u16string sharedBuffer;

  ~ServiceSession() {
    if (!sharedBuffer.empty() && memMgr) {
      Text name(sharedBuffer);
      memMgr->ReleaseMMFile(name.get());
    }
    if (lockTried && hal) {
      LONG status = 0;
      hal->UnlockScanner(&status);
    }
    if (connected && hal) control(hal, PLXHAL_CC_DISCONNECT, u"");
  }
};

using DescriptorGetter = HRESULT (IRasterBlockDescriptor::*)(LONG*);
struct FieldGetter {
  F field;
  DescriptorGetter get;
};
const FieldGetter kFieldGetters[] = {
    {F::Compression, &IRasterBlockDescriptor::get_Compression},
    {F::Pixels, &IRasterBlockDescriptor::get_Pixels},
    {F::Interleave, &IRasterBlockDescriptor::get_Interleave},
    {F::Alignment, &IRasterBlockDescriptor::get_Alignment},
    {F::LineOrder, &IRasterBlockDescriptor::get_LineOrder},
    {F::PixelOrder, &IRasterBlockDescriptor::get_PixelOrder},
    {F::PixelGender, &IRasterBlockDescriptor::get_PixelGender},
    {F::BitOrder, &IRasterBlockDescriptor::get_BitOrder},
    {F::BytesPerLine, &IRasterBlockDescriptor::get_BytesPerLine},
    {F::Page, &IRasterBlockDescriptor::get_Page},
    {F::Image, &IRasterBlockDescriptor::get_Image},
    {F::Side, &IRasterBlockDescriptor::get_Side},
    {F::LineOffset, &IRasterBlockDescriptor::get_LineOffset},
    {F::NumberOfLines, &IRasterBlockDescriptor::get_NumberOfLines},
    {F::Left, &IRasterBlockDescriptor::get_Left},
    {F::Top, &IRasterBlockDescriptor::get_Top},
    {F::Width, &IRasterBlockDescriptor::get_Width},
    {F::Length, &IRasterBlockDescriptor::get_Length},
    {F::XResolution, &IRasterBlockDescriptor::get_XResolution},
    {F::YResolution, &IRasterBlockDescriptor::get_YResolution},
    {F::ErrorCode, &IRasterBlockDescriptor::get_ErrorCode},
    {F::Boundary, &IRasterBlockDescriptor::get_Boundary},
    {F::BitsPerPixel, &IRasterBlockDescriptor::get_BitsPerPixel},
    {F::LinesPerSide, &IRasterBlockDescriptor::get_LinesPerSide},
    {F::SideOrder, &IRasterBlockDescriptor::get_SideOrder},
};

HRESULT readDescriptor(IRasterBlockDescriptor* d, BlockDescriptor& out) {
  for (const FieldGetter& g : kFieldGetters) {
    LONG v = 0;
    if (const HRESULT hr = (d->*g.get)(&v); FAILED(hr)) return hr;
    out.set(g.field, v);
  }
  return S_OK;
}

std::optional<plat::devices::DeviceNode> findScanner(const std::string& wanted, std::string* error) {
  // A registry that cannot be read, or a machine that is not there, is no machine without
  // scanners: it is named as it is.
  DWORD failure = 0;
  const std::vector<plat::devices::DeviceNode> nodes = plat::devices::listDevices(&failure);
  if (failure) {
    *error = plat::registry::failureWords(failure, "no scanner can be found");
    return std::nullopt;
  }
  if (!wanted.empty()) {
    std::optional<plat::devices::DeviceNode> node;
    for (const auto& n : nodes)
      if (plat::iequals(n.interfacePath, plat::toUtf16(wanted)) || plat::iequals(n.instance, plat::toUtf16(wanted)))
        node = n;
    if (!node) {
      for (const auto& n : nodes)
        if (plat::toLower(n.instanceId) == plat::toLower(plat::toUtf16(wanted))) node = n;
    }
    if (!node || !node->present) {
      *error = "no scanner " + wanted + " is plugged in";
      return std::nullopt;
    }
    return node;
  }
  for (const auto& n : nodes)
    if (n.present && n.vendorId == kVendorId && n.productId == kProductId) return n;
  *error = "no Feedlark 5180 is plugged in";
  return std::nullopt;
}

std::string describe(const SideImage& s) {
  const BlockDescriptor& f = s.format;
  std::ostringstream text;
  if (s.jpeg()) {
    text << "JPEG, " << s.data.size() << " bytes";
  } else {
    const LONG bits = f.get(F::BitsPerPixel);
    text << f.get(F::Width) << " x " << s.lines << " pixels, "
         << (bits == 24  ? "colour"
             : bits == 8 ? "gray"
             : bits == 1 ? "line art"
                         : "?")
         << ", " << f.get(F::XResolution) << " dpi";
  }
  return text.str();
}

// One scan job, step by step: the module made and connected, the scanner locked, the settings
// chosen and configured, raster blocks shared with the service, then one payload after
// another until the job ends, fails or is cancelled. A step that fails says why and sets the
// job's exit status; what the job holds on the service side is given back in reverse order.
class CaptureJob {
 public:
  CaptureJob(const CaptureOptions& options, std::ostream& out, std::ostream& err, CaptureSummary& done,
             const SideHandler& handler)
      : m_options(options), m_out(out), m_err(err), m_done(done), m_handler(handler) {}

  int run(const std::u16string& inprocText, const std::u16string& halText, const GUID& inproc,
          std::u16string settings) {
    const int status = runSteps(inprocText, halText, inproc, std::move(settings));
    // A job that fails before its first side leaves no folder behind.
    if (status != kDone && m_done.sides == 0) m_folder.removeIfUnused();
    return status;
  }

 private:
  int runSteps(const std::u16string& inprocText, const std::u16string& halText, const GUID& inproc,
               std::u16string settings) {
    if (!createModule(inprocText, inproc) || !connect(halText) || !lockScanner() || !chooseSettings(settings) ||
        !configure(settings) || !blocksHoldTheScan() || !shareRasterBlocks() || !prepareFolder())
      return m_status;
    for (;;) {
      if (!resetBlocks()) return m_status;
      const HRESULT produced = m_module->Produce(m_blocks.get());
      if (produced == E_ABORT) return cancelled();
      unsigned filled = 0;
      if (!collectBlocks(filled)) return m_status;
      const std::optional<MetadataText> text = takeMetadata();
      if (!handOutSides()) return m_status;
      if (produced != S_OK) return readFailed(produced, text);
      if (m_assembler.boundary() >= 6) break;
      if (filled == 0) {
        fail("the service delivered no data and did not end the job");
        return m_status;
      }
      if (!cancelOrHoldAsAsked()) return m_status;
    }
    sayScanned();
    return kDone;
  }

  // Says why the job fails; false, with the job's exit status set.
  bool fail(const std::string& why, int status = kFailed) {
    m_err << "ERROR: " << why << "\n";
    m_status = status;
    return false;
  }

  // The in-process module by the device key's class, as a pipeline module with its memory
  // manager.
  bool createModule(const std::u16string& inprocText, const GUID& inproc) {
    HRESULT hr =
        plat::com::createInstance(inproc, nullptr, plat::com::CLSCTX_INPROC_SERVER, IID_IPLXHAL, m_hal.putVoid());
    if (FAILED(hr))
      return fail("cannot create the scanner's in-process module " + plat::toUtf8(inprocText) + " (" + resultText(hr) +
                  "); is the suite installed (fl5180-machine install)?");
    if (FAILED(hr = m_hal.queryInterface(IID_IPLXModule, m_module)) ||
        FAILED(hr = m_hal.queryInterface(IID_IPLXMemMgr, m_memMgr)))
      return fail("the in-process module is not a pipeline module (" + resultText(hr) + ")");
    m_callback = ComPtr<HostCallback>::adopt(new HostCallback);
    m_session.hal = m_hal.get();
    m_session.memMgr = m_memMgr.get();
    return true;
  }

  bool connect(const std::u16string& halText) {
    const HRESULT hr = control(m_hal.get(), PLXHAL_CC_CONNECT, u"<HAL_CLSID>" + halText + u"</HAL_CLSID>");
    if (hr == ERROR_BUSY) return fail("the scanner is busy (170): another program is scanning with it", kBusy);
    if (hr != S_OK)
      return fail("cannot connect to the scanner's service " + plat::toUtf8(halText) + " (" + resultText(hr) + ")" +
                  machineFolderCause(hr));
    m_session.connected = true;
    return true;
  }

  bool lockScanner() {
    LONG status = 0;
    m_session.lockTried = true;
    const HRESULT hr =
        m_hal->LockScanner(static_cast<LONG>(plat::currentProcessId()), &status, m_options.lockTimeoutMs);
    if (hr == ERROR_BUSY) return fail("the scanner is busy (170): another program holds it", kBusy);
    if (hr != S_OK) return fail("cannot lock the scanner (" + resultText(hr) + ")");
    return true;
  }

  // Without a settings document, one is built from the request on the scanner's current
  // settings, at a resolution its description offers.
  bool chooseSettings(std::u16string& settings) {
    if (!settings.empty()) return true;
    std::string error;
    std::u16string supported;
    HRESULT hr = control(m_hal.get(), PLXHAL_CC_GET_SUPPORTED, u"", &supported);
    if (hr != S_OK || supported.empty())
      return fail("cannot read the scanner's supported settings (" + resultText(hr) + ")");
    const auto offered = offeredResolutions(supported, m_options.request, &error);
    if (!offered) return fail(error);
    if (std::find(offered->begin(), offered->end(), m_options.request.dpi) == offered->end()) {
      std::string values;
      for (unsigned dpi : *offered) values += (values.empty() ? "" : ", ") + std::to_string(dpi);
      return fail("the scanner does not offer " + std::to_string(m_options.request.dpi) +
                      " dpi for this scan; it offers " + values + " dpi",
                  kUsage);
    }
    std::u16string current;
    hr = control(m_hal.get(), PLXHAL_CC_GET_CURRENT, u"", &current);
    if (hr != S_OK || current.empty())
      return fail("cannot read the scanner's current settings (" + resultText(hr) + ")");
    auto built = buildSettings(current, m_options.request, &error);
    if (!built) return fail(error, kUsage);
    settings = std::move(*built);
    return true;
  }

  bool configure(const std::u16string& settings) {
    Text text(settings);
    const HRESULT hr = m_module->Configure(nullptr, nullptr, nullptr, m_callback.get(), text.get());
    if (hr != S_OK) return fail("the scanner did not take the scan settings (" + resultText(hr) + ")");
    return true;
  }

  // Each block is filled by one read of the driver, which takes whole lines only: a block
  // too small for the scan's lines is refused here, before the first payload moves any paper,
  // rather than by the driver once the sheet is in.
  bool blocksHoldTheScan() {
    // Settings that cannot be read or told leave the judgement to the scanner.
    std::u16string current, supported;
    if (control(m_hal.get(), PLXHAL_CC_GET_CURRENT, u"", &current) != S_OK) return true;
    if (control(m_hal.get(), PLXHAL_CC_GET_SUPPORTED, u"", &supported) != S_OK) supported.clear();
    const std::optional<BlockNeed> need = smallestBlock(current, supported);
    if (!need || m_options.blockSize >= need->bytes) return true;
    const std::string lines = need->lines == 1 ? "one line" : std::to_string(need->lines) + " lines";
    return fail("a raster block of " + std::to_string(m_options.blockSize) +
                    " bytes (--block-size) is too small for this scan: it takes blocks of at least " +
                    std::to_string(need->bytes) + " bytes (" + lines + " of " + std::to_string(need->lineBytes) +
                    " bytes)",
                kUsage);
  }

  // Raster blocks in a buffer the service opens by name.
  bool shareRasterBlocks() {
    HRESULT hr = plat::com::createInstance(CLSID_RasterBlocks, nullptr, plat::com::CLSCTX_INPROC_SERVER,
                                           IID_IRasterBlocks, m_blocks.putVoid());
    if (FAILED(hr))
      return fail("cannot create raster blocks (" + resultText(hr) + "); is the memory manager registered?");
    if (m_options.blockSize == 0 || m_options.blockCount == 0 ||
        m_options.blockSize > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()))
      return fail("raster blocks need a size and a count", kUsage);
    if (FAILED(hr = m_blocks->Allocate(static_cast<LONGLONG>(m_options.blockSize), m_options.blockCount)))
      return fail("cannot allocate " + std::to_string(m_options.blockCount) + " raster blocks of " +
                  std::to_string(m_options.blockSize) + " bytes (" + resultText(hr) + ")");
    if (FAILED(hr = m_blocks.queryInterface(IID_IRasterBlockDescriptor, m_blockDescriptor)))
      return fail("raster blocks without a descriptor (" + resultText(hr) + ")");
    ComPtr<IVBuffer> buffer;
    Text name;
    ULONGLONG size = 0;
    if (FAILED(hr = m_blocks->GetVBuffer(IID_IVBuffer, buffer.putVoid())) ||
        FAILED(hr = buffer->get_Name(name.put())) || FAILED(hr = buffer->get_Size(&size)))
      return fail("the raster blocks' buffer has no name (" + resultText(hr) + ")");
    if (size > static_cast<ULONGLONG>(std::numeric_limits<LONG>::max()))
      return fail("the raster blocks' buffer is larger than the service can share", kUsage);
    hr = m_memMgr->CreateMMFile(name.get(), static_cast<LONG>(size));
    if (hr != S_OK) return fail("the service cannot open the shared raster buffer (" + resultText(hr) + ")");
    m_session.sharedBuffer = name.str();
    return true;
  }

  // The folder the sides are saved into, held until the job ends: made once the scanner and
  // the service have taken the job, so that a refused job leaves none behind, and before the
  // first payload moves any paper. A handler takes the sides instead.
  bool prepareFolder() {
    std::string error;
    return m_handler || m_folder.prepare(m_options.outFolder, &error) || fail(error);
  }

  // Fresh blocks for the next payload: nothing committed, no metadata text.
  bool resetBlocks() {
    HRESULT hr = S_OK;
    for (unsigned i = 0; i < m_options.blockCount; ++i) {
      if (FAILED(hr = m_blocks->SelectBlock(static_cast<LONG>(i))) || FAILED(hr = m_blocks->put_UsedBytes(0)) ||
          FAILED(hr = m_blockDescriptor->put_Boundary(0)) || FAILED(hr = m_blockDescriptor->put_ErrorCode(0)))
        return fail("cannot reset the raster blocks (" + resultText(hr) + ")");
    }
    Text empty(u"");
    m_blockDescriptor->put_MetadataText(empty.get());
    m_blocks->FirstBlock();
    return true;
  }

  int cancelled() {
    m_done.cancelled = true;
    m_assembler.dropUnfinished();
    if (!m_options.quiet)
      m_out << "cancelled after " << m_done.pages << " page" << (m_done.pages == 1 ? "" : "s") << "\n";
    return kDone;
  }

  // The blocks the service committed in this payload, in order, into their sides; filled
  // counts them.
  bool collectBlocks(unsigned& filled) {
    HRESULT hr = S_OK;
    std::string blockError;
    for (unsigned i = 0; i < m_options.blockCount; ++i) {
      BlockDescriptor d;
      ULONGLONG used = 0;
      if (FAILED(hr = m_blocks->SelectBlock(static_cast<LONG>(i))) ||
          FAILED(hr = readDescriptor(m_blockDescriptor.get(), d)) || FAILED(hr = m_blocks->get_UsedBytes(&used)))
        return fail("cannot read raster block " + std::to_string(i) + " (" + resultText(hr) + ")");
      if (d.get(F::Boundary) == 0) break;
      ++filled;
      // The count comes from the shared record: a block never holds more than its size.
      if (used > m_options.blockSize)
        return fail("raster block " + std::to_string(i) + " claims " + std::to_string(used) + " bytes, more than its " +
                    std::to_string(m_options.blockSize));
      // The block's bytes go from its view straight into their side.
      void* p = nullptr;
      if (used && (FAILED(hr = m_blocks->Map(0, used, &p)) || !p))
        return fail("cannot map raster block " + std::to_string(i) + " (" + resultText(hr) + ")");
      const bool added =
          m_assembler.addBlock(d, {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(used)}, &blockError);
      if (p) m_blocks->Unmap(p);
      if (!added) return fail("the scanned data is inconsistent: " + blockError);
      if (d.get(F::Boundary) >= 3) break;
    }
    return true;
  }

  // The payload's metadata text, its records given to their sides.
  std::optional<MetadataText> takeMetadata() {
    Text metadata;
    m_blockDescriptor->get_MetadataText(metadata.put());
    auto text = parseMetadataText(metadata.str());
    if (text) m_assembler.addRecords(*text);
    return text;
  }

  // The finished sides to the handler, or saved; each told and counted.
  bool handOutSides() {
    std::string error;
    for (SideImage& side : m_assembler.takeFinishedPages()) {
      std::string where;
      if (m_handler) {
        if (!m_handler(side, &error)) return fail(error);
      } else {
        const auto path = saveSide(side, m_options.outFolder, &error);
        if (!path) return fail("cannot save page " + std::to_string(side.page) + " " + side.sideName() + ": " + error);
        where = " -> " + path->string();
      }
      ++m_done.sides;
      m_done.imageBytes += side.data.size();
      if (side.side == kFront || m_done.pages < static_cast<unsigned>(side.page))
        m_done.pages = static_cast<unsigned>(side.page);
      if (!m_options.quiet)
        m_out << "page " << side.page << " " << side.sideName() << ": " << describe(side) << where << std::endl;
      m_assembler.giveBack(std::move(side));
    }
    return true;
  }

  // A payload that failed ends the job with the scanner's own word on it, when it gave one.
  int readFailed(HRESULT produced, const std::optional<MetadataText>& text) {
    m_assembler.dropUnfinished();
    std::string reason = "reading page " + std::to_string(m_done.pages + 1) + " failed (" + resultText(produced) + ")";
    if (text && !text->errors.empty()) {
      const DeviceError& e = text->errors.back();
      char code[16];
      std::snprintf(code, sizeof code, "0x%04lX", static_cast<unsigned long>(e.code));
      reason += ": the scanner reports error " + std::string(code) + " \"" + e.description + "\"";
    }
    fail(reason);
    return m_status;
  }

  // Asks for the cancel, or holds the job, once as many pages as the options say are done.
  bool cancelOrHoldAsAsked() {
    if (m_options.cancelAfterPages && m_done.pages >= m_options.cancelAfterPages) m_callback->wantCancel();
    if (!m_options.holdAfterPages || m_done.pages < m_options.holdAfterPages || m_held.valid()) return true;
    m_go = plat::Event::create(true, false, u"Global\\" + m_options.holdName + u"-go");
    m_held = plat::Event::create(true, false, u"Global\\" + m_options.holdName + u"-held");
    if (!m_go.valid() || !m_held.valid()) return fail("cannot create the hold events");
    m_held.set();
    if (!m_options.quiet) m_out << "holding after " << m_done.pages << " pages" << std::endl;
    // Bounded, so that a host nobody lets go does not hold the scanner forever.
    const auto waited = plat::com::pumpingWait({m_go}, m_options.holdLimitMs);
    if (waited.status == plat::WaitStatus::Timeout)
      return fail("nobody let the held job go within " + std::to_string(m_options.holdLimitMs / 1000) + " s");
    if (waited.status != plat::WaitStatus::Signalled) return fail("the wait of the held job failed");
    return true;
  }

  void sayScanned() {
    if (m_options.quiet) return;
    m_out << "scanned " << m_done.pages << " page" << (m_done.pages == 1 ? "" : "s") << " (" << m_done.sides << " side"
          << (m_done.sides == 1 ? "" : "s") << ")";
    if (!m_handler) m_out << " into " << m_options.outFolder.string();
    m_out << "\n";
  }

  const CaptureOptions& m_options;
  std::ostream& m_out;
  std::ostream& m_err;
  CaptureSummary& m_done;
  const SideHandler& m_handler;
  int m_status = kDone;
  // Released in reverse order: the service session first, the module last.
  ComPtr<IPLXHAL> m_hal;
  ComPtr<IPLXModule> m_module;
  ComPtr<IPLXMemMgr> m_memMgr;
  ComPtr<IRasterBlocks> m_blocks;
  ComPtr<IRasterBlockDescriptor> m_blockDescriptor;
  ComPtr<HostCallback> m_callback;
  ServiceSession m_session;
  OutputFolder m_folder;
  PageAssembler m_assembler;
  plat::Event m_held, m_go;
};

}  // namespace

int runCapture(const CaptureOptions& options, std::ostream& out, std::ostream& err, CaptureSummary* summary,
               const SideHandler& handler) {
  CaptureSummary local;
  CaptureSummary& done = summary ? *summary : local;
  done = {};
  auto fail = [&](const std::string& why, int status = kFailed) {
    err << "ERROR: " << why << "\n";
    return status;
  };

  // Usage errors first: the settings file is read before the scanner is looked for.
  std::u16string settings;
  if (!options.settingsFile.empty()) {
    std::ifstream f(options.settingsFile, std::ios::binary);
    if (!f.is_open()) return fail("cannot read " + options.settingsFile.string(), kUsage);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return fail("cannot read " + options.settingsFile.string(), kUsage);
    if (bytes.empty()) return fail("the settings file " + options.settingsFile.string() + " is empty", kUsage);
    // A UTF-8 file, with or without its byte-order mark.
    settings = plat::toUtf16(bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? std::string_view(bytes).substr(3) : bytes);
  }
  // A machine whose root or folders this account may not read is named with the cause, as
  // the machine tool names it, before anything is started in it.
  if (const auto refused = plat::refusedMachineFolder(plat::MachineUse::Read))
    return fail(plat::refusedMachineFolderText(*refused));
  std::string error;
  const auto node = findScanner(options.device, &error);
  if (!node) return fail(error);
  std::u16string halText, inprocText;
  {
    plat::registry::Key key;
    if (plat::registry::Key::open(plat::registry::Hive::LocalMachine, node->driverKey, plat::registry::KEY_READ, key) !=
            0 ||
        key.getString(u"HAL_CLSID", halText) != 0 || key.getString(u"INPROC_CLSID", inprocText) != 0)
      return fail(
          "the scanner's device key names no service (HAL_CLSID, INPROC_CLSID); is the suite installed "
          "(fl5180-machine install)?");
  }
  GUID inproc{};
  if (!plat::parseGuid(inprocText, inproc)) return fail("the device key's INPROC_CLSID is not a class identity");

  // The platform's proxy and stub of IPLXHAL, through which the module reaches the service.
  plat::plx::registerPLXHALMarshaller();
  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  if (FAILED(apartment.result())) return fail("cannot enter a COM apartment (" + resultText(apartment.result()) + ")");
  const int status = CaptureJob(options, out, err, done, handler).run(inprocText, halText, inproc, std::move(settings));
  // Every object is released: the libraries that say so are unloaded while the
  // apartment still stands, as leaving the apartment does on the platform.
  plat::com::freeUnusedLibraries();
  return status;
}

const char kCaptureUsage[] =
    "usage: PLXCapture.exe [--root DIR] [--device D] [--out DIR]\n"
    "                      [--settings FILE | --source feeder|flatbed [--duplex] [--mode color|gray|lineart] [--dpi "
    "N]]\n"
    "                      [--cancel-after-pages N] [--hold-after-pages N --hold-name NAME [--hold-limit SECONDS]]\n"
    "                      [--block-size BYTES] [--blocks N] [--quiet]\n"
    "Scans one job from the scanner (the first plugged Feedlark 5180 unless --device names one) into\n"
    "page-NNNN-front|back.png (.jpg for JPEG data) with the metadata records beside them (.xml).\n"
    "--hold-after-pages waits after that many pages, with \"Global\\NAME-held\" set, until \"Global\\NAME-go\" is set\n"
    "(at most --hold-limit seconds, 300 by default; then the job fails).\n"
    "Exit status: 0 done or cancelled, 1 failed, 2 usage, 3 the scanner is busy.\n";

bool parseCaptureArguments(const std::vector<std::string>& args, CaptureOptions& o, bool& help, std::string* error) {
  help = false;
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  auto count = [&](const std::string& name, const std::string& v, std::uint64_t max, std::uint64_t& outValue) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || v[0] == '-' || n > max)
      return fail(name + " takes a number up to " + std::to_string(max));
    outValue = n;
    return true;
  };
  bool sourceGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    std::uint64_t n = 0;
    if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--duplex") {
      o.request.duplex = true;
      sourceGiven = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (!hasValue) {
      return fail("unknown option or missing value: " + a);
    } else if (a == "--device") {
      o.device = args[++i];
    } else if (a == "--out") {
      o.outFolder = args[++i];
    } else if (a == "--settings") {
      o.settingsFile = args[++i];
    } else if (a == "--source") {
      const std::string v = args[++i];
      if (v != "feeder" && v != "flatbed") return fail("--source takes feeder or flatbed");
      o.request.feeder = v == "feeder";
      sourceGiven = true;
    } else if (a == "--mode") {
      const std::string v = args[++i];
      if (v == "color" || v == "colour")
        o.request.mode = ColourMode::Color;
      else if (v == "gray" || v == "grey")
        o.request.mode = ColourMode::Gray;
      else if (v == "lineart")
        o.request.mode = ColourMode::LineArt;
      else
        return fail("--mode takes color, gray or lineart");
      sourceGiven = true;
    } else if (a == "--dpi") {
      // Whether the scanner offers it is known once its description is read.
      if (!count(a, args[++i], std::numeric_limits<unsigned>::max(), n) || n == 0)
        return fail("--dpi takes a resolution in dots per inch, a whole number above 0");
      o.request.dpi = static_cast<unsigned>(n);
      sourceGiven = true;
    } else if (a == "--cancel-after-pages") {
      if (!count(a, args[++i], 100000, n)) return false;
      o.cancelAfterPages = static_cast<unsigned>(n);
    } else if (a == "--hold-after-pages") {
      if (!count(a, args[++i], 100000, n)) return false;
      o.holdAfterPages = static_cast<unsigned>(n);
    } else if (a == "--hold-limit") {
      if (!count(a, args[++i], 86400, n) || n == 0) return fail("--hold-limit takes 1 to 86400 seconds");
      o.holdLimitMs = static_cast<unsigned>(n * 1000);
    } else if (a == "--hold-name") {
      o.holdName = plat::toUtf16(args[++i]);
    } else if (a == "--block-size") {
      if (!count(a, args[++i], 1ull << 30, n) || n == 0) return fail("--block-size takes 1 to 1073741824 bytes");
      o.blockSize = n;
    } else if (a == "--blocks") {
      if (!count(a, args[++i], 4096, n) || n == 0) return fail("--blocks takes 1 to 4096");
      o.blockCount = static_cast<unsigned>(n);
    } else {
      return fail("unknown option: " + a);
    }
  }
  if (help) return true;
  if (!o.settingsFile.empty() && sourceGiven) return fail("--settings and the scan options exclude each other");
  if (o.request.duplex && !o.request.feeder) return fail("the flatbed scans one side only (no --duplex)");
  if (o.holdAfterPages && o.holdName.empty()) return fail("--hold-after-pages needs --hold-name");
  if (!o.holdName.empty() && o.holdName.find(u'\\') != std::u16string::npos)
    return fail("--hold-name takes a plain name");
  if (o.outFolder.empty()) o.outFolder = ".";
  if (o.blockSize * o.blockCount > (1ull << 31) - 1) return fail("the raster blocks together must stay below 2 GiB");
  return true;
}

}  // namespace plat::plx::capture
