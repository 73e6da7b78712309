// The data source's script: how a test (or a person trying the bridge) tells the source
// where its pages come from, which calls fail, which values it answers and how it says
// that a transfer is ready. The script is "<machine root>/twain/FL5180.ds.script", one
// directive a line, '#' starting a comment; a missing file means every default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frontends/twainsource/SourceCaps.h"

namespace twainds {

enum class PageOrigin { DeviceCore, Synthetic };
enum class FeederEnabledAnswer { Enumeration, OneValue, Fixed };
enum class FaultKind { Jam, DoubleFeed, Cancel, Condition };

// "fail DG DAT MSG [cap=C] rc=R [cc=C] [times=N]"
struct FailRule {
  std::uint32_t dg = 0;
  std::uint16_t dat = 0;
  std::uint16_t msg = 0;
  std::optional<std::uint16_t> cap;
  std::uint16_t rc = 1;
  std::uint16_t cc = 0;
  std::optional<std::uint32_t> times;  // only the first N matches; every match without
};

// "throw DG DAT MSG"
struct ThrowRule {
  std::uint32_t dg = 0;
  std::uint16_t dat = 0;
  std::uint16_t msg = 0;
};

// "fault SHEET SIDE jam|doublefeed|cancel|cond=C"
struct FaultRule {
  std::uint32_t sheet = 0;
  std::uint32_t side = 0;
  FaultKind kind = FaultKind::Jam;
  std::uint16_t cc = 0;
};

struct SourceScript {
  PageOrigin origin = PageOrigin::DeviceCore;
  std::uint32_t pages = 3;
  bool duplex = false;
  std::uint32_t width = 1700;
  std::uint32_t length = 2200;
  std::uint32_t bitsPerPixel = 8;
  std::vector<FailRule> fails;
  std::vector<ThrowRule> throws;
  bool noDs2 = false;
  bool refuseEntryPoint = false;
  std::vector<std::uint16_t> units{0, 1, 2, 3, 4, 5, 6};
  std::map<std::uint16_t, CapValue> caps;       // "cap"
  std::map<std::uint16_t, CapValue> readbacks;  // "cap-readback"
  FeederEnabledAnswer feederEnabled = FeederEnabledAnswer::Enumeration;
  bool xferReadyInline = false;
  bool callbackInvoke = false;
  bool postMessage = false;
  std::vector<FaultRule> faults;
  bool xferDoneLate = false;
  std::vector<std::string> ignored;  // lines that could not be read, with their numbers
};

// Reads the script text; lines that cannot be read are listed in ignored.
SourceScript ParseScript(const std::string& text);

// The script of the machine root, or the defaults when it has none.
SourceScript LoadScript();

// "<machine root>/twain"
std::filesystem::path SourceFolder();

// The most synthetic sheets, pixels a row and rows a side the script may ask for.
inline constexpr std::uint32_t kMostSheets = 10000;
inline constexpr std::uint32_t kMostWidth = 65535;
inline constexpr std::uint32_t kMostLength = 1000000;

}  // namespace twainds
