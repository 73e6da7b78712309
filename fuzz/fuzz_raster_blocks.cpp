// Raster blocks laid over a virtual buffer that another process filled: the header and
// the block records come from the input (its first word picks the buffer's size), and
// every block is read as a reading process reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/FuzzInput.h"
#include "platform/plx/memmgr/RasterBlockSet.h"
#include "platform/plx/memmgr/VirtualBuffer.h"
#include "testsupport/MachineRoot.h"

namespace {

testsupport::TempMachineRoot* g_root = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new testsupport::TempMachineRoot();
  std::atexit([] { delete g_root; });  // the machine root goes with the run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plat::plx;
  fuzz::Input input(data, size);
  const ULONGLONG bufferSize = 8 + 8ull * input.word();
  auto buffer = std::make_shared<VirtualBuffer>();
  if (FAILED(buffer->allocate(bufferSize, u"FuzzRasterBlocks"))) return 0;
  void* whole = nullptr;
  if (FAILED(buffer->map(0, bufferSize, &whole))) return 0;
  const auto content = input.rest();
  if (!content.empty()) std::memcpy(whole, content.data(), std::min<std::size_t>(content.size(), bufferSize));
  buffer->unmap(whole);

  RasterBlockSet blocks;
  if (FAILED(blocks.attach(buffer))) return 0;
  const DWORD count = std::min<DWORD>(blocks.blockCount(), 256);
  for (DWORD i = 0; i < count; ++i) {
    const auto s = blocks.snapshot(i);
    if (!s) __builtin_trap();
    if (FAILED(blocks.selectBlock(i))) __builtin_trap();
    ULONGLONG used = 0;
    blocks.usedBytes(&used);
    LONG field = 0;
    blocks.field(DescriptorField{}, &field);
    BlockDescriptor descriptor;
    blocks.descriptor(&descriptor);
    void* p = nullptr;
    if (SUCCEEDED(blocks.map(0, used, &p))) {
      fuzz::Touch(p, static_cast<std::size_t>(std::min<ULONGLONG>(used, 1 << 16)));
      blocks.unmap(p);
    }
  }
  return 0;
}
