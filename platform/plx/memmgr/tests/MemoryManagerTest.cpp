// The memory manager's COM classes: activation by class id through their library, a
// payload's blocks filled through one object and read through another attached by
// the buffer's name (in this process and in a child), and the failures callers see.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/plx/memmgr/MemoryManagerObjects.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::com::ComPtr;
using namespace plat::plx;

// Members are built before SetUp runs, so the temporary machine root and the apartment are in
// place when the classes are registered from the library at PLX_MEMMGR_PATH. A failed registration
// is fatal in SetUp, and gtest then skips the test body.
class MemoryManager : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(registerMemoryManagerClasses(plat::toUtf16(PLX_MEMMGR_PATH)), S_OK); }

  template <class I>
  ComPtr<I> create(REFCLSID clsid, REFIID iid) {
    // A failed activation is recorded with EXPECT, because gtest's ASSERT macros return without a
    // value and cannot stand in a function that returns one. The test goes on, so a caller that
    // depends on the object should assert the returned pointer before using it.
    ComPtr<I> p;
    EXPECT_EQ(plat::com::createInstance(clsid, nullptr, plat::com::CLSCTX_ALL, iid, p.putVoid()), S_OK);
    return p;
  }

  // The text is copied into a std::u16string because the CComBSTR frees its string when the
  // function returns, and a view of it would then dangle.
  static std::u16string nameOf(IVBuffer* buffer) {
    CComBSTR name;
    EXPECT_EQ(buffer->get_Name(&name.m_str), S_OK);
    return std::u16string(plat::bstrView(name.m_str));
  }

  // Declared before the apartment, so it is destroyed after it: the apartment closes while the
  // temporary root still exists.
  testsupport::TempMachineRoot root;
  plat::com::ApartmentScope apartment{plat::com::COINIT_APARTMENTTHREADED};
};

TEST_F(MemoryManager, AVirtualBufferCreatedByClassIdIsAllocatedMappedAndNamed) {
  auto buffer = create<IVBuffer>(CLSID_VBuffer, IID_IVBuffer);
  ASSERT_TRUE(buffer);
  CComBSTR prefix(u"Meta");
  ASSERT_EQ(buffer->Allocate(0x100000, prefix.m_str), S_OK);
  const std::u16string name = nameOf(buffer.get());
  // Searching backwards from position 0 can match only at the start, so 0 means the name begins
  // with the prefix and any other result means it does not. The prefix "Meta" therefore has to
  // come back as "Global\Meta_" and whatever follows.
  EXPECT_EQ(name.rfind(u"Global\\Meta_", 0), 0u);
  ULONGLONG size = 0;
  ASSERT_EQ(buffer->get_Size(&size), S_OK);
  EXPECT_EQ(size, 0x100000u);

  // The second interface is queried from the same object, so it has to report the very name the
  // first one gave.
  ComPtr<IVBufferInfo> info;
  ASSERT_EQ(buffer.queryInterface(IID_IVBufferInfo, info), S_OK);
  CComBSTR infoName;
  ASSERT_EQ(info->get_Name(&infoName.m_str), S_OK);
  EXPECT_EQ(plat::bstrView(infoName.m_str), name);

  // A second object opened by the name sees what the first wrote.
  auto other = create<IVBuffer>(CLSID_VBuffer, IID_IVBuffer);
  CComBSTR bname(name);
  ASSERT_EQ(other->Open(bname.m_str), S_OK);
  void* p = nullptr;
  ASSERT_EQ(buffer->Map(0x1000, 4, &p), S_OK);
  std::memcpy(p, "abcd", 4);
  // The writer's view is closed before the other object maps the range, so the bytes must live in
  // the shared buffer and not just in that view.
  EXPECT_EQ(buffer->Unmap(p), S_OK);
  ASSERT_EQ(other->Map(0x1000, 4, &p), S_OK);
  EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
  EXPECT_EQ(other->Unmap(p), S_OK);
}

