// The processes that run in a machine, found by the machine root their environment names
// (FL5180_MACHINE_ROOT, which every process started in a machine inherits), so that they are
// found even when the machine's records, or the machine itself, are gone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/base/Types.h"

namespace plat {

// The value of a variable of a process's environment; none when it has no such variable, or
// has ended (or its environment may not be read).
std::optional<std::string> environmentOf(DWORD pid, std::string_view variable);

// The machine root a process runs in: the FL5180_MACHINE_ROOT of its environment, made
// absolute against its working folder and lexically normal; empty when its environment names
// none, or it has ended.
std::filesystem::path machineRootOf(DWORD pid);

// Whether the machine root of a process (machineRootOf) is root, compared as absolute,
// lexically normal paths.
bool runsInMachine(DWORD pid, const std::filesystem::path& root);

// The processes other than this one whose machine root (machineRootOf) is root, compared as
// absolute, lexically normal paths; whether a folder is there at root or not.
std::vector<DWORD> processesInMachine(const std::filesystem::path& root);

// The program file a process runs, as the kernel resolved it when the program started, also
// when the file has been removed since (the kernel's " (deleted)" mark is left off); empty
// when the process has ended or may not be looked at. A program run through an emulator
// (a 32-bit one, here) is the emulator's file.
std::filesystem::path programOf(DWORD pid);

// Whether the program a process runs is one named programName (the file name of its program,
// or of the first word of its command line, which a program run through an emulator keeps).
bool runsProgram(DWORD pid, const std::filesystem::path& programName);

// The live processes (not zombies, not this one) in the machine at root (processesInMachine)
// that run the program file program: the very file, as the kernel opened it when the process
// started. None when program is not there. A program run through an emulator is not found
// by its own file.
std::vector<DWORD> processesRunning(const std::filesystem::path& program, const std::filesystem::path& root);

}  // namespace plat
