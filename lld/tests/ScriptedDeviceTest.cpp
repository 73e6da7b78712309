// Device answers the simulated engine never gives: short, garbled and missing
// data, checked through a device file that plays back a script of bulk-in
// answers. Nothing may be taken for data that never arrived, and nothing may crash.
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lld/protocol/BrontelInterface.h"
#include "lld/protocol/USBDevice.h"
#include "testsupport/MachineRoot.h"

namespace {

using Bytes = std::vector<BYTE>;

// Stands where the USB device file stands: writes are taken whole, each read
// takes the next scripted answer (bytes, or a system error).
class ScriptedDevice : public CUSBDevice {
 public:
  ScriptedDevice() { SetUniqueName(u"\\\\?\\usb#vid_3e8b&pid_5a17#script#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"); }

  // Keeps a copy of each buffer, so tests can count the commands sent and look at their bytes.
  DWORD Write(const void* buffer, DWORD size, bool) override {
    const BYTE* b = static_cast<const BYTE*>(buffer);
    writes.emplace_back(b, b + size);
    return size;
  }
  // One call uses up one answer whatever its size: a 200-byte answer to a 4-byte read delivers 4
  // bytes and the other 196 are lost. An empty script reads as a timeout, so a missing answer
  // fails a test instead of blocking it.
  DWORD Read(void* buffer, DWORD size, bool) override {
    if (answers.empty()) {
      SetLastError(win_error::WaitTimeout);
      return 0;
    }
    auto next = std::move(answers.front());
    answers.pop_front();
    if (auto* err = std::get_if<DWORD>(&next)) {
      SetLastError(*err);
      return 0;
    }
    const Bytes& data = std::get<Bytes>(next);
    const DWORD n = std::min<DWORD>(size, static_cast<DWORD>(data.size()));
    // An empty answer has no bytes to copy and its data() may be null, so memcpy is skipped.
    if (n) std::memcpy(buffer, data.data(), n);
    // Clearing the error lets a scripted empty answer (0 bytes, error 0) be told from a failed
    // read (0 bytes, error set).
    SetLastError(0);
    return n;
  }
  bool DeviceIoControl(DWORD, const void*, DWORD, void*, DWORD, DWORD* returned, bool) override {
    if (returned) *returned = 0;
    return true;
  }

  void answer(Bytes data) { answers.emplace_back(std::move(data)); }
  void fail(DWORD error) { answers.emplace_back(error); }
  // A status is a one-byte answer queued after the data it belongs to. Status 2 makes the scanner
  // ask for sense data, which takes an answer and a status of its own.
  void status(BYTE s) { answer({s}); }

  std::deque<std::variant<Bytes, DWORD>> answers;
  std::vector<Bytes> writes;
};

// Byte 4 counts the bytes that follow it, so the default 155 announces 155 + 5 = 160 bytes and 91
// announces 96. The product name is copied without its terminator over 16 blanks; "Feedlark 5180"
// has 13 characters and keeps 3 of them. A longer name than 16 would run into the bytes behind the
// field.
Bytes inquiryWire(const char* product, BYTE additionalLength = 155) {
  Bytes b(160, 0);
  b[0] = 6;
  b[4] = additionalLength;
  std::memcpy(&b[8], "MERROWIN", 8);
  std::memset(&b[16], ' ', 16);
  std::memcpy(&b[16], product, std::strlen(product));
  b[85] = 0x09;  // ADFMaxWidth 0x09F6 big-endian
  b[86] = 0xF6;
  return b;
}

// Numbers are stored high byte first. An info of 5000 (0x1388) becomes 00 00 13 88 in bytes 3 to
// 6. Width and lines have three bytes each, so their top eight bits are dropped, while info and
// page keep all four.
Bytes senseWire(BYTE key, BYTE asc, BYTE ascq, DWORD info = 0, DWORD width = 0, DWORD lines = 0, DWORD page = 0) {
  Bytes s(32, 0);
  s[0] = 0x70;
  s[2] = key;
  s[3] = static_cast<BYTE>(info >> 24);
  s[4] = static_cast<BYTE>(info >> 16);
  s[5] = static_cast<BYTE>(info >> 8);
  s[6] = static_cast<BYTE>(info);
  s[12] = asc;
  s[13] = ascq;
  s[22] = static_cast<BYTE>(width >> 16);
  s[23] = static_cast<BYTE>(width >> 8);
  s[24] = static_cast<BYTE>(width);
  s[25] = static_cast<BYTE>(lines >> 16);
  s[26] = static_cast<BYTE>(lines >> 8);
  s[27] = static_cast<BYTE>(lines);
  s[28] = static_cast<BYTE>(page >> 24);
  s[29] = static_cast<BYTE>(page >> 16);
  s[30] = static_cast<BYTE>(page >> 8);
  s[31] = static_cast<BYTE>(page);
  return s;
}

class ScriptedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bind with an inquiry of this scanner: 96 bytes, then the whole record.
    const Bytes inq = inquiryWire("Feedlark 5180");
    device.answer(Bytes(inq.begin(), inq.begin() + 96));
    device.status(0);
    device.answer(inq);
    device.status(0);
    // A fatal failure in SetUp keeps the test body from running, so no test works with an unbound
    // scanner. Binding uses up the four answers queued above and leaves the script empty.
    ASSERT_TRUE(scanner.SetDevice(&device, nullptr, 0));
    ASSERT_EQ(scanner.GetModelKind(), 19u);
    // Drops the commands sent while binding, so that a test counts its own from zero.
    device.writes.clear();
  }

  testsupport::TempMachineRoot root;
  // Declared before the scanner, so it is destroyed after the scanner that is bound to it.
  ScriptedDevice device;
  CBrontelInterface scanner;
};

