// Named virtual buffers: names, opening by name, and ranges checked against the size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/plx/memmgr/VirtualBuffer.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::plx::VirtualBuffer;

TEST(VirtualBuffer, AllocatesUnderAFreshNameThatAnotherObjectOpens) {
  testsupport::TempMachineRoot root;
  VirtualBuffer a, b;
  ASSERT_EQ(a.allocate(4096, u"Meta"), S_OK);
  ASSERT_EQ(b.allocate(4096, u"Meta"), S_OK);
  EXPECT_TRUE(a.name().starts_with(u"Global\\Meta_"));
  // The same prefix gives two different names, so two allocations cannot end up sharing a buffer
  // by accident.
  EXPECT_NE(a.name(), b.name());
  EXPECT_EQ(a.size(), 4096u);

  VirtualBuffer reader;
  ASSERT_EQ(reader.open(a.name()), S_OK);
  // The reader was given just the name, so the size comes from the buffer it opened.
  EXPECT_EQ(reader.size(), 4096u);
  void* w = nullptr;
  void* r = nullptr;
  ASSERT_EQ(a.map(100, 5, &w), S_OK);
  std::memcpy(w, "hello", 5);
  // The writer's view is still mapped at this point: what it wrote is visible at once, without an
  // unmap.
  ASSERT_EQ(reader.map(100, 5, &r), S_OK);
  EXPECT_EQ(std::memcmp(r, "hello", 5), 0);
  EXPECT_EQ(a.unmap(w), S_OK);
  EXPECT_EQ(reader.unmap(r), S_OK);
  EXPECT_EQ(a.mappedViews(), 0u);
}

TEST(VirtualBuffer, RefusesBadRequests) {
  testsupport::TempMachineRoot root;
  VirtualBuffer buffer;
  // A non-null start value shows that the refused map below clears the pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(buffer.map(0, 1, &p), E_HANDLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(buffer.open(u"Global\\NobodyMadeThis"), HRESULT_FROM_WIN32(2));
  EXPECT_FALSE(buffer.isOpen());
  EXPECT_EQ(buffer.allocate(0, u"Meta"), E_INVALIDARG);
  EXPECT_EQ(buffer.allocate(16, u""), E_INVALIDARG);
  // A backslash separates the "Global" namespace from the rest of the name, so a prefix may not
  // contain one.
  EXPECT_EQ(buffer.allocate(16, u"a\\b"), E_INVALIDARG);
  ASSERT_EQ(buffer.allocate(16, u"Meta"), S_OK);
  EXPECT_EQ(buffer.map(0, 1, nullptr), E_POINTER);
  // The address of a local variable never came from map, so unmap has to recognise its own views
  // and refuse this one.
  int notMapped = 0;
  EXPECT_EQ(buffer.unmap(&notMapped), E_INVALIDARG);
  ASSERT_EQ(buffer.map(0, 16, &p), S_OK);
  EXPECT_EQ(buffer.unmap(p), S_OK);
  // The first unmap ended the view, so the same address is now as unknown as any other.
  EXPECT_EQ(buffer.unmap(p), E_INVALIDARG);
}

TEST(VirtualBuffer, MapsOnlyRangesInsideTheBuffer) {
  testsupport::TempMachineRoot root;
  VirtualBuffer buffer;
  ASSERT_EQ(buffer.allocate(4096, u"Range"), S_OK);
  constexpr ULONGLONG kMax = std::numeric_limits<ULONGLONG>::max();
  const struct {
    ULONGLONG offset, length;
    HRESULT expected;
  } cases[] = {
      {0, 4096, S_OK},         {4095, 1, S_OK},         {0, 0, E_INVALIDARG},    {4096, 1, E_INVALIDARG},
      {1, 4096, E_INVALIDARG}, {kMax, 2, E_INVALIDARG}, {2, kMax, E_INVALIDARG}, {4000, 97, E_INVALIDARG},
  };
  // The two kMax cases both wrap to 1 when offset and length are added, so the check must not rely
  // on that sum. 4000 + 97 = 4097 is one byte too many. The pointer must be null exactly when the
  // range is refused.
  for (const auto& c : cases) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(buffer.map(c.offset, c.length, &p), c.expected) << c.offset << "+" << c.length;
    EXPECT_EQ(p != nullptr, c.expected == S_OK);
    if (p) buffer.unmap(p);
  }
}

}  // namespace
