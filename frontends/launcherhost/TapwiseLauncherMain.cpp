// TapwiseLauncher.exe: the button launcher's stand-in. It finds the hardware modules
// registered under the launcher's category, lists their units, scans with one into image
// files, or waits for a press of a scanner's button.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "frontends/launcherhost/LauncherHost.h"
#include "frontends/pagefiles/PageFiles.h"
#include "platform/os/base/Guid.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/registry/Database.h"

namespace {

namespace launcher = plat::launcher;

// Returns the exit status 2 so that a caller can end with return usage(). A scan the scanner
// refuses exits with 2 as well, while failures at run time exit with 1.
int usage() {
  std::cerr
      << "usage: TapwiseLauncher.exe list\n"
         "       TapwiseLauncher.exe scan [--duplex] [--mode gray|color|bw] [--dpi N] [--unit N]\n"
         "                                [--size WIDTHxHEIGHT (thousandths of an inch)] [--settings TEXT] OUTDIR\n"
         "       TapwiseLauncher.exe wait-button SECONDS\n"
      << "OUTDIR: " << plat::plx::capture::kOutputFolderRule;
  return 2;
}

// Accepts text only when strtol consumes all of it: "12x" stops at the x and is rejected. Empty
// text needs its own test, because there the end pointer also rests on the terminator. A value too
// large for long is clamped by strtol and then fails the range, provided high lies below the
// largest long. On failure out keeps its old value.
bool number(const std::string& text, long low, long high, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// The modules of the category, each created and asked as at the launcher's start; nothing,
// with the registry named, when the registry cannot be read or the machine is not there.
std::optional<std::vector<launcher::HardwareModule>> openModules() {
  DWORD failure = 0;
  const std::vector<CLSID> found = launcher::findHardwareModules(CATID_TP4HardwareModule, &failure);
  if (failure) {
    std::cerr << "ERROR: " << plat::registry::failureWords(failure, "no hardware module can be found") << "\n";
    return std::nullopt;
  }
  std::vector<launcher::HardwareModule> modules;
  for (const CLSID& clsid : found) {
    launcher::HardwareModule m;
    const HRESULT hr = launcher::openHardwareModule(clsid, m);
    if (FAILED(hr)) {
      // A module that fails to open is reported and skipped, so one broken class does not hide the
      // others. The stream keeps std::hex until told otherwise, hence the std::dec after the code.
      std::cerr << "module " << plat::toUtf8(plat::guidToString(clsid)) << " cannot be used (error 0x" << std::hex
                << static_cast<unsigned long>(hr) << std::dec << ")\n";
      continue;
    }
    modules.push_back(std::move(m));
  }
  return modules;
}

int list() {
  const auto opened = openModules();
  if (!opened) return 1;
  const auto& modules = *opened;
  if (modules.empty()) {
    std::cout << "no hardware module is registered\n";
    return 1;
  }
  for (const launcher::HardwareModule& m : modules) {
    std::cout << "module " << plat::toUtf8(plat::guidToString(m.clsid)) << " " << plat::toUtf8(m.shortName) << ": "
              << plat::toUtf8(m.baseName) << (m.installed ? ", installed" : ", not installed") << "\n";
    for (std::size_t i = 0; i < m.units.size(); ++i) {
      const auto profile = launcher::profilePath(m.units[i]);
      // The error code overload does not throw, so a profile that cannot be examined is simply
      // listed without its path.
      std::error_code ec;
      std::cout << "  unit " << i << ": " << plat::toUtf8(m.units[i])
                << (std::filesystem::is_regular_file(profile, ec) ? " (profile " + profile.string() + ")" : "") << "\n";
    }
  }
  return 0;
}

// The first module with an installed unit of that number.
launcher::HardwareModule* pickModule(std::vector<launcher::HardwareModule>& modules, long unit) {
  // A module that names no units still counts as having one, so unit 0 can be tried on it. The
  // bound is tested first, so selectUnit is not called for a number past the list; when it
  // succeeds, the module is left pointed at the unit that scanToFiles will use.
  for (launcher::HardwareModule& m : modules)
    if (unit < static_cast<long>(std::max<std::size_t>(m.units.size(), 1)) &&
        launcher::selectUnit(m, static_cast<std::int32_t>(unit)))
      return &m;
  return nullptr;
}

int scan(const std::vector<std::string>& args) {
  launcher::ScanRequest request;
  long unit = 0;
  bool haveOut = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that comes last has no value; its branch is then passed over and the argument ends
    // in usage().
    const bool hasValue = i + 1 < args.size();
    long v = 0;
    if (a == "--duplex") {
      request.duplex = true;
    } else if (a == "--mode" && hasValue) {
      const std::string& m = args[++i];
      if (m == "gray")
        request.mode = launcher::ScanMode::Gray;
      else if (m == "color")
        request.mode = launcher::ScanMode::Color;
      else if (m == "bw")
        request.mode = launcher::ScanMode::BlackAndWhite;
      else
        return usage();
    } else if (a == "--dpi" && hasValue && number(args[i + 1], 1, 1200, v)) {
      // The value was parsed in the condition without moving i, so a bad number such as "--dpi 0"
      // falls through to usage(). The index moves past the value only here.
      request.dpi = static_cast<std::int32_t>(v);
      ++i;
    } else if (a == "--unit" && hasValue && number(args[i + 1], 0, 99, v)) {
      unit = v;
      ++i;
    } else if (a == "--size" && hasValue) {
      const std::string& s = args[++i];
      // The text is split at the first x: "8500x11000" gives 8500 and 11000. A second x stays in
      // the height's text and makes number() fail.
      const std::size_t x = s.find('x');
      long w = 0, h = 0;
      if (x == std::string::npos || !number(s.substr(0, x), 1, 100000, w) || !number(s.substr(x + 1), 1, 100000, h))
        return usage();
      request.widthMils = static_cast<std::int32_t>(w);
      request.heightMils = static_cast<std::int32_t>(h);
    } else if (a == "--settings" && hasValue) {
      // The text is taken unchanged, even when it starts with a dash, and replaces the default
      // settings as a whole.
      request.customSettings = args[++i];
    } else if (!a.empty() && a[0] != '-' && !haveOut) {
      request.outDir = a;
      haveOut = true;
    } else {
      return usage();
    }
  }
  // The command line is settled before any module is created.
  if (!haveOut) return usage();
  auto opened = openModules();
  if (!opened) return 1;
  auto& modules = *opened;
  // The pointer leads into the vector held by opened, which must stay alive and unchanged until
  // the scan is over.
  launcher::HardwareModule* m = pickModule(modules, unit);
  if (!m) {
    std::cerr << "ERROR: no hardware module has an installed unit " << unit << "\n";
    return 1;
  }
  // With an empty unit list only unit 0 gets past pickModule, and the model's name stands in for
  // it. Otherwise pickModule has already kept the index within the list.
  std::cout << "scanning with " << plat::toUtf8(m->units.empty() ? m->baseName : m->units[unit]) << "\n";
  const launcher::ScanOutcome outcome = launcher::scanToFiles(*m->hw, request);
  // The files are listed before the outcome is tested, so sides saved ahead of a failure are still
  // shown.
  for (const auto& file : outcome.files) std::cout << file.filename().string() << "\n";
  if (!outcome.ok) {
    std::cerr << "ERROR: " << outcome.error << "\n";
    return outcome.refused ? 2 : 1;
  }
  std::cout << outcome.files.size() << " sides saved in " << request.outDir.string() << "\n";
  return 0;
}

int waitButton(const std::vector<std::string>& args) {
  long seconds = 0;
  if (args.size() != 1 || !number(args[0], 0, 86400, seconds)) return usage();
  const auto opened = openModules();
  if (!opened) return 1;
  const auto& modules = *opened;
  // The objects of every unit of every module that has one installed.
  std::vector<launcher::ButtonObjects> objects;
  // Runs parallel to objects: owners[i] is the module whose units objects[i] was built from. The
  // pointers hold because modules is not changed after this.
  std::vector<const launcher::HardwareModule*> owners;
  for (const launcher::HardwareModule& m : modules) {
    if (m.units.empty()) continue;
    objects.emplace_back(m.clsid, m.units);
    owners.push_back(&m);
    if (!objects.back().ready()) {
      std::cerr << "ERROR: the button objects of " << plat::toUtf8(m.baseName) << " cannot be made\n";
      return 1;
    }
  }
  if (objects.empty()) {
    std::cerr << "ERROR: no hardware module has a unit\n";
    return 1;
  }
  // std::endl flushes the line before the wait begins.
  std::cout << "waiting " << seconds << " seconds for a button" << std::endl;
  // One module's objects are waited on at a time, in short turns, so that all are
  // watched within the time given.
  constexpr DWORD kTurnMs = 100;
  // Rounds up to whole turns: 2 seconds give (2000 + 99) / 100 = 20. Zero seconds give 0 turns,
  // which the loop raises to one, so the objects are still looked at once.
  const long turns = (seconds * 1000 + kTurnMs - 1) / kTurnMs;
  for (long t = 0; t < std::max(turns, 1L); ++t) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      // The modules share one turn: with three of them each wait lasts up to 33 ms, so a full
      // round stays within 100 ms.
      const auto press = objects[i].wait(objects.size() == 1 ? kTurnMs : kTurnMs / static_cast<DWORD>(objects.size()));
      if (!press) continue;
      // press->unit counts in the list the objects were made from, so it indexes the owner's units
      // directly. The first press ends the command.
      std::cout << "button " << press->button << (press->longPress ? " long" : "") << " on "
                << plat::toUtf8(owners[i]->units[press->unit]) << ", segment " << press->segment << std::endl;
      return 0;
    }
  }
  std::cout << "no button was pressed" << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return usage();
  const std::string command = args[0];
  args.erase(args.begin());
  // Set up before a command creates its modules. Those are locals of the command's function, so
  // they are released before this scope ends with main.
  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  // Extra arguments after list fall through to usage(), whereas scan and wait-button check their
  // own.
  if (command == "list" && args.empty()) return list();
  if (command == "scan") return scan(args);
  if (command == "wait-button") return waitButton(args);
  return usage();
}
