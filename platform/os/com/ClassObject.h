// Small building blocks for COM classes: the reference count of a simple object, the
// delegating unknown of an aggregatable one, the empty late-bound part of a dual
// interface, and a class object that makes instances through a creator function.
#pragma once

#include <atomic>
#include <functional>
#include <new>
#include <utility>

#include "platform/os/com/ClassFactory.h"
#include "platform/os/com/Dispatch.h"

namespace plat::com {

// Hands out p for QueryInterface: one more reference, S_OK.
template <class Interface>
HRESULT handOut(Interface* p, void** out) {
  p->AddRef();
  *out = p;
  return S_OK;
}

// QueryInterface of an object with one interface (self): answers IUnknown and own.
template <class Interface>
HRESULT answerInterface(Interface* self, REFIID iid, REFIID own, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != own) return E_NOINTERFACE;
  return handOut(self, object);
}

// Answers iid on an object just made, which holds its creator's one reference, then
// drops that reference: the object lives on only if it was handed out. Null (a failed
// allocation) answers E_OUTOFMEMORY.
template <class Object>
HRESULT queryNew(Object* created, REFIID iid, void** object) {
  if (!created) return E_OUTOFMEMORY;
  const HRESULT hr = created->QueryInterface(iid, object);
  created->Release();
  return hr;
}

// Answers iid through the inner unknown of an aggregatable object just made (whose count
// starts at zero), so that it lives on only if it was handed out. Null (a failed
// allocation) answers E_OUTOFMEMORY.
template <class Object>
HRESULT queryNewAggregatable(Object* created, REFIID iid, void** object) {
  if (!created) return E_OUTOFMEMORY;
  IUnknown* inner = created->innerUnknown();
  inner->AddRef();
  const HRESULT hr = inner->QueryInterface(iid, object);
  inner->Release();
  return hr;
}

// AddRef and Release of an object that is not aggregatable, for all the interfaces it
// implements (Interfaces, its bases). The count starts at one, the creator's reference;
// the object deletes itself when the count reaches zero.
template <class... Interfaces>
class RefCounted : public Interfaces... {
 public:
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> m_refs{1};
};

// An aggregatable object implementing Interfaces. Its own (inner) unknown counts the
// references and answers interfaces through findInterface; the IUnknown methods of
// its interfaces delegate to the controlling unknown: the outer object when
// aggregated, else the inner unknown. The count starts at zero: the creator takes
// the first reference through innerUnknown().
template <class... Interfaces>
class Aggregatable : public Interfaces... {
 public:
  // The object's own (non-delegating) unknown.
  class Inner final : public IUnknown {
   public:
    explicit Inner(Aggregatable& owner) : m_owner(owner) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
      if (!object) return E_POINTER;
      *object = nullptr;
      IUnknown* found = iid == IID_IUnknown ? this : m_owner.findInterface(iid);
      if (!found) return E_NOINTERFACE;
      return handOut(found, object);
    }
    ULONG AddRef() override { return ++m_owner.m_refs; }
    ULONG Release() override {
      const ULONG left = --m_owner.m_refs;
      if (left == 0) delete &m_owner;
      return left;
    }

   private:
    Aggregatable& m_owner;
  };

  Aggregatable(const Aggregatable&) = delete;
  Aggregatable& operator=(const Aggregatable&) = delete;

  // Typed as the inner class, so that calls through it are direct.
  Inner* innerUnknown() { return &m_inner; }
  IUnknown* controllingUnknown() const { return m_outer; }

  HRESULT QueryInterface(REFIID iid, void** object) override { return m_outer->QueryInterface(iid, object); }
  ULONG AddRef() override { return m_outer->AddRef(); }
  ULONG Release() override { return m_outer->Release(); }

 protected:
  // outer: the controlling unknown when aggregated, else null.
  explicit Aggregatable(IUnknown* outer) : m_inner(*this), m_outer(outer ? outer : &m_inner) {}
  virtual ~Aggregatable() = default;

  // The interface iid names on this object (the interface pointer itself), or null.
  // IID_IUnknown never comes here: the inner unknown answers it.
  virtual IUnknown* findInterface(REFIID iid) = 0;

 private:
  std::atomic<ULONG> m_refs{0};
  Inner m_inner;
  IUnknown* const m_outer;
};

// The late-bound methods of a dual interface that is only called through its vtable:
// no type information, and the answers given for names and calls (E_NOTIMPL, or
// those of an interface without members, see NoMemberDispatch).
template <class Interface, HRESULT kNamesAnswer = E_NOTIMPL, HRESULT kInvokeAnswer = E_NOTIMPL>
class EmptyDispatch : public Interface {
 public:
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, char16_t**, UINT, LCID, DISPID*) override { return kNamesAnswer; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return kInvokeAnswer;
  }

 protected:
  ~EmptyDispatch() = default;
};

template <class Interface>
using NoMemberDispatch = EmptyDispatch<Interface, DISP_E_UNKNOWNNAME, DISP_E_MEMBERNOTFOUND>;

// Whether a class object lets its objects be aggregated (then only when IID_IUnknown
// is asked for, as an outer object needs the inner unknown).
enum class Aggregation { Refused, Allowed };

// A module's lock count: a class object holds one lock while it lives (unless
// whileAlive is false, as for a local server's registered class object, which must not
// keep an idle server running), and LockServer adds or removes one. Either hook may be
// null.
struct ModuleLock {
  void (*lock)() = nullptr;
  void (*unlock)() = nullptr;
  bool whileAlive = true;
};

// A class object (IClassFactory) over a creator function. The creator makes one
// object for outer (null unless aggregated) and answers iid on it; it is called with
// object non-null and already nulled, and with outer only when aggregation is allowed.
class ClassObject final : public RefCounted<IClassFactory> {
 public:
  using Creator = std::function<HRESULT(IUnknown* outer, REFIID iid, void** object)>;

  explicit ClassObject(Creator create, Aggregation aggregation = Aggregation::Refused, ModuleLock moduleLock = {})
      : m_create(std::move(create)), m_aggregation(aggregation), m_moduleLock(moduleLock) {
    if (m_moduleLock.whileAlive && m_moduleLock.lock) m_moduleLock.lock();
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) return handOut(static_cast<IClassFactory*>(this), object);
    return E_NOINTERFACE;
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer && (m_aggregation == Aggregation::Refused || iid != IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    try {
      return m_create(outer, iid, object);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT LockServer(int lock) override {
    if (void (*hook)() = lock ? m_moduleLock.lock : m_moduleLock.unlock) hook();
    return S_OK;
  }

 private:
  ~ClassObject() override {
    if (m_moduleLock.whileAlive && m_moduleLock.unlock) m_moduleLock.unlock();
  }

  const Creator m_create;
  const Aggregation m_aggregation;
  const ModuleLock m_moduleLock;
};

// A new class object (one reference), asked for iid.
inline HRESULT newClassObject(ClassObject::Creator create, REFIID iid, void** object,
                              Aggregation aggregation = Aggregation::Refused, ModuleLock moduleLock = {}) {
  if (!object) return E_POINTER;
  *object = nullptr;
  return queryNew(new (std::nothrow) ClassObject(std::move(create), aggregation, moduleLock), iid, object);
}

}  // namespace plat::com
