// The capture platform's memory manager as COM objects: virtual buffers (IVBuffer,
// IVBufferInfo), raster blocks over a virtual buffer (IRasterBlocks, which also answers
// IRasterBlockDescriptor for its current block), stand-alone raster-block descriptors,
// and the host's pipeline callback (IPLXModuleCallback). The classes are created in
// process from the memory manager's library "PLXMemMgr.dll" (see MemoryManagerModule.h).
//
// The interfaces are dual: IDispatch fills slots 3 to 6; the comments give each
// method's slot. Objects are for the process that made them: across processes the
// buffers travel by name, never as interface pointers.
#pragma once

#include "platform/os/base/Types.h"
#include "platform/os/com/Dispatch.h"
#include "platform/os/com/Variant.h"

namespace plat::plx {

inline constexpr CLSID CLSID_VBuffer = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A10");
inline constexpr CLSID CLSID_RasterBlocks = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A11");
inline constexpr CLSID CLSID_RasterBlockDescriptor = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A12");

inline constexpr IID IID_IVBuffer = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A20");
inline constexpr IID IID_IVBufferInfo = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A21");
inline constexpr IID IID_IRasterBlocks = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A22");
inline constexpr IID IID_IRasterBlockDescriptor = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A23");
inline constexpr IID IID_IPLXModuleCallback = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A24");

// A named shared buffer. Results as VirtualBuffer's (VirtualBuffer.h).
class IVBuffer : public IDispatch {
 public:
  virtual HRESULT get_Name(BSTR* name) = 0;                                   // 7; E_HANDLE when unattached
  virtual HRESULT Open(BSTR name) = 0;                                        // 8; attach by name
  virtual HRESULT Allocate(ULONGLONG size, BSTR namePrefix) = 0;              // 9
  virtual HRESULT Close() = 0;                                                // 10
  virtual HRESULT Map(ULONGLONG offset, ULONGLONG size, void** pointer) = 0;  // 11
  virtual HRESULT Unmap(void* pointer) = 0;                                   // 12
  virtual HRESULT get_Size(ULONGLONG* size) = 0;                              // 13; 0 when unattached

 protected:
  ~IVBuffer() = default;
};

// The name under which another process opens the buffer.
class IVBufferInfo : public IUnknown {
 public:
  virtual HRESULT get_Name(BSTR* name) = 0;       // 3
  virtual HRESULT get_Size(ULONGLONG* size) = 0;  // 4

 protected:
  ~IVBufferInfo() = default;
};

// Raster blocks over a virtual buffer; results as RasterBlockSet's (RasterBlockSet.h).
// The operations on "the current block" answer E_UNEXPECTED when none is current.
class IRasterBlocks : public IDispatch {
 public:
  virtual HRESULT Allocate(LONGLONG blockSize, LONGLONG blockCount) = 0;  // 7; in a new VBuffer
  virtual HRESULT Attach(IVBuffer* buffer) = 0;                           // 8; E_INVALIDARG for null
  virtual HRESULT get_BlockSize(ULONGLONG* size) = 0;                     // 9
  virtual HRESULT get_BlockCount(LONG* count) = 0;                        // 10
  virtual HRESULT FirstBlock() = 0;                                       // 11; S_FALSE: no blocks
  virtual HRESULT NextBlock() = 0;                                        // 12; S_FALSE after the last
  virtual HRESULT SelectBlock(LONG index) = 0;                            // 13
  // The buffer under the blocks, asked for iid (IVBuffer, IVBufferInfo); E_HANDLE
  // before Allocate or Attach.
  virtual HRESULT GetVBuffer(REFIID iid, void** buffer) = 0;                  // 14
  virtual HRESULT Map(ULONGLONG offset, ULONGLONG size, void** pointer) = 0;  // 15; inside the current block
  virtual HRESULT Unmap(void* pointer) = 0;                                   // 16
  virtual HRESULT get_UsedBytes(ULONGLONG* bytes) = 0;                        // 17
  virtual HRESULT put_UsedBytes(ULONGLONG bytes) = 0;                         // 18
  virtual HRESULT get_CurrentBlock(LONG* index) = 0;                          // 19; -1 when none
  virtual HRESULT Commit(LONG boundary) = 0;                                  // 20
  // The payload's two extra-data buffers (this object's own, not shared): the size,
  // a copy out (E_INVALIDARG when length differs from the size), and a copy in.
  virtual HRESULT get_ExtraData1Size(ULONGLONG* length) = 0;              // 21
  virtual HRESULT GetExtraData1(void* data, ULONGLONG length) = 0;        // 22
  virtual HRESULT SetExtraData1(const void* data, ULONGLONG length) = 0;  // 23
  virtual HRESULT get_ExtraData2Size(ULONGLONG* length) = 0;              // 24
  virtual HRESULT GetExtraData2(void* data, ULONGLONG length) = 0;        // 25
  virtual HRESULT SetExtraData2(const void* data, ULONGLONG length) = 0;  // 26