TEST_F(ScriptedAnswers, ShortImageDataCountsOnlyWhatArrived) {
  Bytes buffer(65536);
  DWORD delivered = 0, width = 0, length = 0, page = 0;
  bool eop = false;

  device.answer(Bytes(1000, 0xAB));
  device.status(0);
  ASSERT_TRUE(scanner.ReadImageData(buffer.data(), 65536, &delivered, &eop, &width, &length, &page));
  EXPECT_EQ(delivered, 1000u);
  EXPECT_FALSE(eop);

  // eop works both ways. On entry it tells the reader how to take InfoBytes (true: bytes missing,
  // false: bytes that arrived); on return it tells whether the page ended.
  struct EopCase {
    DWORD arrived;
    DWORD info;
    bool countsMissing;
    DWORD delivered;
  };
  // The count is the smaller of what the sense implies and what arrived. With 65536 asked and 5000
  // missing, 65536 - 5000 = 60536 are delivered; a claim of 5000 when 1000 arrived gives 1000. An
  // InfoBytes above the request, such as 70000, does not reduce the count.
  const EopCase cases[] = {
      {5000, 5000, false, 5000},     // InfoBytes counts the bytes that arrived
      {65536, 5000, true, 60536},    // InfoBytes counts the bytes missing
      {65536, 70000, false, 65536},  // more than asked: the request
      {65536, 70000, true, 65536},
      {1000, 5000, false, 1000},  // the sense claims more than arrived: what arrived
      {1, 0, true, 1},
  };
  for (const EopCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "arrived " << c.arrived << " info " << c.info);
    device.answer(Bytes(c.arrived, 0x11));
    device.status(2);
    // This sense marks the end of the page. The call still returns true, though the last error
    // becomes 61, and width, length and page number are taken from the sense bytes.
    device.answer(senseWire(0x23, 0x80, 0x04, c.info, 0x0009F6, 0x001234, 0xCAFEF00D));
    device.status(0);
    // Has to be set again for each row, because the call before left it true.
    eop = c.countsMissing;
    ASSERT_TRUE(scanner.ReadImageData(buffer.data(), 65536, &delivered, &eop, &width, &length, &page));
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_TRUE(eop);
    EXPECT_EQ(width, 0x0009F6u);
    EXPECT_EQ(length, 0x001234u);
    EXPECT_EQ(page, 0xCAFEF00Du);
    EXPECT_EQ(scanner.GetLastError(), 61u);
  }
}

