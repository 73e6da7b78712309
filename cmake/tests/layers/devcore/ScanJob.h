// A part of the device core's own code.
#pragma once