 protected:
  ~IRasterBlocks() = default;
};

// The description of one block's image data (BlockDescriptor.h), and the payload's
// metadata text.
class IRasterBlockDescriptor : public IDispatch {
 public:
#define PLX_DESCRIPTOR_PROPERTY(Name)          \
  virtual HRESULT get_##Name(LONG* value) = 0; \
  virtual HRESULT put_##Name(LONG value) = 0;
  PLX_DESCRIPTOR_PROPERTY(Compression)               // 7, 8
  PLX_DESCRIPTOR_PROPERTY(Pixels)                    // 9, 10
  PLX_DESCRIPTOR_PROPERTY(Interleave)                // 11, 12
  PLX_DESCRIPTOR_PROPERTY(Alignment)                 // 13, 14
  PLX_DESCRIPTOR_PROPERTY(LineOrder)                 // 15, 16
  PLX_DESCRIPTOR_PROPERTY(PixelOrder)                // 17, 18
  PLX_DESCRIPTOR_PROPERTY(PixelGender)               // 19, 20
  PLX_DESCRIPTOR_PROPERTY(BitOrder)                  // 21, 22
  PLX_DESCRIPTOR_PROPERTY(BytesPerLine)              // 23, 24
  PLX_DESCRIPTOR_PROPERTY(Page)                      // 25, 26
  PLX_DESCRIPTOR_PROPERTY(Image)                     // 27, 28
  PLX_DESCRIPTOR_PROPERTY(Side)                      // 29, 30
  PLX_DESCRIPTOR_PROPERTY(LineOffset)                // 31, 32
  PLX_DESCRIPTOR_PROPERTY(NumberOfLines)             // 33, 34
  PLX_DESCRIPTOR_PROPERTY(Left)                      // 35, 36
  PLX_DESCRIPTOR_PROPERTY(Top)                       // 37, 38
  PLX_DESCRIPTOR_PROPERTY(Width)                     // 39, 40
  PLX_DESCRIPTOR_PROPERTY(Length)                    // 41, 42
  PLX_DESCRIPTOR_PROPERTY(XResolution)               // 43, 44
  PLX_DESCRIPTOR_PROPERTY(YResolution)               // 45, 46
  PLX_DESCRIPTOR_PROPERTY(ErrorCode)                 // 47, 48
  PLX_DESCRIPTOR_PROPERTY(Boundary)                  // 49, 50
  PLX_DESCRIPTOR_PROPERTY(BitsPerPixel)              // 51, 52
  PLX_DESCRIPTOR_PROPERTY(LinesPerSide)              // 53, 54
  virtual HRESULT get_MetadataText(BSTR* text) = 0;  // 55
  virtual HRESULT put_MetadataText(BSTR text) = 0;   // 56
  PLX_DESCRIPTOR_PROPERTY(SideOrder)                 // 57, 58
#undef PLX_DESCRIPTOR_PROPERTY
  // Copies every property (not the metadata text) of other into this descriptor.
  virtual HRESULT CopyFrom(IRasterBlockDescriptor* other) = 0;  // 59

 protected:
  ~IRasterBlockDescriptor() = default;
};

// The pipeline host's callback to its modules.
class IPLXModuleCallback : public IDispatch {
 public:
  virtual HRESULT Progress(LONG percent) = 0;                  // 7
  virtual HRESULT Status(BSTR text) = 0;                       // 8
  virtual HRESULT Error(HRESULT code, BSTR description) = 0;   // 9
  virtual HRESULT PayloadProduced(IUnknown* payload) = 0;      // 10
  virtual HRESULT get_JobId(LONG* id) = 0;                     // 11
  virtual HRESULT get_Paused(VARIANT_BOOL* paused) = 0;        // 12
  virtual HRESULT get_CancelWanted(VARIANT_BOOL* cancel) = 0;  // 13

 protected:
  ~IPLXModuleCallback() = default;
};

}  // namespace plat::plx
