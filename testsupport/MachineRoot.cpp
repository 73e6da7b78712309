#include "MachineRoot.h"

#include <sys/stat.h>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/fs/SystemLibraries.h"

namespace testsupport {

TempMachineRoot::TempMachineRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fl5180-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  m_path = templ;
  // mkdtemp makes the folder for its account alone; a machine root is open to every
  // account to look into, as ensureMachineRoot makes one.
  ::chmod(m_path.c_str(), plat::machine_mode::Folder);
  if (const char* prev = std::getenv("FL5180_MACHINE_ROOT")) {
    m_hadPrevious = true;
    m_previous = prev;
  }
  setenv("FL5180_MACHINE_ROOT", m_path.c_str(), 1);
  plat::ensureMachineRoot();
  plat::fs::installSystemLibraries();
}

TempMachineRoot::~TempMachineRoot() {
  if (m_hadPrevious)
    setenv("FL5180_MACHINE_ROOT", m_previous.c_str(), 1);
  else
    unsetenv("FL5180_MACHINE_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

}  // namespace testsupport
