// The tests' source manager (see SourceManager.h).
#include "SourceManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "frontends/twainsource/SyntheticPage.h"

namespace twaintest {

using namespace twain;

namespace {

// The blocks handed out as handles: a handle is the address of its block's header.
struct Block {
  // Checked by memLock, to catch a pointer that did not come from memAllocate.
  std::uint32_t magic;
  std::uint32_t size;
};
constexpr std::uint32_t kMagic = 0x4B4C4244;

// Guards the records below, which callbacks may touch from the source's own threads. They are
// global because the functions handed to the source are plain function pointers without an object,
// so all managers in the process share them.
std::mutex gMutex;
std::condition_variable gCalled;
std::vector<Callback> gCallbacks;
// Not cleared by the constructor: a block left over from an earlier manager still counts in
// liveBlocks().
std::set<void*> gLive;
TW_UINT32 gAppId = 0;

}  // namespace

SourceManager::SourceManager(const std::filesystem::path& library) {
  {
    // Cleared before the library is loaded, so that messages from an earlier manager cannot
    // satisfy a wait in this one.
    std::lock_guard lock(gMutex);
    gCallbacks.clear();
  }
  m_module = plat::Module::open(library);
  // These expectations do not stop the constructor. After a failed load m_entry stays null, and
  // call() then answers TWRC_FAILURE.
  EXPECT_TRUE(static_cast<bool>(m_module)) << "cannot load " << library;
  if (m_module) m_entry = m_module.symbolAs<DSENTRYPROC>(kDsEntryExport);
  EXPECT_NE(m_entry, nullptr) << "no DS_Entry in " << library;
  app.Id = 7;
  app.Version.MajorNum = 5;
  app.Version.MinorNum = 1;
  app.Version.Language = TWLG_ENGLISH_USA;
  app.Version.Country = TWCY_USA;
  std::strcpy(app.Version.Info, "5.1 RI4vaZAZEV");
  app.ProtocolMajor = 2;
  app.ProtocolMinor = 2;
  app.SupportedGroups = 0x20000003;
  std::strcpy(app.Manufacturer, "Merrowind");
  std::strcpy(app.ProductFamily, "RI4vaZAZEV");
  std::strcpy(app.ProductName, "RI4vaZAZEV7");
  std::lock_guard lock(gMutex);
  gAppId = app.Id;
}

SourceManager::~SourceManager() {
  // The entry point lies inside the library, so the pointer is dropped before the module is
  // closed.
  m_entry = nullptr;
  m_module.close();
}

TW_UINT16 SourceManager::call(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
  if (m_entry == nullptr) return TWRC_FAILURE;
  return m_entry(origin, dg, dat, msg, data);
}

TW_UINT16 SourceManager::condition() {
  TW_STATUS status{};
  // A marker that shows when the source answers success without writing a code; 0xFFFF below means
  // the status call itself failed.
  status.ConditionCode = 0xEEEE;
  if (call(DG_CONTROL, DAT_STATUS, MSG_GET, &status) != TWRC_SUCCESS) return 0xFFFF;
  return status.ConditionCode;
}

TW_UINT16 SourceManager::queryIdentity() {
  // Sent without an origin, unlike the calls that go out under the app identity.
  return call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_PRIVATE_IDENTITY, &source);
}

TW_UINT16 SourceManager::giveEntryPoint() {
  // The record lives only for this call, so the source must copy the pointers it wants to use
  // later.
  TW_ENTRYPOINT entry{};
  entry.Size = sizeof entry;
  entry.DSM_Entry = &dsmEntry;
  entry.DSM_MemAllocate = &memAllocate;
  entry.DSM_MemFree = &memFree;
  entry.DSM_MemLock = &memLock;
  entry.DSM_MemUnlock = &memUnlock;
  return call(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry);
}

// The steps run in this order and stop at the first failure: the entry point carries the memory
// functions, which the source needs before it can exchange containers.
bool SourceManager::open(std::string* why) {
  const auto failed = [&](const char* step) {
    if (why) *why = step;
    return false;
  };
  if (queryIdentity() != TWRC_SUCCESS) return failed("identity");
  if (giveEntryPoint() != TWRC_SUCCESS) return failed("entry point");
  // Set after the identity query, which hands over the whole source record to be filled and could
  // overwrite an earlier Id.
  source.Id = app.Id;
  if (call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source) != TWRC_SUCCESS) return failed("open");
  return true;
}

