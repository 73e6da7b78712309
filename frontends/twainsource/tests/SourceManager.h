// A small source manager for the data source's tests: loads FL5180.ds, hands it the
// entry point and memory functions, records the messages it sends back, and wraps the
// calls the tests make.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "frontends/twainsource/SourceCaps.h"
#include "platform/os/base/Module.h"
#include "platform/os/twain/Twain.h"

namespace twaintest {

// One call the source made to the source manager's entry point.
struct Callback {
  twain::TW_UINT32 dg = 0;
  twain::TW_UINT16 dat = 0;
  twain::TW_UINT16 msg = 0;
  twain::TW_UINT16 message = 0;  // MSG of DAT_NULL, Message of a TW_CALLBACK
  twain::TW_UINT32 originId = 0;
  twain::TW_UINT32 destId = 0;
  std::thread::id thread;
};

// The page number and TWCS side of extended image information.
struct PageInfo {
  twain::TW_UINT32 page = 0;
  twain::TW_UINT16 side = 0;
};

// One side transferred in memory: its bytes (rows at the padded stride), each call's
// answer and the image's description.
struct Transfer {
  std::vector<std::uint8_t> bytes;
  std::vector<twain::TW_UINT16> answers;
  twain::TW_IMAGEINFO info{};
};

class SourceManager {
 public:
  // Loads the source (the test fails when it cannot be loaded).
  explicit SourceManager(const std::filesystem::path& library);
  ~SourceManager();
  SourceManager(const SourceManager&) = delete;
  SourceManager& operator=(const SourceManager&) = delete;

  bool loaded() const { return m_entry != nullptr; }
  twain::TW_UINT16 call(twain::pTW_IDENTITY origin, twain::TW_UINT32 dg, twain::TW_UINT16 dat, twain::TW_UINT16 msg,
                        void* data);
  // A call from the application's identity.
  twain::TW_UINT16 call(twain::TW_UINT32 dg, twain::TW_UINT16 dat, twain::TW_UINT16 msg, void* data) {
    return call(&app, dg, dat, msg, data);
  }
  // The condition the source reports now (CONTROL / STATUS / MSG_GET).
  twain::TW_UINT16 condition();

  // The identity query, the entry point and MSG_OPENDS, as the bridge sends them; false
  // (with the failing step in why) when one fails.
  twain::TW_UINT16 queryIdentity();
  twain::TW_UINT16 giveEntryPoint();
  bool open(std::string* why = nullptr);
  twain::TW_UINT16 close();
  twain::TW_UINT16 enable();
  twain::TW_UINT16 disable();

  // Capabilities: a one value, any container, reading one.
  twain::TW_UINT16 setOne(twain::TW_UINT16 cap, twain::TW_UINT16 type, std::uint32_t value);
  twain::TW_UINT16 setContainer(twain::TW_UINT16 cap, const twainds::CapValue& value);
  std::optional<twainds::CapValue> get(twain::TW_UINT16 cap, twain::TW_UINT16 msg = twain::MSG_GETCURRENT,
                                       twain::TW_UINT16* rc = nullptr);

  // The page number and side through DG_IMAGE / dat (EXTIMAGEINFO or the private one).
  PageInfo pageInfo(twain::TW_UINT16 dat);
  // Transfers the current side in blocks of rowsPerBlock rows (the buffer a little
  // longer), until an answer other than TWRC_SUCCESS.
  Transfer transferSide(std::uint32_t rowsPerBlock);
  // MSG_ENDXFER; the pending count.
  twain::TW_UINT16 endXfer();

  // Waits at most timeout for a callback carrying message; false when none came.
  bool waitForCallback(twain::TW_UINT16 message, std::chrono::milliseconds timeout);
  std::vector<Callback> callbacks();

  // Handles not freed yet.
  int liveBlocks();

  twain::TW_IDENTITY app{};
  twain::TW_IDENTITY source{};

 private:
  static twain::TW_UINT16 dsmEntry(twain::pTW_IDENTITY origin, twain::pTW_IDENTITY dest, twain::TW_UINT32 dg,
                                   twain::TW_UINT16 dat, twain::TW_UINT16 msg, twain::TW_MEMREF data);
  static twain::TW_HANDLE memAllocate(twain::TW_UINT32 size);
  static void memFree(twain::TW_HANDLE handle);
  static twain::TW_MEMREF memLock(twain::TW_HANDLE handle);
  static void memUnlock(twain::TW_HANDLE handle);

  plat::Module m_module;
  twain::DSENTRYPROC m_entry = nullptr;
};

}  // namespace twaintest
