// The launcher's scan steps as TWAIN operations on one data source: open, feeder status,
// set-up, enable and wait for a transfer, memory transfers into the launcher's buffer,
// end or cancel of a page, close; every TWAIN result translated into a launcher status.
#pragma once

#include <cstdint>
#include <string>

#include "common/LogClient.h"
#include "launcher/TwainSession.h"
#include "platform/plx/launchermodule/TPTypes.h"

class CTWAINwrap : public CLogClient {
 public:
  CTWAINwrap() = default;
  ~CTWAINwrap() override;
  CTWAINwrap(const CTWAINwrap&) = delete;
  CTWAINwrap& operator=(const CTWAINwrap&) = delete;

  virtual _TPSTATUS Open(_TPSCANINFO* info, std::u16string path);
  virtual _TPSTATUS Close(_TPSCANINFO* info);
  virtual _TPSTATUS GetADFStatus();
  virtual _TPSTATUS Config(_TPSCANINFO* info);
  virtual _TPSTATUS Start(_TPSCANINFO* info);
  virtual long Read(_TPSCANINFO* info, std::uint8_t* buffer, long size, _TPSTATUS* status, bool* end);
  virtual _TPSTATUS Finish(_TPSCANINFO* info);
  virtual _TPSTATUS Cancel();
  virtual bool BuildToneTable(int channel, _TPSCANINFO* info, std::uint8_t* table, unsigned length);
  virtual _TPSTATUS MapTwainResult(TwainResult result);

  const char16_t* LogFeatureLiteral() const override { return u"CTWAINwrap Interface"; }

  std::uint32_t SessionId() const { return m_sessionId; }

 protected:
  // The wrapper's session, or null when it has none.
  TwainSession* Session() const;

  std::uint32_t m_bytesRead = 0;
  std::uint32_t m_bytesTotal = 0;
  bool m_enabled = false;
  bool m_batchDone = false;
  bool m_pending = false;
  std::uint32_t m_sessionId = 0;
  _TPSTATUS m_lastReadStatus = TPHARDWARE_STATUS_OK;
  // Counts finishes, cancels and closes, so that the transfer wait notices one made by a
  // message it dispatched.
  std::uint32_t m_interruptions = 0;

 private:
  // ScanDirection up to this value is a plain flag of the launcher, above it an address.
  static constexpr std::int32_t kLargestPlainFlag = 100;

  _TPSTATUS OpenSource(TwainSession& s, std::uint32_t id, const std::u16string& path);
  // Hands the source a launcher value with a private user-interface message: as its
  // address when it is one, else as a null pointer. A failure closes the source.
  _TPSTATUS SendLauncherData(TwainSession& s, std::uint16_t message, std::int32_t member, bool isAddress);
  _TPSTATUS EnableAndWait(TwainSession& s, const _TPSCANINFO& info);
  // Pumps the thread's messages until the source has a transfer ready.
  _TPSTATUS WaitForTransfer(TwainSession& s, plat::Event& transferEvent);
};

// The wrapper of the tuned models: the same operations with a fixed tone curve.
class CTWAINwrapOver : public CTWAINwrap {
 public:
  bool BuildToneTable(int channel, _TPSCANINFO* info, std::uint8_t* table, unsigned length) override;
};
