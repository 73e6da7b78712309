// The machine settings, over the base and security functions' settings in the registry.
#include "SettingCommand.h"

#include <cctype>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/os/base/Text.h"
#include "platform/os/libraries/advapi32/UserKind.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "platform/os/libraries/kernel32/SystemInfo.h"
#include "platform/os/scsi/HostAdapterTimeout.h"
#include "tools/UsageError.h"

namespace machine_tool {

namespace {

namespace k32 = plat::kernel32;
namespace adv = plat::advapi32;

// The words the tool names the user kinds with.
constexpr struct {
  // Read in both directions: parseUserKindWord goes from word to kind and userKindWord back, so
  // what is shown can be typed in again.
  std::string_view word;
  adv::UserKind kind;
} kUserKindWords[] = {
    {"elevated-admin", adv::UserKind::ElevatedAdministrator},
    {"admin", adv::UserKind::Administrator},
    {"standard", adv::UserKind::StandardUser},
};

std::string_view userKindWord(adv::UserKind kind) {
  for (const auto& k : kUserKindWords)
    if (k.kind == kind) return k.word;
  // Reached only for a kind that has no row in the table.
  return "?";
}

// Bytes: a decimal number, optionally with K, M, G or T for that many binary units.
ULONGLONG parseSize(const std::string& text) {
  // Counts the leading digits while adding them up; what follows them decides the unit. For "4G"
  // the value is 4, G is at index 2 in the units, the shift is 30 and the result 4294967296.
  std::size_t digits = 0;
  ULONGLONG value = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    // Leaves room for a 9 whatever the next digit is, so the step below cannot wrap. The largest
    // number that gets through is 18446744073709551609.
    if (value > (std::numeric_limits<ULONGLONG>::max() - 9) / 10) throw UsageError("too large: " + text);
    value = value * 10 + static_cast<ULONGLONG>(text[digits] - '0');
  }
  const UsageError notASize("not a size (bytes, or a number with K, M, G or T): " + text);
  // At least one digit and at most one character after the digits, so "G" and "4GB" are both
  // refused.
  if (digits == 0 || text.size() > digits + 1) throw notASize;
  if (digits == text.size()) return value;
  const std::string_view units = "KMGT";
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  const auto unit = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text.back()))));
  if (unit == std::string_view::npos) throw notASize;
  const int shift = 10 * static_cast<int>(unit + 1);
  // Refuses a value whose top bits the shift would push out. For T the shift is 40, so 16777215T
  // passes and 16777216T does not.
  if (value > (std::numeric_limits<ULONGLONG>::max() >> shift)) throw UsageError("too large: " + text);
  return value << shift;
}

void showVersion(std::ostream& out) {
  // The mark depends on the version in effect, so setting the default version explicitly also
  // shows as "(default)".
  const k32::WindowsVersion version = k32::windowsVersion();
  out << "windows-version " << plat::toUtf8(k32::windowsVersionText(version))
      << (version == k32::WindowsVersion{} ? " (default)" : "") << "\n";
}

void showMemory(std::ostream& out) {
  const k32::MemorySetting setting = k32::memorySetting();
  k32::MEMORYSTATUSEX status{};
  // The structure's size has to be filled in before the call, as the Windows function of this name
  // requires.
  status.dwLength = sizeof status;
  k32::globalMemoryStatusEx(&status);
  // The figures are those in effect, and "(host)" marks each one that has no setting of its own.
  out << "memory total " << status.ullTotalPhys << (setting.total ? "" : " (host)") << ", available "
      << status.ullAvailPhys << (setting.available ? "" : " (host)") << "\n";
}

void showUserKind(std::ostream& out) {
  out << "user-kind " << userKindWord(adv::userKind()) << (adv::userKindSetting() ? "" : " (default)") << "\n";
}

void showScsiTimeout(std::ostream& out) {
  if (const auto seconds = plat::scsi::scsiTimeoutSetting()) {
    out << "scsi-timeout " << *seconds << " seconds\n";
    return;
  }
  out << "scsi-timeout default (the class driver " << plat::scsi::kClassDriverTimeoutSeconds
      << " seconds, ASPI none)\n";
}

unsigned parseSeconds(const std::string& text) {
  constexpr unsigned kMost = plat::scsi::kMostTimeoutSeconds;
  // At most six digits, so stoul can neither throw nor overflow. Text that fails the test becomes
  // 0, which the range check refuses with the same message; leading zeros count towards the six.
  const bool digits = !text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos;
  const unsigned long seconds = digits ? std::stoul(text) : 0;
  if (seconds == 0 || seconds > kMost)
    throw UsageError("not a number of seconds from 1 to " + std::to_string(kMost) + ": " + text);
  return static_cast<unsigned>(seconds);
}

