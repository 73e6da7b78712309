// Creating a machine root.
#include "CreateCommand.h"

#include "platform/os/base/Machine.h"
#include "tools/MachineMaking.h"

namespace machine_tool {

int runCreateCommand(std::ostream& out, std::ostream& err) {
  // The path goes to out only after the machine is made, so a failed run prints none.
  if (!makeMachine(err)) return 1;
  out << "machine root: " << plat::machineRoot().string() << "\n";
  return 0;
}

}  // namespace machine_tool
