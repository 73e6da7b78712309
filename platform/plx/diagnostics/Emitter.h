// The diagnostics emitter library "NemroEmit.dll": its one export, bound by name, that
// appends each diagnostics line to the maker's log file.
//
// Emit(maker, cls, processId, threadId, timestamp, feature, message) appends one line to
// C:\ProgramData\<maker>\Diagnostics\<maker>.log (created with its folders when missing):
//
//   <timestamp> TAB <processId> TAB <threadId> TAB <class> TAB <feature> TAB <message> LF
//
// in UTF-8; <class> is "Error" (1), "Warning" (2), "Info" (4) or the number; a carriage
// return or line feed inside the message is written as the two characters \r or \n, so
// each call gives exactly one line. Each line is one write to a file opened for append,
// so lines of several threads and processes never mix. Null texts count as empty.
// Returns 0 when the line was written, -1 otherwise (an empty maker, or one that is not a
// plain folder name, writes nothing).
//
// Where an emitter may be loaded from: the maker's program folders (C:\Program Files\<maker>,
// C:\Program Files\Common Files\<maker> and their "(x86)" twins) and the machine's system
// folders (C:\Windows\System32, C:\Windows\SysWOW64), and the folders below them. These
// are the machine owner's to change; a library anywhere else (another account's folder, a
// data folder such as ProgramData, a path outside the machine) is never loaded.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/os/base/Types.h"

namespace plat::plx {

// The host file of the emitter library at path (a full Windows or host path) when it lies
// in a folder emitters are loaded from for maker (above); empty otherwise (also for a
// bare name, a relative path or a maker that is not a plain folder name).
std::filesystem::path emitterLibraryFile(std::u16string_view path, std::u16string_view maker);

inline constexpr char kEmitEntryName[] = "Emit";
inline constexpr char16_t kEmitterFileName[] = u"NemroEmit.dll";

using EmitFunction = int (*)(const char16_t* maker, int cls, DWORD processId, DWORD threadId, const char16_t* timestamp,
                             const char16_t* feature, const char16_t* message);

}  // namespace plat::plx
