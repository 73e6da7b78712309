// The COM object helpers: a class object's aggregation rule and module locks, the
// reference count that ends a simple object, the inner and delegating unknowns of an
// aggregatable object, and the answers of an empty IDispatch.
#include <gtest/gtest.h>

#include <new>

#include "platform/os/com/ClassObject.h"

using namespace plat::com;

namespace {

// The helpers are checked by counting: Probe and Part raise an ended counter in their destructors,
// CountingOuter records the calls delegated to it, and g_locks follows the module hooks. The tests
// make an object through a class object, queryNew or plain new, move its references up and down,
// and compare the counters along the way. The ended counters are locals held by reference, so they
// must outlive the objects. g_locks is shared between tests, and those that use it set it to zero
// first.
inline constexpr IID IID_IProbe = plat::guidConstant("3C7A9E10-2B4D-4E61-8F05-6A1D2C3B4E50");

class IProbe : public IDispatch {
 public:
  virtual HRESULT Ping() = 0;

 protected:
  // Protected, so code holding an IProbe pointer cannot delete the object and has to end it
  // through Release.
  ~IProbe() = default;
};

// A simple object that tells when it ends.
class Probe final : public RefCounted<EmptyDispatch<IProbe>> {
 public:
  explicit Probe(int& ended) : m_ended(ended) {}
  ~Probe() override { ++m_ended; }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The cast fixes which base address goes into the void pointer, since the tests cast it back
    // to IProbe. All three ids get that one pointer, so the object has a single identity.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IProbe)
      return handOut(static_cast<IProbe*>(this), object);
    return E_NOINTERFACE;
  }
  HRESULT Ping() override { return S_OK; }

 private:
  int& m_ended;
};

// An aggregatable object that tells when it ends.
class Part final : public Aggregatable<EmptyDispatch<IProbe>> {
 public:
  Part(IUnknown* outer, int& ended) : Aggregatable(outer), m_ended(ended) {}
  ~Part() override { ++m_ended; }
  HRESULT Ping() override { return S_OK; }

 private:
  // IUnknown is left out on purpose of the rule that it comes from the inner unknown: an IProbe
  // pointer would send its reference calls to the outer object. A null answer becomes
  // E_NOINTERFACE for the caller.
  IUnknown* findInterface(REFIID iid) override {
    return iid == IID_IDispatch || iid == IID_IProbe ? static_cast<IProbe*>(this) : nullptr;
  }
  int& m_ended;
};

// An outer object that only counts the calls delegated to it.
class CountingOuter final : public IUnknown {
 public:
  // Refuses every interface, even IProbe, so an answer from here can be told apart from one given
  // by the Part.
  HRESULT QueryInterface(REFIID, void** object) override {
    ++queries;
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Both counters only rise and neither ends the object, so it can live on the stack of a test.
  ULONG AddRef() override { return static_cast<ULONG>(++addRefs); }
  ULONG Release() override { return static_cast<ULONG>(++releases); }
  int queries = 0, addRefs = 0, releases = 0;
};

int g_locks = 0;

}  // namespace

TEST(ClassObject, AggregationIsRefusedUnlessAllowedAndTheInnerUnknownIsAsked) {
  CountingOuter outer;
  // Aggregation has two conditions: the class allows it, and the interface asked for is
  // IID_IUnknown, because the outer object needs the inner unknown to control the part's life.
  // Allowed with an outer object and IID_IProbe therefore gives CLASS_E_NOAGGREGATION, and created
  // stays 0 because the creator is not called.
  struct Case {
    Aggregation aggregation;
    IUnknown* outer;
    IID iid;
    HRESULT result;
    int created;
  } cases[] = {
      {Aggregation::Refused, nullptr, IID_IProbe, S_OK, 1},
      {Aggregation::Refused, &outer, IID_IUnknown, CLASS_E_NOAGGREGATION, 0},
      {Aggregation::Refused, &outer, IID_IProbe, CLASS_E_NOAGGREGATION, 0},
      {Aggregation::Allowed, nullptr, IID_IProbe, S_OK, 1},
      {Aggregation::Allowed, &outer, IID_IProbe, CLASS_E_NOAGGREGATION, 0},
      {Aggregation::Allowed, &outer, IID_IUnknown, S_OK, 1},
  };
  for (const Case& c : cases) {
    int created = 0, ended = 0;
    IUnknown* seenOuter = nullptr;
    auto* factory = new ClassObject(
        [&](IUnknown* o, REFIID iid, void** object) {
          ++created;
          seenOuter = o;
          auto* part = new Part(o, ended);
          // A new Part has no reference yet. This temporary one keeps it alive during the query,
          // and the Release below ends it if the query handed nothing out.
          part->innerUnknown()->AddRef();
          const HRESULT hr = part->innerUnknown()->QueryInterface(iid, object);
          part->innerUnknown()->Release();
          return hr;
        },
        c.aggregation);
    void* object = &created;  // not null: a refusal must clear it
    EXPECT_EQ(factory->CreateInstance(c.outer, c.iid, &object), c.result);
    EXPECT_EQ(created, c.created);
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(seenOuter, c.outer);
      ASSERT_NE(object, nullptr);
      // This is the one reference left. In the aggregated case it is the inner unknown, so the
      // Release reaches the Part itself and not the outer object, and ended becomes 1.
      static_cast<IUnknown*>(object)->Release();
      EXPECT_EQ(ended, 1);
    } else {
      EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(factory->CreateInstance(nullptr, c.iid, nullptr), E_POINTER);
    // The creator captured locals of this loop pass by reference, so the factory has to go before
    // they do.
    factory->Release();
  }
}

