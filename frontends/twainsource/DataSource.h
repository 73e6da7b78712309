// What the data source FL5180.ds shares with the programs that load it, beyond the
// TWAIN interface itself.
#pragma once

#include <cstdint>

namespace twainds {

// The wParam of the thread message the source posts (with id plat::msg::User) to the
// thread that enabled it when its script says "post-message"; MSG_PROCESSEVENT claims
// such a message as MSG_XFERREADY.
inline constexpr std::uintptr_t kXferReadyMessageTag = 0x46354453;  // "SD5F"

// The identity the source answers.
inline constexpr char kSourceManufacturer[] = "Merrowind";
inline constexpr char kSourceFamily[] = "Feedlark";
inline constexpr char kSourceProduct[] = "FL5180";

}  // namespace twainds
