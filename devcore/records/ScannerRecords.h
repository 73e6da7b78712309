// The caller records of the scanner operations that the exports themselves read or fill
// (the read-call records, the button record and the ultrasonic area record): published in
// DevCoreInterface.h, which also names the larger records of the device operations.
#pragma once

#include "devcore/DevCoreInterface.h"