TEST(ClassObject, HoldsTheModuleWhileItLivesAndForEveryServerLock) {
  g_locks = 0;
  // The first hook takes a module lock and the second gives it back. The third member, left at its
  // default here, makes a living class object hold one lock itself.
  const ModuleLock hooks{[] { ++g_locks; }, [] { --g_locks; }};
  void* object = nullptr;
  ASSERT_EQ(newClassObject([](IUnknown*, REFIID, void**) { return E_FAIL; }, IID_IClassFactory, &object,
                           Aggregation::Refused, hooks),
            S_OK);
  auto* factory = static_cast<IClassFactory*>(object);
  EXPECT_EQ(g_locks, 1);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  // One lock for the living class object and one for each of the two LockServer calls make 3.
  EXPECT_EQ(g_locks, 3);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(g_locks, 2);
  factory->AddRef();
  EXPECT_EQ(factory->Release(), 1u);
  EXPECT_EQ(g_locks, 2);  // still alive: still one lock of its own
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(g_locks, 1);  // the server lock outlives the class object
  // Asked for an interface it lacks, the new class object ends at once.
  EXPECT_EQ(newClassObject([](IUnknown*, REFIID, void**) { return E_FAIL; }, IID_IProbe, &object, Aggregation::Refused,
                           hooks),
            E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // Any lock the short-lived class object took has been given back, so the 1 is still the server
  // lock from before.
  EXPECT_EQ(g_locks, 1);
}

TEST(ClassObject, WithoutALockWhileAliveOnlyServerLocksCount) {
  g_locks = 0;
  // With false as the third member the class object takes no lock for itself, so g_locks stays 0
  // until LockServer is called.
  const ModuleLock hooks{[] { ++g_locks; }, [] { --g_locks; }, false};
  void* object = nullptr;
  ASSERT_EQ(newClassObject([](IUnknown*, REFIID, void**) { return E_FAIL; }, IID_IClassFactory, &object,
                           Aggregation::Allowed, hooks),
            S_OK);
  auto* factory = static_cast<IClassFactory*>(object);
  EXPECT_EQ(g_locks, 0);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(g_locks, 1);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(g_locks, 0);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(g_locks, 1);  // the server lock outlives the class object, which took none
}

TEST(ClassObject, ACreatorOutOfMemoryAnswersEOutOfMemory) {
  // The exception must not cross the COM interface, so CreateInstance has to turn it into a result
  // code. The return type is spelled out because a lambda that only throws would otherwise return
  // void.
  ClassObject* factory = new ClassObject([](IUnknown*, REFIID, void**) -> HRESULT { throw std::bad_alloc(); });
  void* object = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &object), E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  factory->Release();
}

