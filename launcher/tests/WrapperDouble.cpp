// The wrapper's operations answered from the test's script.
#include "launcher/tests/WrapperDouble.h"

#include <typeinfo>

#include "launcher/TWAINwrap.h"

// Answers the wrapper's operations from one process-wide script, so a test can drive its caller
// without a scanner. Each scripted operation logs its name in call order and returns the status
// the test preset. The state outlives the wrapper objects, which lets a test inspect it after they
// are destroyed, and it carries over between tests until ResetWrapper.
WrapperScript& Wrapper() {
  static WrapperScript script;
  return script;
}

void ResetWrapper() { Wrapper() = WrapperScript{}; }

CTWAINwrap::~CTWAINwrap() {
  Wrapper().calls.push_back("~");
  ++Wrapper().destroyed;
}

_TPSTATUS CTWAINwrap::Open(_TPSCANINFO*, std::u16string path) {
  Wrapper().calls.push_back("Open");
  Wrapper().openedPath = path;
  // typeid on the object gives its dynamic type, so this is true only for an exact CTWAINwrapOver.
  Wrapper().openedTuned = typeid(*this) == typeid(CTWAINwrapOver);
  return Wrapper().open;
}

_TPSTATUS CTWAINwrap::Close(_TPSCANINFO*) {
  Wrapper().calls.push_back("Close");
  return TPHARDWARE_STATUS_OK;
}

_TPSTATUS CTWAINwrap::GetADFStatus() {
  Wrapper().calls.push_back("GetADFStatus");
  return Wrapper().adf;
}

_TPSTATUS CTWAINwrap::Config(_TPSCANINFO*) {
  Wrapper().calls.push_back("Config");
  return Wrapper().config;
}

_TPSTATUS CTWAINwrap::Start(_TPSCANINFO*) {
  Wrapper().calls.push_back("Start");
  return Wrapper().start;
}

long CTWAINwrap::Read(_TPSCANINFO*, std::uint8_t*, long size, _TPSTATUS* status, bool* end) {
  Wrapper().calls.push_back("Read");
  Wrapper().readSizes.push_back(size);
  // Used once the queue is empty: zero bytes with end set, so a loop reading until the end stops.
  WrapperRead next{0, TPHARDWARE_STATUS_OK, true};
  if (!Wrapper().reads.empty()) {
    next = Wrapper().reads.front();
    Wrapper().reads.pop_front();
  }
  *status = next.status;
  *end = next.end;
  // Only the count is scripted: the buffer stays unwritten and size does not cap the answer.
  return next.bytes;
}

_TPSTATUS CTWAINwrap::Finish(_TPSCANINFO*) {
  Wrapper().calls.push_back("Finish");
  return Wrapper().finish;
}

_TPSTATUS CTWAINwrap::Cancel() {
  Wrapper().calls.push_back("Cancel");
  return TPHARDWARE_STATUS_OK;
}

bool CTWAINwrap::BuildToneTable(int, _TPSCANINFO*, std::uint8_t*, unsigned) { return false; }

_TPSTATUS CTWAINwrap::MapTwainResult(TwainResult) { return TPHARDWARE_STATUS_FAIL; }

TwainSession* CTWAINwrap::Session() const { return nullptr; }

bool CTWAINwrapOver::BuildToneTable(int, _TPSCANINFO*, std::uint8_t*, unsigned) { return false; }
