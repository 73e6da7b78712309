// What the service uses of the low-level driver: its published interface, and an owner
// of the texts its exports return.
#pragma once

#include <string>

#include "lld/LLDInterface.h"
#include "platform/os/base/Bstr.h"

// Frees a text the driver returned when the caller is done with it.
struct LLDText {
  BSTR text = nullptr;
  LLDText() = default;
  LLDText(const LLDText&) = delete;
  LLDText& operator=(const LLDText&) = delete;
  ~LLDText() { plat::bstrFree(text); }
  void reset() {
    plat::bstrFree(text);
    text = nullptr;
  }
  std::u16string orNull() const { return text ? std::u16string(plat::bstrView(text)) : std::u16string(u"NULL"); }
};
