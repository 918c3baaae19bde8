// A C++ client of RaroreDoziri.dll in a real COM runtime: the exports and
// the class object with their counting, aggregation, the object's
// interfaces, early- and late-bound members, error information, and creation
// through the registry by CLSID and ProgID.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "raroredoziri/ErrorInfo.h"
#include "raroredoziri/Members.h"
#include "server_test_support.h"
#include "transport/tcp_peer.h"

namespace rd::test {
namespace {

// Initializes COM on the main thread in a single-threaded apartment before any suite runs, and
// uninitializes it after all of them. Each test below runs on that thread, so direct export calls
// and registry creation both see an initialized runtime.
class ComEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};
// A namespace-scope initializer registers the environment with gtest, which takes ownership of it
// and runs it around all tests. The returned pointer is not used again.
const auto* const kComEnvironment = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

// The status the server's members return on a range check or a null out pointer in these tests. It
// is written with a cast because the literal is outside the signed range of HRESULT.
constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFF);

// Fixture for everything that goes through the DLL's exports, with ServerDll::Get supplying the
// one shared loaded instance. On failure the helpers record a nonfatal failure and return an empty
// pointer, so the caller's own ASSERT stops the test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first because every later call goes through the loaded module; a failed load stops
    // the test before CanUnloadNow is reached.
    ASSERT_TRUE(dll().Loaded()) << "cannot load the server DLL";
    // Every test starts and ends with nothing alive and nothing locked.
    ASSERT_EQ(dll().CanUnloadNow(), S_OK);
  }
  // Checking again at the end makes a leaked object, class object reference or server lock fail
  // the test that caused it rather than the next test.
  void TearDown() override { EXPECT_EQ(dll().CanUnloadNow(), S_OK); }

  static ServerDll& dll() { return ServerDll::Get(); }

  static ComPtr<IClassFactory> Factory() {
    ComPtr<IClassFactory> factory;
    // Each call asks the export for a class object reference. In NewScale and NewDispatch the
    // ComPtr returned by Factory() is a temporary destroyed at the end of the full expression, so
    // only the created object stays counted.
    EXPECT_EQ(dll().GetClassObject(CLSID_Scale, IID_IClassFactory, factory.put_void()), S_OK);
    return factory;
  }
  static ComPtr<IScale> NewScale() {
    ComPtr<IScale> scale;
    EXPECT_EQ(Factory()->CreateInstance(nullptr, IID_IScale, scale.put_void()), S_OK);
    return scale;
  }
  static ComPtr<IDispatch> NewDispatch() {
    ComPtr<IDispatch> dispatch;
    // Asks CreateInstance for IDispatch directly, so late-bound tests start from the dispatch
    // interface without a QueryInterface through IScale.
    EXPECT_EQ(Factory()->CreateInstance(nullptr, IID_IDispatch, dispatch.put_void()), S_OK);
    return dispatch;
  }
};

// ---- Exports and the class object --------------------------------------------

TEST_F(ServerTest, ClassObjectIsCountedWhileHeld) {
  {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(dll().GetClassObject(CLSID_Scale, IID_IClassFactory, factory.put_void()), S_OK);
    // While this reference is held, the module refuses to unload.
    EXPECT_EQ(dll().CanUnloadNow(), S_FALSE);
    // AddRef and Release report the module's class reference count.
    EXPECT_EQ(factory->AddRef(), 2u);
    // Back to 1: only the ComPtr's reference remains.
    EXPECT_EQ(factory->Release(), 1u);
    ComPtr<IUnknown> unknown;
    // A second request made while the first reference is held returns the same class object rather
    // than a new one. The comparison works because IClassFactory derives from IUnknown alone.
    EXPECT_EQ(dll().GetClassObject(CLSID_Scale, IID_IUnknown, unknown.put_void()), S_OK);
    EXPECT_EQ(unknown.get(), static_cast<IUnknown*>(factory.get()));
  }
  // Both references were released at the closing brace, bringing the count to zero.
  EXPECT_EQ(dll().CanUnloadNow(), S_OK);
}

