// The capture host: the maker's capture application reduced to one scan job. It finds
// the scanner, creates its in-process module by the device key's INPROC_CLSID, connects
// it to the scanner's service (HAL_CLSID), locks the scanner, configures the module as
// the source of its pipeline, shares raster blocks with the service and asks the module
// for one payload after another until the job ends, fails or is cancelled. Finished
// page sides go to a handler (by default saved as image files with their metadata).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "frontends/capturehost/CapturePages.h"
#include "frontends/capturehost/CaptureSettings.h"

namespace plat::plx::capture {

// Exit statuses of the host program.
enum ExitStatus : int { kDone = 0, kFailed = 1, kUsage = 2, kBusy = 3 };

struct CaptureOptions {
  std::string device;                  // instance, instance id or interface path; empty: the first present scanner
  std::filesystem::path settingsFile;  // a whole settings document; empty: built from request
  ScanRequest request;
  std::filesystem::path outFolder;     // where sides are saved (when no handler is given)
  unsigned cancelAfterPages = 0;       // ask to cancel once this many pages are finished (0: never)
  unsigned holdAfterPages = 0;         // wait once this many pages are finished (0: never) ...
  std::u16string holdName;             // ... signalling "Global\<name>-held", until "Global\<name>-go" is set
  unsigned holdLimitMs = 300000;       // ... or this time has passed (the job then fails)
  std::uint64_t blockSize = 1u << 20;  // raster block size in bytes
  unsigned blockCount = 32;
  unsigned lockTimeoutMs = 5000;
  bool quiet = false;  // no progress lines
};

struct CaptureSummary {
  unsigned pages = 0;            // pages finished
  unsigned sides = 0;            // sides finished
  std::uint64_t imageBytes = 0;  // bytes of the finished sides' image data
  bool cancelled = false;
};

// Called for each finished side; returns false with a reason to end the job.
using SideHandler = std::function<bool(const SideImage&, std::string* error)>;

// Runs one job. Progress goes to out, failures (one clear line each) to err. The calling
// thread must not be in an apartment yet; the job runs in a single-threaded one.
int runCapture(const CaptureOptions& options, std::ostream& out, std::ostream& err, CaptureSummary* summary = nullptr,
               const SideHandler& handler = nullptr);

// The command line of PLXCapture.exe (without the program name) into options; false
// with the reason on a usage error. help is set for --help.
bool parseCaptureArguments(const std::vector<std::string>& args, CaptureOptions& options, bool& help,
                           std::string* error);
extern const char kCaptureUsage[];

}  // namespace plat::plx::capture
