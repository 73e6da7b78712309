// IPLXHAL's proxy and stub: every argument kind makes the round trip through the wire
// encoding, null pointers and empty strings included, and the results come back as
// the object gave them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/plx/plxhal/PLXHALMarshal.h"

namespace {

using namespace plat;
using namespace plat::com;
using plat::plx::plxhalMarshaller;

// A server object that records what reached it and answers as scripted.
class RecordingHal final : public IPLXHAL {
 public:
  // Holds what the latest call delivered. The optionals keep a null pointer (no value) apart from
  // an empty string or an empty variant. A method sets just the members for its own arguments, so
  // the others still show an earlier call.
  struct Seen {
    LONG pid = 0, code = 0, boundary = 0;
    DWORD timeout = 0;
    bool statusGiven = false, xmlOutGiven = false;
    LONG statusIn = 0;
    std::optional<std::u16string> xmlIn, raster, meta;
    std::optional<Variant> bufIn, bufOut;
  };
  Seen seen;
  // Counts calls to the four scanner methods alone, so zero proves that the stub turned a call
  // away before it reached the object.
  int calls = 0;
  // Returned by all four scanner methods after the hooks have run, so a test can pair a failure
  // code with written outputs.
  HRESULT result = S_OK;
  // Each hook runs only if it is set and the caller passed a non-null pointer; without one the
  // argument stays exactly as it arrived.
  std::function<void(LONG*)> onStatus;
  std::function<void(BSTR*)> onXmlOut;
  std::function<void(VARIANT*)> onBufOut;

  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The object is a plain member of the fixture, so references are not counted and no Release can
  // destroy it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, char16_t**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

  HRESULT LockScanner(LONG pid, LONG* status, DWORD timeout) override {
    ++calls;
    seen.pid = pid;
    seen.timeout = timeout;
    takeStatus(status);
    return result;
  }
  HRESULT UnlockScanner(LONG* status) override {
    ++calls;
    takeStatus(status);
    return result;
  }
  HRESULT Control(LONG code, BSTR xmlIn, BSTR* xmlOut, VARIANT* bufIn, VARIANT* bufOut) override {
    ++calls;
    seen.code = code;
    seen.xmlIn = text(xmlIn);
    seen.xmlOutGiven = xmlOut != nullptr;
    // Both copies are cleared first; otherwise a null pointer in this call would leave the
    // previous call's variant in place and look like a delivered one.
    seen.bufIn.reset();
    seen.bufOut.reset();
    if (bufIn) seen.bufIn.emplace(copyOf(*bufIn));
    // Copied before the hook below writes to the same variant, so the record shows what arrived
    // and not the answer.
    if (bufOut) seen.bufOut.emplace(copyOf(*bufOut));
    if (xmlOut && onXmlOut) onXmlOut(xmlOut);
    if (bufOut && onBufOut) onBufOut(bufOut);
    return result;
  }
  HRESULT Read(BSTR raster, BSTR meta, LONG boundary) override {
    ++calls;
    seen.raster = text(raster);
    seen.meta = text(meta);
    seen.boundary = boundary;
    return result;
  }

 private:
  // A null string gives no value, while a string of length zero gives an engaged, empty one.
  static std::optional<std::u16string> text(BSTR s) {
    return s ? std::optional<std::u16string>(std::u16string(bstrView(s))) : std::nullopt;
  }
  static Variant copyOf(const VARIANT& v) {
    Variant c;
    variantCopy(&c, &v);
    return c;
  }
  // Notes the incoming value before the hook may overwrite it, which lets a test check both
  // directions of the in/out status.
  void takeStatus(LONG* status) {
    seen.statusGiven = status != nullptr;
    if (status) seen.statusIn = *status;
    if (status && onStatus) onStatus(status);
  }
};

// Carries each call through the stub as the socket transport does: encoded arguments
// in, encoded results out.
class Loopback final : public RemoteObject {
 public:
  explicit Loopback(IUnknown* target) : m_target(target) {}
  // Runs the registered stub on the encoded arguments and hands its output to the proxy as the
  // reply. The method's own result is returned beside the reply even if it is a failure, so
  // outputs written by a failing call still travel.
  HRESULT call(REFIID iid, std::uint32_t method, const WireWriter& args, WireReader& reply) override {
    const InterfaceMarshaller* m = findMarshaller(iid);
    if (!m) return E_NOINTERFACE;
    WireReader in(args.bytes());
    WireWriter out;
    const HRESULT hr = m->invokeStub(m_target, method, in, out);
    // A reply that could not be encoded must not be decoded, so the reader is marked failed and
    // the writer's status replaces the method's result.
    if (FAILED(out.status())) {
      reply.fail();
      return out.status();
    }
    reply = WireReader(out.take());
    return hr;
  }
  HRESULT queryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }

