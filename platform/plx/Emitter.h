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
#pragma once

#include "platform/base/Types.h"

namespace plat::plx {

inline constexpr char kEmitEntryName[] = "Emit";
inline constexpr char16_t kEmitterFileName[] = u"NemroEmit.dll";

using EmitFunction = int (*)(const char16_t* maker, int cls, DWORD processId, DWORD threadId,
                             const char16_t* timestamp, const char16_t* feature, const char16_t* message);

}  // namespace plat::plx
