/*
 * Implements the memory manager's three COM classes as thin shells over VirtualBuffer,
 * RasterBlockSet and BlockDescriptor, together with their class objects and registration. A call
 * arrives at an interface method, which checks its out pointer where it writes the result itself
 * and passes the work to the object below. Stand-alone descriptors and raster blocks share one set
 * of property methods, which reach the values through functions of the derived class. Buffers are
 * shared inside the library as shared_ptr through a private interface, and by name with other
 * implementations. One global count of live objects and class objects decides whether the library
 * may be unloaded.
 */
#include "platform/plx/memmgr/MemoryManagerObjects.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/os/base/Bstr.h"
#include "platform/os/com/ClassObject.h"
#include "platform/os/com/Registration.h"
#include "platform/plx/memmgr/RasterBlockSet.h"
#include "platform/plx/memmgr/VirtualBuffer.h"

namespace plat::plx {
namespace {

// Atomic because objects may be made and released on several threads at once. One class object
// held by a client and two objects made from it give 3; the library may go only at 0.
std::atomic<long> g_alive{0};

// Gives a VBuffer object's VirtualBuffer to the raster blocks of this library.
inline constexpr IID IID_IVBufferCore = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A2F");
// Private to this library: the method returns a C++ shared_ptr, not a COM type, so both sides must
// be built from the same code. Attach asks for this interface to tell this library's buffers from
// foreign ones.
class IVBufferCore : public IUnknown {
 public:
  virtual std::shared_ptr<VirtualBuffer> core() = 0;

 protected:
  ~IVBufferCore() = default;
};

// Counts the objects of this library alive (DllCanUnloadNow).
struct AliveCount {
  AliveCount() { ++g_alive; }
  ~AliveCount() { --g_alive; }
  // An implicit copy would be counted down at its end without ever having been counted up.
  AliveCount(const AliveCount&) = delete;
  AliveCount& operator=(const AliveCount&) = delete;
};

using com::handOut;
using com::NoMemberDispatch;
using com::RefCounted;

// ---- VBuffer

class VBufferObject final : public RefCounted<NoMemberDispatch<IVBuffer>, IVBufferInfo, IVBufferCore> {
 public:
  // Without an argument the object starts with a VirtualBuffer of its own; GetVBuffer passes the
  // one under its blocks, and both objects then work on the same buffer.
  explicit VBufferObject(std::shared_ptr<VirtualBuffer> buffer = std::make_shared<VirtualBuffer>())
      : m_buffer(std::move(buffer)) {}

  // IUnknown is reached through three bases, so it is answered through IVBuffer each time: COM
  // requires one object to give the same IUnknown pointer for every query.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IVBuffer)
      return handOut(static_cast<IVBuffer*>(this), out);
    if (iid == IID_IVBufferInfo) return handOut(static_cast<IVBufferInfo*>(this), out);
    if (iid == IID_IVBufferCore) return handOut(static_cast<IVBufferCore*>(this), out);
    return E_NOINTERFACE;
  }

  HRESULT get_Name(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    if (!m_buffer->isOpen()) return E_HANDLE;
    *name = plat::bstrAlloc(m_buffer->name());
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Open(BSTR name) override {
    // An empty name is turned down here, before the buffer is touched.
    if (plat::bstrLen(name) == 0) return E_INVALIDARG;
    return m_buffer->open(plat::bstrView(name));
  }
  HRESULT Allocate(ULONGLONG size, BSTR namePrefix) override {
    return m_buffer->allocate(size, plat::bstrView(namePrefix));
  }
  HRESULT Close() override {
    m_buffer->close();
    return S_OK;
  }
  HRESULT Map(ULONGLONG offset, ULONGLONG size, void** pointer) override {
    return m_buffer->map(offset, size, pointer);
  }
  HRESULT Unmap(void* pointer) override { return m_buffer->unmap(pointer); }
  HRESULT get_Size(ULONGLONG* size) override {
    if (!size) return E_POINTER;
    *size = m_buffer->size();
    return S_OK;
  }
  std::shared_ptr<VirtualBuffer> core() override { return m_buffer; }

 private:
  // Declared before m_buffer and so destroyed after it: the count drops only when this object's
  // hold on the buffer has been given up. The other classes here keep the same order.
  AliveCount m_alive;
  // The pointer is fixed for the object's life; Open, Allocate and Close change the VirtualBuffer
  // itself, for everyone who holds it.
  const std::shared_ptr<VirtualBuffer> m_buffer;
};

// ---- Descriptor properties, over a field store of the derived class:
//   HRESULT field(DescriptorField, LONG*) and HRESULT setField(DescriptorField, LONG).

#define PLX_PROPERTY(Name)                                                                      \
  HRESULT get_##Name(LONG* value) override { return getChecked(DescriptorField::Name, value); } \
  HRESULT put_##Name(LONG value) override { return self().setField(DescriptorField::Name, value); }

// Turns each property pair into calls on the derived class by a static cast, without further
// virtual functions: put_Width(800) becomes setField(DescriptorField::Width, 800). Besides field
// and setField, Derived must offer copyDescriptor, metadataText and setMetadataText, and locking
// is left to it.
template <class Derived>
class DescriptorProperties : public NoMemberDispatch<IRasterBlockDescriptor> {
 public:
  PLX_PROPERTY(Compression)
  PLX_PROPERTY(Pixels)
  PLX_PROPERTY(Interleave)
  PLX_PROPERTY(Alignment)
  PLX_PROPERTY(LineOrder)
  PLX_PROPERTY(PixelOrder)
  PLX_PROPERTY(PixelGender)
  PLX_PROPERTY(BitOrder)
  PLX_PROPERTY(BytesPerLine)
  PLX_PROPERTY(Page)
  PLX_PROPERTY(Image)
  PLX_PROPERTY(Side)
  PLX_PROPERTY(LineOffset)
  PLX_PROPERTY(NumberOfLines)
  PLX_PROPERTY(Left)
  PLX_PROPERTY(Top)
  PLX_PROPERTY(Width)
  PLX_PROPERTY(Length)
  PLX_PROPERTY(XResolution)
  PLX_PROPERTY(YResolution)
  PLX_PROPERTY(ErrorCode)
  PLX_PROPERTY(Boundary)
  PLX_PROPERTY(BitsPerPixel)
  PLX_PROPERTY(LinesPerSide)
  PLX_PROPERTY(SideOrder)