// Each case starts with a non-null out value so that the export is seen to clear it. CanUnloadNow
// is checked after every case to show that a refused request leaves no count behind.
TEST_F(ServerTest, GetClassObjectRefusals) {
  // An arbitrary GUID that no class in the server uses.
  const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* what;
    const GUID* clsid;
    const IID* iid;
    HRESULT status;
  } cases[] = {
      {"unknown class", &other, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"the IID of IScale as class", &IID_IScale, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"IDispatch from the class object", &CLSID_Scale, &IID_IDispatch, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // 1 is no valid pointer, so only an export that writes nullptr passes the check below.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(dll().GetClassObject(*c.clsid, *c.iid, &out), c.status) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_EQ(dll().CanUnloadNow(), S_OK) << c.what;
  }
}

TEST_F(ServerTest, ClassObjectAnswersOnlyUnknownAndClassFactory) {
  ComPtr<IClassFactory> factory = Factory();
  ComPtr<IUnknown> unknown;
  // Once obtained, the class object answers IUnknown through QueryInterface but refuses IDispatch,
  // the same refusal GetClassObject gives above.
  EXPECT_EQ(factory.As(unknown, IID_IUnknown), S_OK);
  ComPtr<IDispatch> dispatch;
  EXPECT_EQ(factory.As(dispatch, IID_IDispatch), E_NOINTERFACE);
  // On E_NOINTERFACE the out pointer is null, so the ComPtr stays empty.
  EXPECT_FALSE(dispatch);
}

TEST_F(ServerTest, ObjectsAreCountedUntilReleased) {
  ComPtr<IScale> scale = NewScale();
  ASSERT_TRUE(scale);
  // The created object alone keeps the module loaded: the class object used to make it was already
  // released inside NewScale.
  EXPECT_EQ(dll().CanUnloadNow(), S_FALSE);
  scale.reset();
  EXPECT_EQ(dll().CanUnloadNow(), S_OK);
}

TEST_F(ServerTest, CreateInstanceRefusals) {
  ComPtr<IClassFactory> factory = Factory();
  // A null out pointer is refused with E_POINTER.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IScale, nullptr), E_POINTER);
  // An interface the object lacks: nothing survives.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // Releasing the class object last shows that the failed creation left no object counted.
  factory.reset();
  EXPECT_EQ(dll().CanUnloadNow(), S_OK);
}

TEST_F(ServerTest, LockServerKeepsTheModule) {
  ComPtr<IClassFactory> factory = Factory();
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  // The raw pointer is still used after reset. The lock taken by LockServer(TRUE) goes with the
  // runtime's external lock on this object, which the next test drops with CoLockObjectExternal.
  IClassFactory* raw = factory.get();
  factory.reset();
  // With the lock held and no references left, the module still reports S_FALSE.
  EXPECT_EQ(dll().CanUnloadNow(), S_FALSE);
  EXPECT_EQ(raw->LockServer(FALSE), S_OK);
  EXPECT_EQ(dll().CanUnloadNow(), S_OK);
}

TEST_F(ServerTest, UnbalancedUnlockKeepsTheModuleUntilBalanced) {
  ComPtr<IClassFactory> factory = Factory();
  IClassFactory* raw = factory.get();
  factory.reset();
  raw->LockServer(FALSE);  // no lock to release: the count goes below zero
  // A negative module count also makes CanUnloadNow answer S_FALSE.
  EXPECT_EQ(dll().CanUnloadNow(), S_FALSE);
  // -1 plus this lock brings the module's count back to 0.
  raw->LockServer(TRUE);
  // The runtime's own external lock from that call is not the module's count:
  // drop it directly, the module's count is balanced already.
  CoLockObjectExternal(raw, FALSE, TRUE);
  EXPECT_EQ(dll().CanUnloadNow(), S_OK);
}

