// The module object as a source module of the pipeline, with the memory manager's real
// objects and a recording service: configuration, the metadata buffer, one read per
// payload with its metadata handed on, the host's cancel, named buffers and the panel path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/ClassIds.h"
#include "common/MSXML6StoreSTL.h"
#include "inproc/tests/InProcObjectTest.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/ClassObject.h"
#include "platform/plx/memmgr/MemoryManagerObjects.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::plx;
using inproctest::MakeMeta;
using inproctest::MetaScript;
using plat::com::ComPtr;

// The host's callback: answers whether the host wants to cancel.
class HostCallback final : public plat::com::RefCounted<plat::com::EmptyDispatch<IPLXModuleCallback>> {
 public:
  // The out pointer is cleared before the interface is matched, so a refused request leaves null
  // there and not a stale value.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IPLXModuleCallback)
      return plat::com::handOut(static_cast<IPLXModuleCallback*>(this), object);
    return E_NOINTERFACE;
  }
  HRESULT Progress(LONG) override { return S_OK; }
  HRESULT Status(BSTR) override { return S_OK; }
  HRESULT Error(HRESULT, BSTR) override { return S_OK; }
  HRESULT PayloadProduced(IUnknown*) override { return S_OK; }
  HRESULT get_JobId(LONG* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT get_Paused(VARIANT_BOOL* paused) override {
    *paused = VARIANT_FALSE;
    return S_OK;
  }
  // The flag and the returned HRESULT are set independently, so a test can have the question
  // itself fail while the flag still says no. Each call counts in asked, whatever it answers.
  HRESULT get_CancelWanted(VARIANT_BOOL* cancel) override {
    ++asked;
    *cancel = cancelWanted ? VARIANT_TRUE : VARIANT_FALSE;
    return answer;
  }
  bool cancelWanted = false;
  HRESULT answer = S_OK;
  // Shows which of several callbacks the module consulted, and how often.
  int asked = 0;
};

// A metadata buffer over a real one whose map of the header alone, or whose name, can
// be made to fail.
class FaultyBuffer final : public plat::com::RefCounted<plat::com::EmptyDispatch<IVBuffer>> {
 public:
  explicit FaultyBuffer(ComPtr<IVBuffer> real) : m_real(std::move(real)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IVBuffer)
      return plat::com::handOut(static_cast<IVBuffer*>(this), object);
    return E_NOINTERFACE;
  }
  // A failing name returns before anything is written, so the caller's BSTR stays as it was.
  HRESULT get_Name(BSTR* name) override { return failName ? E_HANDLE : m_real->get_Name(name); }
  HRESULT Open(BSTR name) override { return m_real->Open(name); }
  HRESULT Allocate(ULONGLONG size, BSTR prefix) override { return m_real->Allocate(size, prefix); }
  HRESULT Close() override { return m_real->Close(); }
  // Only a map of exactly the header's size fails; a map of any other size still reaches the real
  // buffer. E_OUTOFMEMORY is 0x8007000E, the code the log line is later checked for.
  HRESULT Map(ULONGLONG offset, ULONGLONG size, void** pointer) override {
    if (failHeaderMap && size == sizeof(MetaBufferHeader)) return E_OUTOFMEMORY;
    return m_real->Map(offset, size, pointer);
  }
  HRESULT Unmap(void* pointer) override { return m_real->Unmap(pointer); }
  HRESULT get_Size(ULONGLONG* size) override { return m_real->get_Size(size); }

  // Both faults start switched off, so that Configure meets a working buffer; a test turns one on
  // afterwards.
  bool failHeaderMap = false;
  bool failName = false;

 private:
  ComPtr<IVBuffer> m_real;
};

// A copy of what a payload holds after Produce, taken by contentOf so that tests can compare plain
// values.
struct PayloadContent {
  std::u16string text;
  std::vector<BYTE> extra1, extra2;
  LONG boundary = 0;
};

