// The service reaching into the driver's code: the check must refuse this file.
#include "lld/Engine.h"
#include "lld/LLDInterface.h"
