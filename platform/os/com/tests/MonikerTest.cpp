// Class and session monikers parsed from display names: the forms a service uses
// bind to the class object of an in-process class, and malformed names fail.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Moniker.h"
#include "platform/os/com/Registration.h"
#include "platform/os/com/tests/TestCalls.h"
#include "testsupport/MachineRoot.h"

using namespace plat::com;

namespace {

// Registers the test class as an in-process server under a temporary machine root, turns display
// names into monikers, and binds those to the class object. The fixture registers the class and
// makes the bind context before each test that uses it, and its apartment is what lets a bind
// succeed. The last test goes without the fixture to show what happens when there is no apartment.
// The two strings here spell the same class id in two ways and are spliced into the names under
// test.
const std::u16string kClsid = plat::guidToString(comtest::CLSID_TestServer, false);
const std::u16string kBraced = plat::guidToString(comtest::CLSID_TestServer, true, false);

class Moniker : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(registerInprocServer(comtest::CLSID_TestServer, plat::toUtf16(COM_TEST_MODULE_PATH), u"Both"), S_OK);
    ASSERT_EQ(createBindCtx(0, m_context.put()), S_OK);
  }
  // GoogleTest calls this before it destroys the fixture, so the apartment still exists, while the
  // test body's own pointers to objects of the module are already released.
  void TearDown() override { freeUnusedLibraries(); }

  HRESULT parse(const std::u16string& name, ComPtr<IMoniker>& moniker, ULONG& eaten) {
    // A value no test expects, so that an eaten count of 0 after a failed parse proves that the
    // parser wrote it.
    eaten = 12345;
    return mkParseDisplayName(m_context.get(), name.c_str(), &eaten, moniker.put());
  }

  // Members are destroyed in reverse order: the context is released first, then the apartment is
  // left, and the machine root goes last because the other two may not outlive it.
  testsupport::TempMachineRoot m_root;
  ApartmentScope m_apartment{COINIT_APARTMENTTHREADED};
  ComPtr<IBindCtx> m_context;
};

TEST_F(Moniker, DisplayNamesOfAClassBindToItsClassObject) {
  // The accepted variations: a session by word or by number up to 4294967295, the largest 32-bit
  // value, keywords in either case, both spellings of the id, a closing colon, and no session
  // part.
  const std::u16string names[] = {
      u"Session:Console!clsid:" + kClsid,           u"Session:0!clsid:" + kClsid, u"session:console!CLSID:" + kBraced,
      u"Session:4294967295!clsid:" + kClsid + u":", u"clsid:" + kClsid,
  };
  for (const auto& name : names) {
    SCOPED_TRACE(plat::toUtf8(name));
    ComPtr<IMoniker> moniker;
    ULONG eaten = 0;
    ASSERT_EQ(parse(name, moniker, eaten), S_OK);
    // The whole name must be consumed, including the closing colon of the fourth form.
    EXPECT_EQ(eaten, name.size());
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(moniker->BindToObject(m_context.get(), nullptr, IID_IClassFactory, factory.putVoid()), S_OK);
    ComPtr<comtest::ITestCalls> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, comtest::IID_ITestCalls, object.putVoid()), S_OK);
    LONG live = 0, ignored = 0, pid = 0;
    ASSERT_EQ(object->Stats(&live, &ignored, &ignored, &pid), S_OK);
    EXPECT_EQ(pid, static_cast<LONG>(::getpid())) << "an in-process class is made in the caller's process";
  }
}

