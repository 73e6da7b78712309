// The reg sub-commands on the registry stand-in.
#include "RegCommand.h"

#include <cstdio>
#include <optional>

#include "platform/os/base/Text.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/KeyPath.h"
#include "platform/os/registry/ValueData.h"
#include "tools/UsageError.h"

namespace machine_tool {

namespace {

using namespace plat::registry;

// Filled by parseOptions and read by query, add and remove. An optional without a value means the
// switch was not given, which is not the same as an empty string: add writes no value at all when
// valueName, type and data are all absent, yet an empty valueName selects the default value.
struct Options {
  std::string key;
  std::optional<std::string> valueName;  // "" for /ve
  std::optional<std::string> type;
  std::optional<std::string> data;
  // Two characters, a backslash and a zero, as typed on a command line; not a NUL.
  std::string separator = "\\0";
  bool allValues = false;
  REGSAM view = 0;  // KEY_WOW64_32KEY or KEY_WOW64_64KEY once named
};

// Takes either lead character and ignores case, so "/v", "-v" and "/V" are the same switch.
bool isSwitch(const std::string& arg, const char* name) {
  return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') && plat::iequals(std::string_view(arg).substr(1), name);
}

// args[0] is the verb and args[1] the key, so switches start at index 2. allowTypeAndData is true
// for add alone: it admits /t, /d and /s and shuts out /va, which then ends as an unknown
// argument.
Options parseOptions(const std::vector<std::string>& args, bool allowTypeAndData) {
  Options o;
  if (args.size() < 2) throw UsageError("missing key path");
  o.key = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i past the argument it returns, so the loop does not read that word as a switch: in
    // "/d /v" the text "/v" is the data.
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError("missing argument after " + a);
      return args[++i];
    };
    if (isSwitch(a, "v")) {
      o.valueName = next();
    } else if (isSwitch(a, "ve")) {
      o.valueName = "";
    } else if (isSwitch(a, "va") && !allowTypeAndData) {
      o.allValues = true;
    } else if (isSwitch(a, "t") && allowTypeAndData) {
      o.type = next();
    } else if (isSwitch(a, "d") && allowTypeAndData) {
      o.data = next();
    } else if (isSwitch(a, "s") && allowTypeAndData) {
      o.separator = next();
      // An empty separator would be found at every start position without moving it on, and the
      // splitting loop in add would never end.
      if (o.separator.empty()) throw UsageError("empty separator");
    } else if (isSwitch(a, "reg:32") || isSwitch(a, "reg:64")) {
      const REGSAM view = isSwitch(a, "reg:32") ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
      // The view is 0 until one is named, so naming the same view twice passes and only two
      // different views are refused.
      if (o.view && o.view != view) throw UsageError("/reg:32 and /reg:64 together");
      o.view = view;
    } else if (isSwitch(a, "f")) {
      // no prompts to skip
    } else {
      throw UsageError("unknown argument: " + a);
    }
  }
  if (!o.view) o.view = KEY_WOW64_64KEY;  // the tool is a 64-bit program, as reg.exe in System32 is
  return o;
}

// A malformed path is bad usage (exit 2), while a well-formed path that the registry refuses goes
// through fail (exit 1).
KeyPath parseKey(const std::string& text) {
  auto parsed = parseKeyPath(plat::toUtf16(text));
  if (!parsed) throw UsageError("not a key path (HKLM, HKCU, HKCR or HKU, then \\ and the path): " + text);
  return *parsed;
}

std::string errorText(DWORD err) {
  switch (err) {
    case win_error::FileNotFound:
      return "the system was unable to find the specified registry key or value";
    case win_error::AccessDenied:
      return "access is denied";
    case win_error::InvalidParameter:
      return "the key or value name is not valid";
    case win_error::KeyDeleted:
      return "the key was deleted";
    default:
      return "registry error " + std::to_string(err);
  }
}

int fail(std::ostream& err, DWORD code) {
  err << "ERROR: " << errorText(code) << "\n";
  return 1;
}

// Gives null for a type without a name here, and printValue then prints the number. add matches /t
// against these same names, so a type it is to accept needs a case here as well as a place in its
// list.
const char* typeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return nullptr;
  }
}

std::string hexBytes(const std::vector<BYTE>& bytes) {
  std::string s;
  // Two digits and the terminating NUL for each byte.
  char buf[3];
  for (BYTE b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
  }
  return s;
}

