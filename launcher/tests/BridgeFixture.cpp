// Launcher texts below 4 GiB.
#include "launcher/tests/BridgeFixture.h"

#include <sys/mman.h>

// If mapping fails, the block stays null: address() then returns 0 and the destructor unmaps
// nothing.
LauncherText::LauncherText(const char* text) : m_size(std::strlen(text) + 1) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_32BIT)
  // A 64-bit process may otherwise get an address that does not fit the record's member.
  if (sizeof(void*) == 8) flags |= MAP_32BIT;
#endif
  void* block = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (block == MAP_FAILED) {
    ADD_FAILURE() << "no memory below 4 GiB for the launcher's text";
    return;
  }
  m_block = block;
  std::memcpy(m_block, text, m_size);
}

LauncherText::~LauncherText() {
  if (m_block) munmap(m_block, m_size);
}

std::int32_t LauncherText::address() const {
  const auto a = reinterpret_cast<std::uintptr_t>(m_block);
  EXPECT_LT(static_cast<unsigned long long>(a), 0x100000000ull);
  // An address from 2 GiB up keeps its 32 bits and reads as negative.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a));
}
