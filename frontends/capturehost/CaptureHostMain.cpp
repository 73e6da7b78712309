// PLXCapture.exe: the capture host as a command-line program (see CaptureHost.h).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "frontends/capturehost/CaptureHost.h"

// Turns the command line into options and runs one job with them; runCapture's result becomes the
// exit status. A --root value is taken out first and set in the environment, so it is in place
// before any other call.
int main(int argc, char** argv) {
  namespace capture = plat::plx::capture;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Without a non-empty value, --root stays in args for parseCaptureArguments to judge.
    if (a == "--root" && i + 1 < argc && argv[i + 1][0] != '\0') {
      setenv("FL5180_MACHINE_ROOT", argv[++i], 1);
    } else {
      args.push_back(a);
    }
  }
  capture::CaptureOptions options;
  bool help = false;
  std::string error;
  if (!capture::parseCaptureArguments(args, options, help, &error)) {
    std::cerr << "ERROR: " << error << "\n" << capture::kCaptureUsage << capture::kOutputFolderRule;
    return capture::kUsage;
  }
  if (help) {
    std::cout << capture::kCaptureUsage << capture::kOutputFolderRule;
    return 0;
  }
  return capture::runCapture(options, std::cout, std::cerr);
}
