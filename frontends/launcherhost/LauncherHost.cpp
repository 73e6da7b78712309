#include "frontends/launcherhost/LauncherHost.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "frontends/pagefiles/PageFiles.h"
#include "platform/os/base/Guid.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/TaskMemory.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/registry/Key.h"

namespace plat::launcher {

namespace {

namespace reg = plat::registry;

static_assert(sizeof(void*) == 4, "the launcher and its hardware modules are 32-bit");

// A launcher address as the record's 32-bit members carry it.
std::int32_t MemberOf(const void* address) {
  return static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(address));
}

// The classes below one classes tree (HKLM or HKCU "Software\Classes\CLSID") that carry
// the category, appended to found unless there already. Answers the first failure of the
// registry itself (a key that is not there is none).
DWORD collectModules(reg::Hive hive, const std::u16string& category, std::vector<CLSID>& found) {
  const auto registryFailure = [](DWORD e, DWORD expected) { return e == expected ? 0 : e; };
  reg::Key classes;
  if (const DWORD e = reg::Key::open(hive, u"Software\\Classes\\CLSID",
                                     reg::KEY_ENUMERATE_SUB_KEYS | reg::KEY_QUERY_VALUE, classes))
    return registryFailure(e, win_error::FileNotFound);
  std::u16string name;
  for (DWORD i = 0;; ++i) {
    if (const DWORD e = classes.enumKey(i, name)) return registryFailure(e, win_error::NoMoreItems);
    GUID clsid{};
    if (!plat::parseGuid(name, clsid)) continue;
    reg::Key implemented;
    if (const DWORD e =
            classes.openSubKey(name + u"\\Implemented Categories\\" + category, reg::KEY_QUERY_VALUE, implemented)) {
      if (e != win_error::FileNotFound) return e;
      continue;
    }
    if (std::find(found.begin(), found.end(), clsid) == found.end()) found.push_back(clsid);
  }
}

std::u16string Text(BSTR s) { return std::u16string(plat::bstrView(s)); }

std::vector<std::u16string> SplitUnits(std::u16string_view list) {
  std::vector<std::u16string> units;
  while (!list.empty()) {
    const std::size_t colon = list.find(u':');
    units.emplace_back(list.substr(0, colon));
    if (colon == std::u16string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return units;
}

// The most a channel semaphore counts: far above any number the segment indicator shows.
constexpr LONG kMostSegments = 1000;

bool Failed(std::uint32_t status) { return (status & 0xC0000000u) != 0; }

// What a status tells a user, in words to act on, with the module's own reason when it
// gives one and the status itself for support.
std::string StatusText(std::uint32_t status, const std::string& reason = {}) {
  static const struct {
    std::uint32_t status;
    const char* words;
  } kWords[] = {
      {TPHARDWARE_STATUS_ADF_EMPTY, "the feeder is empty; load the sheets and try again"},
      {TPHARDWARE_STATUS_LAMPWARMUP, "the lamp is still warming up; try again in a minute"},
      {TPHARDWARE_STATUS_DRIVERBUSY, "the scanner is busy with another job; try again when that has ended"},
      {TPHARDWARE_STATUS_PAPERJAM, "paper is jammed in the scanner; clear the paper path and try again"},
      {TPHARDWARE_STATUS_LIDOPEN, "the scanner's cover is open; close it and try again"},
      {TPHARDWARE_STATUS_NOTFOUND, "the scanner is not found; check that it is plugged in and switched on"},
      {TPHARDWARE_STATUS_HWBROKEN, "the scanner reports a hardware fault"},
      {TPHARDWARE_STATUS_SHIPLOCK, "the scanner's shipping lock is closed; open it and try again"},
      {TPHARDWARE_STATUS_TIMEOUT, "the scanner did not answer in time; try again"},
      {TPHARDWARE_STATUS_OUT_OF_MEMORY, "there is not enough memory"},
      {TPHARDWARE_STATUS_USERCANCEL, "the scan was cancelled"},
      {TPHARDWARE_STATUS_DOCSKEW, "the sheet went in skewed; feed it again straight"},
      {TPHARDWARE_STATUS_NOTSUPPORTED, "the scanner cannot do this"},
      {TPHARDWARE_STATUS_DOUBLE_FEED, "more than one sheet went in at once; load the sheets again"},
      {TPHARDWARE_STATUS_BLANK_PAGE, "the page is blank"},
      {TPHARDWARE_STATUS_DRIVERNOLOAD, "the scanner's TWAIN data source cannot be loaded"},
  };
  std::string words = "the scanner reported a failure";
  for (const auto& w : kWords)
    if (w.status == status) words = w.words;
  // A scanner that could not be reached on a machine this program may not write into: the
  // machine stands in the way (the scanner's device lock cannot be made there).
  if (status == TPHARDWARE_STATUS_FAIL || status == TPHARDWARE_STATUS_NOTFOUND) {
    if (std::string closed = plat::closedMachineWords(); !closed.empty()) words = std::move(closed);
  }
  char code[32];
  std::snprintf(code, sizeof code, " (status 0x%08X)", status);
  return words + (reason.empty() ? "" : ": " + reason) + code;
}

// The resolutions the module says its scanner offers ("100,150,200"), in its order; none
// when it does not say.
std::vector<std::int32_t> OfferedResolutions(IHardwareInterface& hw) {
  CComBSTR text;
  if (FAILED(hw.get_SupportedResolutions(&text))) return {};
  std::vector<std::int32_t> offered;
  const std::string list = plat::toUtf8(text.view());
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    char* end = nullptr;
    const std::string item = list.substr(at, comma - at);
    const long dpi = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || dpi <= 0 || dpi > 1200) return {};
    offered.push_back(static_cast<std::int32_t>(dpi));
    at = comma + 1;
  }
  return offered;
}

// The module's text for its last command's failure (GetLastError), empty when it has none.
std::string ModuleReason(IHardwareInterface& hw) {
  LONG error = 0;
  CComBSTR text;
  if (FAILED(hw.GetLastError(&error, &text))) return {};
  return plat::toUtf8(text.view());
}

// One side as the module delivered it.
struct ScannedSide {
  std::int32_t page = 0;
  bool back = false;
  std::int32_t widthPixels = 0;
  std::int32_t widthBytes = 0;
  std::int32_t pixelBits = 0;
  std::vector<std::uint8_t> bytes;
};

// The side's lines without their padding, as PNG stores them: grey as it is, colour from
// the launcher's blue-green-red order back to red-green-blue, and black and white as it
// is: the module hands on its TWAIN data source's bits, where 0 is black (TWAIN's default
// pixel flavour), as in PNG.
std::optional<plat::plx::capture::RasterImage> ToImage(const ScannedSide& side, std::string& error) {
  plat::plx::capture::RasterImage image;
  if (side.widthBytes <= 0 || side.widthPixels <= 0) {
    error = "the side has no line size";
    return std::nullopt;
  }
  image.width = static_cast<std::uint32_t>(side.widthPixels);
  image.height = static_cast<std::uint32_t>(side.bytes.size() / static_cast<std::size_t>(side.widthBytes));
  if (side.pixelBits == 24) {
    image.channels = 3;
  } else if (side.pixelBits == 1) {
    image.bitDepth = 1;
  } else if (side.pixelBits != 8) {
    error = std::to_string(side.pixelBits) + " bits per pixel are not saved";
    return std::nullopt;
  }
  const std::size_t rowBytes = image.rowBytes();
  if (rowBytes > static_cast<std::size_t>(side.widthBytes)) {
    error = "the side's lines are shorter than its width";
    return std::nullopt;
  }
  image.rows.resize(rowBytes * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* in = side.bytes.data() + static_cast<std::size_t>(y) * side.widthBytes;
    std::uint8_t* out = image.rows.data() + y * rowBytes;
    std::copy(in, in + rowBytes, out);
    if (image.channels == 3) {
      for (std::size_t x = 0; x + 2 < rowBytes; x += 3) std::swap(out[x], out[x + 2]);
    } else if (image.bitDepth == 1) {
      if (const unsigned spare = (8 - image.width % 8) % 8)
        out[rowBytes - 1] &= static_cast<std::uint8_t>(0xFF << spare);
    }
  }
  return image;
}

}  // namespace

