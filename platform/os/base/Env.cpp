// Environment access through one lock, so that reads never race with changes made here.
#include "Env.h"

#include <unistd.h>
#include <cstdlib>
#include <mutex>

#include "LastError.h"
#include "Text.h"
#include "Types.h"

namespace plat {

namespace {
std::mutex& envLock() {
  // Built on first use, so it is ready even for calls made during static initialisation.
  static std::mutex m;
  return m;
}

// An '=' would end the name early in an environ entry, and a zero character would cut it short in
// c_str().
bool validName(std::u16string_view name) {
  return !name.empty() && name.find(u'=') == std::u16string_view::npos && name.find(u'\0') == std::u16string_view::npos;
}

// The spelling of the name as it is set: an exact match first, else one that differs in case.
// Caller holds the lock.
std::optional<std::string> findName(const std::string& name) {
  if (std::getenv(name.c_str())) return name;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Returns a copy, since entry points into storage that a later setenv or unsetenv may change.
    if (iequals(entry.substr(0, eq), std::string_view(name))) return std::string(entry.substr(0, eq));
  }
  return std::nullopt;
}

// Takes no lock itself: callers hold it, and std::mutex cannot be locked twice by one thread.
std::optional<std::u16string> lookup(std::u16string_view name) {
  if (!validName(name)) return std::nullopt;
  const auto actual = findName(toUtf8(name));
  if (!actual) return std::nullopt;
  const char* v = std::getenv(actual->c_str());
  if (!v) return std::nullopt;
  return toUtf16(v);
}
}  // namespace

std::optional<std::u16string> getEnv(std::u16string_view name) {
  std::lock_guard lock(envLock());
  auto v = lookup(name);
  if (!v) setLastError(win_error::EnvvarNotFound);
  return v;
}

bool setEnv(std::u16string_view name, std::u16string_view value) {
  if (!validName(name) || value.find(u'\0') != std::u16string_view::npos) {
    setLastError(win_error::InvalidParameter);
    return false;
  }
  const std::string n = toUtf8(name);
  std::lock_guard lock(envLock());
  // setenv treats Path and PATH as two variables, so when only Path exists, setting PATH removes
  // Path first.
  if (const auto actual = findName(n); actual && *actual != n) unsetenv(actual->c_str());
  if (setenv(n.c_str(), toUtf8(value).c_str(), 1) != 0) {
    setLastError(win_error::NotEnoughMemory);
    return false;
  }
  return true;
}

bool unsetEnv(std::u16string_view name) {
  if (!validName(name)) {
    setLastError(win_error::InvalidParameter);
    return false;
  }
  // Each turn of the loop removes one spelling, so Path and PATH both go; it ends when findName
  // finds nothing.
  std::lock_guard lock(envLock());
  while (const auto actual = findName(toUtf8(name))) unsetenv(actual->c_str());
  return true;
}

std::u16string expandEnv(std::u16string_view text) {
  // Held for the whole expansion, so setEnv cannot change a value between two references.
  std::lock_guard lock(envLock());
  return expandEnv(text, [](std::u16string_view name) { return lookup(name); });
}

std::u16string expandEnv(std::u16string_view text, const EnvLookup& lookupValue) {
  std::u16string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find(u'%', pos);
    if (open == std::u16string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::size_t close = text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      // Back to the lone '%', so that the final append copies it with the rest of the text.
      pos = open;
      break;
    }
    const auto name = text.substr(open + 1, close - open - 1);
    if (auto value = lookupValue(name)) {
      // The value is not scanned again, so any '%' in it stays as written and expansion cannot
      // loop.
      out += *value;
      pos = close + 1;
    } else {
      // Unknown: keep "%NAME" and let the closing '%' start the next reference.
      out.append(text.substr(open, close - open));
      // With NOPE unknown, "%NOPE%PATH%" writes "%NOPE" and then expands "%PATH%".
      pos = close;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace plat