// Numbers are stored with the lowest byte first: the DWORD bytes 01 02 00 00 print as 0x201. A
// DWORD that is not 4 bytes long, or a QWORD that is not 8, leaves the switch and is shown as raw
// hex, so no byte beyond the data is read.
std::string formatData(DWORD type, const std::vector<BYTE>& bytes) {
  char buf[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return plat::toUtf8(stringFromBytes(bytes));
    case REG_DWORD:
      if (bytes.size() != 4) break;
      std::snprintf(buf, sizeof buf, "0x%x",
                    static_cast<unsigned>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                          (static_cast<unsigned>(bytes[3]) << 24)));
      return buf;
    case REG_QWORD: {
      if (bytes.size() != 8) break;
      unsigned long long v = 0;
      // Starts at the highest byte, so each shift makes room for the next lower one.
      for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[static_cast<std::size_t>(i)];
      std::snprintf(buf, sizeof buf, "0x%llx", v);
      return buf;
    }
    case REG_MULTI_SZ: {
      std::string s;
      for (const auto& item : multiStringFromBytes(bytes)) {
        if (!s.empty()) s += "\\0";
        s += plat::toUtf8(item);
      }
      return s;
    }
    default:
      break;
  }
  return hexBytes(bytes);
}

void printValue(std::ostream& out, const std::u16string& name, DWORD type, const std::vector<BYTE>& data) {
  const char* tn = typeName(type);
  out << "    " << (name.empty() ? std::string("(Default)") : plat::toUtf8(name)) << "    "
      << (tn ? std::string(tn) : "REG_0x" + std::to_string(type)) << "    " << formatData(type, data) << "\n";
}

// Trailing backslashes are dropped so that query can append "\" and a subkey name without doubling
// the separator.
std::string fullName(const KeyPath& path) {
  std::u16string s = hiveName(path.hive);
  std::u16string rest = path.path;
  while (!rest.empty() && rest.back() == u'\\') rest.pop_back();
  if (!rest.empty()) s += u"\\" + rest;
  return plat::toUtf8(s);
}

// With a value named, prints that value alone; otherwise all values, then the subkeys one level
// down by their full names.
int query(const Options& o, std::ostream& out, std::ostream& err) {
  const KeyPath path = parseKey(o.key);
  Key key;
  if (DWORD e = Key::open(path.hive, path.path, KEY_READ | o.view, key)) return fail(err, e);
  const std::string name = fullName(path);
  out << "\n" << name << "\n";
  if (o.valueName) {
    std::vector<BYTE> data;
    DWORD type = 0;
    const std::u16string valueName = plat::toUtf16(*o.valueName);
    if (DWORD e = key.getBinary(valueName, data, &type)) return fail(err, e);
    // Show the name as stored.
    std::u16string stored = valueName, candidate;
    // The lookup above has succeeded, but perhaps with other capitals than the stored name has.
    // The values are walked to find the stored spelling, and the typed one stays if none matches.
    for (DWORD i = 0; key.enumValue(i, candidate) == 0; ++i)
      if (plat::iequals(candidate, valueName)) stored = candidate;
    printValue(out, stored, type, data);
    return 0;
  }
  std::u16string valueName;
  std::vector<BYTE> data;
  DWORD type = 0;
  for (DWORD i = 0; key.enumValue(i, valueName, &type, &data) == 0; ++i) printValue(out, valueName, type, data);
  std::u16string sub;
  bool first = true;
  for (DWORD i = 0; key.enumKey(i, sub) == 0; ++i) {
    if (first) out << "\n";
    first = false;
    out << name << "\\" << plat::toUtf8(sub) << "\n";
  }
  return 0;
}

