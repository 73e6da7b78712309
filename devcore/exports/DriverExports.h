// The flat-C face of the device-core library FL5180.dll, declared in DevCoreInterface.h:
// the functions a front end binds by name.
#pragma once

#include "devcore/DevCoreInterface.h"
