#pragma once

#include "devcore/Published.h"
