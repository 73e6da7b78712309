// The system's message texts for Win32 error values, as FormatMessage with
// FORMAT_MESSAGE_FROM_SYSTEM gives them: English only, each ending in "\r\n".
#pragma once

#include "Types.h"

namespace plat {

// Language identifiers the message table holds: 0 (the default) and English (1033).
inline constexpr DWORD kLanguageNeutral = 0;
inline constexpr DWORD kLanguageEnglishUS = 1033;

// Copies the text of messageId into buffer (size characters, terminator included) and
// returns its length without the terminator. 0 and lastError when it does not: 317 for a
// value the table has no text for, 1815 for another language, 122 when the text and its
// terminator do not fit (nothing is written), 87 without a buffer.
DWORD formatSystemMessageA(DWORD messageId, DWORD languageId, char* buffer, DWORD size);

}  // namespace plat