// ---- Aggregation ---------------------------------------------------------------

// A controlling unknown on the stack that counts what reaches it.
class Outer final : public IUnknown {
 public:
  // Every call is counted before it is answered, so a test can tell whether a query reached the
  // outer. IUnknown is answered by the outer itself, as aggregation's identity rule needs; any
  // other IID goes to the inner unknown once it is set.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    ++queries;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // Before inner is set, as in the refused creation below, every other IID fails with a null out
    // pointer.
    if (inner) return inner->QueryInterface(iid, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are plain and nothing is deleted at zero, because the object lives on the test's
  // stack.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

  // Starts at 1 for the stack owner, so 1 means no reference is outstanding.
  LONG refs = 1;
  int queries = 0;
  // The inner object's non-delegating unknown, set by the test after creation. It is not released
  // here: the test releases it itself.
  IUnknown* inner = nullptr;
};

TEST_F(ServerTest, AggregationOnlyThroughIUnknown) {
  Outer outer;
  void* out = reinterpret_cast<void*>(1);
  // With an outer unknown, asking for any interface other than IUnknown is refused. The out
  // pointer is cleared and the outer's count stays untouched, so no reference to the outer was
  // kept.
  EXPECT_EQ(Factory()->CreateInstance(&outer, IID_IScale, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(outer.refs, 1);
}

TEST_F(ServerTest, AggregatedObjectForwardsToTheOuterUnknown) {
  Outer outer;
  IUnknown* inner = nullptr;
  // IUnknown is the one interface an aggregating creator may ask for. What comes back is the
  // inner's non-delegating unknown, with its own count.
  ASSERT_EQ(Factory()->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)),
            S_OK);
  outer.inner = inner;
  EXPECT_EQ(outer.refs, 1);  // the inner object does not reference its outer

  // The inner unknown never delegates.
  IUnknown* same = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&same)), S_OK);
  EXPECT_EQ(same, inner);
  // Released through the inner unknown itself, so the inner's count drops, not the outer's.
  same->Release();

  // Its other interfaces do: the reference that QueryInterface adds is the
  // outer's, and QueryInterface through them reaches the outer.
  IScale* scale = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IScale, reinterpret_cast<void**>(&scale)), S_OK);
  // 1 for the stack owner plus 1 for the scale pointer.
  EXPECT_EQ(outer.refs, 2);
  // Snapshot of the query count, so only the next QueryInterface is measured.
  const int queries = outer.queries;
  IUnknown* identity = nullptr;
  ASSERT_EQ(scale->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  // The identity reached through a delegating interface is the outer, not the inner object.
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  EXPECT_EQ(outer.queries, queries + 1);
  identity->Release();

  // Members work as usual through the delegating interface, and the stored text belongs to the
  // inner object.
  Bstr text(u"COM3");
  EXPECT_EQ(scale->put_Connection(text.get()), S_OK);
  Bstr back;
  EXPECT_EQ(scale->get_Connection(back.put()), S_OK);
  EXPECT_EQ(back.str(), u"COM3");

  scale->Release();
  // Releasing through IScale lowers the outer's count, not the inner's.
  EXPECT_EQ(outer.refs, 1);
  EXPECT_EQ(dll().CanUnloadNow(), S_FALSE);  // the inner object is still alive
  // The last inner reference destroys the object, so TearDown then sees S_OK.
  EXPECT_EQ(inner->Release(), 0u);
}

// ---- The object's interfaces ---------------------------------------------------

