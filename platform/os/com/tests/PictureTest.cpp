// The picture object and the task allocator.
#include <gtest/gtest.h>

#include "platform/os/com/Picture.h"
#include "platform/os/com/TaskMemory.h"

using plat::com::ComPtr;

// Creates small pictures from pixel lists, reads them back through IPicture, and checks that the
// task allocator can be told to fail. The pixel list must have width times height entries, six for
// the 3 by 2 icon here, and they come back in the same order.
TEST(Picture, KeepsItsTypeSizeAndPixels) {
  const std::vector<std::uint32_t> pixels = {0xFF000000, 0x00FFFFFF, 0xFF102030, 0xFF405060, 0xFF708090, 0x00000000};
  ComPtr<IPicture> picture;
  ASSERT_EQ(plat::com::createPicture(PICTYPE_ICON, 3, 2, pixels, IID_IPicture, picture.putVoid()), S_OK);
  short type = 0;
  LONG width = 0, height = 0;
  EXPECT_EQ(picture->get_Type(&type), S_OK);
  EXPECT_EQ(picture->get_Width(&width), S_OK);
  EXPECT_EQ(picture->get_Height(&height), S_OK);
  EXPECT_EQ(type, PICTYPE_ICON);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  std::vector<std::uint32_t> copy(6);
  // Room for five pixels is one short of 3 * 2, so the call is refused.
  EXPECT_EQ(picture->GetPixels(copy.data(), 5), E_INVALIDARG);
  ASSERT_EQ(picture->GetPixels(copy.data(), 6), S_OK);
  EXPECT_EQ(copy, pixels);
  EXPECT_EQ(picture->get_Width(nullptr), E_POINTER);
}

TEST(Picture, RefusesPixelsThatDoNotMatchItsSize) {
  ComPtr<IPicture> picture;
  // A 2 by 2 picture needs four pixels and gets three.
  EXPECT_EQ(plat::com::createPicture(PICTYPE_ICON, 2, 2, {1, 2, 3}, IID_IPicture, picture.putVoid()), E_INVALIDARG);
  EXPECT_FALSE(picture);
  EXPECT_EQ(plat::com::createPicture(PICTYPE_ICON, 1, 1, {1}, IID_IPicture, nullptr), E_POINTER);
}

TEST(Picture, AnswersOnlyItsInterfaces) {
  ComPtr<IPicture> picture;
  ASSERT_EQ(plat::com::createPicture(PICTYPE_BITMAP, 1, 1, {7}, IID_IPicture, picture.putVoid()), S_OK);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(picture.queryInterface(IID_IUnknown, unknown), S_OK);
  ComPtr<IUnknown> other;
  // This is the id of IClassFactory, a real interface that a picture does not have.
  EXPECT_EQ(picture.queryInterface(plat::guidConstant("00000001-0000-0000-C000-000000000046"), other), E_NOINTERFACE);
}

TEST(TaskMemory, FailsTheAllocationsATestAsksFor) {
  // The count is used up by the next two calls, so the third allocation succeeds again.
  plat::com::failNextTaskMemAllocations(2);
  EXPECT_EQ(plat::com::coTaskMemAlloc(8), nullptr);
  EXPECT_EQ(plat::com::coTaskMemAlloc(8), nullptr);
  void* block = plat::com::coTaskMemAlloc(8);
  EXPECT_NE(block, nullptr);
  plat::com::coTaskMemFree(block);
  plat::com::coTaskMemFree(nullptr);
}
