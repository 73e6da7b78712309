// A front end of the device core: its published interface is allowed, its code is not.
#include "devcore/DevCoreInterface.h"
#include "devcore/ScanJob.h"
#include "platform/os/base/Text.h"