TEST_F(ServerTest, QueryInterfaceTable) {
  ComPtr<IScale> scale = NewScale();
  ComPtr<IUnknown> identity;
  // The identity is taken once. Each supported IID must lead back to that same pointer, and each
  // refused IID must clear out.
  ASSERT_EQ(scale.As(identity, IID_IUnknown), S_OK);
  for (const IID* iid : {&IID_IScale, &IID_IDispatch, &IID_IProvideClassInfo,
                         &IID_ISupportErrorInfo, &IID_IUnknown}) {
    ComPtr<IUnknown> found;
    EXPECT_EQ(scale.As(found, *iid), S_OK);
    // Every interface leads back to the one identity.
    ComPtr<IUnknown> back;
    ASSERT_EQ(found.As(back, IID_IUnknown), S_OK);
    EXPECT_EQ(back.get(), identity.get());
  }
  for (const IID* iid : {&IID_IClassFactory, &IID_IConnectionPointContainer,
                         &IID_IProvideClassInfo2, &IID_IPersist}) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(scale->QueryInterface(*iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(ServerTest, SupportsErrorInfoForItsOwnInterfaces) {
  ComPtr<IScale> scale = NewScale();
  ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(scale.As(support, IID_ISupportErrorInfo), S_OK);
  for (const IID* iid : {&IID_IScale, &IID_IDispatch, &IID_IProvideClassInfo,
                         &IID_ISupportErrorInfo, &IID_IUnknown}) {
    // The same five interfaces that QueryInterface supports above answer S_OK here; the two
    // interfaces the object lacks answer S_FALSE.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(*iid), S_OK);
  }
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IClassFactory), S_FALSE);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IPersist), S_FALSE);
}

TEST_F(ServerTest, ProvidesClassInfoOfScale) {
  ComPtr<IScale> scale = NewScale();
  ComPtr<IProvideClassInfo> provide;
  ASSERT_EQ(scale.As(provide, IID_IProvideClassInfo), S_OK);
  ComPtr<ITypeInfo> info;
  // The coclass type info: its GUID is the CLSID, and its MEMBERID_NIL documentation name is the
  // class name. Each GetTypeAttr is paired with ReleaseTypeAttr.
  ASSERT_EQ(provide->GetClassInfo(info.put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(IsEqualGUID(attr->guid, CLSID_Scale));
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  info->ReleaseTypeAttr(attr);
  Bstr name;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(name.str(), u"Scale");
}

TEST_F(ServerTest, TwoObjectsAreIndependent) {
  ComPtr<IScale> first = NewScale();
  ComPtr<IScale> second = NewScale();
  // State belongs to each object: puts on the first leave the second with empty text and a tare of
  // 0.
  ASSERT_NE(first.get(), second.get());
  Bstr text(u"192.168.0.5");
  ASSERT_EQ(first->put_Connection(text.get()), S_OK);
  ASSERT_EQ(first->put_Tare(42), S_OK);
  Bstr other;
  ASSERT_EQ(second->get_Connection(other.put()), S_OK);
  EXPECT_EQ(other.str(), u"");
  LONG tare = -1;
  ASSERT_EQ(second->get_Tare(&tare), S_OK);
  EXPECT_EQ(tare, 0);
}

// ---- Members through the virtual table -----------------------------------------

TEST_F(ServerTest, EightBitPutOutOfRangeFailsWithErrorInformation) {
  ComPtr<IScale> scale = NewScale();
  // Screen is a signed 8-bit property: 127 is accepted here and -1 is refused below.
  ASSERT_EQ(scale->put_Screen(127), S_OK);
  // Clears the thread's error information, so what is read below comes from this failure.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(scale->put_Screen(-1), kUnexpected);
  // A later successful member leaves the error information in place.
  signed char screen = 0;
  ASSERT_EQ(scale->get_Screen(&screen), S_OK);
  // The refused put left the stored 127 unchanged.
  EXPECT_EQ(screen, 127);
  // The error information set by the failed put survived the successful get.
  const auto error = TakeErrorInfo();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, u"Range check error");
  EXPECT_EQ(error->source, u"RaroreDoziri.Scale");
  EXPECT_EQ(error->guid, kErrorGuid);
  EXPECT_EQ(error->help_context, 0);
}

TEST_F(ServerTest, NullOutPointerFailsAndRunsNothing) {
  ComPtr<IScale> scale = NewScale();
  struct Case {
    const char* member;
    HRESULT status;
  } cases[] = {
      {"get_Connection", scale->get_Connection(nullptr)},
      {"get_LabelFormat", scale->get_LabelFormat(nullptr)},
      {"get_Weight", scale->get_Weight(nullptr)},
      {"get_Lock3", scale->get_Lock3(nullptr)},
      {"ReadWeight", scale->ReadWeight(nullptr)},
      {"SetScreen", scale->SetScreen(nullptr)},
  };
  // The array initializer above has already made all six calls in order. Each must return
  // kUnexpected, and the error information left behind describes an invalid pointer.
  for (const Case& c : cases) EXPECT_EQ(c.status, kUnexpected) << c.member;
  const auto error = TakeErrorInfo();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, u"Invalid pointer");
}

