// The button launcher's side of its hardware modules: finding them by their component
// category, the scanner units a module reports and their profiles, a scan job driven
// through IHardwareInterface into image files, and the named objects through which a
// scanner's buttons reach the launcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/plx/launchermodule/HardwareInterface.h"

namespace plat::launcher {

// The classes registered under category in this process's view of the classes (the
// 32-bit one for the 32-bit launcher): the current user's first, then the machine's,
// each class once, in the order of their keys. A registry that cannot be read is no
// machine without modules: none, with the registry's failure in failure.
std::vector<CLSID> findHardwareModules(const GUID& category = CATID_TP4HardwareModule, DWORD* failure = nullptr);

// The launcher's profile of a scanner unit as a host path (empty when the folder cannot be
// named): "<Program Files>\Merrowind\Tapwise 4.0\Profiles\<name>.tp".
std::filesystem::path profilePath(const std::u16string& name);
// Writes the launcher's profile of a model when it has none; true when it exists.
bool ensureBaseProfile(const std::u16string& name);

// A created hardware module with what the launcher learns of it: whether a unit is
// installed, the model's name and the names of its units.
struct HardwareModule {
  CLSID clsid{};
  plat::com::ComPtr<IHardwareInterface> hw;
  bool installed = false;
  std::u16string shortName;
  std::u16string baseName;            // the model's FriendlyName before the unit list
  std::vector<std::u16string> units;  // the units' names, unit 0 first
};

// Creates the class in process and asks it as the launcher does at start: IsInstalled,
// the names, the base profile, then the list of units (which makes the profiles of
// further units). Returns the HRESULT of the first call that failed.
HRESULT openHardwareModule(const CLSID& clsid, HardwareModule& out);

// Points the module at one unit (TPSCAN_SET_FRIENDLY_NUMBER); true when that unit is
// installed and running.
bool selectUnit(HardwareModule& module, std::int32_t unit);

enum class ScanMode { BlackAndWhite, Gray, Color };

struct ScanRequest {
  ScanMode mode = ScanMode::Gray;
  std::int32_t dpi = 200;
  bool duplex = false;
  // The window in thousandths of an inch (letter size unless told).
  std::int32_t widthMils = 8500;
  std::int32_t heightMils = 11000;
  std::string customSettings = "AutoColorDetect=0\nDespeckle=0\nFlipBackSide=0\n";
  std::filesystem::path outDir;
};

struct ScanOutcome {
  bool ok = false;
  std::string error;                         // why it failed
  bool refused = false;                      // the request asks what the scanner does not offer
  std::vector<std::filesystem::path> files;  // the sides saved, in order
};

// One job from the feeder as the launcher runs it: a resolution the module's
// SupportedResolutions leaves out is refused first; then INITIALIZE, the job's event
// (CUSTOMIZE_EVENT "DUPLEX" or "SIMPLEX"), CONFIG with the custom settings text, then per
// side while the feeder has pages GETADFSTATUS, START, SCAN until an empty transfer,
// FINISH, and UNINITIALIZE. Each side is saved as "page-NNNN-front.png" or
// "page-NNNN-back.png" in outDir.
ScanOutcome scanToFiles(IHardwareInterface& hw, const ScanRequest& request);

// A button press that reached the launcher.
struct ButtonPress {
  std::size_t unit = 0;      // index of the unit's objects
  int button = 0;            // 1 (the simplex channel) or 2 (the duplex channel)
  bool longPress = false;    // the Configure event was set with it
  std::int32_t segment = 0;  // what the channel semaphore was released by
};

// The named objects the launcher owns per scanner unit, "Global\{<class>}!<unit name>!"
// followed by "Configure" (event), "CHANNELMUX" (semaphore) and the channel events
// "SIMPLEX:CHANNELID!1" and "DUPLEX:CHANNELID!0". The service that watches the scanner's
// buttons opens and signals them.
class ButtonObjects {
 public:
  ButtonObjects(const CLSID& module, const std::vector<std::u16string>& units);
  // Whether every object could be made.
  bool ready() const { return m_ready; }
  // Waits up to milliseconds for a channel event; the press, or nothing on time-out.
  std::optional<ButtonPress> wait(DWORD milliseconds);

  static std::u16string objectName(const CLSID& module, const std::u16string& unit, std::u16string_view part);

 private:
  struct UnitObjects {
    plat::Event configure;
    plat::Semaphore mux;
    plat::Event simplex;
    plat::Event duplex;
  };
  std::vector<UnitObjects> m_units;
  bool m_ready = false;
};

}  // namespace plat::launcher