TEST(RefCounted, TheObjectEndsWithItsLastReferenceOnly) {
  int ended = 0;
  void* object = nullptr;
  // queryNew leaves the caller with exactly one reference, which is why the AddRef below answers
  // 2.
  ASSERT_EQ(queryNew(new Probe(ended), IID_IProbe, &object), S_OK);
  auto* probe = static_cast<IProbe*>(object);
  EXPECT_EQ(probe->AddRef(), 2u);
  EXPECT_EQ(probe->Release(), 1u);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(probe->Release(), 0u);
  EXPECT_EQ(ended, 1);
  // An interface the object lacks: nothing handed out, and the new object ends.
  EXPECT_EQ(queryNew(new Probe(ended), IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(ended, 2);
  // A null object is treated as a failed allocation. The cast gives the null pointer the object's
  // type.
  EXPECT_EQ(queryNew(static_cast<Probe*>(nullptr), IID_IProbe, &object), E_OUTOFMEMORY);
}

TEST(Aggregatable, InterfacesDelegateToTheOuterObjectAndTheInnerUnknownOwnsTheCount) {
  int ended = 0;
  CountingOuter outer;
  auto* part = new Part(&outer, ended);
  auto* inner = part->innerUnknown();
  // The count starts at 0, unlike that of a Probe from queryNew, so the first AddRef answers 1.
  EXPECT_EQ(inner->AddRef(), 1u);

  void* object = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IProbe, &object), S_OK);
  EXPECT_EQ(outer.addRefs, 1);  // the interface handed out counts on the outer object
  auto* probe = static_cast<IProbe*>(object);
  void* ignored = nullptr;
  // The Part does support IProbe, yet the answer is E_NOINTERFACE: the query is passed to the
  // outer object, and its refusal comes back.
  EXPECT_EQ(probe->QueryInterface(IID_IProbe, &ignored), E_NOINTERFACE);
  EXPECT_EQ(outer.queries, 1);
  // Balances the reference taken on the outer object. The inner count stays at 1.
  probe->Release();
  EXPECT_EQ(outer.releases, 1);

  void* unknown = nullptr;
  // The inner unknown answers for itself and counts on itself, going from 1 to 2. That is why the
  // two releases at the end answer 1 and then 0.
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<void*>(inner));
  EXPECT_EQ(inner->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(inner->QueryInterface(IID_IProbe, nullptr), E_POINTER);
  EXPECT_EQ(inner->Release(), 1u);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(ended, 1);
}

TEST(Aggregatable, WithoutAnOuterObjectTheInterfacesCountOnTheInnerUnknown) {
  int ended = 0;
  auto* part = new Part(nullptr, ended);
  part->innerUnknown()->AddRef();
  void* object = nullptr;
  // All pointers now share one count: 1 from AddRef, 2 after this query, 3 after the IUnknown
  // query below. Two releases bring it to 1, and the last one, made through probe, ends the
  // object.
  ASSERT_EQ(part->innerUnknown()->QueryInterface(IID_IProbe, &object), S_OK);
  auto* probe = static_cast<IProbe*>(object);
  void* unknown = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<void*>(part->innerUnknown()));
  static_cast<IUnknown*>(unknown)->Release();
  part->innerUnknown()->Release();
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(probe->Release(), 0u);
  EXPECT_EQ(ended, 1);
}

TEST(EmptyDispatch, AnswersNoTypeInformationAndTheChosenResultsForNamesAndCalls) {
  class NoMembers final : public RefCounted<NoMemberDispatch<IProbe>> {
   public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    HRESULT Ping() override { return S_OK; }
  };
  int ended = 0;
  IDispatch* notImplemented = new Probe(ended);
  IDispatch* noMembers = new NoMembers;
  struct Case {
    IDispatch* object;
    HRESULT names;
    HRESULT invoke;
  } cases[] = {
      {notImplemented, E_NOTIMPL, E_NOTIMPL},
      {noMembers, DISP_E_UNKNOWNNAME, DISP_E_MEMBERNOTFOUND},
  };
  for (const Case& c : cases) {
    // Starts at 7 so that a written 0 can be told from an untouched variable.
    UINT count = 7;
    EXPECT_EQ(c.object->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(c.object->GetTypeInfoCount(nullptr), E_POINTER);
    // Any address other than null will do here. It is not dereferenced and shows that GetTypeInfo
    // clears the output even when it fails.
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(&count);
    EXPECT_EQ(c.object->GetTypeInfo(0, 0, &info), E_NOTIMPL);
    EXPECT_EQ(info, nullptr);
    DISPID id = 0;
    EXPECT_EQ(c.object->GetIDsOfNames(IID_IUnknown, nullptr, 0, 0, &id), c.names);
    EXPECT_EQ(c.object->Invoke(0, IID_IUnknown, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), c.invoke);
    c.object->Release();
  }
  // Two objects were released but only the Probe reports its end, so the count is 1.
  EXPECT_EQ(ended, 1);
}
