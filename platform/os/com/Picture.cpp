// The picture object: a reference-counted copy of the pixels.
#include "platform/os/com/Picture.h"

#include <algorithm>
#include <new>

#include "platform/os/com/ClassObject.h"

namespace plat::com {

namespace {

// Holds a picture that cannot change once built: createPicture checks the size against the pixels
// and copies them, and the getters hand out copies, so reading needs no lock.
class Picture final : public RefCounted<IPicture> {
 public:
  Picture(short type, LONG width, LONG height, std::vector<std::uint32_t> pixels)
      : m_type(type), m_width(width), m_height(height), m_pixels(std::move(pixels)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return answerInterface<IPicture>(this, iid, IID_IPicture, object);
  }
  HRESULT get_Type(short* type) override {
    if (!type) return E_POINTER;
    *type = m_type;
    return S_OK;
  }
  HRESULT get_Width(LONG* width) override {
    if (!width) return E_POINTER;
    *width = m_width;
    return S_OK;
  }
  HRESULT get_Height(LONG* height) override {
    if (!height) return E_POINTER;
    *height = m_height;
    return S_OK;
  }
  HRESULT GetPixels(std::uint32_t* pixels, ULONG count) override {
    if (!pixels) return E_POINTER;
    // count is in pixels, not bytes: a 2 by 3 picture needs 6, so 5 is refused with nothing
    // written, and with 8 the last two stay untouched.
    if (count < m_pixels.size()) return E_INVALIDARG;
    std::copy(m_pixels.begin(), m_pixels.end(), pixels);
    return S_OK;
  }

 private:
  const short m_type;
  const LONG m_width;
  const LONG m_height;
  const std::vector<std::uint32_t> m_pixels;
};

}  // namespace

HRESULT createPicture(short type, LONG width, LONG height, const std::vector<std::uint32_t>& pixels, REFIID iid,
                      void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The signs are tested first because a negative size cast to size_t would become huge. A 0 by 5
  // picture with no pixels passes.
  if (width < 0 || height < 0 || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return E_INVALIDARG;
  // nothrow covers only the Picture itself; copying the pixels can still throw.
  try {
    return queryNew(new (std::nothrow) Picture(type, width, height, pixels), iid, object);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace plat::com