  HRESULT get_MetadataText(BSTR* text) override {
    if (!text) return E_POINTER;
    *text = plat::bstrAlloc(self().metadataText());
    return *text ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_MetadataText(BSTR text) override {
    self().setMetadataText(std::u16string(plat::bstrView(text)));
    return S_OK;
  }
  // Reads everything through the other object's public getters into a local descriptor and stores
  // it in a single step, so any implementation can be the source and a failed read leaves this
  // descriptor unchanged.
  HRESULT CopyFrom(IRasterBlockDescriptor* other) override {
    if (!other) return E_INVALIDARG;
    BlockDescriptor d;
    HRESULT hr = S_OK;
    const auto read = [&](auto getter, DescriptorField f) {
      LONG v = 0;
      // After the first failure no further getter is called; the zeros set from then on are never
      // stored, because the method returns hr before copyDescriptor.
      if (SUCCEEDED(hr)) hr = (other->*getter)(&v);
      d.set(f, v);
    };
    // clang-format off
#define PLX_READ(Name) read(&IRasterBlockDescriptor::get_##Name, DescriptorField::Name);
    // The list must name every DescriptorField. One left out would not fail but would overwrite
    // the target's value with the 0 that d starts with.
    PLX_READ(Compression)
    PLX_READ(Pixels)
    PLX_READ(Interleave)
    PLX_READ(Alignment)
    PLX_READ(LineOrder)
    PLX_READ(PixelOrder)
    PLX_READ(PixelGender)
    PLX_READ(BitOrder)
    PLX_READ(BytesPerLine)
    PLX_READ(Page)
    PLX_READ(Image)
    PLX_READ(Side)
    PLX_READ(LineOffset)
    PLX_READ(NumberOfLines)
    PLX_READ(Left)
    PLX_READ(Top)
    PLX_READ(Width)
    PLX_READ(Length)
    PLX_READ(XResolution)
    PLX_READ(YResolution)
    PLX_READ(ErrorCode)
    PLX_READ(Boundary)
    PLX_READ(BitsPerPixel)
    PLX_READ(LinesPerSide)
    PLX_READ(SideOrder)
#undef PLX_READ
    // clang-format on
    if (FAILED(hr)) return hr;
    return self().copyDescriptor(d);
  }

 protected:
  ~DescriptorProperties() = default;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  // The null check sits here once for all getters, so the field functions below may write through
  // value directly.
  HRESULT getChecked(DescriptorField f, LONG* value) {
    if (!value) return E_POINTER;
    return self().field(f, value);
  }
};
#undef PLX_PROPERTY

// ---- A stand-alone descriptor

class DescriptorObject final : public RefCounted<DescriptorProperties<DescriptorObject>> {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IRasterBlockDescriptor)
      return handOut(static_cast<IRasterBlockDescriptor*>(this), out);
    return E_NOINTERFACE;
  }

