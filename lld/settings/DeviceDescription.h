// The library's XML resources: the built-in device description of this scanner, and
// the resource form of an XML text.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Types.h"

inline constexpr DWORD IDR_XML_SUPPORTED_SETTINGS = 110;

// The resource form of an XML text: the byte-order mark, then the text in UTF-16
// little-endian with CR LF line ends.
std::vector<BYTE> MakeXmlResource(std::u16string_view text);

// The bytes of the library's XML resource with that number, as stored: UTF-16
// little-endian beginning with the byte-order mark; empty when there is none.
std::span<const BYTE> FindXmlResource(DWORD number);

// The text of an XML resource without its byte-order mark, up to its first zero
// character (as a string made from a zero-filled copy ends); false when the library
// has no such resource, or it does not begin with the mark, or memory runs out.
bool LoadXmlResource(DWORD number, CComBSTR* out);
