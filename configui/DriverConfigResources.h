// The resource set of the driver-configuration translations ("translations/
// plxdriverconfigui_<language>.qm"), registered while the plug-in is loaded and again
// before its catalogue is loaded.
#pragma once

int RegisterDriverConfigResources();
int UnregisterDriverConfigResources();