std::vector<CLSID> findHardwareModules(const GUID& category, DWORD* failure) {
  const std::u16string text = plat::guidToString(category);
  std::vector<CLSID> found;
  DWORD e = collectModules(reg::Hive::CurrentUser, text, found);
  if (!e) e = collectModules(reg::Hive::LocalMachine, text, found);
  if (failure) *failure = e;
  if (e) found.clear();
  return found;
}

std::filesystem::path profilePath(const std::u16string& name) {
  std::u16string programFiles;
  if (plat::fs::shellFolderPath(plat::fs::ShellFolder::ProgramFiles, programFiles) != 0) return {};
  return plat::fs::toHostPath(programFiles + u"\\Merrowind\\Tapwise 4.0\\Profiles\\" + name + u".tp");
}

bool ensureBaseProfile(const std::u16string& name) {
  // A name that would leave the profiles folder gets no profile.
  if (name.empty() || name.find_first_of(u"\\/:") != std::u16string::npos || name == u"." || name == u"..")
    return false;
  const std::filesystem::path path = profilePath(name);
  if (path.empty()) return false;
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return true;
  // Made below the machine's root, never the root: a launcher still running while its
  // machine is removed does not make it again.
  if (!plat::makeMachineFolders(path.parent_path())) return false;
  const std::string text = "[Profile]\nDevice=" + plat::toUtf8(name) + "\nJobs=SIMPLEX,DUPLEX\n";
  std::string error;
  return plat::plx::capture::writeFileAtomically(path, text.data(), text.size(), &error);
}

