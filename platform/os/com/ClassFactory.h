// IClassFactory: the class object that makes instances of one class.
#pragma once

#include "platform/os/com/Unknown.h"

inline constexpr IID IID_IClassFactory = plat::guidConstant("00000001-0000-0000-C000-000000000046");

class IClassFactory : public IUnknown {
 public:
  // outer: the controlling IUnknown for aggregation (null when not aggregated).
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(int lock) = 0;

 protected:
  ~IClassFactory() = default;
};
