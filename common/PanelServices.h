// Two routines shared with the configuration panel that the driver compiles in as well:
// a file's version text and the machine-wide power-off switch.
#pragma once

#include <string>

// The "FileVersion" string of the file's version resource, found through "Version.dll";
// "X, X, X, X" when anything along the way is missing. Never fails.
std::u16string GetFileVersionString(const std::u16string& filePath);

// True when HKLM "software\merrowind" DisablePowerOff (4 bytes) exists and is non-zero.
bool IsPowerOffDisabled();