 private:
  // Borrowed without a reference; the target has to outlive the proxy that holds this transport.
  IUnknown* m_target;
};

class PLXHALMarshal : public ::testing::Test {
 protected:
  // The proxy is made from plxhalMarshaller(), but Loopback looks the stub up in the registry.
  // Comparing the two stubs first makes sure that the tests drive one matching pair.
  void SetUp() override {
    const InterfaceMarshaller* registered = findMarshaller(IID_IPLXHAL);
    ASSERT_NE(registered, nullptr);
    ASSERT_EQ(registered->invokeStub, plxhalMarshaller().invokeStub);
    proxy = ComPtr<IPLXHAL>::adopt(
        static_cast<IPLXHAL*>(plxhalMarshaller().createProxy(std::make_shared<Loopback>(&server))));
    ASSERT_TRUE(proxy);
  }
  // Declared before the proxy because members are destroyed in reverse order: the proxy and its
  // transport go while the server still exists.
  RecordingHal server;
  ComPtr<IPLXHAL> proxy;
};

Variant bytesVariant(std::vector<BYTE> bytes) {
  Variant v;
  variantFromBytes(&v, bytes);
  return v;
}

// The list mixes plain success, failure HRESULTs and positive codes such as ERROR_BUSY, which
// counts as success in the HRESULT sense. Each must come back as the same number from all four
// methods, not folded into S_OK or E_FAIL.
TEST_F(PLXHALMarshal, ResultsPassThroughUnchanged) {
  for (HRESULT r : {S_OK, S_FALSE, PLXHAL_LLD_FAILED, ERROR_BUSY, E_FAIL, E_INVALIDARG, E_NOTIMPL,
                    PLXHAL_E_LOCK_REQUIRED, PLXHAL_E_SESSION_LEVEL, HRESULT_FROM_WIN32(80)}) {
    server.result = r;
    LONG status = 0;
    CComBSTR out;
    Variant in, bufOut;
    EXPECT_EQ(proxy->LockScanner(1, &status, 0), r);
    EXPECT_EQ(proxy->UnlockScanner(&status), r);
    EXPECT_EQ(proxy->Control(7, nullptr, &out, &in, &bufOut), r);
    EXPECT_EQ(proxy->Read(nullptr, nullptr, 3), r);
  }
}

// The status travels both ways: 55 must reach the server and its 0 must replace the caller's
// value. The timeout with all bits set shows that the full unsigned range survives.
TEST_F(PLXHALMarshal, LockAndUnlockCarryTheStatusBothWays) {
  LONG status = 55;
  server.onStatus = [](LONG* s) { *s = 0; };
  EXPECT_EQ(proxy->LockScanner(0x1234, &status, 0xFFFFFFFFu), S_OK);
  EXPECT_EQ(server.seen.pid, 0x1234);
  EXPECT_EQ(server.seen.timeout, 0xFFFFFFFFu);
  EXPECT_EQ(server.seen.statusIn, 55);
  EXPECT_EQ(status, 0);

  // A status the server leaves alone stays as the caller had it.
  server.onStatus = nullptr;
  status = 9;
  EXPECT_EQ(proxy->UnlockScanner(&status), S_OK);
  EXPECT_EQ(status, 9);

  // Without a status pointer the server must see null too, not the address of a temporary made by
  // the stub.
  EXPECT_EQ(proxy->LockScanner(0, nullptr, 5), S_OK);
  EXPECT_FALSE(server.seen.statusGiven);
  EXPECT_EQ(proxy->UnlockScanner(nullptr), S_OK);
  EXPECT_FALSE(server.seen.statusGiven);
}

TEST_F(PLXHALMarshal, StringsKeepNullApartFromEmpty) {
  const struct {
    const char16_t* text;  // null: a null BSTR
  } cases[] = {{nullptr}, {u""}, {u"<Allocate><MemSize>1048576</MemSize></Allocate>"}, {u"\u00e9\u4e2d"}};
  for (const auto& c : cases) {
    // The same text goes through Control's XML argument and Read's raster argument, so both string
    // paths meet null, empty, markup and non-ASCII characters.
    CComBSTR in(c.text);
    CComBSTR raster(c.text), meta(u"None");
    BSTR out = nullptr;
    Variant a, b;
    ASSERT_EQ(proxy->Control(PLXHAL_CC_GET_CURRENT, in, &out, &a, &b), S_OK);
    ASSERT_EQ(server.seen.xmlIn.has_value(), c.text != nullptr);
    if (c.text) {
      EXPECT_EQ(*server.seen.xmlIn, c.text);
    }
    ASSERT_EQ(proxy->Read(raster, meta, 3), S_OK);
    ASSERT_EQ(server.seen.raster.has_value(), c.text != nullptr);
    if (c.text) {
      EXPECT_EQ(*server.seen.raster, c.text);
    }
    EXPECT_EQ(server.seen.meta, u"None");
    EXPECT_EQ(server.seen.boundary, 3);
  }
}