TEST_F(MemoryManager, FailuresOfBuffersBlocksAndDescriptors) {
  auto buffer = create<IVBuffer>(CLSID_VBuffer, IID_IVBuffer);
  auto blocks = create<IRasterBlocks>(CLSID_RasterBlocks, IID_IRasterBlocks);
  // Both out values start as a non-null 1, so the null checks below prove that a failing call
  // clears its output and does not just leave it alone.
  void* p = reinterpret_cast<void*>(1);
  BSTR name = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(buffer->get_Name(&name), E_HANDLE);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(buffer->Map(0, 1, &p), E_HANDLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(buffer->Open(nullptr), E_INVALIDARG);
  CComBSTR missing(u"Global\\NoSuchBuffer");
  // This is the HRESULT form of Win32 error 2, file not found: 0x80070000 plus the code.
  EXPECT_EQ(buffer->Open(missing.m_str), static_cast<HRESULT>(0x80070002u));

  EXPECT_EQ(blocks->Attach(nullptr), E_INVALIDARG);
  // Before Allocate or a successful Attach the object has no buffer to hand out, which is reported
  // as E_HANDLE and not as a bad argument.
  EXPECT_EQ(blocks->GetVBuffer(IID_IVBuffer, &p), E_HANDLE);
  EXPECT_EQ(blocks->Allocate(0, 4), E_INVALIDARG);
  ASSERT_EQ(blocks->Allocate(256, 2), S_OK);
  EXPECT_EQ(blocks->Commit(1), E_UNEXPECTED);  // no current block yet
  ComPtr<IRasterBlockDescriptor> current;
  // The descriptor interface comes from the blocks object itself and works on its current block.
  // That is why put_Side fails here with the same E_UNEXPECTED as Commit until FirstBlock has
  // chosen a block.
  ASSERT_EQ(blocks.queryInterface(IID_IRasterBlockDescriptor, current), S_OK);
  EXPECT_EQ(current->put_Side(1), E_UNEXPECTED);
  ASSERT_EQ(blocks->FirstBlock(), S_OK);
  // 200 + 57 = 257, one byte more than the 256 of a block. The buffer holds a second block, so the
  // limit that counts is the block's and not the buffer's.
  EXPECT_EQ(blocks->Map(200, 57, &p), E_INVALIDARG);  // past the block's end
  EXPECT_EQ(blocks->put_UsedBytes(257), E_INVALIDARG);
  // Two blocks have the indexes 0 and 1, so -1 and 2 are the nearest wrong values on either side.
  EXPECT_EQ(blocks->SelectBlock(-1), E_INVALIDARG);
  EXPECT_EQ(blocks->SelectBlock(2), E_INVALIDARG);
  EXPECT_EQ(current->CopyFrom(nullptr), E_INVALIDARG);

  // Extra data: copied in, copied out at its own length only.
  const char bytes[] = "0123456789";
  // The ten characters are split over the two slots, "01234" and "56789". Reading the second slot
  // back would show a mix-up of the slots or of the source pointer.
  ASSERT_EQ(blocks->SetExtraData1(bytes, 5), S_OK);
  ASSERT_EQ(blocks->SetExtraData2(bytes + 5, 5), S_OK);
  ULONGLONG n = 0;
  ASSERT_EQ(blocks->get_ExtraData2Size(&n), S_OK);
  EXPECT_EQ(n, 5u);
  char out[5] = {};
  // A length of 4 for 5 stored bytes is an error, not a request for a shortened copy.
  EXPECT_EQ(blocks->GetExtraData2(out, 4), E_INVALIDARG);
  ASSERT_EQ(blocks->GetExtraData2(out, 5), S_OK);
  EXPECT_EQ(std::memcmp(out, "56789", 5), 0);

  // The class id is the one activated above, so E_NOINTERFACE concerns the interface asked for and
  // not the class.
  ComPtr<IUnknown> unknownClass;
  EXPECT_EQ(plat::com::createInstance(CLSID_RasterBlocks, nullptr, plat::com::CLSCTX_ALL, IID_IPLXModuleCallback,
                                      unknownClass.putVoid()),
            E_NOINTERFACE);
}

// The service's side of a read: attach to the client's blocks by name, fill a block,
// describe it through a stand-alone descriptor copied into the block, commit it.
int fillBlocks(const std::u16string& name) {
  // Each return value names the stage that failed: 1 creating the objects, 2 attaching, 3
  // stepping, 4 mapping, 5 describing and committing. The conditions treat an HRESULT as a truth
  // value, so anything but S_OK, S_FALSE included, counts as a failure.
  ComPtr<IVBuffer> buffer;
  ComPtr<IRasterBlocks> blocks;
  ComPtr<IRasterBlockDescriptor> d, current;
  if (createMemoryManagerObject(CLSID_VBuffer, IID_IVBuffer, buffer.putVoid()) ||
      createMemoryManagerObject(CLSID_RasterBlocks, IID_IRasterBlocks, blocks.putVoid()) ||
      createMemoryManagerObject(CLSID_RasterBlockDescriptor, IID_IRasterBlockDescriptor, d.putVoid()))
    return 1;
  CComBSTR bname(name);
  if (buffer->Open(bname.m_str) || blocks->Attach(buffer.get()) ||
      blocks.queryInterface(IID_IRasterBlockDescriptor, current))
    return 2;
  // One step past the first block makes block 1 current and leaves block 0 untouched, which the
  // owner checks later through its used size of 0.
  if (blocks->FirstBlock() != S_OK || blocks->NextBlock() != S_OK) return 3;
  void* p = nullptr;
  if (blocks->Map(0, 100, &p)) return 4;
  std::memset(p, 0x5A, 100);
  blocks->Unmap(p);
  // 50 bytes per line times 2 lines gives the 100 bytes filled above. Boundary is not set here;
  // the owner finds the 3 passed to Commit in that field.
  d->put_BytesPerLine(50);
  d->put_NumberOfLines(2);
  d->put_Side(1);
  d->put_SideOrder(7);
  if (current->CopyFrom(d.get()) || blocks->put_UsedBytes(100) || blocks->Commit(3)) return 5;
  return 0;
}

TEST_F(MemoryManager, BlocksFilledInAChildAreReadByTheirOwner) {
  auto blocks = create<IRasterBlocks>(CLSID_RasterBlocks, IID_IRasterBlocks);
  ASSERT_EQ(blocks->Allocate(4096, 3), S_OK);
  ComPtr<IVBufferInfo> info;
  ASSERT_EQ(blocks->GetVBuffer(IID_IVBufferInfo, info.putVoid()), S_OK);
  CComBSTR name;
  ASSERT_EQ(info->get_Name(&name.m_str), S_OK);
  const std::u16string bufferName(plat::bstrView(name.m_str));

  // The child gets at the blocks by name alone. Waiting for its exit puts its writes before the
  // reads below, and a status of 0 says that each stage of fillBlocks succeeded.
  testsupport::ForkedChild child([&] { return fillBlocks(bufferName); });
  ASSERT_EQ(child.wait(), 0);

  ComPtr<IRasterBlockDescriptor> current;
  ASSERT_EQ(blocks.queryInterface(IID_IRasterBlockDescriptor, current), S_OK);
  ASSERT_EQ(blocks->SelectBlock(1), S_OK);
  ULONGLONG used = 0;
  ASSERT_EQ(blocks->get_UsedBytes(&used), S_OK);
  EXPECT_EQ(used, 100u);
  // Holds a getter as a member pointer beside the value it should give, so one loop can check LONG
  // properties that share a signature.
  struct Expected {
    HRESULT (IRasterBlockDescriptor::*get)(LONG*);
    LONG value;
  };
  for (const Expected& e :
       {Expected{&IRasterBlockDescriptor::get_Boundary, 3}, Expected{&IRasterBlockDescriptor::get_BytesPerLine, 50},
        Expected{&IRasterBlockDescriptor::get_NumberOfLines, 2}, Expected{&IRasterBlockDescriptor::get_Side, 1},
        Expected{&IRasterBlockDescriptor::get_SideOrder, 7}, Expected{&IRasterBlockDescriptor::get_Compression, 0}}) {
    // Starts at a value no entry expects, so a getter that returns S_OK without writing is caught,
    // even for Compression, whose expected value is 0.
    LONG v = -99;
    ASSERT_EQ(((*current).*e.get)(&v), S_OK);
    EXPECT_EQ(v, e.value);
  }
  void* p = nullptr;
  ASSERT_EQ(blocks->Map(0, 100, &p), S_OK);
  // Index 99 is the last of the 100 bytes written, so a fill that stopped short would show here.
  EXPECT_EQ(static_cast<unsigned char*>(p)[99], 0x5A);
  EXPECT_EQ(blocks->Unmap(p), S_OK);
  ASSERT_EQ(blocks->SelectBlock(0), S_OK);
  ASSERT_EQ(blocks->get_UsedBytes(&used), S_OK);
  EXPECT_EQ(used, 0u);  // the child skipped it

  // The metadata text stays with the object that was given it.
  CComBSTR text(u"<Operation/>");
  ASSERT_EQ(current->put_MetadataText(text.m_str), S_OK);
  CComBSTR back;
  ASSERT_EQ(current->get_MetadataText(&back.m_str), S_OK);
  EXPECT_EQ(plat::bstrView(back.m_str), u"<Operation/>");
}

}  // namespace