TEST_F(ServerTest, TextPropertiesRoundTrip) {
  ComPtr<IScale> scale = NewScale();
  // Wide text is kept unchanged, embedded zero and all.
  const std::u16string wide(u"Gouda \u0416\u4e2d x\0y", 11);
  Bstr in(wide);
  ASSERT_EQ(scale->put_Goods(in.get()), S_OK);
  Bstr out;
  ASSERT_EQ(scale->get_Goods(out.put()), S_OK);
  EXPECT_EQ(out.str(), wide);
  // A null string stores empty text; a get returns a string, not null.
  ASSERT_EQ(scale->put_Goods(nullptr), S_OK);
  ASSERT_EQ(scale->get_Goods(out.put()), S_OK);
  EXPECT_NE(out.get(), nullptr);
  EXPECT_EQ(out.str(), u"");
  // 8-bit text goes through the code page: ASCII comes back as it was.
  Bstr label(u"LBL-42");
  ASSERT_EQ(scale->put_LabelFormatZ(label.get()), S_OK);
  ASSERT_EQ(scale->get_LabelFormatZ(out.put()), S_OK);
  EXPECT_EQ(out.str(), u"LBL-42");
}

// ---- Late binding --------------------------------------------------------------

HRESULT Put(IDispatch* dispatch, DISPID id, VARIANT value, WORD flags = DISPATCH_PROPERTYPUT,
            EXCEPINFO* exception = nullptr) {
  // Invoke needs a property put's single argument to be named DISPID_PROPERTYPUT. The VARIANT is a
  // shallow copy, so the caller's Variant still owns and frees any string in it.
  DISPID named = DISPID_PROPERTYPUT;
  // Field order: arguments, named DISPIDs, argument count, named count.
  DISPPARAMS params{&value, &named, 1, 1};
  return dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, nullptr, exception,
                          nullptr);
}

// Passes no arguments. The flags default to a property get, and methods are called through this
// helper with DISPATCH_METHOD.
HRESULT Get(IDispatch* dispatch, DISPID id, VARIANT* result, WORD flags = DISPATCH_PROPERTYGET) {
  DISPPARAMS params{nullptr, nullptr, 0, 0};
  return dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr,
                          nullptr);
}

// A distinct value for every property, so that a get that reaches another
// member's field shows.
void ValueFor(const MemberInfo& member, VARIANT* value) {
  // Each value is derived from the member's dispid. I1 gives dispid - 200, I4 gives -(dispid *
  // 1000 + 7), and text gives "V" followed by the dispid.
  VariantInit(value);
  switch (member.type) {
    case MemberType::I1:
      value->vt = VT_I1;
      // For an I1 property, dispid - 200 has to fit in a signed char.
      value->cVal = static_cast<CHAR>(member.dispid - 200);
      break;
    case MemberType::I4:
      value->vt = VT_I4;
      value->lVal = -(member.dispid * 1000 + 7);
      break;
    case MemberType::Bstr:
      value->vt = VT_BSTR;
      // The caller's Variant frees this string.
      value->bstrVal = SysAllocString((L"V" + std::to_wstring(member.dispid)).c_str());
      break;
  }
}

