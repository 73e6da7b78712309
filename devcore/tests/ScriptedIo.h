// Test fixture: a command layer whose transport is a script. It records every command
// block with its lengths and data-out bytes, answers data-in phases from queued answers
// (zeros when none is left) and reports the result a test sets.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "devcore/transport/IoObject.h"

namespace devcoretest {

class ScriptedIo : public CIoObject {
 public:
  struct Call {
    std::vector<BYTE> block;
    DWORD readLength = 0;
    DWORD writeLength = 0;
    DWORD alignment = 0;
    std::vector<BYTE> dataOut;
  };

  std::vector<Call> calls;
  std::deque<std::vector<BYTE>> answers;
  // The results of the coming commands in order; true once they are used up.
  std::deque<bool> results;

  const char* GetInterfaceName() override { return "Script"; }
  const char* GetPortName() override { return "Script"; }
  bool GetButtonState(BYTE*, DWORD) override { return true; }
  bool DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
            DWORD alignment) override {
    Call call{{cdb, cdb + cdbLength}, readLength, writeLength, alignment, {}};
    if (writeLength != 0) {
      const auto* bytes = static_cast<const BYTE*>(buffer);
      call.dataOut.assign(bytes, bytes + writeLength);
    }
    if (readLength != 0) {
      std::vector<BYTE> answer;
      if (!answers.empty()) {
        answer = std::move(answers.front());
        answers.pop_front();
      }
      answer.resize(readLength);
      std::memcpy(buffer, answer.data(), readLength);
    }
    calls.push_back(std::move(call));
    if (results.empty()) return true;
    const bool result = results.front();
    results.pop_front();
    return result;
  }

  BYTE* Cache() { return m_byInquiry; }
};

}  // namespace devcoretest
