// Small helpers of the panel over platform services: starting a program and waiting for
// it, the 64-bit-Windows test and the maker's folders under Program Files.
#pragma once

#include <string>

#include "common/PanelServices.h"
#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/ChildProcess.h"

// Starts program (Windows path) with arguments in workingFolder and waits, handling the
// thread's messages, at most timeoutSeconds (-1: no limit). The result is the program's
// exit code (259 when it still runs at the time-out; it is left running), the platform's
// error code when it could not be started, or 1 when the command line could not be made.
// With leftRunning, a program still running at the time-out is handed over there.
int RunProcessAndWait(const std::u16string& program, const std::u16string& workingFolder,
                      const std::u16string& arguments, DWORD creationFlags, int timeoutSeconds,
                      plat::ChildProcess* leftRunning = nullptr);

// True on 64-bit Windows: "kernel32.dll" has GetSystemWow64DirectoryW and it answers.
bool IsWow64();

// "<Program Files>\Merrowind\<subfolder>\"; false, out unchanged, when the folder is not known.
bool GetProgramFilesMakerSubfolder(const std::u16string& subfolder, std::u16string& out);
// The same under "Program Files (x86)" on 64-bit Windows.
bool GetProgramFilesX86MakerSubfolder(const std::u16string& subfolder, std::u16string& out);