class Pipeline : public inproctest::InProcObjectTest<5> {
 protected:
  void SetUp() override {
    // The classes are registered before the base set-up runs. If that fails, ASSERT leaves SetUp
    // at once and gtest skips the test body, though TearDown still runs.
    ASSERT_EQ(registerMemoryManagerClasses(plat::toUtf16(PLX_MEMMGR_PATH)), S_OK);
    InProcObjectTest::SetUp();
  }
  void TearDown() override {
    // Drops the fixture's own reference. A test that puts another object in callback, or sets it
    // to null, has to release the earlier one itself.
    if (callback) callback->Release();
    InProcObjectTest::TearDown();
  }

  // Brings the module to the state where Produce is let through: connected to the service class
  // named in the XML, then locked. Without the lock Produce answers PLXHAL_E_LOCK_REQUIRED. An
  // ASSERT that fails in here ends only this helper, not the calling test.
  void connectAndLock() {
    CComBSTR xml(u"<HAL_CLSID>" + plat::guidToString(kPLXHALFL5180Classes[kServiceDigit]) + u"</HAL_CLSID>");
    BSTR out = nullptr;
    plat::com::Variant a, b;
    ASSERT_EQ(module().raw_Control(PLXHAL_CC_CONNECT, xml.m_str, &out, &a, &b), S_OK);
    LONG status = 0;
    ASSERT_EQ(module().raw_LockScanner(99, &status, 100), S_OK);
  }
  // Hands over whatever callback holds at the moment of the call. It is null unless the test set
  // it earlier, so most tests run without a host to ask.
  HRESULT configure(IUnknown* precursor = nullptr, const char16_t* settings = u"<Settings/>") {
    CComBSTR text(settings);
    return module().Configure(nullptr, precursor, nullptr, callback, text.m_str);
  }
  // Gives a payload with a raster buffer behind it; an object that skips Allocate is refused by
  // Produce. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value, hence the explicit null check after creation.
  ComPtr<IRasterBlocks> makePayload() {
    ComPtr<IRasterBlocks> blocks;
    EXPECT_EQ(plat::com::createInstance(CLSID_RasterBlocks, nullptr, plat::com::CLSCTX_INPROC_SERVER, IID_IRasterBlocks,
                                        blocks.putVoid()),
              S_OK);
    if (!blocks) return blocks;
    EXPECT_EQ(blocks->Allocate(4096, 2), S_OK);
    EXPECT_EQ(blocks->FirstBlock(), S_OK);
    return blocks;
  }
  // Reads the payload back through its public interfaces: text and boundary from the descriptor,
  // extra data from the raster blocks.
  static PayloadContent contentOf(IRasterBlocks* blocks) {
    PayloadContent c;
    ComPtr<IRasterBlockDescriptor> d;
    EXPECT_EQ(blocks->QueryInterface(IID_IRasterBlockDescriptor, d.putVoid()), S_OK);
    CComBSTR text;
    d->get_MetadataText(&text);
    c.text = std::u16string(text.view());
    d->get_Boundary(&c.boundary);
    ULONGLONG n = 0;
    // Each block of extra data is read in two steps, size first and then bytes into a vector of
    // that size. With size 0 the second call is skipped, and the vector stays empty.
    blocks->get_ExtraData1Size(&n);
    c.extra1.resize(n);
    if (n) blocks->GetExtraData1(c.extra1.data(), n);
    blocks->get_ExtraData2Size(&n);
    c.extra2.resize(n);
    if (n) blocks->GetExtraData2(c.extra2.data(), n);
    return c;
  }
  // The payload was handed no metadata: no text and no extra data.
  static void expectNoMetadata(IRasterBlocks* blocks) {
    const PayloadContent got = contentOf(blocks);
    EXPECT_TRUE(got.text.empty());
    EXPECT_TRUE(got.extra1.empty());
    EXPECT_TRUE(got.extra2.empty());
  }