TEST_F(PLXHALMarshal, XmlOutComesBackOnlyWhenTheServerGivesOne) {
  const struct {
    const char16_t* answer;  // null: the server writes nothing
  } cases[] = {{nullptr}, {u""}, {u"<Buffer><Name>Global\\RasterBlocks_1</Name></Buffer>"}};
  for (const auto& c : cases) {
    server.onXmlOut = [&](BSTR* out) {
      if (c.answer) *out = bstrAlloc(c.answer);
    };
    // The out pointer starts at a string that the caller owns, which makes an unwanted write
    // visible.
    CComBSTR mine(u"caller's");
    BSTR out = mine.m_str;
    Variant a, b;
    ASSERT_EQ(proxy->Control(PLXHAL_CC_ALLOCATE_RBLOCKS, nullptr, &out, &a, &b), S_OK);
    EXPECT_TRUE(server.seen.xmlOutGiven);
    if (!c.answer) {
      // Compares pointers, not text: with no answer from the server, the caller's variable must
      // not even be replaced by an equal copy.
      EXPECT_EQ(out, mine.m_str);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bstrView(out), c.answer);
    // The returned string belongs to the caller and is freed here; the original is still owned by
    // mine, which frees it at the end of the pass.
    bstrFree(out);
  }
  Variant a, b;
  EXPECT_EQ(proxy->Control(PLXHAL_CC_RESERVED_01, nullptr, nullptr, &a, &b), S_OK);
  EXPECT_FALSE(server.seen.xmlOutGiven);
}

// Sends one variant of each kind through pvBufIn and compares by kind: strings by text, arrays by
// content and shape, the rest by their numeric bits.
TEST_F(PLXHALMarshal, InputVariantsArriveAsSent) {
  std::vector<Variant> inputs;
  inputs.emplace_back();  // VT_EMPTY
  Variant ui4;
  ui4.vt = VT_UI4, ui4.ulVal = 0xCAFEF00Du;
  inputs.push_back(ui4);
  Variant i4(LONG{-7});
  inputs.push_back(i4);
  Variant i8;
  i8.vt = VT_I8, i8.llVal = 0x0123456789ABCDEFll;
  inputs.push_back(i8);
  inputs.push_back(bytesVariant({}));
  inputs.push_back(bytesVariant({1, 2, 3, 0, 255}));
  Variant lowerBoundOne;  // kept as it is, so the service can refuse it
  lowerBoundOne.vt = VT_ARRAY | VT_UI1;
  lowerBoundOne.parray = safeArrayCreateVector(VT_UI1, 1, 3);
  inputs.push_back(lowerBoundOne);
  Variant text(std::u16string_view(u"not a number"));
  inputs.push_back(text);

  for (Variant& in : inputs) {
    CComBSTR out;
    Variant bufOut;
    ASSERT_EQ(proxy->Control(PLXHAL_CC_CONTROL, nullptr, &out, &in, &bufOut), S_OK);
    ASSERT_TRUE(server.seen.bufIn);
    const Variant& got = *server.seen.bufIn;
    ASSERT_EQ(got.vt, in.vt);
    if (in.vt == VT_BSTR) {
      EXPECT_EQ(bstrView(got.bstrVal), bstrView(in.bstrVal));
    } else if (in.vt & VT_ARRAY) {
      std::vector<BYTE> sent, arrived;
      ASSERT_TRUE(bytesOfVariant(&in, sent));
      ASSERT_TRUE(bytesOfVariant(&got, arrived));
      EXPECT_EQ(arrived, sent);
      // The byte comparison cannot tell an array starting at 1 from one starting at 0, so the
      // lower bound is checked separately.
      LONG lowerSent = 0, lowerArrived = 0;
      safeArrayGetLBound(in.parray, 1, &lowerSent);
      safeArrayGetLBound(got.parray, 1, &lowerArrived);
      EXPECT_EQ(lowerArrived, lowerSent);
      EXPECT_EQ(got.parray->cbElements, 1u);
      EXPECT_EQ(got.parray->cDims, 1u);
    } else {
      // For the types other than VT_I8 only the low 32 bits count, as the upper half of the union
      // is not part of the value. For example, LONG -7 is compared as 0xFFFFFFF9.
      EXPECT_EQ(got.llVal & (in.vt == VT_I8 ? ~0ll : 0xFFFFFFFFll), in.llVal & (in.vt == VT_I8 ? ~0ll : 0xFFFFFFFFll));
    }
  }
}