// Reads decimal, or hex after 0x, and gives nothing for empty text, a stray character or a number
// above max. A bare "0x" is too short for the hex branch and fails at its x. There is no sign, so
// "-1" is refused.
std::optional<unsigned long long> parseNumber(const std::string& text, unsigned long long max) {
  if (text.empty()) return std::nullopt;
  unsigned long long v = 0;
  std::size_t i = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // Tests before multiplying, so v cannot wrap. With max 4294967295 and v at 429496729, a next
    // digit 5 passes, as (max - 5) / 10 is 429496729; a 6 gives 429496728 and is refused.
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// The type and data are turned into bytes before the key is created, so a usage error leaves the
// registry untouched.
int add(const Options& o, std::ostream& err) {
  const KeyPath path = parseKey(o.key);
  const std::string typeText = o.type.value_or("REG_SZ");
  DWORD type = REG_NONE;
  for (DWORD t : {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD})
    if (plat::iequals(typeText, typeName(t))) type = t;
  // REG_NONE doubles as the mark for no match, which is why "/t REG_NONE" is itself refused as
  // unknown.
  if (type == REG_NONE) throw UsageError("unknown type: " + typeText);
  const std::string data = o.data.value_or("");

  std::vector<BYTE> bytes;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      bytes = stringBytes(plat::toUtf16(data));
      break;
    case REG_DWORD: {
      // Without /d the number is 0, but an empty /d is an error, since parseNumber refuses empty
      // text.
      const auto v = parseNumber(o.data ? data : "0", 0xFFFFFFFFull);
      if (!v) throw UsageError("not a 32-bit number: " + data);
      bytes = dwordBytes(static_cast<DWORD>(*v));
      break;
    }
    case REG_QWORD: {
      const auto v = parseNumber(o.data ? data : "0", ~0ull);
      if (!v) throw UsageError("not a 64-bit number: " + data);
      bytes = qwordBytes(*v);
      break;
    }
    case REG_BINARY: {
      // Checked first so that each substr below yields two digits. "0AFF" becomes the bytes 0A and
      // FF.
      if (data.size() % 2) throw UsageError("binary data needs pairs of hex digits: " + data);
      for (std::size_t i = 0; i < data.size(); i += 2) {
        const auto v = parseNumber("0x" + data.substr(i, 2), 0xFF);
        if (!v) throw UsageError("not hex digits: " + data);
        bytes.push_back(static_cast<BYTE>(*v));
      }
      break;
    }
    case REG_MULTI_SZ: {
      std::vector<std::u16string> items;
      std::size_t start = 0;
      // With the default separator, a\0b gives "a" from 0 to 1, then start is 3 and "b" runs to
      // the end at 4; start becomes 6 and the loop stops. Empty data gives no items.
      while (!data.empty() && start <= data.size()) {
        std::size_t end = data.find(o.separator, start);
        if (end == std::string::npos) end = data.size();
        items.push_back(plat::toUtf16(data.substr(start, end - start)));
        start = end + o.separator.size();
      }
      bytes = multiStringBytes(items);
      break;
    }
    default:
      break;
  }

  Key key;
  if (DWORD e = Key::create(path.hive, path.path, KEY_ALL_ACCESS | o.view, key)) return fail(err, e);
  if (!o.valueName && !o.data && !o.type) return 0;  // the key alone
  // With /t or /d but neither /v nor /ve, the default value is written.
  const std::u16string name = plat::toUtf16(o.valueName.value_or(""));
  if (DWORD e = key.setValue(name, type, bytes.data(), static_cast<DWORD>(bytes.size()))) return fail(err, e);
  return 0;
}

// Deletes one value, all values, or the key with everything below it, depending on the switches. A
// named value takes precedence over /va.
int remove(const Options& o, std::ostream& err) {
  const KeyPath path = parseKey(o.key);
  if (o.valueName || o.allValues) {
    Key key;
    if (DWORD e = Key::open(path.hive, path.path, KEY_ALL_ACCESS | o.view, key)) return fail(err, e);
    if (o.valueName) {
      if (DWORD e = key.deleteValue(plat::toUtf16(*o.valueName))) return fail(err, e);
      return 0;
    }
    std::u16string name;
    // Index 0 each time, because the values left move down after a deletion and a rising index
    // would pass over some. A refused deletion has to return, or the same value would come up
    // again without end.
    while (key.enumValue(0, name) == 0)
      if (DWORD e = key.deleteValue(name)) return fail(err, e);
    return 0;
  }
  std::u16string rest = path.path;
  while (!rest.empty() && rest.back() == u'\\') rest.pop_back();
  // A key is deleted through its parent: Software\A\B opens Software\A and deletes the tree B. A
  // path without a backslash has the hive itself as its parent.
  const auto slash = rest.rfind(u'\\');
  // Nothing left after trimming means the path named only the hive, which has no parent to delete
  // it from.
  if (rest.empty()) throw UsageError("will not delete a whole hive");
  Key parent;
  const std::u16string parentPath = slash == std::u16string::npos ? std::u16string() : rest.substr(0, slash);
  if (DWORD e = Key::open(path.hive, parentPath, KEY_ALL_ACCESS | o.view, parent)) return fail(err, e);
  if (DWORD e = parent.deleteTree(slash == std::u16string::npos ? rest : rest.substr(slash + 1))) return fail(err, e);
  return 0;
}

}  // namespace

// Verbs must match exactly in lower case, unlike the switches. Usage errors from parsing and from
// the verbs themselves all arrive in the one handler below, which adds the usage text.
int runRegCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty()) throw UsageError("reg needs query, add or delete");
    const std::string& verb = args[0];
    if (verb == "query") return query(parseOptions(args, false), out, err);
    if (verb == "add") return add(parseOptions(args, true), err);
    if (verb == "delete") return remove(parseOptions(args, false), err);
    throw UsageError("unknown reg command: " + verb);
  } catch (const UsageError& e) {
    err << "ERROR: " << e.message << "\n"
        << "usage: fl5180-machine reg query KEY [/v NAME | /ve] [/reg:32 | /reg:64]\n"
        << "       fl5180-machine reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f] [/reg:32 | /reg:64]\n"
        << "       fl5180-machine reg delete KEY [/v NAME | /ve | /va] [/f] [/reg:32 | /reg:64]\n"
        << "/reg:32 and /reg:64 choose the registry view (default: 64-bit)\n";
    return 2;
  }
}

}  // namespace machine_tool