HRESULT openHardwareModule(const CLSID& clsid, HardwareModule& out) {
  out = HardwareModule{};
  out.clsid = clsid;
  HRESULT hr = plat::com::createInstance(clsid, nullptr, plat::com::CLSCTX_INPROC_SERVER, IID_IHardwareInterface,
                                         out.hw.putVoid());
  if (FAILED(hr)) return hr;
  LONG status = 0;
  if (FAILED(hr = out.hw->IsInstalled(&status))) return hr;
  out.installed = status == 1;
  CComBSTR text;
  if (SUCCEEDED(out.hw->get_ShortName(&text))) out.shortName = Text(text);
  if (FAILED(hr = out.hw->get_FriendlyName(&text))) return hr;
  out.baseName = Text(text);
  ensureBaseProfile(out.baseName);
  _TPSCANINFO info{};
  _TPSTATUS st = TPHARDWARE_STATUS_OK;
  if (FAILED(hr = out.hw->ScanCommand(TPSCAN_PUT_LIST_IN_FRIENDLY_NAME, &info, &st))) return hr;
  if (FAILED(hr = out.hw->get_FriendlyName(&text))) return hr;
  out.units = SplitUnits(text.view());
  // The list stays in the module's name until a unit is chosen: unit 0 by default.
  selectUnit(out, 0);
  return S_OK;
}

bool selectUnit(HardwareModule& module, std::int32_t unit) {
  _TPSCANINFO info{};
  info.Value = unit;
  _TPSTATUS st = TPHARDWARE_STATUS_OK;
  if (FAILED(module.hw->ScanCommand(TPSCAN_SET_FRIENDLY_NUMBER, &info, &st))) return false;
  LONG status = 0;
  if (FAILED(module.hw->IsInstalled(&status))) return false;
  module.installed = status == 1;
  return module.installed;
}

