/*
 * Checks the text that formatSystemMessageA writes for an error value, and its refusals. Success
 * returns the length without the terminator; refusal returns 0, sets the last error and leaves the
 * buffer as it was. Buffers are therefore filled with a known word first, and the exact size limit
 * is tried from both sides.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/os/base/LastError.h"
#include "platform/os/base/SystemMessage.h"

namespace {

TEST(SystemMessage, KnownValuesGiveTheirEnglishText) {
  struct Row {
    DWORD id;
    DWORD language;
    const char* text;
  };
  const Row rows[] = {
      {258, 1033, "The wait operation timed out.\r\n"},
      {2, 0, "The system cannot find the file specified.\r\n"},
      {1167, 1033, "The device is not connected.\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    char buffer[256] = "untouched";
    const DWORD n = plat::formatSystemMessageA(row.id, row.language, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), row.text);
    EXPECT_EQ(n, std::string(row.text).size());
  }
}

TEST(SystemMessage, RefusalsLeaveTheBufferAlone) {
  struct Row {
    const char* what;
    DWORD id;
    DWORD language;
    DWORD size;
    DWORD error;
  };
  // The last row offers 44 bytes for a text of 44 characters, one short because the terminator
  // needs a byte too. The buffer itself stays 256 bytes; only the size passed in is smaller.
  const Row rows[] = {
      {"a value without a text", 0x12345, 1033, 256, 317},
      {"another language", 2, 1031, 256, 1815},
      {"text and terminator do not fit", 2, 1033, 44, 122},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    char buffer[256] = "untouched";
    plat::setLastError(0);
    EXPECT_EQ(plat::formatSystemMessageA(row.id, row.language, buffer, row.size), 0u);
    EXPECT_EQ(plat::lastError(), row.error);
    EXPECT_STREQ(buffer, "untouched");
  }
  plat::setLastError(0);
  EXPECT_EQ(plat::formatSystemMessageA(2, 1033, nullptr, 10), 0u);
  EXPECT_EQ(plat::lastError(), 87u);
}

TEST(SystemMessage, ATextThatJustFitsIsWhole) {
  // "The system cannot find the file specified.\r\n" is 44 characters.
  char buffer[45];
  EXPECT_EQ(plat::formatSystemMessageA(2, 1033, buffer, sizeof buffer), 44u);
  EXPECT_EQ(std::string(buffer), "The system cannot find the file specified.\r\n");
}

}  // namespace
