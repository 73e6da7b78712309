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

const TextCase kTexts[] = {
    {0, u"OK"},
    {1, u"Unknown Error"},
    {2, u"Paper Jam"},
    {3, u"Device Not Ready"},
    {4, u"The ADF cover is open."},
    {7, u"No documents are loaded in the scanner. Place a document in the scanner. Click on Retry to continue "
        u"scanning."},
    {8, u"An item is jammed in the scanner."},
    {10, u"Multiple pages were fed through the ADF at one time."},
    {12, u"Invalid Field in Parameter List"},
    {13, u"Invalid Parameter List Length"},
    {14, u"Bad Parameter"},
    {15, u"The wrong parameter has been passed to the called function."},
    {19, u"Mechanical Error"},
    {21, u"Invalid Command"},
    {29, u"No Sense Information"},
    {30, u"Communication Error"},
    {31, u"The scan has been canceled by the user or by an application command."},
    {32, u"Device or Bus Reset Detected"},
    {33, u"Invalid Window Combination"},
    {34, u"Command Cleared"},
    {35, u"Write NVM operation failed."},
    {37, u"Target Failure"},
    {38, u"SCSI Parity Error"},
    {39, u"SCSI Messge Error"},
    {40, u"The scanner lamp cannot be turned on."},
    {41, u"The scanner lamp cannot be turned on."},
    {42, u"The scanner lamp cannot be turned on."},
    {43, u"Head Position Error"},
    {44, u"Firmware Mismatch"},
    {45, u"Multisource Feed"},
    {46, u"Filter Position Error"},
    {47, u"Mechanical Position Error"},
    {48, u"Flatbed Home Sensor Error"},
    {49, u"ADF Home Sensor Error"},
    {50, u"The scanner is locked."},
    {51, u"Invalid Identity Bit"},
    {52, u"Unknown Message"},
    {54, u"Scanner Busy"},
    {55, u"Vendor Specific"},
    {56, u"Invalid Operation Code"},
    {57, u"Invalid CDB Field"},
    {58, u"LUN Unsupported"},
    {59, u"A Read/Write operation to DRAM failed."},
    {60, u"A Read/Write operation to DRAM failed."},
    {61, u"An error occured while scanning a long document."},
    {62, u"ADF Pre-feeding"},
    {63, u"Flatbed Cover Open"},
    {64, u"ADF Paper Start"},
    {65, u"Mutli ADF Paper End Start"},
    {66, u"Mutli ADF Paper End"},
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