TEST_F(Moniker, MalformedDisplayNamesAreSyntaxErrors) {
  // Most entries spoil a valid form in one place. 4294967296 is one more than 32 bits hold,
  // substr(1) leaves 35 of the id's 36 characters, and the string of z has the right length but no
  // hex digits.
  const std::u16string names[] = {
      u"",
      u"Session:Console",
      u"Session:Console!",
      u"Session:Console!" + kClsid,
      u"Session:!clsid:" + kClsid,
      u"Session:Console1!clsid:" + kClsid,
      u"Session:-1!clsid:" + kClsid,
      u"Session:4294967296!clsid:" + kClsid,
      u"Session:12345678901!clsid:" + kClsid,
      u"Session:Console!clsid:" + kClsid.substr(1),
      u"Session:Console!clsid:" + kClsid + u"0",
      u"Session:Console!clsid:" + kClsid + u"::",
      u"Session:Console!clsid:{" + kClsid,
      u"Session:Console!clsid:" + std::u16string(36, u'z'),
      u"Session:Console!Session:Console!clsid:" + kClsid,
      u"Session:Console!!clsid:" + kClsid,
      u"Sessio:Console!clsid:" + kClsid,
      u"clsid" + kClsid,
      u"progid:FL5180.Test",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(plat::toUtf8(name));
    ComPtr<IMoniker> moniker;
    ULONG eaten = 0;
    EXPECT_EQ(parse(name, moniker, eaten), MK_E_SYNTAX);
    EXPECT_FALSE(moniker);
    EXPECT_EQ(eaten, 0u);
  }
}

TEST_F(Moniker, BadArgumentsAndUnregisteredClassesFail) {
  ComPtr<IMoniker> moniker;
  ULONG eaten = 0;
  const std::u16string name = u"Session:Console!clsid:" + kClsid;
  // A missing input gives E_INVALIDARG and a missing place for a result gives E_POINTER; the binds
  // below keep the same distinction.
  EXPECT_EQ(mkParseDisplayName(nullptr, name.c_str(), &eaten, moniker.put()), E_INVALIDARG);
  EXPECT_EQ(mkParseDisplayName(m_context.get(), nullptr, &eaten, moniker.put()), E_INVALIDARG);
  EXPECT_EQ(mkParseDisplayName(m_context.get(), name.c_str(), nullptr, moniker.put()), E_POINTER);
  EXPECT_EQ(mkParseDisplayName(m_context.get(), name.c_str(), &eaten, nullptr), E_POINTER);
  ComPtr<IBindCtx> context;
  EXPECT_EQ(createBindCtx(1, context.put()), E_INVALIDARG);
  EXPECT_FALSE(context);

  ASSERT_EQ(parse(name, moniker, eaten), S_OK);
  ComPtr<IClassFactory> factory;
  EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IClassFactory, factory.putVoid()), E_INVALIDARG);
  // A moniker to the left is refused even when it is valid in itself.
  EXPECT_EQ(moniker->BindToObject(m_context.get(), moniker.get(), IID_IClassFactory, factory.putVoid()), E_INVALIDARG);
  EXPECT_EQ(moniker->BindToObject(m_context.get(), nullptr, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(moniker->BindToObject(m_context.get(), nullptr, comtest::IID_ITestCalls, factory.putVoid()),
            E_NOINTERFACE);  // the class object, not an instance

  // The moniker was parsed while the class was still registered, so the failure below shows that
  // the registration is looked up at bind time and not kept in the moniker.
  ASSERT_EQ(unregisterClass(comtest::CLSID_TestServer), S_OK);
  EXPECT_EQ(moniker->BindToObject(m_context.get(), nullptr, IID_IClassFactory, factory.putVoid()), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(factory);
}

// Parsing and making the context succeed without an apartment; only the bind needs one. The class
// is registered, which rules out REGDB_E_CLASSNOTREG as the cause.
TEST(MonikerOutsideAnApartment, BindingFailsAsActivationDoes) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(registerInprocServer(comtest::CLSID_TestServer, plat::toUtf16(COM_TEST_MODULE_PATH), u"Both"), S_OK);
  ComPtr<IBindCtx> context;
  ASSERT_EQ(createBindCtx(0, context.put()), S_OK);
  const std::u16string name = u"clsid:" + kClsid;
  ComPtr<IMoniker> moniker;
  ULONG eaten = 0;
  ASSERT_EQ(mkParseDisplayName(context.get(), name.c_str(), &eaten, moniker.put()), S_OK);
  ComPtr<IClassFactory> factory;
  EXPECT_EQ(moniker->BindToObject(context.get(), nullptr, IID_IClassFactory, factory.putVoid()), CO_E_NOTINITIALIZED);
}

}  // namespace