TEST_F(PLXHALMarshal, OutputVariantComesBackWhole) {
  // The service writes a 32-bit answer into the value of the caller's type...
  server.onBufOut = [](VARIANT* v) { v->ulVal = 2; };
  for (VARTYPE vt : {VT_I4, VT_UI4}) {
    Variant in, out;
    out.vt = vt;
    // 77 is the value that must arrive; the hook changes only ulVal to 2, so the type has to
    // return unchanged.
    out.ulVal = 77;
    CComBSTR xml;
    ASSERT_EQ(proxy->Control(PLXHAL_CC_POLL_BUTTON, nullptr, &xml, &in, &out), S_OK);
    EXPECT_EQ(server.seen.bufOut->vt, vt);
    EXPECT_EQ(server.seen.bufOut->ulVal, 77u);
    EXPECT_EQ(out.vt, vt);
    EXPECT_EQ(out.ulVal, 2u);
  }
  // ...or replaces it by a byte array.
  server.onBufOut = [](VARIANT* v) {
    const std::vector<BYTE> six = {9, 8, 7, 6, 5, 4};
    variantFromBytes(v, six);
  };
  // The output starts as VT_EMPTY and returns as a byte array, so the reply must carry the type as
  // well as the value.
  Variant in = bytesVariant({1}), out;
  CComBSTR xml;
  CComBSTR words(u"0x00000001 0x00000000 0x00000010 ");
  ASSERT_EQ(proxy->Control(PLXHAL_CC_PASS_THROUGH, words, &xml, &in, &out), S_OK);
  EXPECT_EQ(server.seen.bufOut->vt, VT_EMPTY);
  std::vector<BYTE> bytes;
  ASSERT_TRUE(bytesOfVariant(&out, bytes));
  EXPECT_EQ(bytes, (std::vector<BYTE>{9, 8, 7, 6, 5, 4}));
}

// Tries the buffer pointers both null and then one at a time, so a presence flag applied to the
// wrong argument would show. An empty variant still counts as given.
TEST_F(PLXHALMarshal, NullPointersStayNull) {
  server.result = E_FAIL;
  CComBSTR xml;
  Variant v;
  EXPECT_EQ(proxy->Control(PLXHAL_CC_RESERVED_01, nullptr, nullptr, nullptr, nullptr), E_FAIL);
  EXPECT_FALSE(server.seen.xmlOutGiven);
  EXPECT_FALSE(server.seen.bufIn);
  EXPECT_FALSE(server.seen.bufOut);
  EXPECT_EQ(proxy->Control(PLXHAL_CC_RESERVED_01, nullptr, &xml, nullptr, &v), E_FAIL);
  EXPECT_FALSE(server.seen.bufIn);
  EXPECT_TRUE(server.seen.bufOut);
  EXPECT_EQ(proxy->Control(PLXHAL_CC_RESERVED_01, nullptr, &xml, &v, nullptr), E_FAIL);
  EXPECT_TRUE(server.seen.bufIn);
  EXPECT_FALSE(server.seen.bufOut);
  EXPECT_EQ(server.seen.code, PLXHAL_CC_RESERVED_01);
}

// Argument lists that do not decode exactly never reach the object.
TEST_F(PLXHALMarshal, StubRefusesMalformedCalls) {
  const InterfaceMarshaller& m = plxhalMarshaller();
  // A well-formed Control call: code, null XML, an XML output wanted and neither buffer given. The
  // first three cases each spoil it in one way: a byte short, a byte too many, a bad presence
  // value.
  WireWriter full;
  full.putI32(PLXHAL_CC_STATUS);
  full.putBstr(nullptr);
  full.putPresent(true);
  full.putPresent(false);
  full.putPresent(false);
  std::vector<std::uint8_t> bytes = full.bytes();
  const struct {
    std::uint32_t method;
    std::vector<std::uint8_t> args;
  } cases[] = {
      {plx::kPLXHALControl, std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)},
      {plx::kPLXHALControl,
       [&] {
         auto b = bytes;
         b.push_back(0);
         return b;
       }()},
      {plx::kPLXHALControl,
       [&] {
         auto b = bytes;
         b[8] = 2;
         return b;
       }()},  // presence byte 2
      {plx::kPLXHALRead, {}},
      {plx::kPLXHALLockScanner, {1, 0, 0, 0}},
      {3, {}},
      {11, {}},
  };
  // The remaining cases give Read no arguments, give LockScanner four bytes and nothing after
  // them, and use the method numbers 3 and 11 on either side of the range 7 to 10.
  for (const auto& c : cases) {
    WireReader in(c.args);
    WireWriter reply;
    EXPECT_EQ(m.invokeStub(&server, c.method, in, reply), RPC_E_INVALID_DATA) << c.method;
  }
  EXPECT_EQ(server.calls, 0);
}

}  // namespace
