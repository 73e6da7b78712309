// Test fixture: the machine's platform with one USB scanner played from a script at the
// platform's seam. The device is listed with the Feedlark 5180's ids (ListedUsbPlatform);
// every bulk write is recorded, every bulk read takes the next scripted transfer (which
// must be of the length read), and writes can be made to fail from a chosen one on.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/ListedUsbPlatform.h"

namespace devcoretest {

class ScriptedUsbPlatform : public ListedUsbPlatform {
 public:
  using Bytes = std::vector<BYTE>;

  std::vector<Bytes> writes;
  std::deque<Bytes> reads;
  // The number of writes that succeed before every later one fails; none when negative.
  int writesBeforeFailure = -1;

  // A status byte, and a data-in phase followed by its status byte.
  void Status(BYTE status) { reads.push_back({status}); }
  void DataIn(Bytes data, BYTE status = 0) {
    reads.push_back(std::move(data));
    Status(status);
  }

  bool USBbulkWrite(DevInfoUSB&, const void* data, DWORD length) override {
    if (writesBeforeFailure >= 0 && static_cast<int>(writes.size()) >= writesBeforeFailure) return false;
    const auto* bytes = static_cast<const BYTE*>(data);
    writes.emplace_back(bytes, bytes + length);
    return true;
  }
  bool USBbulkRead(DevInfoUSB&, void* buffer, DWORD length) override {
    if (reads.empty()) return false;
    const Bytes transfer = std::move(reads.front());
    reads.pop_front();
    EXPECT_EQ(transfer.size(), length) << "a read of another length than the script's";
    if (transfer.size() != length) return false;
    std::memcpy(buffer, transfer.data(), length);
    return true;
  }
};

}  // namespace devcoretest
