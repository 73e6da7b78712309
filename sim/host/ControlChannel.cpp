// Control requests carried out on the engine and the device's server.
#include "sim/host/ControlChannel.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/base/Types.h"
#include "sim/ImagePaper.h"

namespace sim::host {

namespace wire = plat::usbscan::wire;

namespace {

constexpr std::uint32_t kInvalidData = win_error::InvalidData;
constexpr std::uint32_t kInvalidParameter = win_error::InvalidParameter;

// The sheets of a LoadSheets payload, image files decoded; on a failure the
// error to answer with and, for a file that cannot be paper, the reason.
struct SheetLoad {
  std::vector<Sheet> sheets;
  std::uint32_t status = 0;
  std::string reason;
};

// Why sheets were refused: the feeder would hold more than it can.
std::string feederFullReason(std::size_t count) {
  return "the feeder holds at most " + std::to_string(kFeederCapacity) + " sheets; " + std::to_string(count) +
         " more do not fit";
}

SheetLoad sheetsFrom(const std::vector<std::uint8_t>& payload) {
  SheetLoad r;
  auto malformed = [&r] {
    r.sheets.clear();
    r.status = kInvalidParameter;
    return r;
  };
  std::size_t pos = 0;
  auto text = [&payload, &pos](std::uint32_t size) {
    std::string t(reinterpret_cast<const char*>(payload.data()) + pos, size);
    pos += size;
    return t;
  };
  while (pos < payload.size()) {
    wire::SheetRecord rec;
    if (payload.size() - pos < sizeof rec) return malformed();
    std::memcpy(&rec, payload.data() + pos, sizeof rec);
    pos += sizeof rec;
    if (rec.frontPathSize > payload.size() - pos || rec.backPathSize > payload.size() - pos - rec.frontPathSize)
      return malformed();
    const std::string front = text(rec.frontPathSize);
    const std::string back = text(rec.backPathSize);
    if (front.empty() && !back.empty()) return malformed();
    Sheet sheet = Sheet::testPattern(rec.number);
    if (!front.empty()) {
      auto loaded = sheetFromImageFiles(rec.number, front,
                                        back.empty() ? std::nullopt : std::optional(std::filesystem::path(back)));
      if (!loaded.sheet) {
        r.sheets.clear();
        r.status = kInvalidData;
        r.reason = loaded.error;
        return r;
      }
      sheet = std::move(*loaded.sheet);
    }
    sheet.multifeed = (rec.flags & wire::SheetFlag::Multifeed) != 0;
    if (rec.flags & wire::SheetFlag::Jams) sheet.jamAtLine = rec.jamAtLine;
    r.sheets.push_back(std::move(sheet));
  }
  if (r.sheets.empty()) return malformed();
  return r;
}

// Faults of the USB framing's pipes and commands, which a SCSI-attached engine does not have.
bool usbFault(wire::FaultCode code) {
  return code == wire::FaultCode::StallBulkIn || code == wire::FaultCode::StallBulkOut ||
         code == wire::FaultCode::UnplugAfterBytes || code == wire::FaultCode::NoAnswer ||
         code == wire::FaultCode::StopAtCommand || code == wire::FaultCode::StopInBulkIn ||
         code == wire::FaultCode::StopAtRequest;
}

}  // namespace

// A control request's answer: its status, a value, and the reason as the payload's text.
struct ControlChannel::Answer {
  std::uint32_t status = 0;
  std::uint32_t arg0 = 0;
  std::string reason;
  // Ending the server shuts every connection, this one too: the end is asked for only
  // once the reply is on its way, or the caller would see no answer to its request.
  bool quitAfterReply = false;
};

void ControlledDevice::waitForQuit() {
  std::unique_lock<std::mutex> lock(m_quitMu);
  m_quitCv.wait(lock, [this] { return m_quit; });
}

bool ControlledDevice::waitForQuit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_quitMu);
  return m_quitCv.wait_for(lock, timeout, [this] { return m_quit; });
}

void ControlledDevice::requestQuit() {
  {
    std::lock_guard<std::mutex> lock(m_quitMu);
    m_quit = true;
  }
  m_quitCv.notify_all();
}

void ControlChannel::serve(wire::FrameSocket& socket) {
  wire::Frame frame;
  while (socket.receive(frame) == wire::ReadResult::Ok) answer(socket, frame);
}

void ControlChannel::answer(wire::FrameSocket& socket, const wire::Frame& frame) {
  const wire::FrameHeader& h = frame.header;
  const Answer a = carryOut(frame);
  wire::FrameHeader r;
  r.kind = h.kind;
  r.id = h.id;
  r.status = a.status;
  r.arg0 = a.arg0;
  r.arg1 = h.kind == wire::Kind::Status ? static_cast<std::uint32_t>(m_engine.feederCount()) : 0;
  r.payloadSize = static_cast<std::uint32_t>(a.reason.size());
  socket.send(r, a.reason.data());
  if (a.quitAfterReply) m_device.requestQuit();
}