ScanOutcome scanToFiles(IHardwareInterface& hw, const ScanRequest& request) {
  ScanOutcome outcome;
  plat::plx::capture::OutputFolder folder;  // held until the scan ends
  auto fail = [&](std::string why) {
    outcome.error = std::move(why);
    // A scan that fails before its first side leaves no folder behind.
    if (outcome.files.empty()) folder.removeIfUnused();
    return outcome;
  };
  if (request.dpi <= 0 || request.dpi > 1200) return fail("the resolution must be 1 to 1200 dots per inch");
  // A resolution the scanner does not offer is refused before the module starts a job.
  const std::vector<std::int32_t> offered = OfferedResolutions(hw);
  if (!offered.empty() && std::find(offered.begin(), offered.end(), request.dpi) == offered.end()) {
    std::string values;
    for (const std::int32_t dpi : offered) values += (values.empty() ? "" : ", ") + std::to_string(dpi);
    outcome.refused = true;
    return fail("the scanner does not offer " + std::to_string(request.dpi) + " dpi for this scan; it offers " +
                values + " dpi");
  }
  if (request.widthMils <= 0 || request.heightMils <= 0) return fail("the window is empty");

  _TPSCANINFO* defaults = nullptr;
  if (FAILED(hw.GetDefaults(&defaults)) || !defaults) return fail("the module gives no scan defaults");
  _TPSCANINFO info = *defaults;
  plat::com::coTaskMemFree(defaults);

  _TPSTATUS st = TPHARDWARE_STATUS_OK;
  hw.ScanCommand(TPSCAN_INITIALIZE, &info, &st);
  if (Failed(st)) return fail("the module did not initialise: " + StatusText(st, ModuleReason(hw)));
  struct Uninitialize {
    IHardwareInterface& hw;
    _TPSCANINFO& info;
    ~Uninitialize() {
      _TPSTATUS ignored = TPHARDWARE_STATUS_OK;
      hw.ScanCommand(TPSCAN_UNINITIALIZE, &info, &ignored);
    }
  } uninitialize{hw, info};

  // The job's event decides the sides, as a button's job does.
  const std::string event = request.duplex ? "DUPLEX" : "SIMPLEX";
  info.Value = MemberOf(event.c_str());
  hw.ScanCommand(TPSCAN_CUSTOMIZE_EVENT, &info, &st);

  switch (request.mode) {
    case ScanMode::BlackAndWhite:
      info.DataType = TPSCANMODE_BITONAL;
      break;
    case ScanMode::Gray:
      info.DataType = TPSCANMODE_GREY;
      break;
    case ScanMode::Color:
      info.DataType = TPSCANMODE_COLOR;
      break;
  }
  info.Xresolution = request.dpi;
  info.Yresolution = request.dpi;
  const auto pixels = [&](std::int32_t mils) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(mils) * request.dpi / 1000);
  };
  info.Window = {0, 0, pixels(request.widthMils), pixels(request.heightMils)};
  info.ScanHardware = info.ADF ? TPSCANHRDW_ADF : TPSCANHRDW_FLATBED;
  info.Value = MemberOf(request.customSettings.c_str());
  LONG written = 0;
  if (FAILED(hw.Scan(TPSCAN_CONFIG, &info, 0, nullptr, &written)))
    return fail("the scan set-up failed: " + StatusText(static_cast<std::uint32_t>(written)));

  // The folder is made once the module has taken the scan, so that a refused one leaves
  // nothing behind, and before any sheet moves.
  std::string folderError;
  if (!folder.prepare(request.outDir, &folderError)) return fail(folderError);

  std::vector<std::uint8_t> buffer(256 * 1024);
  // A side bigger than this is no page the launcher asked for.
  constexpr std::size_t kLargestSide = std::size_t{512} << 20;
  constexpr int kMostSides = 2000;
  for (int sides = 0;; ++sides) {
    if (sides == kMostSides) return fail("the feeder never ran empty");
    hw.ScanCommand(TPSCAN_GETADFSTATUS, &info, &st);
    if (st == TPHARDWARE_STATUS_ADF_EMPTY && sides == 0) return fail("the feeder is empty");
    if (st == TPHARDWARE_STATUS_ADF_EMPTY) break;
    if (st != TPHARDWARE_STATUS_ADF_PAGE) return fail("the feeder's state is unknown: " + StatusText(st));
    ScannedSide side;
    HRESULT hr = hw.Scan(TPSCAN_START, &info, static_cast<LONG>(buffer.size()), buffer.data(), &written);
    // Before the first side the feeder's state is a guess: the start finds it empty.
    if (static_cast<std::uint32_t>(hr) == TPHARDWARE_STATUS_ADF_EMPTY) return fail("the feeder is empty");
    if (FAILED(hr)) return fail("the side did not start: " + StatusText(static_cast<std::uint32_t>(hr)));
    while (written > 0) {
      if (static_cast<std::size_t>(written) > buffer.size() || side.bytes.size() + written > kLargestSide)
        return fail("the module delivered more than it was given room for");
      side.bytes.insert(side.bytes.end(), buffer.begin(), buffer.begin() + written);
      hr = hw.Scan(TPSCAN_SCAN, &info, static_cast<LONG>(buffer.size()), buffer.data(), &written);
      if (FAILED(hr)) return fail("the transfer failed: " + StatusText(static_cast<std::uint32_t>(hr)));
    }
    side.page = info.PagesScanned;
    side.back = info.ActiveSide == 1;
    side.widthPixels = info.WidthPixels;
    side.widthBytes = info.WidthBytes;
    side.pixelBits = info.PixelBits;
    hr = hw.Scan(TPSCAN_FINISH, &info, 0, nullptr, &written);
    if (FAILED(hr)) return fail("the side did not end: " + StatusText(static_cast<std::uint32_t>(hr)));
    std::string error;
    const auto image = ToImage(side, error);
    if (!image) return fail("page " + std::to_string(side.page) + ": " + error);
    const std::filesystem::path file =
        request.outDir / (plat::plx::capture::sideFileStem(side.page, side.back).string() + ".png");
    if (!plat::plx::capture::savePng(*image, file, &error)) return fail(error);
    outcome.files.push_back(file);
  }
  outcome.ok = true;
  return outcome;
}