// Every writable property is put first and every readable one is read afterwards. A put that lands
// in another member's field then shows up as a mismatched value.
TEST_F(ServerTest, EveryPropertyThroughDispatchLandsInItsOwnField) {
  ComPtr<IDispatch> dispatch = NewDispatch();
  ASSERT_TRUE(dispatch);
  // Indexed by dispid, so every dispid in the table must be below 300.
  bool has_put[300] = {};
  for (const MemberInfo& m : MemberTable()) {
    if (m.kind != MemberKind::Put) continue;
    Variant value;
    ValueFor(m, &value);
    EXPECT_EQ(Put(dispatch.get(), m.dispid, value), S_OK) << m.name;
    has_put[m.dispid] = true;
  }
  for (const MemberInfo& m : MemberTable()) {
    if (m.kind != MemberKind::Get) continue;
    Variant result;
    ASSERT_EQ(Get(dispatch.get(), m.dispid, &result), S_OK) << m.name;
    Variant expected;
    if (has_put[m.dispid]) {
      ValueFor(m, &expected);
    } else {
      expected.vt = m.type == MemberType::I1 ? VT_I1 : VT_I4;  // gets only: still 0
    }
    ASSERT_EQ(result.vt, expected.vt) << m.name;
    switch (m.type) {
      case MemberType::I1:
        EXPECT_EQ(result.cVal, expected.cVal) << m.name;
        break;
      case MemberType::I4:
        EXPECT_EQ(result.lVal, expected.lVal) << m.name;
        break;
      case MemberType::Bstr:
        EXPECT_EQ(Text(result.bstrVal), Text(expected.bstrVal)) << m.name;
        break;
    }
  }
  // The virtual table reaches the same fields.
  ComPtr<IScale> scale;
  ASSERT_EQ(dispatch.As(scale, IID_IScale), S_OK);
  LONG tare = 0;
  ASSERT_EQ(scale->get_Tare(&tare), S_OK);
  // Tare has dispid 209: -(209 * 1000 + 7) = -209007.
  EXPECT_EQ(tare, -209007);
  signed char screen = 0;
  ASSERT_EQ(scale->get_Screen(&screen), S_OK);
  // Screen has dispid 208: 208 - 200 = 8.
  EXPECT_EQ(screen, 8);
  Bstr text;
  ASSERT_EQ(scale->get_Text(text.put()), S_OK);
  // Text has dispid 228, giving "V228".
  EXPECT_EQ(text.str(), u"V228");
}

TEST_F(ServerTest, EveryMethodThroughDispatchReportsNoConnection) {
  ComPtr<IDispatch> dispatch = NewDispatch();
  for (const MemberInfo& m : MemberTable()) {
    if (m.kind != MemberKind::Method) continue;
    Variant result;
    // Each method is invoked with no arguments. On a new object, which has no open connection,
    // each one returns S_OK with a VT_I4 result of 1.
    ASSERT_EQ(Get(dispatch.get(), m.dispid, &result, DISPATCH_METHOD), S_OK) << m.name;
    ASSERT_EQ(result.vt, VT_I4) << m.name;
    EXPECT_EQ(result.lVal, 1) << m.name;
  }
}