TW_UINT16 SourceManager::close() { return call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source); }

TW_UINT16 SourceManager::enable() {
  // All zero: no user interface is asked for and no parent window is given.
  TW_USERINTERFACE ui{};
  return call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
}

TW_UINT16 SourceManager::disable() {
  TW_USERINTERFACE ui{};
  return call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
}

TW_UINT16 SourceManager::setOne(TW_UINT16 cap, TW_UINT16 type, std::uint32_t value) {
  return setContainer(cap, twainds::CapValue::one(type, value));
}

TW_UINT16 SourceManager::setContainer(TW_UINT16 cap, const twainds::CapValue& value) {
  TW_CAPABILITY c{};
  c.Cap = cap;
  c.ConType = value.conType;
  // The application side owns this container: it is allocated here, unlocked before the call and
  // freed afterwards whatever the answer.
  c.hContainer = memAllocate(static_cast<TW_UINT32>(value.recordSize()));
  value.writeRecord(memLock(c.hContainer));
  memUnlock(c.hContainer);
  const TW_UINT16 rc = call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
  memFree(c.hContainer);
  return rc;
}

std::optional<twainds::CapValue> SourceManager::get(TW_UINT16 cap, TW_UINT16 msg, TW_UINT16* rcOut) {
  TW_CAPABILITY c{};
  c.Cap = cap;
  // Leaves the choice of container to the source; the ConType it writes back decides how the
  // record is read.
  c.ConType = TWON_DONTCARE16;
  const TW_UINT16 rc = call(DG_CONTROL, DAT_CAPABILITY, msg, &c);
  // Stored before the early return, so a caller given nothing can tell a refused call from a
  // container that could not be read.
  if (rcOut) *rcOut = rc;
  if (rc != TWRC_SUCCESS || c.hContainer == nullptr) return std::nullopt;
  std::string why;
  auto value = twainds::ReadContainer(c.ConType, memLock(c.hContainer), &why);
  memUnlock(c.hContainer);
  // On reading, ownership is the other way round: the source allocated the block through
  // memAllocate and the receiver frees it, once the value has been read.
  memFree(c.hContainer);
  return value;
}

PageInfo SourceManager::pageInfo(TW_UINT16 dat) {
  // Room for two entries directly after the count, since TW_EXTIMAGEINFO declares only one.
  struct {
    TW_UINT32 NumInfos;
    TW_INFO Info[2];
  } __attribute__((packed)) ext{};
  ext.NumInfos = 2;
  ext.Info[0].InfoID = TWEI_PAGENUMBER;
  ext.Info[1].InfoID = TWEI_PAGESIDE;
  EXPECT_EQ(call(DG_IMAGE, dat, MSG_GET, &ext), TWRC_SUCCESS);
  // Copied out because the entries lie in a packed structure, and the expectations bind references
  // to the fields they compare.
  TW_INFO first;
  TW_INFO second;
  std::memcpy(&first, &ext.Info[0], sizeof first);
  std::memcpy(&second, &ext.Info[1], sizeof second);
  EXPECT_EQ(first.ItemType, TWTY_UINT32);
  EXPECT_EQ(second.ItemType, TWTY_UINT16);
  EXPECT_EQ(first.ReturnCode, TWRC_SUCCESS);
  EXPECT_EQ(second.ReturnCode, TWRC_SUCCESS);
  return {static_cast<TW_UINT32>(first.Item), static_cast<TW_UINT16>(second.Item)};
}