  HRESULT field(DescriptorField f, LONG* value) {
    std::lock_guard lock(m_lock);
    *value = m_descriptor.get(f);
    return S_OK;
  }
  HRESULT setField(DescriptorField f, LONG value) {
    std::lock_guard lock(m_lock);
    m_descriptor.set(f, value);
    return S_OK;
  }
  // Replaces all fields under one lock, so a setField from another thread falls wholly before or
  // after the copy.
  HRESULT copyDescriptor(const BlockDescriptor& d) {
    std::lock_guard lock(m_lock);
    m_descriptor = d;
    return S_OK;
  }
  // Returns a copy made under the lock, so the caller can use it while another thread sets a new
  // text.
  std::u16string metadataText() {
    std::lock_guard lock(m_lock);
    return m_text;
  }
  void setMetadataText(std::u16string text) {
    std::lock_guard lock(m_lock);
    m_text = std::move(text);
  }

 private:
  AliveCount m_alive;
  // Guards m_descriptor and m_text. It is not recursive, so no method here may call another
  // locking one while holding it.
  std::mutex m_lock;
  BlockDescriptor m_descriptor;
  std::u16string m_text;
};

// ---- Raster blocks

class RasterBlocksObject final
    : public RefCounted<NoMemberDispatch<IRasterBlocks>, DescriptorProperties<RasterBlocksObject>> {
 public:
  // Both bases derive from IDispatch, so IUnknown and IDispatch are answered through IRasterBlocks
  // alone, which keeps the object's identity single. A query for the descriptor interface leads to
  // the second base of the same object, not to a new one.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IRasterBlocks)
      return handOut(static_cast<IRasterBlocks*>(this), out);
    if (iid == IID_IRasterBlockDescriptor) return handOut(static_cast<IRasterBlockDescriptor*>(this), out);
    return E_NOINTERFACE;
  }

  HRESULT Allocate(LONGLONG blockSize, LONGLONG blockCount) override { return m_set.allocate(blockSize, blockCount); }
  HRESULT Attach(IVBuffer* buffer) override {
    if (!buffer) return E_INVALIDARG;
    IVBufferCore* core = nullptr;
    // A buffer of this library gives its VirtualBuffer directly, so no second one has to be opened
    // by name.
    if (SUCCEEDED(buffer->QueryInterface(IID_IVBufferCore, reinterpret_cast<void**>(&core)))) {
      auto shared = core->core();
      // The interface reference can go at once: the shared_ptr already taken keeps the
      // VirtualBuffer alive.
      core->Release();
      return m_set.attach(std::move(shared));
    }
    // Another implementation of IVBuffer: attach to the same buffer by its name.
    CComBSTR name;
    if (const HRESULT hr = buffer->get_Name(&name.m_str); FAILED(hr)) return hr;
    auto own = std::make_shared<VirtualBuffer>();
    // If opening fails, own is simply dropped and m_set has not been touched.
    if (const HRESULT hr = own->open(plat::bstrView(name.m_str)); FAILED(hr)) return hr;
    return m_set.attach(std::move(own));
  }
  HRESULT get_BlockSize(ULONGLONG* size) override {
    if (!size) return E_POINTER;
    *size = m_set.blockSize();
    return S_OK;
  }
  HRESULT get_BlockCount(LONG* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<LONG>(m_set.blockCount());
    return S_OK;
  }
  HRESULT FirstBlock() override { return m_set.firstBlock(); }
  HRESULT NextBlock() override { return m_set.nextBlock(); }
  HRESULT SelectBlock(LONG index) override {
    // Tested before the cast, since -1 as a DWORD would turn into 4294967295 and reach the set as
    // a huge index.
    return index < 0 ? E_INVALIDARG : m_set.selectBlock(static_cast<DWORD>(index));
  }
  HRESULT GetVBuffer(REFIID iid, void** buffer) override {
    if (!buffer) return E_POINTER;
    *buffer = nullptr;
    auto shared = m_set.buffer();
    if (!shared) return E_HANDLE;
    // Each call wraps the buffer in a new VBuffer object. Two calls thus give different COM
    // objects over one VirtualBuffer, and their pointers cannot be compared to find out whether
    // the buffer is the same.
    return com::queryNew(new VBufferObject(std::move(shared)), iid, buffer);
  }
  HRESULT Map(ULONGLONG offset, ULONGLONG size, void** pointer) override { return m_set.map(offset, size, pointer); }
  HRESULT Unmap(void* pointer) override { return m_set.unmap(pointer); }
  HRESULT get_UsedBytes(ULONGLONG* bytes) override {
    if (!bytes) return E_POINTER;
    return m_set.usedBytes(bytes);
  }
  HRESULT put_UsedBytes(ULONGLONG bytes) override { return m_set.setUsedBytes(bytes); }
  HRESULT get_CurrentBlock(LONG* index) override {
    if (!index) return E_POINTER;
    const auto current = m_set.currentBlock();
    *index = current ? static_cast<LONG>(*current) : -1;
    return S_OK;
  }
  HRESULT Commit(LONG boundary) override { return m_set.commit(boundary); }
  HRESULT get_ExtraData1Size(ULONGLONG* length) override { return extraSize(1, length); }
  HRESULT GetExtraData1(void* data, ULONGLONG length) override { return extraOut(1, data, length); }
  HRESULT SetExtraData1(const void* data, ULONGLONG length) override { return m_set.setExtraData(1, data, length); }
  HRESULT get_ExtraData2Size(ULONGLONG* length) override { return extraSize(2, length); }
  HRESULT GetExtraData2(void* data, ULONGLONG length) override { return extraOut(2, data, length); }
  HRESULT SetExtraData2(const void* data, ULONGLONG length) override { return m_set.setExtraData(2, data, length); }