TEST_F(ScriptedAnswers, ShortRecordsFail) {
  // Each row reads one fixed-size record through its own lambda, since the record types differ;
  // whole is the size the reader insists on.
  struct Case {
    const char* name;
    std::function<bool(CBrontelInterface&)> read;
    std::size_t whole;
  };
  const Case cases[] = {
      {"NVRAM",
       [](CBrontelInterface& s) {
         BrontelNVMData r;
         return s.ReadNVRAM(&r);
       },
       128},
      {"calibration",
       [](CBrontelInterface& s) {
         CalibrationFormat f;
         return s.ReadCalibrationFormat(&f);
       },
       32},
      {"accessories",
       [](CBrontelInterface& s) {
         AccessoriesStatus a;
         return s.ReadAccessoriesStatus(&a);
       },
       8},
      {"buttons",
       [](CBrontelInterface& s) {
         ButtonStatus b;
         return s.ReadButtonStatus(&b);
       },
       16},
      {"background",
       [](CBrontelInterface& s) {
         Bytes b(300);
         return s.ReadBackgroundRaster(b.data(), 300);
       },
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte short is refused with error 30, for NVRAM 127 of 128. The same filler at full
    // length is then accepted, so it is the length that decides and not the content, and a refusal
    // does not spoil the next read.
    device.answer(Bytes(c.whole - 1, 0x5A));
    device.status(0);
    EXPECT_FALSE(c.read(scanner));
    EXPECT_EQ(scanner.GetLastError(), 30u);
    device.answer(Bytes(c.whole, 0x5A));
    device.status(0);
    EXPECT_TRUE(c.read(scanner));
  }
}

TEST_F(ScriptedAnswers, InquiryAnswers) {
  BrontelInq inq;
  // Not a scanner: returned as read, without a second INQUIRY.
  Bytes printer = inquiryWire("Feedlark 5180");
  printer[0] = 2;
  // A single answer is queued. A second INQUIRY would show up as a second entry in writes.
  device.answer(printer);
  device.status(0);
  EXPECT_TRUE(scanner.Inquiry(&inq));
  EXPECT_EQ(inq.ProductQualifier, 2);
  // The wire bytes 09 F6 read as a little-endian word give 0xF609; the byte order is swapped for
  // scanners, as the last check of this test shows. The unary plus makes a temporary, so the macro
  // binds its reference to that and not to the record's field.
  EXPECT_EQ(+inq.ADFMaxWidth, 0xF609);  // not converted
  EXPECT_EQ(device.writes.size(), 1u);

  // AdditionalLength 91 asks 96 bytes the second time; those fall short of the
  // record, so the answer is refused.
  device.writes.clear();
  const Bytes shortForm = inquiryWire("Feedlark 5180", 91);
  device.answer(Bytes(shortForm.begin(), shortForm.begin() + 96));
  device.status(0);
  device.answer(Bytes(shortForm.begin(), shortForm.begin() + 96));
  device.status(0);
  EXPECT_FALSE(scanner.Inquiry(&inq));
  ASSERT_EQ(device.writes.size(), 2u);
  // Byte 4 of the INQUIRY command is the length asked for: 91 + 5 = 96.
  EXPECT_EQ(device.writes[1][4], 96);
  EXPECT_EQ(inq.ProductQualifier, 0);
  EXPECT_EQ(scanner.GetLastError(), 30u);

  // A second answer that never came: nothing of the first is kept as its answer.
  device.answer(Bytes(shortForm.begin(), shortForm.begin() + 96));
  device.status(0);
  device.fail(win_error::WaitTimeout);
  EXPECT_FALSE(scanner.Inquiry(&inq));
  // The first answer carried a 6 here, so a zero shows that the caller's record was cleared.
  EXPECT_EQ(inq.ProductQualifier, 0);

  // A second answer of any length below the whole record is refused like every
  // other short fixed-size record: none of it is taken for the capabilities.
  const Bytes whole = inquiryWire("Feedlark 5180");
  // Just the header, the size of the first request, and one byte less than the record.
  for (const std::size_t length : {std::size_t{5}, std::size_t{96}, std::size_t{159}}) {
    SCOPED_TRACE(testing::Message() << length << " bytes");
    device.writes.clear();
    device.answer(Bytes(whole.begin(), whole.begin() + 96));
    device.status(0);
    device.answer(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
    device.status(0);
    EXPECT_FALSE(scanner.Inquiry(&inq));
    EXPECT_EQ(device.writes.size(), 2u);
    EXPECT_EQ(scanner.GetLastError(), 30u);
    EXPECT_EQ(inq.ProductQualifier, 0);
    // Bytes 85 and 86 did arrive in the 96- and 159-byte answers, yet the width stays zero.
    EXPECT_EQ(+inq.ADFMaxWidth, 0);
  }

  // Nor does a device that sends one bind.
  CBrontelInterface other;
  device.answer(Bytes(whole.begin(), whole.begin() + 96));
  device.status(0);
  device.answer(Bytes(whole.begin(), whole.begin() + 96));
  device.status(0);
  EXPECT_FALSE(other.SetDevice(&device, nullptr, 0));
  // A failed bind leaves the interface's own inquiry data empty as well.
  EXPECT_EQ(other.GetInquiryData().ProductQualifier, 0);

  // The whole record is taken.
  device.answer(Bytes(whole.begin(), whole.begin() + 96));
  device.status(0);
  device.answer(whole);
  device.status(0);
  EXPECT_TRUE(scanner.Inquiry(&inq));
  EXPECT_EQ(inq.ProductQualifier, 6);
  EXPECT_EQ(+inq.ADFMaxWidth, 0x09F6);
}

// A command runs through data, status and, after status 2, sense; the rows break off at each of
// these. System error 258, the wait timeout, becomes 0x8001, while 1167 and 31 become 0x8000.
TEST_F(ScriptedAnswers, MissingPhasesMapToDeviceErrors) {
  struct Case {
    const char* name;
    std::vector<std::variant<Bytes, DWORD>> answers;
    DWORD error;
  };
  const Case cases[] = {
      {"data timed out", {DWORD{258}}, 0x8001},
      {"data gone", {DWORD{1167}}, 0x8000},
      {"status timed out", {Bytes(128, 0), DWORD{258}}, 0x8001},
      {"status failed", {Bytes(128, 0), DWORD{31}}, 0x8000},  // a closed scripted file
      {"sense never came", {Bytes(128, 0), Bytes{2}, DWORD{258}}, 0x8001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.answers.assign(c.answers.begin(), c.answers.end());
    BrontelNVMData r;
    EXPECT_FALSE(scanner.ReadNVRAM(&r));
    EXPECT_EQ(scanner.GetLastError(), c.error);
    // Removes whatever a broken-off command left unread, so the queue starts empty after each row.
    device.answers.clear();
  }
}

TEST_F(ScriptedAnswers, GarbledAnswersNeverCrash) {
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 random(5180);
  // Sizes run from 0 to maxSize inclusive, so empty answers occur too.
  auto garbage = [&random](std::size_t maxSize) {
    Bytes b(random() % (maxSize + 1));
    for (BYTE& x : b) x = static_cast<BYTE>(random());
    return b;
  };
  Bytes image(8192);
  for (int round = 0; round < 300; ++round) {
    device.answers.clear();
    // Even places stand for data (up to 200 bytes) and odd ones for status (up to 4 bytes); about
    // one in five is a system error instead. The script may run out or be left half read, and both
    // are acceptable.
    for (int i = 0; i < 6; ++i) {
      if (random() % 5 == 0)
        device.fail(random() % 2 ? 258 : 1167);
      else
        device.answer(garbage(i % 2 ? 4 : 200));
    }
    // Results are ignored on purpose. The checks are that the calls return, that the image count
    // stays within the buffer and that the last error has a text.
    switch (round % 9) {
      case 0: {
        BrontelInq q;
        scanner.Inquiry(&q);
        break;
      }
      case 1: {
        BrontelNVMData r;
        scanner.ReadNVRAM(&r);
        break;
      }
      case 2: {
        DWORD d, w, l, p;
        // This case comes in rounds 2, 11, 20 and so on, so both meanings of InfoBytes take turns.
        bool e = round % 2;
        scanner.ReadImageData(image.data(), 8192, &d, &e, &w, &l, &p);
        // Checked whether or not the call succeeded, and d has no start value, so ReadImageData
        // must set it on its failure paths too.
        EXPECT_LE(d, 8192u);
        break;
      }
      case 3: {
        BYTE s;
        scanner.MediaCheck(&s, 0);
        break;
      }
      case 4:
        scanner.WaitForUnitReady();
        break;
      case 5: {
        ButtonStatus b;
        scanner.ReadButtonStatus(&b);
        break;
      }
      case 6: {
        CalibrationFormat f;
        scanner.ReadCalibrationFormat(&f);
        break;
      }
      case 7:
        // Binds again from random answers; the later rounds carry on with whatever state that
        // leaves.
        scanner.SetDevice(&device, nullptr, 1000);
        break;
      default: {
        BYTE l;
        scanner.ReadLampStatus(&l);
        break;
      }
    }
    EXPECT_FALSE(CBrontelInterface::GetErrorText(scanner.GetLastError()).empty());
  }
}

}  // namespace
