// IPLXHAL across processes: a server process serves the class of one service copy on
// its apartment thread, and a client reaches it through local-server activation; the
// arguments and results make the trip through the socket transport.
#include <gtest/gtest.h>

#include <vector>

#include "common/ClassIds.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/ClassObject.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/plx/plxhal/PLXHALMarshal.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat;
using namespace plat::com;

// Answers Control with the input bytes reversed in pvBufOut, the XML text with "!"
// appended, and the driver-failure status.
class EchoHal final : public RefCounted<IPLXHAL> {
 public:
  // IDispatch is answered with the IPLXHAL pointer, since that interface includes the IDispatch
  // methods; other requests go to the common helper.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object && iid == IID_IDispatch) return handOut<IPLXHAL>(this, object);
    return answerInterface<IPLXHAL>(this, iid, IID_IPLXHAL, object);
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, char16_t**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

  // Pairs a nonzero result with a status of 0, so the client can tell that both made the trip and
  // neither was derived from the other.
  HRESULT LockScanner(LONG pid, LONG* status, DWORD) override {
    if (pid == 0 || !status) return E_INVALIDARG;
    *status = 0;
    return ERROR_BUSY;
  }
  HRESULT UnlockScanner(LONG* status) override {
    if (!status) return E_INVALIDARG;
    *status = 0;
    return S_OK;
  }
  // Any missing pointer gives E_FAIL, which lets the client see from the result alone that a null
  // argument stayed null.
  HRESULT Control(LONG, BSTR xmlIn, BSTR* xmlOut, VARIANT* bufIn, VARIANT* bufOut) override {
    if (!xmlOut || !bufIn || !bufOut) return E_FAIL;
    std::vector<BYTE> bytes;
    if (!bytesOfVariant(bufIn, bytes)) return E_FAIL;
    std::vector<BYTE> reversed(bytes.rbegin(), bytes.rend());
    variantFromBytes(bufOut, reversed);
    *xmlOut = bstrAlloc(std::u16string(bstrView(xmlIn)) + u"!");
    return PLXHAL_LLD_FAILED;
  }
  // Accepts boundaries 1 to 6 and compares the second string with case, so "None" passes and
  // "none" does not.
  HRESULT Read(BSTR raster, BSTR meta, LONG boundary) override {
    if (!raster || bstrView(meta) != u"None") return E_INVALIDARG;
    return boundary < 1 || boundary > 6 ? PLXHAL_E_SESSION_LEVEL : S_OK;
  }
};

// The class object: refuses aggregation, each object one EchoHal.
IClassFactory* NewEchoFactory() {
  return new ClassObject([](IUnknown*, REFIID iid, void** object) { return queryNew(new EchoHal, iid, object); });
}

// The parent creates both events before it forks, so the child can open them by name. The child
// registers its class and then signals ready; the parent activates the object, makes its calls and
// signals quit.
TEST(PLXHALAcrossProcesses, ArgumentsAndResultsCrossTheSocket) {
  testsupport::TempMachineRoot root;
  plx::registerPLXHALMarshaller();
  Event ready = Event::create(true, false, u"Global\\PLXHALTestServerReady");
  Event quit = Event::create(true, false, u"Global\\PLXHALTestServerQuit");
  testsupport::ForkedChild server([] {
    ApartmentScope apartment(COINIT_APARTMENTTHREADED);
    IClassFactory* factory = NewEchoFactory();
    DWORD cookie = 0;
    const HRESULT hr =
        registerClassObject(CLSID_PLXHALFL5180_3, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) return 1;
    Event::open(u"Global\\PLXHALTestServerReady").set();
    // Calls are served on this apartment thread while it pumps, so a plain blocking wait would
    // leave the client without answers. The limit of 60 seconds ends the child even if the parent
    // stops early.
    pumpingWait({Event::open(u"Global\\PLXHALTestServerQuit")}, 60000);
    revokeClassObject(cookie);
    return 0;
  });
  // Activation must not start before the class is registered, hence the wait; it also fails the
  // test if the child never gets that far.
  ASSERT_TRUE(wait(ready, 30000).acquired());

  {
    // Declared before the interface pointer so that the pointer is released while the apartment is
    // still open. The block ends before quit is signalled, so that release still finds the server
    // running.
    ApartmentScope apartment(COINIT_MULTITHREADED);
    ComPtr<IPLXHAL> hal;
    ASSERT_EQ(createInstance(CLSID_PLXHALFL5180_3, nullptr, CLSCTX_LOCAL_SERVER, IID_IPLXHAL, hal.putVoid()), S_OK);

    LONG status = 5;
    EXPECT_EQ(hal->LockScanner(42, &status, 1000), ERROR_BUSY);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hal->LockScanner(42, nullptr, 1000), E_INVALIDARG);
    status = 5;
    EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
    EXPECT_EQ(status, 0);

    Variant in, out;
    const std::vector<BYTE> sent = {1, 2, 3};
    variantFromBytes(&in, sent);
    BSTR xml = nullptr;
    // An empty but non-null string: the server appends "!" to it, so exactly "!" must come back.
    CComBSTR text(u"");
    EXPECT_EQ(hal->Control(PLXHAL_CC_WRITE_TO_LCD, text, &xml, &in, &out), PLXHAL_LLD_FAILED);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(bstrView(xml), u"!");
    bstrFree(xml);
    std::vector<BYTE> back;
    ASSERT_TRUE(bytesOfVariant(&out, back));
    EXPECT_EQ(back, (std::vector<BYTE>{3, 2, 1}));
    EXPECT_EQ(hal->Control(PLXHAL_CC_WRITE_TO_LCD, text, nullptr, &in, &out), E_FAIL);

    CComBSTR raster(u"Global\\RasterBlocks_1"), none(u"None"), lower(u"none");
    EXPECT_EQ(hal->Read(raster, none, 3), S_OK);
    EXPECT_EQ(hal->Read(raster, none, 7), PLXHAL_E_SESSION_LEVEL);
    EXPECT_EQ(hal->Read(raster, lower, 3), E_INVALIDARG);
    EXPECT_EQ(hal->Read(nullptr, none, 3), E_INVALIDARG);
  }
  quit.set();
  // Zero means that registration succeeded and the child left through its normal path.
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
