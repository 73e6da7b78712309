// Engine error texts and the mapping of sense data to engine error codes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lld/protocol/BrontelInterface.h"
#include "platform/os/base/Text.h"
#include "testsupport/MachineRoot.h"

namespace {

struct TextCase {
  DWORD code;
  const char16_t* text;
};

// The rows the tests stand on, not a copy of the driver's table: the first code, a code
// whose text is near the unknown code's, a long text, texts the other tests look for, one
// text shared by three codes, texts kept as the engine spells them, the last engine code,
// the driver's own codes, and codes between and beyond them that have no text.
const TextCase kTexts[] = {
    {0, u"OK"},
    {1, u"Unknown Error"},
    {7,
     u"No documents are loaded in the scanner. Place a document in the scanner. Click on Retry to continue "
     u"scanning."},
    {8, u"An item is jammed in the scanner."},
    {35, u"Write NVM operation failed."},
    {39, u"SCSI Messge Error"},
    {40, u"The scanner lamp cannot be turned on."},
    {41, u"The scanner lamp cannot be turned on."},
    {42, u"The scanner lamp cannot be turned on."},
    {50, u"The scanner is locked."},
    {65, u"Mutli ADF Paper End Start"},
    {75, u"The ADF cable is not securely plugged into the base of the scanner."},
    {0x8000, u"Cannot connect to the scanner."},
    {0x8001, u"Timeout Expired"},
    {0x8002, u"Driver Crashed"},
    // Codes without a text of their own.
    {5, u"Unknown Error Code"},
    {6, u"Unknown Error Code"},
    {53, u"Unknown Error Code"},
    {67, u"Unknown Error Code"},
    {76, u"Unknown Error Code"},
    {0x8003, u"Unknown Error Code"},
    {0xFFFFFFFF, u"Unknown Error Code"},
};

TEST(EngineErrorText, EveryCodeReadsItsText) {
  testsupport::TempMachineRoot root;
  for (const TextCase& c : kTexts) {
    EXPECT_EQ(plat::toUtf8(CBrontelInterface::GetErrorText(c.code)), plat::toUtf8(c.text)) << "code " << c.code;
  }
}

struct SenseCase {
  BYTE senseByte;  // byte 2: key in bits 0-3
  BYTE asc;
  BYTE ascq;
  DWORD error;
};

// clang-format off
const SenseCase kSenseCases[] = {
    // The sense key alone (ASC/ASCQ pairs not listed).
    {0x0, 0x00, 0x00, 29}, {0x1, 0x00, 0x00, 1}, {0x2, 0x04, 0x00, 3}, {0x3, 0x00, 0x00, 2},
    {0x4, 0x00, 0x00, 19}, {0x5, 0x00, 0x00, 21}, {0x6, 0x00, 0x00, 0}, {0x7, 0x00, 0x00, 1},
    {0x9, 0x00, 0x00, 55}, {0xB, 0x00, 0x00, 31}, {0xF, 0x00, 0x00, 1},
    // Bits above the key are not part of it.
    {0x23, 0x00, 0x00, 2}, {0xF5, 0x00, 0x00, 21},
    // Listed pairs replace the key's default whatever the key.
    {0x0, 0x00, 0x06, 30}, {0x4, 0x15, 0x01, 47}, {0x4, 0x15, 0x02, 48}, {0x4, 0x15, 0x03, 49},
    {0x4, 0x15, 0x04, 50}, {0x5, 0x1A, 0x00, 13}, {0x5, 0x20, 0x00, 56}, {0x5, 0x24, 0x00, 57},
    {0x5, 0x25, 0x00, 58}, {0x5, 0x26, 0x00, 12}, {0x5, 0x26, 0x01, 14}, {0x5, 0x26, 0x02, 15},
    {0x6, 0x29, 0x00, 32}, {0x5, 0x2C, 0x00, 14}, {0x5, 0x2C, 0x02, 33}, {0xB, 0x2F, 0x00, 34},
    {0x5, 0x3D, 0x00, 51}, {0xB, 0x43, 0x00, 52}, {0x4, 0x44, 0x00, 37}, {0x4, 0x44, 0x01, 59},
    {0x4, 0x44, 0x02, 60}, {0x4, 0x44, 0x03, 35}, {0xB, 0x47, 0x00, 38}, {0xB, 0x49, 0x00, 39},
    {0x4, 0x60, 0x00, 40}, {0x4, 0x60, 0x01, 41}, {0x4, 0x60, 0x02, 42}, {0x4, 0x62, 0x00, 43},
    {0x2, 0x80, 0x00, 54}, {0x3, 0x80, 0x01, 8}, {0x2, 0x80, 0x02, 4}, {0x2, 0x80, 0x03, 7},
    {0x3, 0x80, 0x04, 61}, {0x3, 0x80, 0x05, 10}, {0x2, 0x80, 0x06, 62}, {0x2, 0x80, 0x07, 63},
    {0x4, 0x80, 0x08, 44}, {0x3, 0x80, 0x09, 45}, {0x2, 0x80, 0x0A, 64}, {0x2, 0x80, 0x0B, 65},
    {0x2, 0x80, 0x0C, 66}, {0x2, 0x90, 0x00, 54}, {0x4, 0xA0, 0x01, 46},
    // An unlisted qualifier of a listed code keeps the key's default.
    {0x3, 0x80, 0x0D, 2}, {0x2, 0x80, 0xFF, 3}, {0x4, 0x44, 0x04, 19}, {0x4, 0xA0, 0x00, 19},
    {0x5, 0x26, 0x03, 21}, {0x9, 0x90, 0x01, 55},
};
// clang-format on

TEST(SenseMapping, KeyDefaultsAndListedCodePairs) {
  testsupport::TempMachineRoot root;
  CBrontelInterface engine;
  for (const SenseCase& c : kSenseCases) {
    SenseData sense{};
    sense.SenseKey = c.senseByte;
    sense.ASC = c.asc;
    sense.ASCQ = c.ascq;
    EXPECT_EQ(engine.MapSenseToError(&sense), c.error)
        << "byte 2 " << int(c.senseByte) << " ASC " << int(c.asc) << " ASCQ " << int(c.ascq);
  }
}

TEST(SenseMapping, DeviceErrorsWithoutADeviceMeanNoConnection) {
  testsupport::TempMachineRoot root;
  CBrontelInterface engine;
  EXPECT_EQ(engine.MapDeviceError(), 0x8000u);
}

}  // namespace
