// The driver-configuration translations' resource set. The resource compiler's output
// registers the set when the library is loaded and withdraws it at unload.
#include "configui/DriverConfigResources.h"

int qInitResources_driverconfig();
int qCleanupResources_driverconfig();

int RegisterDriverConfigResources() {
  qInitResources_driverconfig();
  return 1;
}

int UnregisterDriverConfigResources() {
  qCleanupResources_driverconfig();
  return 1;
}