  // The descriptor of the current block.
  HRESULT field(DescriptorField f, LONG* value) { return m_set.field(f, value); }
  // These functions serve DescriptorProperties, so the same property methods that work on a stored
  // descriptor elsewhere work on the set's current block here.
  HRESULT setField(DescriptorField f, LONG value) { return m_set.setField(f, value); }
  HRESULT copyDescriptor(const BlockDescriptor& d) { return m_set.copyDescriptor(d); }
  std::u16string metadataText() { return m_set.metadataText(); }
  void setMetadataText(std::u16string text) { m_set.setMetadataText(std::move(text)); }

 private:
  HRESULT extraSize(int which, ULONGLONG* length) {
    if (!length) return E_POINTER;
    *length = m_set.extraData(which).size();
    return S_OK;
  }
  HRESULT extraOut(int which, void* data, ULONGLONG length) {
    const auto bytes = m_set.extraData(which);
    // The length must match exactly and is checked before the pointer: with 12 bytes stored, 12
    // copies them, while 10 or 16 gives E_INVALIDARG even for null data.
    if (length != bytes.size()) return E_INVALIDARG;
    // With nothing stored and length 0 there is nothing to copy, so a null data pointer is
    // accepted.
    if (length == 0) return S_OK;
    if (!data) return E_POINTER;
    std::memcpy(data, bytes.data(), bytes.size());
    return S_OK;
  }

  AliveCount m_alive;
  RasterBlockSet m_set;
};

bool isMemoryManagerClass(REFCLSID clsid) {
  return clsid == CLSID_VBuffer || clsid == CLSID_RasterBlocks || clsid == CLSID_RasterBlockDescriptor;
}

template <class T>
HRESULT make(REFIID iid, void** object) {
  // The nothrow form reports a failed allocation of T to queryNew as a null pointer.
  return com::queryNew(new (std::nothrow) T(), iid, object);
}

}  // namespace

HRESULT createMemoryManagerObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid == CLSID_VBuffer) return make<VBufferObject>(iid, object);
  if (clsid == CLSID_RasterBlocks) return make<RasterBlocksObject>(iid, object);
  if (clsid == CLSID_RasterBlockDescriptor) return make<DescriptorObject>(iid, object);
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT getMemoryManagerClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Checked up front, so an unknown class id fails here and not only when the first object is
  // asked for.
  if (!isMemoryManagerClass(clsid)) return CLASS_E_CLASSNOTAVAILABLE;
  // The class object and its server locks count as alive (DllCanUnloadNow).
  const CLSID made = clsid;
  // The class object outlives this call and clsid is a reference to the caller's value, so the
  // lambda keeps its own copy.
  const auto create = [made](IUnknown*, REFIID iid, void** created) {
    return createMemoryManagerObject(made, iid, created);
  };
  return com::newClassObject(create, iid, object, com::Aggregation::Refused, {[] { ++g_alive; }, [] { --g_alive; }});
}

long memoryManagerObjectsAlive() { return g_alive.load(); }

HRESULT registerMemoryManagerClasses(std::u16string_view libraryPath) {
  // Stops at the first failure and returns it; the classes after it are not tried.
  for (const CLSID& clsid : {CLSID_VBuffer, CLSID_RasterBlocks, CLSID_RasterBlockDescriptor})
    if (const HRESULT hr = plat::com::registerInprocServer(clsid, libraryPath, u"Both"); FAILED(hr)) return hr;
  return S_OK;
}

HRESULT unregisterMemoryManagerClasses() {
  HRESULT result = S_OK;
  // Goes on after a failure and keeps the first one: if the second class fails, the third is still
  // removed and the second's error is returned.
  for (const CLSID& clsid : {CLSID_VBuffer, CLSID_RasterBlocks, CLSID_RasterBlockDescriptor})
    if (const HRESULT hr = plat::com::unregisterClass(clsid); FAILED(hr) && SUCCEEDED(result)) result = hr;
  return result;
}

}  // namespace plat::plx