std::u16string ButtonObjects::objectName(const CLSID& module, const std::u16string& unit, std::u16string_view part) {
  return u"Global\\{" + plat::guidToString(module, false, true) + u"}!" + unit + u"!" + std::u16string(part);
}

ButtonObjects::ButtonObjects(const CLSID& module, const std::vector<std::u16string>& units) {
  // Two channel events per unit go into one wait.
  m_ready = !units.empty() && units.size() * 2 <= plat::MaximumWaitObjects;
  for (const std::u16string& unit : units) {
    UnitObjects o;
    o.configure = plat::Event::create(false, false, objectName(module, unit, u"Configure"));
    o.mux = plat::Semaphore::create(0, kMostSegments, objectName(module, unit, u"CHANNELMUX"));
    o.simplex = plat::Event::create(false, false, objectName(module, unit, u"SIMPLEX:CHANNELID!1"));
    o.duplex = plat::Event::create(false, false, objectName(module, unit, u"DUPLEX:CHANNELID!0"));
    m_ready = m_ready && o.configure && o.mux && o.simplex && o.duplex;
    m_units.push_back(std::move(o));
  }
}

std::optional<ButtonPress> ButtonObjects::wait(DWORD milliseconds) {
  if (!m_ready) return std::nullopt;
  std::vector<plat::WaitHandle> channels;
  for (const UnitObjects& o : m_units) {
    channels.push_back(o.simplex);
    channels.push_back(o.duplex);
  }
  const plat::WaitResult r = plat::waitAny(channels, milliseconds);
  if (r.status != plat::WaitStatus::Signalled) return std::nullopt;
  ButtonPress press;
  press.unit = r.index / 2;
  press.button = r.index % 2 == 0 ? 1 : 2;
  UnitObjects& o = m_units[press.unit];
  // The service sets Configure and releases the semaphore before it sets the channel.
  press.longPress = plat::wait(o.configure, 0).acquired();
  while (press.segment < kMostSegments && plat::wait(o.mux, 0).acquired()) ++press.segment;
  return press;
}

}  // namespace plat::launcher