Transfer SourceManager::transferSide(std::uint32_t rowsPerBlock) {
  Transfer t;
  EXPECT_EQ(call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &t.info), TWRC_SUCCESS);
  const std::uint32_t stride = twainds::PaddedStride(static_cast<std::uint32_t>(t.info.BitsPerPixel),
                                                     static_cast<std::uint32_t>(t.info.ImageWidth));
  // The 3 spare bytes are less than the smallest stride, 4, so the length is not a whole number of
  // rows: with a stride of 40 and 4 rows the buffer holds 163 bytes, and at most 160 may be
  // filled.
  std::vector<std::uint8_t> buffer(std::size_t{stride} * rowsPerBlock + 3);
  // The bound ends the loop even when the source keeps answering success.
  for (int i = 0; i < 1000000; ++i) {
    TW_IMAGEMEMXFER x{};
    x.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    x.Memory.Length = static_cast<TW_UINT32>(buffer.size());
    x.Memory.TheMem = buffer.data();
    const TW_UINT16 rc = call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
    // Recorded before the checks, so the answer that ended the transfer is the last in the list.
    t.answers.push_back(rc);
    if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) break;
    EXPECT_EQ(TW_UINT32{x.BytesWritten} % stride, 0u) << "only whole rows";
    EXPECT_LE(TW_UINT32{x.BytesWritten}, TW_UINT32{x.Memory.Length});
    // Runs for TWRC_XFERDONE too, because the last block carries rows along with that answer.
    t.bytes.insert(t.bytes.end(), buffer.begin(), buffer.begin() + x.BytesWritten);
    if (rc == TWRC_XFERDONE) break;
  }
  return t;
}

TW_UINT16 SourceManager::endXfer() {
  TW_PENDINGXFERS p{};
  // A count the source did not write would show as this value.
  p.Count = 0x5555;
  EXPECT_EQ(call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p), TWRC_SUCCESS);
  return p.Count;
}

bool SourceManager::waitForCallback(TW_UINT16 message, std::chrono::milliseconds timeout) {
  std::unique_lock lock(gMutex);
  // The whole record is searched, so a message that came before the wait counts and returns at
  // once.
  return gCalled.wait_for(lock, timeout, [&] {
    for (const Callback& c : gCallbacks)
      if (c.message == message) return true;
    return false;
  });
}

std::vector<Callback> SourceManager::callbacks() {
  std::lock_guard lock(gMutex);
  return gCallbacks;
}

int SourceManager::liveBlocks() {
  std::lock_guard lock(gMutex);
  return static_cast<int>(gLive.size());
}

TW_UINT16 SourceManager::dsmEntry(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                  TW_MEMREF data) {
  // The message arrives in one of two forms: as msg itself with DAT_NULL, or inside a TW_CALLBACK
  // with MSG_INVOKE_CALLBACK. Anything else is answered with failure and not recorded.
  Callback c;
  c.dg = dg;
  c.dat = dat;
  c.msg = msg;
  c.thread = std::this_thread::get_id();
  c.originId = origin ? origin->Id : 0;
  c.destId = dest ? dest->Id : 0;
  if (dat == DAT_NULL) {
    c.message = msg;
  } else if (dat == DAT_CALLBACK && msg == MSG_INVOKE_CALLBACK && data != nullptr) {
    c.message = static_cast<TW_CALLBACK*>(data)->Message;
  } else {
    return TWRC_FAILURE;
  }
  std::lock_guard lock(gMutex);
  if (origin == nullptr || dest == nullptr) return TWRC_FAILURE;
  gCallbacks.push_back(c);
  gCalled.notify_all();
  return TWRC_SUCCESS;
}

TW_HANDLE SourceManager::memAllocate(TW_UINT32 size) {
  if (size == 0) return nullptr;
  // Zeroed, with room for the header in front and 16 spare bytes behind. The handle is the
  // header's address, so the memory is reached only through memLock.
  auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block) + size + 16));
  if (block == nullptr) return nullptr;
  block->magic = kMagic;
  block->size = size;
  std::lock_guard lock(gMutex);
  gLive.insert(block);
  return block;
}

void SourceManager::memFree(TW_HANDLE handle) {
  if (handle == nullptr) return;
  {
    std::lock_guard lock(gMutex);
    EXPECT_EQ(gLive.erase(handle), 1u) << "freeing a handle that is not live";
  }
  std::free(handle);
}

TW_MEMREF SourceManager::memLock(TW_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  auto* block = static_cast<Block*>(handle);
  EXPECT_EQ(block->magic, kMagic) << "locking something that is not a handle";
  // Steps over the 8-byte header to the memory the caller may use.
  return block + 1;
}

// Nothing to undo: blocks never move and memLock keeps no count.
void SourceManager::memUnlock(TW_HANDLE) {}

}  // namespace twaintest
