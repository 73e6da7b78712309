// A capture-platform part built on the operating system's stand-ins: allowed.
#pragma once

#include "platform/os/base/Text.h"