TEST_F(ServerTest, TypeInfoOfTheDispatchInterface) {
  ComPtr<IDispatch> first = NewDispatch();
  ComPtr<IDispatch> second = NewDispatch();
  UINT count = 0;
  ASSERT_EQ(first->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ITypeInfo* bad = reinterpret_cast<ITypeInfo*>(1);
  // Only index 0 exists. Index 1 is refused and the out pointer is cleared.
  EXPECT_EQ(first->GetTypeInfo(1, 0, &bad), DISP_E_BADINDEX);
  EXPECT_EQ(bad, nullptr);
  ComPtr<ITypeInfo> info, other;
  ASSERT_EQ(first->GetTypeInfo(0, 0, info.put()), S_OK);
  ASSERT_EQ(second->GetTypeInfo(0, 0, other.put()), S_OK);
  // Index 0 gives IScale's type info, the same pointer for two separate objects.
  EXPECT_EQ(info.get(), other.get());  // shared by all objects
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(IsEqualGUID(attr->guid, IID_IScale));
  info->ReleaseTypeAttr(attr);
}

TEST_F(ServerTest, NamesToDispids) {
  ComPtr<IDispatch> dispatch = NewDispatch();
  struct Case {
    const wchar_t* name;
    HRESULT status;
    DISPID id;
  } cases[] = {
      {L"ReadWeight", S_OK, 204},
      {L"Connection", S_OK, 201},
      {L"readweight", S_OK, 204},
      {L"Tare", S_OK, 209},
      {L"Screen", S_OK, 208},
      {L"SetScreen", S_OK, 260},
      {L"NoSuchMember", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
  };
  for (const Case& c : cases) {
    // The cast only satisfies the non-const parameter type of GetIDsOfNames.
    LPOLESTR name = const_cast<LPOLESTR>(c.name);
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), c.status)
        << std::string(c.name, c.name + wcslen(c.name));
    // Lookup ignores letter case ("readweight" gives 204, as "ReadWeight" does). An unknown name
    // also writes DISPID_UNKNOWN into the id.
    EXPECT_EQ(id, c.id);
  }
}

TEST_F(ServerTest, PutAndPutByReferenceOfConnection) {
  ComPtr<IDispatch> dispatch = NewDispatch();
  ComPtr<IScale> scale;
  ASSERT_EQ(dispatch.As(scale, IID_IScale), S_OK);
  // Connection (dispid 201) takes both a plain put and a put by reference. Each round writes
  // different text, so the second check cannot pass on the first round's value.
  for (WORD flags : {WORD{DISPATCH_PROPERTYPUT}, WORD{DISPATCH_PROPERTYPUTREF}}) {
    const std::wstring text = flags == DISPATCH_PROPERTYPUT ? L"COM4" : L"10.0.0.7";
    Variant value;
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(text.c_str());
    ASSERT_EQ(Put(dispatch.get(), 201, value, flags), S_OK) << flags;
    Bstr back;
    ASSERT_EQ(scale->get_Connection(back.put()), S_OK);
    EXPECT_EQ(Text(back.get()), text);
  }
}

TEST_F(ServerTest, FailedPutThroughDispatchReportsTheException) {
  ComPtr<IDispatch> dispatch = NewDispatch();
  Variant value;
  value.vt = VT_I4;
  value.lVal = -1;  // converted to VT_I1 by the runtime
  EXCEPINFO exception{};
  // A member that fails under Invoke returns DISP_E_EXCEPTION. It fills EXCEPINFO with the same
  // description, source and status that the virtual table path leaves as error information.
  EXPECT_EQ(Put(dispatch.get(), 208, value, DISPATCH_PROPERTYPUT, &exception), DISP_E_EXCEPTION);
  EXPECT_EQ(Text(exception.bstrDescription), L"Range check error");
  EXPECT_EQ(Text(exception.bstrSource), L"RaroreDoziri.Scale");
  EXPECT_EQ(exception.scode, kUnexpected);
  // The caller owns the strings in EXCEPINFO. SysFreeString does nothing for a null string such as
  // an unset help file.
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrHelpFile);
  Variant screen;
  // The refused put left Screen at its initial 0.
  ASSERT_EQ(Get(dispatch.get(), 208, &screen), S_OK);
  EXPECT_EQ(screen.cVal, 0);
}

// ---- Unloading ----------------------------------------------------------------

