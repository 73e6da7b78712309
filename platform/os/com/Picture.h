// IPicture, the OLE picture object, as far as its clients here use it: the picture's
// type and size and its pixels, and the creation of a picture from pixels
// (OleCreatePictureIndirect). Sizes are in pixels (Windows gives them in hundredths of
// a millimetre); pixels are 32-bit ARGB values, alpha 0 where the picture is
// transparent, row by row from the top.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/os/com/Unknown.h"

inline constexpr IID IID_IPicture = plat::guidConstant("7BF80980-BF32-101A-8BBB-00AA00300CAB");

// PICTYPE values.
inline constexpr short PICTYPE_BITMAP = 1;
inline constexpr short PICTYPE_ICON = 3;

class IPicture : public IUnknown {
 public:
  virtual HRESULT get_Type(short* type) = 0;
  virtual HRESULT get_Width(LONG* width) = 0;
  virtual HRESULT get_Height(LONG* height) = 0;
  // Copies the width * height pixels into pixels, which holds count values; E_INVALIDARG
  // when count is smaller.
  virtual HRESULT GetPixels(std::uint32_t* pixels, ULONG count) = 0;

 protected:
  ~IPicture() = default;
};

namespace plat::com {

// A picture of the given type holding a copy of pixels (width * height values),
// answered for iid. E_INVALIDARG for a size that does not match the pixels.
HRESULT createPicture(short type, LONG width, LONG height, const std::vector<std::uint32_t>& pixels, REFIID iid,
                      void** object);

}  // namespace plat::com
