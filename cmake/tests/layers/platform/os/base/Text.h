// An operating-system stand-in that reaches up into the capture platform: refused.
#pragma once

#include "platform/plx/memmgr/VirtualBuffer.h"