  // Configures with the metadata buffer made as a FaultyBuffer over a real buffer.
  FaultyBuffer* configureWithFaultyBuffer() {
    // The real buffer is created first, while CLSID_VBuffer still leads to the memory manager's
    // own class.
    ComPtr<IVBuffer> real;
    EXPECT_EQ(plat::com::createInstance(CLSID_VBuffer, nullptr, plat::com::CLSCTX_INPROC_SERVER, IID_IVBuffer,
                                        real.putVoid()),
              S_OK);
    if (!real) return nullptr;
    auto* faulty = new FaultyBuffer(std::move(real));
    // The class object makes nothing new: each request is answered with an interface of the one
    // faulty object, so the test keeps a pointer to the very buffer the module uses.
    IClassFactory* factory = new plat::com::ClassObject(
        [faulty](IUnknown*, REFIID iid, void** object) { return faulty->QueryInterface(iid, object); });
    DWORD cookie = 0;
    EXPECT_EQ(plat::com::registerClassObject(CLSID_VBuffer, factory, plat::com::CLSCTX_INPROC_SERVER,
                                             plat::com::REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    // The faulty class is registered only for the length of this call. Once it is revoked, later
    // users of CLSID_VBuffer get real buffers again. The result is checked after the clean-up, so
    // a failure leaves no registration behind.
    const HRESULT configured = configure();
    plat::com::revokeClassObject(cookie);
    factory->Release();
    EXPECT_EQ(configured, S_OK);
    return faulty;  // the module holds it; this reference is the test's
  }

  // An owning raw pointer. It must be set before configure() is called, since that is when the
  // module receives it.
  HostCallback* callback = nullptr;
};

TEST_F(Pipeline, ConfigureRefusesAPrecursorOrMissingSettingsAndSendsNothing) {
  connectAndLock();
  // Counted after connecting and locking, because the lock is itself a recorded call. An equal
  // count at the end shows that both refusals came before anything was sent.
  const auto before = service.calls().size();
  // Any COM object serves as a precursor here, since the refusal depends only on one being passed.
  HostCallback* precursor = new HostCallback;
  EXPECT_EQ(configure(precursor), E_INVALIDARG);
  precursor->Release();
  EXPECT_TRUE(logged(u"Source module with a Precursor is not a valid configuration"));
  EXPECT_EQ(configure(nullptr, nullptr), E_INVALIDARG);
  EXPECT_TRUE(logged(u"No configuration information provided"));
  EXPECT_EQ(service.calls().size(), before);
}

TEST_F(Pipeline, ConfigureSendsTheSettingsAndSetsUpTheMetadataBufferOnce) {
  connectAndLock();
  ASSERT_EQ(configure(nullptr, u"<Scanner><A>1</A></Scanner>"), S_OK);
  // The settings text must arrive at the service unchanged, as the input of the last Control call.
  const auto set = service.callsOf("Control").back();
  EXPECT_EQ(set.code, PLXHAL_CC_SET_CURRENT);
  EXPECT_EQ(set.xmlIn, u"<Scanner><A>1</A></Scanner>");

  auto payload = makePayload();
  ASSERT_EQ(module().Produce(payload.get()), S_OK);
  // Configuring a second time must keep the metadata buffer of the first time; the two reads show
  // it by carrying the same buffer name.
  ASSERT_EQ(configure(), S_OK);
  ASSERT_EQ(module().Produce(payload.get()), S_OK);
  const auto reads = service.callsOf("Read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_NE(reads[0].meta.find(u"Meta"), std::u16string::npos) << plat::toUtf8(reads[0].meta);
  EXPECT_EQ(reads[0].meta, reads[1].meta);  // the same buffer, reused
  // For a recorded Read, code holds the session boundary argument, xmlIn the raster buffer's name
  // and meta the metadata buffer's name.
  EXPECT_EQ(reads[0].code, 3);
  CComBSTR rasterName;
  ComPtr<IVBuffer> raster;
  // The name is asked of the payload's own buffer, which ties the read to this payload and not
  // just to some buffer.
  ASSERT_EQ(payload->GetVBuffer(IID_IVBuffer, raster.putVoid()), S_OK);
  raster->get_Name(&rasterName);
  EXPECT_EQ(reads[0].xmlIn, rasterName.view());
}

TEST_F(Pipeline, FailedSettingsAreReportedButTheBufferIsStillMade) {
  connectAndLock();
  // Each failure code has to come back from Configure as it is, whether it is a service code, a
  // plain number such as ERROR_BUSY or a general HRESULT.
  for (HRESULT answer : {PLXHAL_LLD_FAILED, ERROR_BUSY, E_FAIL}) {
    SCOPED_TRACE(answer);
    service.answerControl(PLXHAL_CC_SET_CURRENT, answer);
    EXPECT_EQ(configure(), answer);
    EXPECT_TRUE(logged(u"Failed setting current HAL Configuration"));
  }
  // 0x80004005 is E_FAIL, the last answer of the loop, so this line comes from its third round.
  EXPECT_TRUE(logged(u"SendHALControl Exception caught. Error = 0x80004005, Description: Unspecified error"));
  auto payload = makePayload();
  module().Produce(payload.get());
  // A name other than None shows that a metadata buffer exists although none of the three
  // Configure calls succeeded. What Produce returned does not matter here.
  EXPECT_NE(service.callsOf("Read").back().meta, u"None");
}

TEST_F(Pipeline, ProduceBeforeConfigureReadsWithoutMetadata) {
  connectAndLock();
  auto payload = makePayload();
  EXPECT_EQ(module().Produce(payload.get()), S_OK);
  ASSERT_EQ(service.callsOf("Read").size(), 1u);
  // None is the text sent in place of a buffer name when there is no metadata buffer to write to.
  // The recording service then writes nothing either.
  EXPECT_EQ(service.callsOf("Read")[0].meta, u"None");
  const PayloadContent c = contentOf(payload.get());
  EXPECT_TRUE(c.text.empty());
  EXPECT_TRUE(c.extra1.empty());
  EXPECT_TRUE(c.extra2.empty());
}

TEST_F(Pipeline, MetadataGoesToThePayloadByDataKind) {
  struct Case {
    std::uint64_t kind;
    std::size_t length;
    std::size_t toFirst, toSecond;
  };
  // Kind 0 sends all data to the first block, kind 1 to the second, and kind 2 splits it in half
  // with an odd byte going to the second: 7 bytes give 3 and 4. Kind 3 hands on no data, though
  // the text still arrives.
  const Case cases[] = {
      {0, 8, 8, 0}, {1, 8, 0, 8}, {2, 10, 5, 5}, {2, 7, 3, 4}, {3, 8, 0, 0}, {2, 0, 0, 0}, {0, 0, 0, 0},
  };
  connectAndLock();
  ASSERT_EQ(configure(), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " length " << c.length);
    std::vector<BYTE> data(c.length);
    // Rising values make each byte tell its place, so a wrong split or a swapped half shows up in
    // the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = BYTE(0xA0 + i);
    service.writeOnRead(MakeMeta(u"<Operation><Result/></Operation>", data, c.kind));
    auto payload = makePayload();
    ASSERT_EQ(module().Produce(payload.get()), S_OK);
    const PayloadContent got = contentOf(payload.get());
    EXPECT_EQ(got.text, u"<Operation><Result/></Operation>");
    EXPECT_EQ(got.extra1, std::vector<BYTE>(data.begin(), data.begin() + c.toFirst));
    // The second part is counted from the end. For kind 2 with 7 bytes the first block must be A0
    // to A2 and the second A3 to A6, with nothing lost or doubled.
    EXPECT_EQ(got.extra2, std::vector<BYTE>(data.end() - c.toSecond, data.end()));
  }
}

TEST_F(Pipeline, MetadataOfAFailedReadStillReachesThePayload) {
  connectAndLock();
  ASSERT_EQ(configure(), S_OK);
  service.answer("Read", PLXHAL_LLD_FAILED);
  // The service writes its metadata whatever the read answers, so the buffer is filled although
  // the call fails. The error must be returned and the metadata handed on as well; the two data
  // bytes split one to each block.
  service.writeOnRead(MakeMeta(u"<Operation><Result Error=\"1\"/></Operation>", {1, 2}, 2));
  auto payload = makePayload();
  EXPECT_EQ(module().Produce(payload.get()), PLXHAL_LLD_FAILED);
  const PayloadContent got = contentOf(payload.get());
  EXPECT_EQ(got.text, u"<Operation><Result Error=\"1\"/></Operation>");
  EXPECT_EQ(got.extra1, std::vector<BYTE>{1});
  EXPECT_EQ(got.extra2, std::vector<BYTE>{2});
}

TEST_F(Pipeline, AReadThatWritesNothingHandsOnNoEarlierMetadata) {
  connectAndLock();
  ASSERT_EQ(configure(), S_OK);
  service.writeOnRead(MakeMeta(u"<Operation>page 1</Operation>", {9, 9, 9, 9}, 2));
  auto first = makePayload();
  ASSERT_EQ(module().Produce(first.get()), S_OK);
  EXPECT_EQ(contentOf(first.get()).text, u"<Operation>page 1</Operation>");

  // From here the service leaves the buffer alone, so page 1 would still be found in it unless the
  // module clears the header before each read.
  service.writeOnRead(std::nullopt);
  service.answer("Read", E_FAIL);
  auto second = makePayload();
  EXPECT_EQ(module().Produce(second.get()), E_FAIL);
  expectNoMetadata(second.get());

  // Refused by the module itself (no lock): nothing either.
  LONG status = 0;
  // Without the lock the module refuses before it reads, and the payload must still not be given
  // what an earlier page left.
  ASSERT_EQ(module().raw_UnlockScanner(&status), S_OK);
  auto third = makePayload();
  EXPECT_EQ(module().Produce(third.get()), PLXHAL_E_LOCK_REQUIRED);
  EXPECT_TRUE(contentOf(third.get()).text.empty());
}

TEST_F(Pipeline, AFailedHeaderClearIsLoggedAndThePageIsReadWithoutMetadata) {
  connectAndLock();
  FaultyBuffer* buffer = configureWithFaultyBuffer();
  ASSERT_NE(buffer, nullptr);
  // A first page leaves its metadata in the buffer.
  service.writeOnRead(MakeMeta(u"<Operation>first</Operation>", {4, 2}, 2));
  auto first = makePayload();
  ASSERT_EQ(module().Produce(first.get()), S_OK);
  ASSERT_EQ(contentOf(first.get()).text, u"<Operation>first</Operation>");
  // Turned on only now: the first page needed a working buffer so that there is old metadata that
  // could leak into later payloads.
  buffer->failHeaderMap = true;
  // The failed clear must not change the outcome of the read, so Produce returns the service's
  // answer in both rounds, good or bad.
  for (HRESULT answer : {S_OK, PLXHAL_LLD_FAILED}) {
    SCOPED_TRACE(answer);
    // The log is emptied so that the line found below belongs to this round and not to the one
    // before.
    sink.sink->clear();
    service.answer("Read", answer);
    // The first page's metadata must not reach the payloads that follow.
    auto payload = makePayload();
    EXPECT_EQ(module().Produce(payload.get()), answer);
    EXPECT_TRUE(logged(u"Couldn't clear the Meta Data Buffer header. Error = 0x8007000E"));
    const auto reads = service.callsOf("Read");
    ASSERT_FALSE(reads.empty());
    // The module must withhold the buffer's name for this page. The service then writes nothing,
    // and anything reaching the payload could only be the first page's metadata.
    EXPECT_EQ(reads.back().meta, u"None");
    expectNoMetadata(payload.get());
  }
  // One read for the first page and one for each of the two rounds: a failed clear does not stop
  // the page from being read.
  EXPECT_EQ(service.callsOf("Read").size(), 3u);
  buffer->Release();
}

TEST_F(Pipeline, AMetadataBufferWithoutANameIsReadAsNone) {
  connectAndLock();
  FaultyBuffer* buffer = configureWithFaultyBuffer();
  ASSERT_NE(buffer, nullptr);
  // The fault is set after Configure has succeeded, so the test relies on the name being asked for
  // while producing.
  buffer->failName = true;
  auto payload = makePayload();
  EXPECT_EQ(module().Produce(payload.get()), S_OK);
  const auto reads = service.callsOf("Read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].meta, u"None");
  expectNoMetadata(payload.get());
  buffer->Release();
}

TEST_F(Pipeline, ABadMetadataHeaderIsLoggedAndNothingIsHandedOn) {
  // Builds a well-formed script and then overwrites its five header numbers. For abc and four data
  // bytes the correct header is 40, 8, 48, 4, 2, so each case below differs from that where its
  // label says.
  const auto withHeader = [](std::uint64_t textOffset, std::uint64_t textLength, std::uint64_t dataOffset,
                             std::uint64_t dataLength, std::uint64_t kind, bool terminate = true) {
    MetaScript m = MakeMeta(u"abc", {1, 2, 3, 4}, 2);
    const std::uint64_t h[5] = {textOffset, textLength, dataOffset, dataLength, kind};
    std::memcpy(m.bytes.data(), h, sizeof h);
    // The text takes bytes 40 to 47, and its terminating zero is the last two of them, 46 and 47.
    // Filling these leaves a text of the right length without an end.
    if (!terminate) std::memset(m.bytes.data() + 40 + 6, 'x', 2);
    return m;
  };
  struct Case {
    const char* what;
    MetaScript meta;
  };
  // The wrapping cases are lengths whose end overflows 64 bits to a small number: 40 plus the text
  // length gives 19, and 48 plus the data length gives 47. A check that only adds offset and
  // length would accept them. Text at offset 8 would overlap the 40-byte header.
  const Case cases[] = {
      {"text beyond the buffer", withHeader(0x100000 - 4, 8, 48, 4, 2)},
      {"text length wrapping", withHeader(40, ~std::uint64_t(0) - 20, 48, 4, 2)},
      {"text inside the header", withHeader(8, 8, 48, 4, 2)},
      {"odd text length", withHeader(40, 7, 48, 4, 2)},
      {"no terminating zero", withHeader(40, 8, 48, 4, 2, false)},
      {"data beyond the buffer", withHeader(40, 8, 0x100000 - 2, 4, 2)},
      {"data length wrapping", withHeader(40, 8, 48, ~std::uint64_t(0), 0)},
  };
  connectAndLock();
  ASSERT_EQ(configure(), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink.sink->clear();
    service.writeOnRead(c.meta);
    auto payload = makePayload();
    EXPECT_EQ(module().Produce(payload.get()), S_OK);
    // Nothing is handed on in part: when only the data range is bad, the valid text is held back
    // too. The read itself still counts as successful.
    expectNoMetadata(payload.get());
    EXPECT_TRUE(logged(u"Meta Data Buffer header is invalid; no meta data handed to the payload"));
  }
}

TEST_F(Pipeline, HostCancelEndsTheJobOnTheDeviceAndMarksThePayload) {
  callback = new HostCallback;
  connectAndLock();
  ASSERT_EQ(configure(), S_OK);
  auto payload = makePayload();
  ASSERT_EQ(module().Produce(payload.get()), S_OK);
  // The host is asked once per Produce, and an answer of no sends no cancel to the device.
  EXPECT_EQ(callback->asked, 1);
  EXPECT_NE(service.calls().back().code, PLXHAL_CC_CANCEL_OPERATION);

  callback->cancelWanted = true;
  EXPECT_EQ(module().Produce(payload.get()), E_ABORT);
  // calls() returns a copy of the list, so the entry is copied out of it; a reference into that
  // temporary would dangle.
  const auto last = service.calls().back();
  EXPECT_EQ(last.method, "Control");
  EXPECT_EQ(last.code, PLXHAL_CC_CANCEL_OPERATION);
  EXPECT_EQ(contentOf(payload.get()).boundary, 6);

  callback->cancelWanted = false;
  // The flag says no but the call fails: the host's error must come back from Produce rather than
  // being read as leave to go on.
  callback->answer = E_UNEXPECTED;
  EXPECT_EQ(module().Produce(payload.get()), E_UNEXPECTED);
}

TEST_F(Pipeline, ConfigureReplacesTheCallbackWhenTheHostPassesAnother) {
  callback = new HostCallback;
  connectAndLock();
  ASSERT_EQ(configure(), S_OK);
  HostCallback* first = callback;
  callback = new HostCallback;
  ASSERT_EQ(configure(), S_OK);
  auto payload = makePayload();
  ASSERT_EQ(module().Produce(payload.get()), S_OK);
  // Only the callback of the latest Configure is asked; the first one must not be consulted again.
  EXPECT_EQ(first->asked, 0);
  EXPECT_EQ(callback->asked, 1);
  first->Release();
  // A callback object without the callback interface leaves none.
  HostCallback* keep = callback;
  callback = nullptr;
  ComPtr<IVBuffer> notACallback;
  ASSERT_EQ(plat::com::createInstance(CLSID_VBuffer, nullptr, plat::com::CLSCTX_INPROC_SERVER, IID_IVBuffer,
                                      notACallback.putVoid()),
            S_OK);
  CComBSTR settings(u"<S/>");
  // Configure accepts the object although it lacks the callback interface. The count staying at 1
  // below shows that the earlier callback was dropped rather than kept in use.
  ASSERT_EQ(module().Configure(nullptr, nullptr, nullptr, notACallback.get(), settings.m_str), S_OK);
  ASSERT_EQ(module().Produce(payload.get()), S_OK);
  EXPECT_EQ(keep->asked, 1);
  keep->Release();
}

TEST_F(Pipeline, ProduceRefusesAPayloadWithoutRasterBlocksOrBuffer) {
  connectAndLock();
  EXPECT_EQ(module().Produce(nullptr), E_INVALIDARG);
  // A valid COM object without the raster interface, to tell a wrong kind of payload from a null
  // one.
  HostCallback* notAPayload = new HostCallback;
  EXPECT_EQ(module().Produce(notAPayload), E_INVALIDARG);
  notAPayload->Release();
  EXPECT_TRUE(logged(u"The Payload is invalid"));
  // Created but never allocated, so it has the right interface and no buffer behind it.
  ComPtr<IRasterBlocks> empty;
  ASSERT_EQ(plat::com::createInstance(CLSID_RasterBlocks, nullptr, plat::com::CLSCTX_INPROC_SERVER, IID_IRasterBlocks,
                                      empty.putVoid()),
            S_OK);
  EXPECT_EQ(module().Produce(empty.get()), E_INVALIDARG);
  EXPECT_TRUE(logged(u"The Payload contains an invalid virtual buffer"));
  EXPECT_TRUE(service.callsOf("Read").empty());
}

TEST_F(Pipeline, NamedBufferRequestsCarryTheNameAsTextOnly) {
  connectAndLock();
  struct Case {
    std::u16string name;
    LONG size;
  };
  // The second name would, if pasted in as it is, close its element early and bring in a ReqSize
  // of 1 ahead of the real 77. The third holds the characters that XML reserves.
  const Case cases[] = {
      {u"PLXBuffer_12", 4096},
      {u"x</MMFName><ReqSize>1", 77},
      {u"a&b<c>\"d'", -1},
      {u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::toUtf8(c.name));
    CComBSTR name(c.name);
    ASSERT_EQ(module().CreateMMFile(name.m_str, c.size), S_OK);
    auto sent = service.calls().back();
    EXPECT_EQ(sent.code, PLXHAL_CC_ALLOCATEVBUFF);
    MSXML6StoreSTL request;
    // The request is parsed again instead of being compared as text, so the test checks what a
    // reader would get and not how the escaping is spelled.
    ASSERT_TRUE(request.ParseXML(sent.xmlIn.c_str()) && request.SeekRootNode());
    std::u16string got;
    ASSERT_TRUE(request.GetValue(u"/Parameters/MMFName", &got));
    EXPECT_EQ(got, c.name);
    ASSERT_TRUE(request.GetValue(u"/Parameters/ReqSize", &got));
    EXPECT_EQ(got, plat::toUtf16(std::to_string(c.size)));
    EXPECT_FALSE(request.SetContext(u"/Parameters/MMFName/ReqSize"));

    ASSERT_EQ(module().ReleaseMMFile(name.m_str), S_OK);
    sent = service.calls().back();
    EXPECT_EQ(sent.code, PLXHAL_CC_RELEASEVBUFF);
    ASSERT_TRUE(request.ParseXML(sent.xmlIn.c_str()) && request.SeekRootNode());
    ASSERT_TRUE(request.GetValue(u"/Parameters/MMFName", &got));
    EXPECT_EQ(got, c.name);
  }
  CComBSTR plain(u"Buf1");
  ASSERT_EQ(module().CreateMMFile(plain.m_str, 12), S_OK);
  // For a plain name the exact text is fixed too: element order, no white space and no
  // declaration.
  EXPECT_EQ(service.calls().back().xmlIn, u"<Parameters><MMFName>Buf1</MMFName><ReqSize>12</ReqSize></Parameters>");
  ASSERT_EQ(module().ReleaseMMFile(plain.m_str), S_OK);
  EXPECT_EQ(service.calls().back().xmlIn, u"<Parameters><MMFName>Buf1</MMFName></Parameters>");
  // A null name is not refused; it is sent as an empty element.
  EXPECT_EQ(module().CreateMMFile(nullptr, 5), S_OK);
  EXPECT_EQ(service.calls().back().xmlIn, u"<Parameters><MMFName></MMFName><ReqSize>5</ReqSize></Parameters>");
  EXPECT_TRUE(logged(u"CreateMMFile: strName = NULL, lReqSize = 5"));
  EXPECT_TRUE(logged(u"ReleaseMMFile: strName = Buf1"));
  service.answerControl(PLXHAL_CC_ALLOCATEVBUFF, HRESULT(0x80070050));
  EXPECT_EQ(module().CreateMMFile(plain.m_str, 12), HRESULT(0x80070050));
}

TEST_F(Pipeline, AnXmlAnswerToTheModulesOwnControlIsDropped) {
  connectAndLock();
  // Configure has no way to hand an answer text to its caller, so the text may only appear in the
  // log.
  service.answerControl(PLXHAL_CC_SET_CURRENT, S_OK, u"<Answer/>");
  EXPECT_EQ(configure(), S_OK);
  EXPECT_TRUE(logged(u"SendHALControl losing orphaned XML output: <Answer/>"));
}

TEST_F(Pipeline, PanelPathIsNotWrittenWhenTheModuleFileIsNotLoaded) {
  EXPECT_EQ(module().raw_DLLPath(nullptr), E_FAIL);
  // Starts as null so that the last check can show that nothing was written, even though the call
  // succeeds.
  BSTR path = nullptr;
  EXPECT_EQ(module().raw_DLLPath(&path), S_OK);
  EXPECT_EQ(path, nullptr);
}

TEST(DirectoryPart, CutsAfterTheLastSeparator) {
  // Both kinds of separator count and the separator itself is kept, so a file name can be appended
  // directly. Without a separator the result is empty, and a path that ends in one comes back
  // whole.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"C:\\Program Files\\Merrowind\\FL5180IP.dll", u"C:\\Program Files\\Merrowind\\"},
      {u"/opt/fl5180/FL5180IP.dll", u"/opt/fl5180/"},
      {u"FL5180IP.dll", u""},
      {u"C:\\", u"C:\\"},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(GetDirectoryPart(path), folder);
}

}  // namespace