// What a control request does to the engine or the device, and its answer.
ControlChannel::Answer ControlChannel::carryOut(const wire::Frame& frame) {
  const wire::FrameHeader& h = frame.header;
  Answer a;
  switch (h.kind) {
    case wire::Kind::LoadFeeder:
      if (!m_engine.loadFeederPattern(h.arg0, h.arg1 ? h.arg1 : 1)) {
        a.status = kInvalidParameter;
        a.reason = feederFullReason(h.arg0);
      }
      break;
    case wire::Kind::PlaceFlatbed:
      m_engine.placeOnFlatbed(h.arg0 ? std::optional<Sheet>(Sheet::testPattern(1)) : std::nullopt);
      break;
    case wire::Kind::PressButton:
      if (h.arg0 == 0 || h.arg0 >= 16)
        a.status = kInvalidParameter;
      else
        m_engine.pressButton(static_cast<std::uint8_t>(h.arg0), h.arg1 != 0);
      break;
    case wire::Kind::SetCover:
      m_engine.setCoverOpen(h.arg0 != 0);
      break;
    case wire::Kind::Unplug:
      m_device.unplug();
      a.quitAfterReply = h.arg0 != 0;
      break;
    case wire::Kind::Replug:
      m_device.replug();
      break;
    case wire::Kind::InjectFault:
      a = injectFault(h);
      break;
    case wire::Kind::ClearFaults:
      m_engine.clearFaults();
      m_device.disarmStops();
      break;
    case wire::Kind::LoadSheets:
      a = loadSheets(frame);
      break;
    case wire::Kind::ClearJam:
      m_engine.clearJam();
      break;
    case wire::Kind::Quit:
      a.quitAfterReply = true;
      break;
    case wire::Kind::Status:
      a.arg0 = (m_device.plugged() ? 1u : 0u) | (m_engine.jammed() ? 2u : 0u);
      break;
    default:
      a.status = kInvalidFunction;
      break;
  }
  return a;
}

// A fault put into the engine; 87 for a fault it does not know, 1 for one of the USB
// framing asked of an engine on a SCSI host adapter.
ControlChannel::Answer ControlChannel::injectFault(const wire::FrameHeader& h) {
  Answer a;
  const auto code = static_cast<wire::FaultCode>(h.arg0);
  if (m_engine.profile().link == Link::Scsi && usbFault(code)) {
    a.status = kInvalidFunction;
    a.reason = "a SCSI-attached scanner has no such fault (it belongs to the USB pipes)";
    return a;
  }
  switch (code) {
    case wire::FaultCode::StallBulkIn:
      m_engine.stallPipe(Pipe::BulkIn);
      break;
    case wire::FaultCode::StallBulkOut:
      m_engine.stallPipe(Pipe::BulkOut);
      break;
    case wire::FaultCode::UnplugAfterBytes:
      m_engine.unplugAfterBulkInBytes(h.arg1);
      break;
    case wire::FaultCode::NoAnswer:
      m_engine.injectFault(CommandFault::of(CommandFault::Kind::NoAnswer));
      break;
    case wire::FaultCode::LampWarming:
      m_engine.setLampWarming(h.arg1 != 0);
      break;
    case wire::FaultCode::StopAtCommand:
    case wire::FaultCode::StopInBulkIn:
    case wire::FaultCode::StopAtRequest:
      if (!m_device.armStop(code, h.arg1)) a.status = kInvalidFunction;
      break;
    default:
      a.status = kInvalidParameter;
      break;
  }
  return a;
}

// The sheets of a LoadSheets request placed in the feeder or on the glass.
ControlChannel::Answer ControlChannel::loadSheets(const wire::Frame& frame) {
  Answer a;
  SheetLoad load = sheetsFrom(frame.payload);
  const auto place = static_cast<wire::PaperPlace>(frame.header.arg0);
  if (load.status == 0 && place == wire::PaperPlace::Flatbed &&
      (load.sheets.size() != 1 || load.sheets[0].multifeed || load.sheets[0].jamAtLine))
    load.status = kInvalidParameter;  // the glass holds one sheet, and it cannot jam
  else if (load.status == 0 && place != wire::PaperPlace::Feeder && place != wire::PaperPlace::Flatbed)
    load.status = kInvalidParameter;
  a.status = load.status;
  a.reason = std::move(load.reason);
  if (a.status != 0) return a;
  if (place == wire::PaperPlace::Flatbed)
    m_engine.placeOnFlatbed(std::move(load.sheets[0]));
  else if (const std::size_t count = load.sheets.size(); !m_engine.loadFeeder(std::move(load.sheets))) {
    a.status = kInvalidParameter;
    a.reason = feederFullReason(count);
  }
  return a;
}

}  // namespace sim::host