// A result of 0 tells the caller to go on and show the setting; any other is the exit status.
int report(DWORD error, std::ostream& err) {
  if (!error) return 0;
  err << "ERROR: the registry refused the setting (error " << error << ")\n";
  return 1;
}

// A setting of one value, or "default" to remove it; shown as it is in effect after a
// change, and when no value is given. parse throws UsageError for a value it cannot read.
template <typename Value, typename Parse, typename Store>
int oneValueCommand(const char* name, const std::vector<std::string>& values, void (*show)(std::ostream&), Parse parse,
                    Store store, std::ostream& out, std::ostream& err) {
  if (values.empty()) {
    show(out);
    return 0;
  }
  if (values.size() > 1) throw UsageError(std::string(name) + " takes one value");
  std::optional<Value> value;
  // Left without a value for "default", which store takes as the order to remove the setting.
  // Parsing comes before storing, so an unreadable value changes nothing.
  if (values[0] != "default") value = parse(values[0]);
  if (const int status = report(store(value), err)) return status;
  show(out);
  return 0;
}

k32::WindowsVersion parseVersionWord(const std::string& word) {
  const auto version = k32::parseWindowsVersion(plat::toUtf16(word));
  if (!version) throw UsageError("not a version (MAJOR.MINOR or MAJOR.MINOR.BUILD): " + word);
  return *version;
}

adv::UserKind parseUserKindWord(const std::string& word) {
  // The word "default" does not get this far, as oneValueCommand handles it, though the message
  // lists it among the choices.
  for (const auto& k : kUserKindWords)
    if (k.word == word) return k.kind;
  throw UsageError("not a user kind (elevated-admin, admin, standard or default): " + word);
}

// Not built on oneValueCommand, because it takes up to two values and its word for removal is
// "host".
int memoryCommand(const std::vector<std::string>& values, std::ostream& out, std::ostream& err) {
  if (values.empty()) {
    showMemory(out);
    return 0;
  }
  if (values.size() > 2) throw UsageError("memory takes a total and an available size");
  k32::MemorySetting setting;
  // Only alone does "host" have this meaning; beside a second value it goes to parseSize and is
  // refused.
  if (values.size() == 1 && values[0] == "host") {
    // no figures: the host's again
  } else {
    // Starts from an empty setting and not from the stored one, so a total given alone is passed
    // on without an available size.
    setting.total = parseSize(values[0]);
    if (values.size() > 1) setting.available = parseSize(values[1]);
    // An available size that was not given compares unequal to zero, so leaving it out passes here
    // and skips the comparison with the total below.
    if (*setting.total == 0 || setting.available == ULONGLONG{0}) throw UsageError("a size of zero");
    if (setting.available && *setting.available > *setting.total)
      throw UsageError("more memory available than the machine has");
  }
  if (const int status = report(k32::setMemorySetting(setting), err)) return status;
  showMemory(out);
  return 0;
}

}  // namespace

// Without arguments shows every setting; with a name alone shows that one; with values changes it.
// The result is 0 when done, 1 when the registry refused and 2 for bad usage.
int runSettingCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty()) {
      showVersion(out);
      showMemory(out);
      showUserKind(out);
      showScsiTimeout(out);
      return 0;
    }
    // Safe only after the empty case has returned, since begin() + 1 needs a first element.
    const std::vector<std::string> values(args.begin() + 1, args.end());
    if (args[0] == "windows-version")
      return oneValueCommand<k32::WindowsVersion>("windows-version", values, showVersion, parseVersionWord,
                                                  k32::setWindowsVersion, out, err);
    if (args[0] == "memory") return memoryCommand(values, out, err);
    if (args[0] == "user-kind")
      return oneValueCommand<adv::UserKind>("user-kind", values, showUserKind, parseUserKindWord, adv::setUserKind, out,
                                            err);
    if (args[0] == "scsi-timeout")
      return oneValueCommand<unsigned>("scsi-timeout", values, showScsiTimeout, parseSeconds,
                                       plat::scsi::setScsiTimeoutSetting, out, err);
    throw UsageError("unknown setting: " + args[0] + " (windows-version, memory, user-kind, scsi-timeout)");
  } catch (const UsageError& e) {
    err << "ERROR: " << e.message << "\n";
    return 2;
  }
}

}  // namespace machine_tool
