// Connection points: an object's outgoing interfaces, to which clients advise sinks.
#pragma once

#include "platform/os/com/Unknown.h"

// Declares the abstract interfaces through which a client asks a container for the connection
// point of an outgoing interface, advises a sink there, and later ends that connection with the
// cookie Advise gave.
inline constexpr IID IID_IConnectionPointContainer = plat::guidConstant("B196B284-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IEnumConnectionPoints = plat::guidConstant("B196B285-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPoint = plat::guidConstant("B196B286-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IEnumConnections = plat::guidConstant("B196B287-BAB4-101A-B69C-00AA00341D07");

class IConnectionPointContainer;
class IEnumConnections;  // enumeration is not offered; EnumConnections may answer E_NOTIMPL
class IEnumConnectionPoints;

class IConnectionPoint : public IUnknown {
 public:
  // Declaration order fixes the vtable slots: after IUnknown's three (0 to 2) this is slot 3 and
  // Advise slot 5, so reordering breaks callers built against the old layout.
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;

 protected:
  // Protected and non-virtual, so clients can't delete through the interface; they drop references
  // with Release.
  ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
 public:
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};