// Once DllCanUnloadNow answers S_OK the host may unload the module at any
// moment, and nothing may be released under the loader lock then: the
// answer itself lets go of the process-wide connection (and the class object
// and type library), and the next class object starts afresh.
TEST_F(ServerTest, AnswerThatTheModuleMayGoClosesTheConnection) {
  // Each width on its own address: both may run at once.
  const std::string address = sizeof(void*) == 8 ? "127.116.64.1" : "127.116.32.1";
  // The object connects to this listener when OpenConnection runs.
  PeerListener listener(address);
  ASSERT_TRUE(listener.Valid());
  PeerSocket peer;
  {
    ComPtr<IScale> scale = NewScale();
    Bstr connection(std::u16string(address.begin(), address.end()));
    ASSERT_EQ(scale->put_Connection(connection.get()), S_OK);
    // OpenConnection blocks the main thread, so the accept and reply must run on another thread.
    // It waits up to 3000 ms each for the connection and for one request byte, then replies with
    // 14 bytes.
    std::thread answer([&] {
      peer = listener.Accept(3000);
      // Any reply of the right length will do for the connection's probe.
      if (peer.Valid() && !peer.Receive(1, 3000).empty()) peer.SendAll(Bytes(14, 0x30));
    });
    LONG result = -1;
    // A result of 0 means the connection opened; a new object's methods return 1, as tested above.
    EXPECT_EQ(scale->OpenConnection(&result), S_OK);
    answer.join();
    EXPECT_EQ(result, 0);
  }
  // peer was assigned on the other thread; join ordered that write before this read.
  ASSERT_TRUE(peer.Valid());
  // Drains what is left of the request, so the close checks below see only the close.
  peer.Receive(256, 200);  // the rest of the request
  // Releasing the object closes nothing.
  EXPECT_FALSE(peer.SeesClose(0));
  // Releasing the object kept the connection open; answering S_OK here is what closes it, and the
  // peer sees that within 2000 ms.
  EXPECT_EQ(dll().CanUnloadNow(), S_OK);
  EXPECT_TRUE(peer.SeesClose(2000));
  // Started afresh.
  EXPECT_TRUE(NewScale());
}

// ---- Through the registry ------------------------------------------------------

TEST_F(ServerTest, CreationByClsidAndProgIdOnceRegistered) {
  ASSERT_EQ(dll().RegisterServer(), S_OK);
  // Registering a second time shows that rewriting existing keys succeeds.
  ASSERT_EQ(dll().RegisterServer(), S_OK);  // again: the same values
  CLSID clsid{};
  // The ProgID resolves through the registry to the class's CLSID.
  ASSERT_EQ(CLSIDFromProgID(L"RaroreDoziri.Scale", &clsid), S_OK);
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_Scale));
  {
    ComPtr<IScale> scale;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IScale, scale.put_void()),
              S_OK);
    // Operation is set on the first object, so reading 0 from the second object below shows they
    // share no state.
    ASSERT_EQ(scale->put_Operation(3), S_OK);
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(CoCreateInstance(CLSID_Scale, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               dispatch.put_void()),
              S_OK);
    Variant operation;
    ASSERT_EQ(Get(dispatch.get(), 210, &operation), S_OK);
    EXPECT_EQ(operation.lVal, 0);  // a new, independent object
    // The runtime loaded the registered module: the one this test loaded.
    EXPECT_EQ(dll().CanUnloadNow(), S_FALSE);
  }
  ASSERT_EQ(dll().UnregisterServer(), S_OK);
  // After unregistering, the ProgID no longer resolves.
  EXPECT_EQ(CLSIDFromProgID(L"RaroreDoziri.Scale", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(dll().UnregisterServer(), S_OK);  // nothing registered: still S_OK
}

TEST_F(ServerTest, RegistrationThatCannotWriteFails) {
  {
    ClassesRootGone gone;
    ASSERT_TRUE(gone.Active());
    // While gone is active, registration cannot write and returns E_FAIL; afterwards the ProgID
    // still does not resolve, so nothing was left registered.
    EXPECT_EQ(dll().RegisterServer(), E_FAIL);
  }
  CLSID clsid{};
  EXPECT_NE(CLSIDFromProgID(L"RaroreDoziri.Scale", &clsid), S_OK);
}

}  // namespace
}  // namespace rd::test
