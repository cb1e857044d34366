// TarvikWS.dll from a C++ caller: the type library read back from the DLL,
// the class objects and unload counts, early-bound calls by vtable position,
// late-bound calls with argument coercion, error information, the SOAP client
// object, a caller's own SOAP client, threads, the version block and the
// registry entries. Run under Wine by run.sh with TARVIK_COM_DLL set to the
// DLL's path and TARVIK_COM_REGISTERED to machine, user or none.
#include "com/win.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TarvikWS_h.h"
#include "com/comptr.hpp"
#include "com/guids.hpp"
#include "tarvik_version.h"

using tarvik::com::ComBstr;
using tarvik::com::ComPtr;
using tarvik::com::Variant;

namespace {

// Drives the DLL named by an environment variable as a C++ caller would: through class factories,
// vtable calls, IDispatch::Invoke, its type library, its version block and the registry. Server
// keeps the loaded module and its entry points for the whole run, create makes objects from them
// without the registry, and ComTest gives a test its apartment. FakeSoap and LetsGo are objects of
// the caller's, handed in to see what the component calls, keeps and releases. DllCanUnloadNow
// answers for the module as a whole, so an object leaked by one test shows up in a later one.
std::wstring env(const wchar_t* name) {
    wchar_t buf[2048];
    DWORD n = GetEnvironmentVariableW(name, buf, 2048);
    // On success the call returns the length without the terminator, with too small a buffer the
    // size it needs, and for an unset variable 0. Only the first passes this test, so a value of
    // 2048 characters or more reads as not set.
    return n && n < 2048 ? std::wstring(buf, n) : std::wstring();
}

std::wstring dllPath() { return env(L"TARVIK_COM_DLL"); }

// Characters from 128 up become "?", so two different texts can look alike here. Tests that depend
// on such characters compare the wide strings instead.
std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 128 ? static_cast<char>(c) : '?';
    return s;
}
// A null BSTR counts as an empty text, as COM has it, so a comparison with "" cannot tell the two
// apart; a test that must know looks at the pointer. The length comes from the BSTR itself, which
// keeps embedded nulls.
std::string narrow(BSTR b) { return b ? narrow(std::wstring(b, SysStringLen(b))) : std::string(); }

// The DLL, loaded once, with its two entry points for class objects.
struct Server {
    HMODULE module = nullptr;
    HRESULT(STDAPICALLTYPE* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* canUnloadNow)() = nullptr;

    static Server& get() {
        // Initialised once even when two threads arrive together, as the language guarantees for a
        // local static; the thread test relies on this. The module is never freed, so the pointers
        // stay good until the process ends.
        static Server s = [] {
            Server r;
            r.module = LoadLibraryW(dllPath().c_str());
            // When the library cannot be loaded the pointers stay null. ComTest::SetUp checks the
            // module before a test body runs, so the tests call through them without asking again.
            if (r.module) {
                r.getClassObject = reinterpret_cast<decltype(r.getClassObject)>(
                    reinterpret_cast<void*>(GetProcAddress(r.module, "DllGetClassObject")));
                r.canUnloadNow = reinterpret_cast<decltype(r.canUnloadNow)>(
                    reinterpret_cast<void*>(GetProcAddress(r.module, "DllCanUnloadNow")));
            }
            return r;
        }();
        return s;
    }
};

template <class T>
ComPtr<T> create(REFCLSID clsid, REFIID iid) {
    ComPtr<IClassFactory> factory;
    // Asks the DLL's own entry point for the factory, so no registration is needed. The checks are
    // EXPECT because a function that returns a value cannot use ASSERT; after a failure the result
    // is empty and the caller has to test it. The factory is released on return, which leaves the
    // object alone to keep the module in use.
    EXPECT_EQ(S_OK, Server::get().getClassObject(clsid, IID_IClassFactory, factory.putVoid()));
    ComPtr<T> object;
    if (factory) {
        EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, iid, object.putVoid()));
    }
    return object;
}
ComPtr<_TarvikWS> newTarvik() { return create<_TarvikWS>(CLSID_TarvikWS, IID__TarvikWS); }
ComPtr<_Util> newUtil() { return create<_Util>(CLSID_Util, IID__Util); }

// The thread's error information after a failed call.
struct ErrorInfo {
    // Kept apart from the texts, since an error object with an empty source and an empty
    // description is a valid answer and differs from none at all.
    bool present = false;
    std::string source, description;
};
ErrorInfo takeErrorInfo() {
    ErrorInfo r;
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over the thread's error object and clears it, so a second call finds
    // nothing. It answers S_FALSE when there is none, which is a success code, hence the
    // comparison with S_OK.
    if (GetErrorInfo(0, info.put()) == S_OK && info) {
        r.present = true;
        ComBstr s, d;
        info->GetSource(s.put());
        info->GetDescription(d.put());
        r.source = narrow(s.get());
        r.description = narrow(d.get());
    }
    return r;
}

class ComTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dllPath().empty()) << "TARVIK_COM_DLL is not set";
        ASSERT_NE(nullptr, Server::get().module) << "cannot load " << narrow(dllPath());
        // S_FALSE, for a thread whose apartment exists already, is accepted too; it also has to be
        // balanced by the CoUninitialize in TearDown. The smart pointers in a test body are gone
        // by then, so objects are released while the apartment still stands.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    }
    void TearDown() override { CoUninitialize(); }
};

// ---------------------------------------------------------------------------
// The type library, read back from the DLL.

ComPtr<ITypeLib> loadLibrary() {
    ComPtr<ITypeLib> lib;
    // REGKIND_NONE reads the library without registering it. Any registration made here would
    // upset the registry tests, which expect the entries just as run.sh left them.
    EXPECT_EQ(S_OK, LoadTypeLibEx(dllPath().c_str(), REGKIND_NONE, lib.put()));
    return lib;
}

// With MEMBERID_NIL the documentation is that of the type itself; with a member's identifier it is
// the member's.
std::string nameOf(ITypeInfo* info, MEMBERID id = MEMBERID_NIL) {
    ComBstr name;
    info->GetDocumentation(id, name.put(), nullptr, nullptr, nullptr);
    return narrow(name.get());
}

using TypeLibrary = ComTest;

TEST_F(TypeLibrary, LibraryAttributes) {
    auto lib = loadLibrary();
    ASSERT_TRUE(lib);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, lib->GetLibAttr(&attr));
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_TarvikWebServices));
    EXPECT_EQ(1, attr->wMajorVerNum);
    EXPECT_EQ(2, attr->wMinorVerNum);
    EXPECT_EQ(0u, attr->lcid);
    // The expected system kind follows the pointer size of this test program, which has to match
    // the DLL's for the DLL to load at all.
    EXPECT_EQ(sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32, attr->syskind);
    // The structure belongs to the library and goes back through its own release function. The
    // same holds below for TYPEATTR and FUNCDESC, so a value needed later is copied out first.
    lib->ReleaseTLibAttr(attr);
    ComBstr name;
    // Index -1 means the library itself rather than one of its types.
    ASSERT_EQ(S_OK, lib->GetDocumentation(-1, name.put(), nullptr, nullptr, nullptr));
    EXPECT_EQ("TarvikWebServices", narrow(name.get()));
}

TEST_F(TypeLibrary, EntriesInOrder) {
    struct Entry {
        const char* name;
        TYPEKIND kind;
        GUID guid;
        // The bits that must be set, not the full set: further flags do not fail the test, and the
        // 0 of the two aliases checks nothing.
        WORD flagsSet;
    };
    const WORD itf = TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE;
    const Entry expected[] = {
        {"_TarvikWS", TKIND_DISPATCH, IID__TarvikWS, itf},
        {"TarvikWS", TKIND_COCLASS, CLSID_TarvikWS, TYPEFLAG_FCANCREATE},
        {"TarvikWS___v0", TKIND_ALIAS, tarvik::com::kIID_TarvikWS_v0, 0},
        {"TarvikWS___v1", TKIND_ALIAS, tarvik::com::kIID_TarvikWS_v1, 0},
        {"_Util", TKIND_DISPATCH, IID__Util, itf},
        {"Util", TKIND_COCLASS, CLSID_Util, TYPEFLAG_FCANCREATE},
    };
    auto lib = loadLibrary();
    ASSERT_TRUE(lib);
    ASSERT_EQ(6u, lib->GetTypeInfoCount());
    for (UINT i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].name);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, lib->GetTypeInfo(i, info.put()));
        EXPECT_EQ(expected[i].name, nameOf(info.get()));
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
        EXPECT_EQ(expected[i].kind, attr->typekind);
        EXPECT_TRUE(IsEqualGUID(attr->guid, expected[i].guid));
        EXPECT_EQ(expected[i].flagsSet, attr->wTypeFlags & expected[i].flagsSet);
        if (attr->typekind == TKIND_DISPATCH) {
            // The vtable view of a dual interface carries the same flags and
            // is automation-compatible.
            HREFTYPE ref = 0;
            // For a dual interface the index -1 leads from the dispatch view to its vtable
            // partner. The type library runtime gives the two views different kinds and flags, so
            // both have to be opened to check the whole interface.
            ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref));
            ComPtr<ITypeInfo> vtbl;
            ASSERT_EQ(S_OK, info->GetRefTypeInfo(ref, vtbl.put()));
            TYPEATTR* va = nullptr;
            ASSERT_EQ(S_OK, vtbl->GetTypeAttr(&va));
            EXPECT_EQ(TKIND_INTERFACE, va->typekind);
            const WORD vflags = TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION;
            EXPECT_EQ(vflags, va->wTypeFlags & vflags);
            vtbl->ReleaseTypeAttr(va);
        }
        if (attr->typekind == TKIND_ALIAS) {
            // The alias names the interface _TarvikWS.
            ASSERT_EQ(VT_USERDEFINED, attr->tdescAlias.vt);
            // A type reference has meaning only to the ITypeInfo it was read from, so it is
            // resolved through info and not through the library.
            ComPtr<ITypeInfo> target;
            ASSERT_EQ(S_OK, info->GetRefTypeInfo(attr->tdescAlias.hreftype, target.put()));
            EXPECT_EQ("_TarvikWS", nameOf(target.get()));
        }
        if (attr->typekind == TKIND_COCLASS) {
            // One implemented interface, the default one.
            EXPECT_EQ(1, attr->cImplTypes);
            INT implFlags = 0;
            info->GetImplTypeFlags(0, &implFlags);
            EXPECT_TRUE(implFlags & IMPLTYPEFLAG_FDEFAULT);
            HREFTYPE ref = 0;
            ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(0, &ref));
            ComPtr<ITypeInfo> itfInfo;
            ASSERT_EQ(S_OK, info->GetRefTypeInfo(ref, itfInfo.put()));
            // Index 1 is the class TarvikWS; the only other class of the table stands at index 5
            // and has _Util as its default.
            EXPECT_EQ(i == 1 ? "_TarvikWS" : "_Util", nameOf(itfInfo.get()));
        }
        info->ReleaseTypeAttr(attr);
    }
}

// Both interfaces as importers find them, by identifier: the dispatch view and
// the vtable view of each are hidden, dual and non-extensible, and the vtable
// view is automation-compatible. The automation flag is stored on the
// interface's one entry in the library, and the vtable view reports it from
// there (a library without it fails here); the system's type library runtime
// never reports it on a dispatch view, however the library is written.
TEST_F(TypeLibrary, BothViewsOfBothInterfaces) {
    auto lib = loadLibrary();
    ASSERT_TRUE(lib);
    const WORD both = TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE;
    struct View { const char* name; GUID iid; };
    for (const View& v : {View{"_TarvikWS", IID__TarvikWS}, View{"_Util", IID__Util}}) {
        SCOPED_TRACE(v.name);
        ComPtr<ITypeInfo> disp;
        ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(v.iid, disp.put()));
        EXPECT_EQ(v.name, nameOf(disp.get()));
        TYPEATTR* da = nullptr;
        ASSERT_EQ(S_OK, disp->GetTypeAttr(&da));
        EXPECT_EQ(TKIND_DISPATCH, da->typekind);
        // The mask keeps only the expected bits, and the full flags are printed in hexadecimal
        // when one of them is missing.
        EXPECT_EQ(both | TYPEFLAG_FDISPATCHABLE, da->wTypeFlags & (both | TYPEFLAG_FDISPATCHABLE)) << std::hex << da->wTypeFlags;
        disp->ReleaseTypeAttr(da);
        HREFTYPE ref = 0;
        ASSERT_EQ(S_OK, disp->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref));
        ComPtr<ITypeInfo> vtbl;
        ASSERT_EQ(S_OK, disp->GetRefTypeInfo(ref, vtbl.put()));
        TYPEATTR* va = nullptr;
        ASSERT_EQ(S_OK, vtbl->GetTypeAttr(&va));
        EXPECT_EQ(TKIND_INTERFACE, va->typekind);
        // Both views carry the same identifier. An importer that looks the interface up by it gets
        // the dispatch view and has to go on to the vtable view from there.
        EXPECT_TRUE(IsEqualGUID(va->guid, v.iid));
        EXPECT_EQ(both | TYPEFLAG_FOLEAUTOMATION, va->wTypeFlags & (both | TYPEFLAG_FOLEAUTOMATION)) << std::hex << va->wTypeFlags;
        vtbl->ReleaseTypeAttr(va);
    }
}

// Parameter types: a reference to the automation type, or the type itself.
enum class P { Str, I2, I4, Bool, Date, Var, Disp };
struct Param {
    const char* name;
    P type;
};
// One row describes one vtable slot, not one property: soap takes two rows with the same
// identifier, one for reading and one for assigning by reference.
struct Member {
    const char* name;
    MEMBERID id;
    INVOKEKIND kind;
    std::vector<Param> params;  // the declared inputs, [in, out] by reference
    bool hasResult;
    // Read only when hasResult is set; rows without a result carry a filler here.
    P result;
};

VARTYPE vtOf(P p) {
    switch (p) {
        case P::Str: return VT_BSTR;
        case P::I2: return VT_I2;
        case P::I4: return VT_I4;
        case P::Bool: return VT_BOOL;
        case P::Date: return VT_DATE;
        case P::Var: return VT_VARIANT;
        case P::Disp: return VT_DISPATCH;
    }
    // Reached only for a value outside the enumeration. VT_EMPTY matches no declared parameter, so
    // such a row would fail its check.
    return VT_EMPTY;
}

// Whether a TYPEDESC is IDispatch* (spelled either way a library may store it).
bool isDispatch(ITypeInfo* owner, const TYPEDESC& t) {
    if (t.vt == VT_DISPATCH) return true;
    // A library may store the type as a pointer to a user-defined type. That type is then looked
    // up by name, and a reference that cannot be resolved counts as not IDispatch.
    if (t.vt == VT_PTR && t.lptdesc && t.lptdesc->vt == VT_USERDEFINED) {
        ComPtr<ITypeInfo> ref;
        if (FAILED(owner->GetRefTypeInfo(t.lptdesc->hreftype, ref.put()))) return false;
        return nameOf(ref.get()) == "IDispatch";
    }
    return false;
}

// t is a pointer to the type p (for p = Disp: IDispatch**).
bool isReferenceTo(ITypeInfo* owner, const TYPEDESC& t, P p) {
    if (t.vt != VT_PTR || !t.lptdesc) return false;
    // One pointer is taken off and the rest has to be IDispatch* itself, in either spelling. For
    // the plain types one pointer to the automation type is enough: text is VT_PTR to VT_BSTR.
    if (p == P::Disp) return isDispatch(owner, *t.lptdesc);
    return t.lptdesc->vt == vtOf(p);
}

// Looks the interface up by identifier, goes on to its vtable view and compares the functions with
// the rows one by one, by index. The order of the rows is thus part of what is checked.
void checkMembers(REFIID iid, const std::vector<Member>& members) {
    auto lib = loadLibrary();
    ASSERT_TRUE(lib);
    ComPtr<ITypeInfo> dispInfo;
    ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(iid, dispInfo.put()));
    // The vtable view of the dual interface.
    HREFTYPE ref = 0;
    ASSERT_EQ(S_OK, dispInfo->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref));
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(S_OK, dispInfo->GetRefTypeInfo(ref, info.put()));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_INTERFACE, attr->typekind);
    EXPECT_EQ(members.size(), static_cast<size_t>(attr->cFuncs));
    // Copied because the attributes are released before the loop that needs the count.
    const UINT funcs = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    // Bounded by both counts: a library with fewer functions has already failed the size check,
    // and is not asked for one it lacks. The first function follows the seven slots of IDispatch,
    // at offset 28 with 4-byte pointers and 56 with 8-byte ones.
    for (size_t i = 0; i < members.size() && i < funcs; ++i) {
        const Member& m = members[i];
        SCOPED_TRACE(m.name);
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(S_OK, info->GetFuncDesc(static_cast<UINT>(i), &fd));
        EXPECT_EQ(m.id, fd->memid);
        EXPECT_EQ(m.kind, fd->invkind);
        // Position i after the seven methods of IDispatch.
        EXPECT_EQ(static_cast<SHORT>((7 + i) * sizeof(void*)), fd->oVft);
        EXPECT_EQ(VT_HRESULT, fd->elemdescFunc.tdesc.vt);
        // In the vtable view the return value is the HRESULT, and a member's result is one more
        // parameter at the end, marked out and retval.
        const size_t declared = m.params.size() + (m.hasResult ? 1 : 0);
        ASSERT_EQ(declared, static_cast<size_t>(fd->cParams));
        // One slot more than the parameters, since the member's own name comes first. Slots the
        // call does not fill stay null, which SysFreeString accepts when the names are freed
        // below.
        std::vector<BSTR> names(declared + 1, nullptr);
        UINT got = 0;
        info->GetNames(fd->memid, names.data(), static_cast<UINT>(names.size()), &got);
        // A property's accessors share the member name; the parameters follow.
        EXPECT_EQ(m.name, narrow(names[0]));
        for (size_t k = 0; k < m.params.size(); ++k) {
            SCOPED_TRACE(m.params[k].name);
            const ELEMDESC& e = fd->lprgelemdescParam[k];
            if (m.kind == INVOKE_PROPERTYPUTREF) {
                // An assignment by reference takes the object pointer itself and only as input,
                // unlike the other declared inputs, which are passed by address as in and out.
                EXPECT_TRUE(isDispatch(info.get(), e.tdesc));
                EXPECT_EQ(PARAMFLAG_FIN, e.paramdesc.wParamFlags & (PARAMFLAG_FIN | PARAMFLAG_FOUT));
            } else {
                EXPECT_TRUE(isReferenceTo(info.get(), e.tdesc, m.params[k].type));
                EXPECT_EQ(PARAMFLAG_FIN | PARAMFLAG_FOUT,
                          e.paramdesc.wParamFlags & (PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FRETVAL));
                // The library may give back fewer names than asked for; only those it filled in
                // are compared.
                if (k + 1 < got) {
                    EXPECT_EQ(m.params[k].name, narrow(names[k + 1]));
                }
            }
        }
        if (m.hasResult) {
            const ELEMDESC& e = fd->lprgelemdescParam[declared - 1];
            EXPECT_TRUE(isReferenceTo(info.get(), e.tdesc, m.result));
            EXPECT_EQ(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL,
                      e.paramdesc.wParamFlags & (PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FRETVAL));
        }
        for (BSTR b : names) SysFreeString(b);
        info->ReleaseFuncDesc(fd);
    }
}

TEST_F(TypeLibrary, TarvikWSMembersInInterfaceOrder) {
    const P S = P::Str;
    // These rows are in vtable order, which the identifiers do not follow: ListPendingFullItem
    // with 0x68030004 stands between 0x6003000b and 0x6003000c. A compiled caller reaches a method
    // by its slot, so a row must not be moved just to sort the table; it would then describe an
    // interface such callers do not know.
    const std::vector<Member> members = {
        {"Init", 0x60030006, INVOKE_FUNC, {{"WSDL", S}, {"Port", S}}, false, S},
        {"SetProxy", 0x60030007, INVOKE_FUNC, {{"ProxyServer", S}, {"ProxyPort", S}}, false, S},
        {"Authenticate", 0x60030008, INVOKE_FUNC, {{"user", S}, {"pass", S}, {"esnif", S}}, true, P::Bool},
        {"SendMessage", 0x60030009, INVOKE_FUNC,
         {{"ESNIF_Recepient", S}, {"TypeMessage", S}, {"Message", S}, {"Format", S}}, true, P::I4},
        {"GetPendingMessages", 0x6003000a, INVOKE_FUNC, {{"From", P::Date}}, true, P::I2},
        {"GetPendingMessagesStringDate", 0x6003000b, INVOKE_FUNC, {{"sFrom", S}}, true, P::I2},
        {"ListPendingFullItem", 0x68030004, INVOKE_PROPERTYGET, {{"pos", P::I2}}, true, S},
        {"ListPendingTrkIdItem", 0x68030003, INVOKE_PROPERTYGET, {{"pos", P::I2}}, true, S},
        {"GetMessageByLong", 0x6003000c, INVOKE_FUNC, {{"trkId", P::I4}}, true, S},
        {"GetMessage", 0x6003000d, INVOKE_FUNC, {{"trkId", S}}, true, S},
        {"GetEntregueseAdmitase", 0x6003000e, INVOKE_FUNC,
         {{"tipoDoc", S}, {"nifConsignatario", S}, {"numEntregueseAdmitase", S}, {"refMatricula", S}}, true, S},
        {"GetImportManifest", 0x6003000f, INVOKE_FUNC, {{"PortOfCall", S}}, true, S},
        {"GetEscala", 0x60030010, INVOKE_FUNC, {{"PortOfCall", S}}, true, S},
        {"GetTrkId", 0x60030011, INVOKE_FUNC, {{"s", S}}, true, S},
        {"ListPendingCount", 0x68030002, INVOKE_PROPERTYGET, {}, true, P::I2},
        {"LastSyncDate", 0x68030001, INVOKE_PROPERTYGET, {}, true, P::Date},
        {"LastSyncString", 0x68030000, INVOKE_PROPERTYGET, {}, true, S},
        {"GetGenericWS", 0x60030014, INVOKE_FUNC, {{"pFunction", S}, {"pParams", S}, {"pFldS", S}, {"pRegS", S}},
         true, S},
        {"soap", 0x40030017, INVOKE_PROPERTYGET, {}, true, P::Disp},
        {"soap", 0x40030017, INVOKE_PROPERTYPUTREF, {{"value", P::Disp}}, false, S},
        {"SetTimeout", 0x60030016, INVOKE_FUNC, {{"segundos", P::I2}}, false, S},
        {"SetReintentos", 0x60030017, INVOKE_FUNC, {{"cuantos", P::I2}}, false, S},
        {"SetSleepReintentos", 0x60030018, INVOKE_FUNC, {{"segundos", P::I2}}, false, S},
        {"GetSOAP", 0x60030023, INVOKE_FUNC, {}, true, P::Disp},
        {"getTokenSeguridad", 0x60030024, INVOKE_FUNC, {}, true, S},
    };
    checkMembers(IID__TarvikWS, members);
}

TEST_F(TypeLibrary, UtilMembersInInterfaceOrder) {
    const std::vector<Member> members = {
        {"Encode64", 0x60030001, INVOKE_FUNC, {{"plain", P::Var}}, true, P::Var},
        {"Base64Decode", 0x60030002, INVOKE_FUNC, {{"scrambled", P::Var}}, true, P::Var},
        {"DateToString", 0x60030003, INVOKE_FUNC, {{"d", P::Date}}, true, P::Str},
        {"StrToDate", 0x60030004, INVOKE_FUNC, {{"s", P::Str}}, true, P::Date},
    };
    checkMembers(IID__Util, members);
}

// ---------------------------------------------------------------------------
// Class objects, interfaces and unloading.

using Server_ = ComTest;

TEST_F(Server_, ClassObjectsForOurClassesOnly) {
    ComPtr<IClassFactory> factory;
    const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, Server::get().getClassObject(other, IID_IClassFactory, factory.putVoid()));
    EXPECT_FALSE(factory);
    ASSERT_EQ(S_OK, Server::get().getClassObject(CLSID_Util, IID_IClassFactory, factory.putVoid()));
    ComPtr<IUnknown> object;
    ComPtr<IUnknown> outer = create<IUnknown>(CLSID_Util, IID_IUnknown);
    // Any IUnknown serves as the outer object, because the factory has to refuse aggregation
    // whatever it is. The next line asks the Util factory for the other class's interface, which
    // must fail as a query would.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer.get(), IID_IUnknown, object.putVoid()));
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID__TarvikWS, object.putVoid()));
}

TEST_F(Server_, CanUnloadNowCountsObjectsAndLocks) {
    auto& s = Server::get();
    // The starting point for the rest: an object left alive by an earlier test would fail here and
    // not further down.
    ASSERT_EQ(S_OK, s.canUnloadNow());
    {
        auto ws = newTarvik();
        EXPECT_EQ(S_FALSE, s.canUnloadNow());
        auto u = newUtil();
        // Releasing the first object must not free the module while the second one lives, so the
        // answer stays S_FALSE.
        ws.reset();
        EXPECT_EQ(S_FALSE, s.canUnloadNow());
    }
    EXPECT_EQ(S_OK, s.canUnloadNow());
    {
        // The SOAP client object outlives the TarvikWS object that made it.
        ComPtr<IDispatch> soap;
        {
            auto ws = newTarvik();
            ASSERT_EQ(S_OK, ws->get_soap(soap.put()));
        }
        // Only soap is left at this point. The client has to count for itself, or the DLL could be
        // unloaded while a caller still holds a pointer into it.
        EXPECT_EQ(S_FALSE, s.canUnloadNow());
    }
    EXPECT_EQ(S_OK, s.canUnloadNow());
    // A held class factory keeps the library loaded, and so does a lock
    // after the factory is released.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, s.getClassObject(CLSID_TarvikWS, IID_IClassFactory, factory.putVoid()));
    EXPECT_EQ(S_FALSE, s.canUnloadNow());
    ASSERT_EQ(S_OK, factory->LockServer(TRUE));
    ASSERT_EQ(S_OK, factory->LockServer(FALSE));
    // An unlock too many is not counted against a later lock.
    ASSERT_EQ(S_OK, factory->LockServer(FALSE));
    // The locks run 1, 0, 0, 1. If the surplus unlock had taken the count to -1, this lock would
    // only bring it back to 0, and the check after the factory's release would find the module
    // free to unload.
    ASSERT_EQ(S_OK, factory->LockServer(TRUE));
    factory.reset();
    EXPECT_EQ(S_FALSE, s.canUnloadNow());
    ASSERT_EQ(S_OK, s.getClassObject(CLSID_Util, IID_IClassFactory, factory.putVoid()));
    // The lock was taken through the factory of TarvikWS and is given back through that of Util:
    // the count belongs to the module, not to a class. The answer stays S_FALSE until this factory
    // is released as well.
    ASSERT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(S_FALSE, s.canUnloadNow());
    factory.reset();
    EXPECT_EQ(S_OK, s.canUnloadNow());
}

TEST_F(Server_, AliasIdentifiersAnswerTheDefaultInterface) {
    auto ws = newTarvik();
    ASSERT_TRUE(ws);
    for (const GUID* iid : {&IID__TarvikWS, &tarvik::com::kIID_TarvikWS_v0, &tarvik::com::kIID_TarvikWS_v1,
                            &IID_IDispatch}) {
        ComPtr<IUnknown> p;
        ASSERT_EQ(S_OK, ws->QueryInterface(*iid, p.putVoid()));
        // The same pointer, not merely a working one: whichever of these identifiers a caller asks
        // under, it gets the one vtable whose slots were checked above.
        EXPECT_EQ(static_cast<void*>(ws.get()), static_cast<void*>(p.get()));
    }
    ComPtr<IUnknown> none;
    EXPECT_EQ(E_NOINTERFACE, ws->QueryInterface(IID__Util, none.putVoid()));
    auto u = newUtil();
    EXPECT_EQ(E_NOINTERFACE, u->QueryInterface(tarvik::com::kIID_TarvikWS_v0, none.putVoid()));
    // A caller built against an earlier version asks under the alias it knows.
    auto support = ws.query<ISupportErrorInfo>(IID_ISupportErrorInfo);
    ASSERT_TRUE(support);
    for (const GUID* iid : {&IID__TarvikWS, &tarvik::com::kIID_TarvikWS_v0, &tarvik::com::kIID_TarvikWS_v1})
        EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(*iid));
    // S_FALSE is the interface's plain "no". It is a success code, so a caller that tests only for
    // failure would take it for a yes.
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID__Util));
    auto usupport = u.query<ISupportErrorInfo>(IID_ISupportErrorInfo);
    ASSERT_TRUE(usupport);
    EXPECT_EQ(S_OK, usupport->InterfaceSupportsErrorInfo(IID__Util));
}

// Every object the server hands out keeps the rules of IUnknown: a null
// out-pointer is E_POINTER; an identifier it does not answer is
// E_NOINTERFACE with the out-pointer cleared; every interface it answers
// leads back to one IUnknown; each answer carries a reference of its own,
// given back with Release.
TEST_F(Server_, EveryObjectKeepsTheRulesOfIUnknown) {
    // A made-up identifier that no object answers.
    const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto ws = newTarvik();
    auto util = newUtil();
    ASSERT_TRUE(ws && util);
    ComPtr<IDispatch> soap;
    ASSERT_EQ(S_OK, ws->get_soap(soap.put()));
    ComPtr<IClassFactory> tarvikFactory, utilFactory;
    ASSERT_EQ(S_OK, Server::get().getClassObject(CLSID_TarvikWS, IID_IClassFactory, tarvikFactory.putVoid()));
    ASSERT_EQ(S_OK, Server::get().getClassObject(CLSID_Util, IID_IClassFactory, utilFactory.putVoid()));

    struct Case {
        const char* name;
        IUnknown* object;
        std::vector<const GUID*> answers;
        std::vector<const GUID*> refuses;
        bool counted;  // a factory lives as long as the module and counts nothing
    };
    const std::vector<Case> cases = {
        {"TarvikWS", ws.get(),
         {&IID_IUnknown, &IID_IDispatch, &IID__TarvikWS, &tarvik::com::kIID_TarvikWS_v0,
          &tarvik::com::kIID_TarvikWS_v1, &IID_ISupportErrorInfo},
         {&IID__Util, &IID_IClassFactory, &tarvik::com::kIID_TarvikSoapClient, &other},
         true},
        {"Util", util.get(),
         {&IID_IUnknown, &IID_IDispatch, &IID__Util, &IID_ISupportErrorInfo},
         {&IID__TarvikWS, &tarvik::com::kIID_TarvikWS_v0, &IID_IClassFactory, &other},
         true},
        {"soap", soap.get(),
         {&IID_IUnknown, &IID_IDispatch, &tarvik::com::kIID_TarvikSoapClient, &IID_ISupportErrorInfo},
         {&IID__TarvikWS, &IID__Util, &IID_IClassFactory, &other},
         true},
        {"TarvikWS factory", tarvikFactory.get(), {&IID_IUnknown, &IID_IClassFactory},
         {&IID_IDispatch, &IID_ISupportErrorInfo, &IID__TarvikWS, &other}, false},
        {"Util factory", utilFactory.get(), {&IID_IUnknown, &IID_IClassFactory},
         {&IID_IDispatch, &IID_ISupportErrorInfo, &IID__Util, &other}, false},
    };
    // Release returns the count that is left, so a matched pair reads it without changing it. The
    // numbers mean something here because the objects are called directly and not through a proxy.
    auto refs = [](IUnknown* p) {
        p->AddRef();
        return p->Release();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(E_POINTER, c.object->QueryInterface(IID_IUnknown, nullptr));
        ComPtr<IUnknown> identity;
        ASSERT_EQ(S_OK, c.object->QueryInterface(IID_IUnknown, identity.putVoid()));
        for (const GUID* iid : c.refuses) {
            // A leftover pointer after a refusal would invite the caller to use or release
            // something it never received, hence the check that it comes back null.
            void* p = &identity;  // anything but null, to see it cleared
            EXPECT_EQ(E_NOINTERFACE, c.object->QueryInterface(*iid, &p));
            EXPECT_EQ(nullptr, p);
        }
        for (const GUID* iid : c.answers) {
            // Taken anew for each identifier while identity holds its own reference, so only the
            // differences of one are compared and never an absolute count.
            const ULONG before = refs(c.object);
            IUnknown* p = nullptr;
            ASSERT_EQ(S_OK, c.object->QueryInterface(*iid, reinterpret_cast<void**>(&p)));
            ASSERT_NE(nullptr, p);
            if (c.counted) {
                EXPECT_EQ(before + 1, refs(c.object));
            }
            ComPtr<IUnknown> back;
            ASSERT_EQ(S_OK, p->QueryInterface(IID_IUnknown, back.putVoid()));
            // COM identity: two interface pointers belong to the same object exactly when their
            // IUnknown pointers are equal, so an object must give the same one from each of its
            // interfaces.
            EXPECT_EQ(identity.get(), back.get());
            // Given back before the last count, which would otherwise be one too high on account
            // of back.
            back.reset();
            p->Release();
            if (c.counted) {
                EXPECT_EQ(before, refs(c.object));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Early-bound calls through the vtable.

using EarlyBound = ComTest;

TEST_F(EarlyBound, UtilConversions) {
    auto u = newUtil();
    ASSERT_TRUE(u);
    Variant plain, encoded, decoded;
    V_VT(plain.get()) = VT_BSTR;
    V_BSTR(plain.get()) = SysAllocString(L"abc");
    ASSERT_EQ(S_OK, u->Encode64(plain.get(), encoded.get()));
    ASSERT_EQ(VT_BSTR, V_VT(encoded.get()));
    // The bytes 61 62 63 are 24 bits, cut into 24, 22, 9 and 35, which are the letters Y, W, J and
    // j. Three bytes fill a group, so there is no pad.
    EXPECT_EQ("YWJj", narrow(V_BSTR(encoded.get())));
    EXPECT_EQ("abc", narrow(V_BSTR(plain.get())));  // the argument is left alone
    ASSERT_EQ(S_OK, u->Base64Decode(encoded.get(), decoded.get()));
    EXPECT_EQ("abc", narrow(V_BSTR(decoded.get())));

    DATE d = 0;
    EXPECT_EQ(E_POINTER, u->StrToDate(nullptr, &d));
    BSTR in = SysAllocString(L"20110314163045");
    ASSERT_EQ(S_OK, u->StrToDate(&in, &d));
    ComBstr back;
    ASSERT_EQ(S_OK, u->DateToString(&d, back.put()));
    EXPECT_EQ("20110314163045", narrow(back.get()));
    // The parameter is declared in and out, so the method could replace the string. The caller's
    // text has to come back unchanged, and the test still owns and frees it.
    EXPECT_EQ("20110314163045", narrow(in));
    SysFreeString(in);
}

TEST_F(EarlyBound, ErrorsCarryNumberSourceAndDescription) {
    auto u = newUtil();
    auto ws = newTarvik();
    ASSERT_TRUE(u && ws);
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT hr;
        const char* source;
        const char* description;
    };
    BSTR bad = SysAllocString(L"20111399000000");
    short beyond = 1, zero = 0;
    // A null BSTR is a valid empty text; what is refused with E_POINTER elsewhere is a null
    // address of the BSTR.
    BSTR empty = nullptr;
    // The codes are 0x800A0000 plus the automation error number: 0D is 13, type mismatch, and 09
    // is subscript out of range. The error for a position beyond the end carries its text in the
    // source and leaves the description empty, and callers receive the two fields just so.
    const Case cases[] = {
        {"a bad date text", [&] { DATE d; return u->StrToDate(&bad, &d); }, static_cast<HRESULT>(0x800A000D), "TarvikWebServices.Util",
         "Type mismatch"},
        {"a position beyond the end", [&] { ComBstr r; return ws->get_ListPendingFullItem(&beyond, r.put()); },
         static_cast<HRESULT>(0x800A0002), "Item fuera de rango", ""},
        {"position 0", [&] { ComBstr r; return ws->get_ListPendingTrkIdItem(&zero, r.put()); }, static_cast<HRESULT>(0x800A0009),
         "TarvikWebServices.TarvikWS", "Subscript out of range"},
        // Before Init no attempt is made: the empty reply fails with number 1.
        {"a query before Init", [&] { ComBstr r; return ws->GetEscala(&empty, r.put()); }, static_cast<HRESULT>(0x800A0001), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what an earlier call may have left on this thread, so the information read below
        // can only come from this case.
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(c.hr, c.call());
        ErrorInfo e = takeErrorInfo();
        EXPECT_TRUE(e.present);
        EXPECT_EQ(c.source, e.source);
        EXPECT_EQ(c.description, e.description);
    }
    SysFreeString(bad);
}

TEST_F(EarlyBound, NumbersAreMinusOneAfterAFailedReply) {
    auto ws = newTarvik();
    ASSERT_TRUE(ws);
    BSTR a = SysAllocString(L"B87654321"), b = nullptr;
    LONG sent = 0;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0001), ws->SendMessage(&a, &b, &b, &b, &sent));
    // The out value is written although the call fails, so a caller that ignores the HRESULT sees
    // -1 and not a count of 0, which would read as "nothing pending".
    EXPECT_EQ(-1, sent);
    short pending = 0;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0001), ws->GetPendingMessagesStringDate(&a, &pending));
    EXPECT_EQ(-1, pending);
    DATE from = 0;
    // Set back to 0, or the -1 of the call before would satisfy the check below.
    pending = 0;
    EXPECT_EQ(static_cast<HRESULT>(0x800A0001), ws->GetPendingMessages(&from, &pending));
    EXPECT_EQ(-1, pending);
    SysFreeString(a);
}

TEST_F(EarlyBound, NewObjectState) {
    auto ws = newTarvik();
    ASSERT_TRUE(ws);
    BSTR user = SysAllocString(L"ana"), pass = SysAllocString(L"x"), esnif = SysAllocString(L"A12345674");
    // The variables start at values that are not the expected ones (true here, -5 and 1 further
    // down), so a method that succeeds without writing its result is noticed. Before Init,
    // Authenticate answers false with S_OK, whereas the queries above fail with number 1.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(S_OK, ws->Authenticate(&user, &pass, &esnif, &ok));
    EXPECT_EQ(VARIANT_FALSE, ok);
    ComBstr token, sync;
    EXPECT_EQ(S_OK, ws->getTokenSeguridad(token.put()));
    EXPECT_EQ(0u, token.length());
    short count = -5;
    EXPECT_EQ(S_OK, ws->get_ListPendingCount(&count));
    EXPECT_EQ(0, count);
    DATE last = 1;
    EXPECT_EQ(S_OK, ws->get_LastSyncDate(&last));
    EXPECT_EQ(0.0, last);
    EXPECT_EQ(E_POINTER, ws->get_ListPendingCount(nullptr));
    // The input pointer is null here and the result pointer is good; the line above has it the
    // other way round. Either one has to be refused before it is followed.
    EXPECT_EQ(E_POINTER, ws->GetTrkId(nullptr, sync.put()));
    SysFreeString(user);
    SysFreeString(pass);
    SysFreeString(esnif);
}

// ---------------------------------------------------------------------------
// Late-bound calls.

DISPID idOf(IDispatch* d, const wchar_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    // A failed lookup is recorded here and the identifier still returned, so the caller goes on
    // and fails once more at the call itself. The name goes along in the message because many
    // tests share this helper.
    EXPECT_EQ(S_OK, d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)) << narrow(name);
    return id;
}

struct CallResult {
    HRESULT hr;
    Variant result;
    EXCEPINFO info{};
    // A value no argument index takes in these tests: if it is still there after the call, no
    // argument was blamed. 0 would not do, being the index of the last argument.
    UINT argErr = 0xFFFF;
    // The texts of an EXCEPINFO belong to the caller, which frees them here; those not filled in
    // are null, and SysFreeString ignores null. Each call therefore needs a fresh CallResult,
    // since reusing one would lose the earlier texts.
    ~CallResult() {
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
    }
};

// args in declared order; they are passed backwards, as rgvarg runs.
void invoke(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT*> args, CallResult& r, bool namedPut = false) {
    std::vector<VARIANT> rg;
    // The copies are shallow: strings and objects still belong to the variants the caller passed,
    // so rg must not be cleared. Declared order (name, value) becomes value, name.
    for (auto it = args.rbegin(); it != args.rend(); ++it) rg.push_back(**it);
    DISPID put = DISPID_PROPERTYPUT;
    // With namedPut the first element, which is the last declared argument, is marked as the new
    // value of a property. IDispatch wants this mark on an assignment, and the tests also leave it
    // out on purpose.
    DISPPARAMS p{rg.data(), namedPut ? &put : nullptr, static_cast<UINT>(rg.size()), namedPut ? 1u : 0u};
    r.hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, r.result.get(), &r.info, &r.argErr);
}

VARIANT byRefVariant(VARIANT* target) {
    // The variant only points at target and owns nothing, so target has to outlive the call.
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&v) = target;
    return v;
}

// Reads the connector property name of a SOAP client object by name.
void readConnectorProperty(IDispatch* soap, const wchar_t* name, CallResult& r) {
    Variant text;
    V_VT(text.get()) = VT_BSTR;
    V_BSTR(text.get()) = SysAllocString(name);
    invoke(soap, idOf(soap, L"ConnectorProperty"), DISPATCH_PROPERTYGET, {text.get()}, r);
}

using LateBound = ComTest;

TEST_F(LateBound, NamesGiveTheMemberIdentifiers) {
    auto ws = newTarvik();
    auto u = newUtil();
    ASSERT_TRUE(ws && u);
    // Names are found whatever their case: the all-lower-case spelling and SOAP give the
    // identifiers of ListPendingFullItem and soap.
    const std::pair<const wchar_t*, DISPID> names[] = {
        {L"Init", 0x60030006},          {L"listpendingfullitem", 0x68030004}, {L"SOAP", 0x40030017},
        {L"GetSOAP", 0x60030023},       {L"getTokenSeguridad", 0x60030024},  {L"LastSyncString", 0x68030000},
        {L"GetGenericWS", 0x60030014},  {L"SetSleepReintentos", 0x60030018},
    };
    for (auto [name, id] : names) EXPECT_EQ(id, idOf(ws.get(), name)) << narrow(name);
    EXPECT_EQ(0x60030004, idOf(u.get(), L"StrToDate"));
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"NoSuchMember")};
    DISPID id = 0;
    EXPECT_EQ(DISP_E_UNKNOWNNAME, ws->GetIDsOfNames(IID_NULL, unknown, 1, LOCALE_USER_DEFAULT, &id));
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(S_OK, ws->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put()));
    EXPECT_EQ("_TarvikWS", nameOf(info.get()));
}

TEST_F(LateBound, ArgumentsAreConvertedAndTheCallersValueKept) {
    auto ws = newTarvik();
    ASSERT_TRUE(ws);
    const DISPID getTrkId = idOf(ws.get(), L"GetTrkId");
    // The same text argument, handed over the ways callers hand it.
    Variant text;
    V_VT(text.get()) = VT_BSTR;
    V_BSTR(text.get()) = SysAllocString(L"1234_1.IFTMIN.EDI.A12345674");
    // Remembered to compare the pointer afterwards. An equal text in a new string would mean that
    // the callee had freed and replaced a value belonging to the caller.
    BSTR original = V_BSTR(text.get());
    BSTR direct = SysAllocString(L"1234_1.IFTMIN.EDI.A12345674");
    VARIANT byRefBstr;
    VariantInit(&byRefBstr);
    V_VT(&byRefBstr) = VT_BYREF | VT_BSTR;
    V_BSTRREF(&byRefBstr) = &direct;
    VARIANT refVar = byRefVariant(text.get());
    // The three forms are a plain string, a reference to a string, and a reference to a variant
    // holding a string. The method declares a reference to a string, so the call has to convert
    // between them; in each form the result is the part before the first point.
    for (VARIANT* arg : {text.get(), &byRefBstr, &refVar}) {
        CallResult r;
        invoke(ws.get(), getTrkId, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {arg}, r);
        ASSERT_EQ(S_OK, r.hr);
        ASSERT_EQ(VT_BSTR, V_VT(r.result.get()));
        EXPECT_EQ("1234_1", narrow(V_BSTR(r.result.get())));
    }
    EXPECT_EQ(original, V_BSTR(text.get()));
    EXPECT_EQ("1234_1.IFTMIN.EDI.A12345674", narrow(V_BSTR(text.get())));
    EXPECT_EQ("1234_1.IFTMIN.EDI.A12345674", narrow(direct));
    SysFreeString(direct);

    // A number where text is declared, and text where a number is declared.
    auto u = newUtil();
    Variant number;
    V_VT(number.get()) = VT_I4;
    V_I4(number.get()) = 123;
    VARIANT refNumber = byRefVariant(number.get());
    CallResult encoded;
    invoke(u.get(), idOf(u.get(), L"Encode64"), DISPATCH_METHOD, {&refNumber}, encoded);
    ASSERT_EQ(S_OK, encoded.hr);
    EXPECT_EQ("MTIz", narrow(V_BSTR(encoded.result.get())));
    EXPECT_EQ(VT_I4, V_VT(number.get()));

    Variant when;
    V_VT(when.get()) = VT_R8;
    // The fraction times 86400 is about 59444.999997 seconds. Rounded it is 59445, which is
    // 16:30:45; cutting it off would give 44 seconds.
    V_R8(when.get()) = 40616.6880208333;  // 14 March 2011, 16:30:45
    CallResult dateText;
    invoke(u.get(), idOf(u.get(), L"DateToString"), DISPATCH_METHOD, {when.get()}, dateText);
    ASSERT_EQ(S_OK, dateText.hr);
    EXPECT_EQ("20110314163045", narrow(V_BSTR(dateText.result.get())));
    EXPECT_EQ(VT_R8, V_VT(when.get()));
}

TEST_F(LateBound, DispatchFailures) {
    auto ws = newTarvik();
    ASSERT_TRUE(ws);
    const DISPID fullItem = idOf(ws.get(), L"ListPendingFullItem");
    Variant letters, big, one;
    V_VT(letters.get()) = VT_BSTR;
    V_BSTR(letters.get()) = SysAllocString(L"abc");
    V_VT(big.get()) = VT_I4;
    // Fits the 32-bit variant but not the 16-bit position the member declares, whose largest value
    // is 32767.
    V_I4(big.get()) = 40000;
    V_VT(one.get()) = VT_BSTR;
    V_BSTR(one.get()) = SysAllocString(L"1");
    VARIANT refOne = byRefVariant(one.get());
    struct Case {
        const char* what;
        DISPID id;
        WORD flags;
        std::vector<VARIANT*> args;
        HRESULT hr;
        UINT argErr;
    };
    const WORD get = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
    // An argument index is expected only where converting an argument fails, and it is 0 because
    // there is just one. A wrong count, an unknown member and a failure inside the member blame no
    // argument, so the marker set by CallResult must survive.
    const Case cases[] = {
        {"a missing argument", fullItem, get, {}, DISP_E_BADPARAMCOUNT, 0xFFFF},
        {"an argument too many", fullItem, get, {one.get(), one.get()}, DISP_E_BADPARAMCOUNT, 0xFFFF},
        {"text that is no number", fullItem, get, {letters.get()}, DISP_E_TYPEMISMATCH, 0},
        {"a number beyond 16 bits", fullItem, get, {big.get()}, DISP_E_OVERFLOW, 0},
        {"an unknown member", 0x12345, get, {}, DISP_E_MEMBERNOTFOUND, 0xFFFF},
        {"assigning a read-only property", fullItem, DISPATCH_PROPERTYPUT, {one.get()}, DISP_E_MEMBERNOTFOUND,
         0xFFFF},
        // Converted from a reference to a variant: reaches the member, which
        // fails with error 2 on the empty list.
        {"a position beyond the end", fullItem, get, {&refOne}, DISP_E_EXCEPTION, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallResult r;
        invoke(ws.get(), c.id, c.flags, c.args, r);
        EXPECT_EQ(c.hr, r.hr);
        EXPECT_EQ(c.argErr, r.argErr);
        if (c.hr == DISP_E_EXCEPTION) {
            // The Invoke result says only that an exception was raised; the member's own code,
            // source and description are in the EXCEPINFO.
            EXPECT_EQ(static_cast<SCODE>(0x800A0002), r.info.scode);
            EXPECT_EQ("Item fuera de rango", narrow(r.info.bstrSource));
            EXPECT_EQ("", narrow(r.info.bstrDescription));
        }
    }
}

// Named arguments (VBA's ProxyPort:="80"), in any order, mixed with positional
// ones; rgdispidNamedArgs[i] names the parameter of rgvarg[i].
TEST_F(LateBound, NamedArguments) {
    auto ws = newTarvik();
    ASSERT_TRUE(ws);
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"SetProxy"), const_cast<LPOLESTR>(L"ProxyServer"),
                        const_cast<LPOLESTR>(L"ProxyPort")};
    DISPID ids[3] = {};
    // The first name is the member and those after it are its parameters, whose identifiers are
    // their positions in declared order, counted from 0.
    ASSERT_EQ(S_OK, ws->GetIDsOfNames(IID_NULL, names, 3, LOCALE_USER_DEFAULT, ids));
    EXPECT_EQ(0x60030007, ids[0]);
    EXPECT_EQ(0, ids[1]);
    EXPECT_EQ(1, ids[2]);
    ComPtr<IDispatch> soap;
    ASSERT_EQ(S_OK, ws->get_soap(soap.put()));

    auto text = [](const wchar_t* s) {
        VARIANT v;
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = SysAllocString(s);
        return v;
    };
    struct Case {
        const char* what;
        std::vector<const wchar_t*> rgvarg;  // as passed: backwards, named first
        std::vector<DISPID> named;
        HRESULT hr;
        const char* proxy;  // the property afterwards, when the call succeeds
    };
    // In the first row rgvarg[0] is "80" and named 1, the port, and rgvarg[1] is "proxy" and named
    // 0, the server. In the third only "3128" is named, and "squid" fills parameter 0 by position.
    // In the fifth "y" takes parameter 0 by position and "x" names it again, which is refused.
    const Case cases[] = {
        {"both named, port first", {L"80", L"proxy"}, {1, 0}, S_OK, "proxy:80"},
        {"both named, server first", {L"host", L"8080"}, {0, 1}, S_OK, "host:8080"},
        {"one positional, one named", {L"3128", L"squid"}, {1}, S_OK, "squid:3128"},
        {"a parameter named twice", {L"1", L"2"}, {0, 0}, DISP_E_PARAMNOTFOUND, nullptr},
        {"positional and named for the same parameter", {L"x", L"y"}, {0}, DISP_E_PARAMNOTFOUND, nullptr},
        {"a parameter the method does not have", {L"1", L"2"}, {0, 2}, DISP_E_PARAMNOTFOUND, nullptr},
        {"the second one missing", {L"only"}, {0}, DISP_E_BADPARAMCOUNT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<VARIANT> rg;
        for (const wchar_t* s : c.rgvarg) rg.push_back(text(s));
        // A copy, since DISPPARAMS takes a pointer that is not const and the table is.
        std::vector<DISPID> named = c.named;
        DISPPARAMS p{rg.data(), named.empty() ? nullptr : named.data(), static_cast<UINT>(rg.size()),
                     static_cast<UINT>(named.size())};
        Variant result;
        EXCEPINFO info{};
        UINT argErr = 0;
        EXPECT_EQ(c.hr, ws->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &p, result.get(), &info,
                                   &argErr));
        // These variants own the strings that text allocated, unlike the shallow copies made by
        // invoke, so they are cleared here.
        for (VARIANT& v : rg) VariantClear(&v);
        // soap was fetched once before the loop and is the client that SetProxy writes to, so
        // reading the property shows what the call really passed on. Rows that fail check only the
        // code.
        if (c.proxy) {
            CallResult read;
            readConnectorProperty(soap.get(), L"ProxyServer", read);
            ASSERT_EQ(S_OK, read.hr);
            ASSERT_EQ(VT_BSTR, V_VT(read.result.get()));
            EXPECT_EQ(c.proxy, narrow(V_BSTR(read.result.get())));
        }
    }
}

// DISPATCH_PROPERTYPUT and PROPERTYPUTREF on methods and on read-only
// properties find no member; the values are left alone.
TEST_F(LateBound, AssignmentsToMembersThatAreNoProperties) {
    auto ws = newTarvik();
    ASSERT_TRUE(ws);
    Variant three;
    V_VT(three.get()) = VT_I2;
    V_I2(three.get()) = 3;
    const WORD flags[] = {DISPATCH_PROPERTYPUT, DISPATCH_PROPERTYPUTREF};
    const wchar_t* members[] = {L"SetReintentos", L"getTokenSeguridad", L"ListPendingCount", L"GetSOAP"};
    for (const wchar_t* m : members) {
        for (WORD f : flags) {
            SCOPED_TRACE(narrow(m));
            CallResult r;
            // The value is marked as a property put, so the call is well formed and only the kind
            // of member can be the reason for the refusal.
            invoke(ws.get(), idOf(ws.get(), m), f, {three.get()}, r, true);
            EXPECT_EQ(DISP_E_MEMBERNOTFOUND, r.hr) << f;
        }
    }
    EXPECT_EQ(VT_I2, V_VT(three.get()));
    EXPECT_EQ(3, V_I2(three.get()));
}

TEST_F(LateBound, PropertiesAndMethodsWithoutArguments) {
    auto ws = newTarvik();
    ASSERT_TRUE(ws);
    // Late-bound callers often cannot tell a property from a method without arguments and may set
    // either flag or both, so each combination has to reach both kinds of member.
    for (WORD flags : {WORD(DISPATCH_PROPERTYGET), WORD(DISPATCH_METHOD), WORD(DISPATCH_METHOD | DISPATCH_PROPERTYGET)}) {
        CallResult count, token;
        invoke(ws.get(), idOf(ws.get(), L"ListPendingCount"), flags, {}, count);
        ASSERT_EQ(S_OK, count.hr);
        EXPECT_EQ(VT_I2, V_VT(count.result.get()));
        EXPECT_EQ(0, V_I2(count.result.get()));
        invoke(ws.get(), idOf(ws.get(), L"getTokenSeguridad"), flags, {}, token);
        ASSERT_EQ(S_OK, token.hr);
        EXPECT_EQ(VT_BSTR, V_VT(token.result.get()));
    }
}

TEST_F(LateBound, SoapPropertyByReference) {
    auto ws = newTarvik();
    ASSERT_TRUE(ws);
    const DISPID soap = idOf(ws.get(), L"soap");
    CallResult first, second, method;
    invoke(ws.get(), soap, DISPATCH_PROPERTYGET, {}, first);
    invoke(ws.get(), soap, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, second);
    invoke(ws.get(), idOf(ws.get(), L"GetSOAP"), DISPATCH_METHOD, {}, method);
    ASSERT_EQ(S_OK, first.hr);
    ASSERT_EQ(VT_DISPATCH, V_VT(first.result.get()));
    ASSERT_NE(nullptr, V_DISPATCH(first.result.get()));
    // One object holds one client, however it is asked: the property, the property with both
    // flags, and GetSOAP lead to the same pointer.
    EXPECT_EQ(V_DISPATCH(first.result.get()), V_DISPATCH(second.result.get()));
    EXPECT_EQ(V_DISPATCH(first.result.get()), V_DISPATCH(method.result.get()));

    // Nothing, by reference with the named put argument: a fresh client next.
    Variant nothing;
    V_VT(nothing.get()) = VT_DISPATCH;
    // An object variant with a null pointer is Visual Basic's Nothing. Assigning it drops the
    // client, and the next read makes a new one.
    V_DISPATCH(nothing.get()) = nullptr;
    CallResult put, unnamed, after;
    invoke(ws.get(), soap, DISPATCH_PROPERTYPUTREF, {nothing.get()}, put, true);
    EXPECT_EQ(S_OK, put.hr);
    // The same assignment without the mark on its value is refused, though the arguments are
    // otherwise alike.
    invoke(ws.get(), soap, DISPATCH_PROPERTYPUTREF, {nothing.get()}, unnamed, false);
    EXPECT_EQ(DISP_E_PARAMNOTFOUND, unnamed.hr);
    invoke(ws.get(), soap, DISPATCH_PROPERTYGET, {}, after);
    ASSERT_EQ(VT_DISPATCH, V_VT(after.result.get()));
    // first still holds a reference to the old client, so its memory cannot have been used again
    // and different pointers do mean different objects.
    EXPECT_NE(V_DISPATCH(first.result.get()), V_DISPATCH(after.result.get()));

    // Another object's client, set by reference, is the one read back.
    auto other = newTarvik();
    CallResult shared, readBack;
    invoke(other.get(), soap, DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF, {first.result.get()}, shared, true);
    EXPECT_EQ(S_OK, shared.hr);
    invoke(other.get(), soap, DISPATCH_PROPERTYGET, {}, readBack);
    EXPECT_EQ(V_DISPATCH(first.result.get()), V_DISPATCH(readBack.result.get()));
}

// ---------------------------------------------------------------------------
// The SOAP client object, and a caller's own client.

using SoapObject = ComTest;

TEST_F(SoapObject, ConnectorPropertiesAndUnknownOperations) {
    auto ws = newTarvik();
    ASSERT_TRUE(ws);
    ComPtr<IDispatch> soap;
    ASSERT_EQ(S_OK, ws->get_soap(soap.put()));
    ASSERT_TRUE(soap);
    const DISPID prop = idOf(soap.get(), L"ConnectorProperty");
    // Called only for the check inside idOf; the identifier is not needed.
    idOf(soap.get(), L"MSSoapInit");
    LPOLESTR op[] = {const_cast<LPOLESTR>(L"GetEscala")};
    DISPID id = 0;
    EXPECT_EQ(DISP_E_UNKNOWNNAME, soap->GetIDsOfNames(IID_NULL, op, 1, LOCALE_USER_DEFAULT, &id))
        << "no operations before MSSoapInit";

    short seconds = 20;
    ASSERT_EQ(S_OK, ws->SetTimeout(&seconds));
    CallResult read;
    readConnectorProperty(soap.get(), L"ConnectTimeout", read);
    ASSERT_EQ(S_OK, read.hr);
    Variant asInt;
    // Converted first, so the test fixes the number and not the variant type in which the property
    // is handed out. SetTimeout takes seconds and the property holds milliseconds: 20 becomes
    // 20000.
    ASSERT_EQ(S_OK, VariantChangeType(asInt.get(), read.result.get(), 0, VT_I4));
    EXPECT_EQ(20000, V_I4(asInt.get()));

    Variant name, value;
    V_VT(name.get()) = VT_BSTR;
    V_BSTR(name.get()) = SysAllocString(L"ConnectTimeout");
    V_VT(value.get()) = VT_I4;
    V_I4(value.get()) = 45000;
    CallResult write, again;
    invoke(soap.get(), prop, DISPATCH_PROPERTYPUT, {name.get(), value.get()}, write, true);
    EXPECT_EQ(S_OK, write.hr);
    readConnectorProperty(soap.get(), L"ConnectTimeout", again);
    ASSERT_EQ(S_OK, VariantChangeType(asInt.get(), again.result.get(), 0, VT_I4));
    EXPECT_EQ(45000, V_I4(asInt.get()));

    // Numbers of other kinds (a script's doubles, unsigned integers) are
    // milliseconds too, reals rounded half to even; one too large is refused.
    struct Kind { VARTYPE vt; double number; HRESULT hr; LONG read; };
    // Halves go to the even neighbour, so 30000.5 reads back as 30000 and 1500.5 as 1500. The last
    // row is beyond 2147483647; it is refused and leaves the 25000 of the row before, so the order
    // of the last two rows matters.
    for (const Kind k : {Kind{VT_R8, 30000.5, S_OK, 30000}, Kind{VT_R4, 1500.5f, S_OK, 1500},
                         Kind{VT_UI4, 25000, S_OK, 25000}, Kind{VT_UI4, 4000000000.0, DISP_E_EXCEPTION, 25000}}) {
        Variant number;
        V_VT(number.get()) = k.vt;
        if (k.vt == VT_R8) V_R8(number.get()) = k.number;
        if (k.vt == VT_R4) V_R4(number.get()) = static_cast<float>(k.number);
        if (k.vt == VT_UI4) V_UI4(number.get()) = static_cast<ULONG>(k.number);
        CallResult put, read;
        invoke(soap.get(), prop, DISPATCH_PROPERTYPUT, {name.get(), number.get()}, put, true);
        EXPECT_EQ(k.hr, put.hr) << k.number;
        readConnectorProperty(soap.get(), L"ConnectTimeout", read);
        ASSERT_EQ(S_OK, VariantChangeType(asInt.get(), read.result.get(), 0, VT_I4));
        EXPECT_EQ(k.read, V_I4(asInt.get())) << k.number;
    }

    // A service description that cannot be read: the client's own number.
    BSTR wsdl = SysAllocString(L"C:\\no\\such\\file.wsdl"), port = nullptr;
    SetErrorInfo(0, nullptr);
    HRESULT hr = ws->Init(&wsdl, &port);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_NE(0x800A0000, hr & 0xFFFF0000) << "the SOAP client's numbers travel as they are";
    // The upper half of the code is the failure bit with facility 4, the one for codes an
    // interface defines for itself. Automation errors carry 0x800A there, so a caller can tell the
    // two families apart.
    EXPECT_EQ(0x8004, (static_cast<unsigned>(hr) >> 16));
    EXPECT_TRUE(takeErrorInfo().present);
    SysFreeString(wsdl);
}

// A SOAP client object of the caller's own: records what it is asked.
class FakeSoap final : public IDispatch {
public:
    // Grows with each initialisation and is never cleared, whereas lastCall keeps only the latest
    // operation.
    std::vector<std::wstring> initArgs;
    std::map<std::wstring, Variant> properties;
    std::vector<std::wstring> lastCall;
    bool fail = false;
    std::wstring message = L"00|";  // GetMessage's reply

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        // Looks at the first name only, and exactly as spelled. A name outside this list is
        // refused, which one of the tests below uses to get a plain failure without an exception.
        std::wstring n = names[0];
        if (n == L"MSSoapInit") *ids = 1;
        else if (n == L"ConnectorProperty") *ids = 2;
        else if (n == L"GenericWS") *ids = 3;
        else if (n == L"GetMessage") *ids = 4;
        else return DISP_E_UNKNOWNNAME;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* result,
                                     EXCEPINFO* info, UINT*) override {
        auto text = [&](UINT i) {  // argument i in declared order
            VARIANT* v = &p->rgvarg[p->cArgs - 1 - i];
            return std::wstring(V_BSTR(v), SysStringLen(V_BSTR(v)));
        };
        if (id == 1) {
            for (UINT i = 0; i < p->cArgs; ++i) initArgs.push_back(text(i));
            return S_OK;
        }
        // Declared order is the property's name and then the value, so the value is rgvarg[0] and
        // text(0) the name. A value without the property-put mark is refused, which shows whether
        // the component assigns properly.
        if (id == 2 && (flags & DISPATCH_PROPERTYPUT)) {
            if (p->cNamedArgs != 1 || p->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
            // The arguments belong to the component and may be gone after the call, so the value
            // is copied.
            VariantCopy(properties[text(0)].get(), &p->rgvarg[0]);
            return S_OK;
        }
        if (id == 3) {
            lastCall.clear();
            for (UINT i = 0; i < p->cArgs; ++i) lastCall.push_back(text(i));
            if (fail) {
                *info = EXCEPINFO{};
                // A code outside the automation range, so the test can see whether it reaches the
                // caller unchanged. The strings pass to whoever supplied the EXCEPINFO.
                info->scode = static_cast<SCODE>(0x80041234);
                info->bstrSource = SysAllocString(L"FakeSoap");
                info->bstrDescription = SysAllocString(L"the fake failed");
                return DISP_E_EXCEPTION;
            }
            V_VT(result) = VT_BSTR;
            V_BSTR(result) = SysAllocString(L"00|payload");
            return S_OK;
        }
        if (id == 4) {
            V_VT(result) = VT_BSTR;
            V_BSTR(result) = SysAllocStringLen(message.data(), static_cast<UINT>(message.size()));
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }
    // Starts at 1 for the test itself and Release never deletes, as the object lives on the stack.
    // A count of 1 at the end thus means that each reference the component took was given back.
    std::atomic<ULONG> refs{1};
};

TEST_F(SoapObject, ACallersOwnClientIsDrivenByName) {
    FakeSoap fake;
    {
        auto ws = newTarvik();
        ASSERT_TRUE(ws);
        // Set before Init, so that Init already drives this client.
        ASSERT_EQ(S_OK, ws->putref_soap(&fake));
        ComPtr<IDispatch> back;
        ASSERT_EQ(S_OK, ws->get_soap(back.put()));
        EXPECT_EQ(static_cast<IDispatch*>(&fake), back.get());

        BSTR wsdl = SysAllocString(L"platform.wsdl"), port = SysAllocString(L"rpcrouter");
        ASSERT_EQ(S_OK, ws->Init(&wsdl, &port));
        // Four arguments arrive: the description first and the port third, with empty texts for
        // the second and the fourth.
        EXPECT_EQ((std::vector<std::wstring>{L"platform.wsdl", L"", L"rpcrouter", L""}), fake.initArgs);
        // Looked up with count first because operator[] would create a missing entry and hide that
        // the property was never set. With no SetTimeout before, both time-outs are 120000
        // milliseconds.
        ASSERT_EQ(1u, fake.properties.count(L"Timeout"));
        EXPECT_EQ(VT_I4, V_VT(fake.properties[L"Timeout"].get()));
        EXPECT_EQ(120000, V_I4(fake.properties[L"Timeout"].get()));
        EXPECT_EQ(120000, V_I4(fake.properties[L"ConnectTimeout"].get()));

        // One attempt and no pause, so the failing call below returns at once and is not repeated.
        short once = 1, noPause = 0;
        ws->SetReintentos(&once);
        ws->SetSleepReintentos(&noPause);
        BSTR f = SysAllocString(L"ECHO"), a = SysAllocString(L"x"), e = nullptr;
        ComBstr reply;
        ASSERT_EQ(S_OK, ws->GetGenericWS(&f, &a, &e, &e, reply.put()));
        EXPECT_EQ("payload", narrow(reply.get()));
        // The six arguments of the operation are two empty texts followed by the four given to
        // GetGenericWS. Of the reply "00|payload" only the part after the bar goes to the caller.
        EXPECT_EQ((std::vector<std::wstring>{L"", L"", L"ECHO", L"x", L"", L""}), fake.lastCall);

        fake.fail = true;
        SetErrorInfo(0, nullptr);
        // The answer is the code the client put into its EXCEPINFO, not the DISP_E_EXCEPTION that
        // its Invoke returned.
        EXPECT_EQ(static_cast<HRESULT>(0x80041234), ws->GetGenericWS(&f, &a, &e, &e, reply.put()));
        ErrorInfo err = takeErrorInfo();
        // After the last attempt the failure keeps its number and description;
    // the source is the component's own.
    EXPECT_EQ("TarvikWebServices.TarvikWS", err.source);
        EXPECT_EQ("the fake failed", err.description);
        for (BSTR b : {wsdl, port, f, a}) SysFreeString(b);
    }
    // Checked after the inner block has ended, when the TarvikWS object and the pointer read back
    // are gone; inside it their references would still be counted.
    EXPECT_EQ(1u, fake.refs.load()) << "the object lets go of the caller's client";
}

// A message comes back as a BSTR of exactly its length, however much room
// its Base64 text promised (line breaks and pads are not characters of the
// message), through GetMessage and GetMessageByLong alike; a refused or
// broken reply leaves the result null.
TEST_F(SoapObject, MessagesComeBackAsBstrsOfTheirOwnLength) {
    auto u = newUtil();
    ASSERT_TRUE(u);
    std::wstring longText;
    // With the two letters added below the message has 300002 bytes, which encode to 400004
    // characters with one pad. Reckoned from the text alone that promises 300003, so a result not
    // cut to its real length would be one character too long.
    for (int i = 0; i < 300000; ++i) longText.push_back(static_cast<wchar_t>(L'a' + i % 26));
    longText += L"\u00e9\u00f1";  // code page letters, one byte each
    Variant plain, encoded;
    V_VT(plain.get()) = VT_BSTR;
    V_BSTR(plain.get()) = SysAllocStringLen(longText.data(), static_cast<UINT>(longText.size()));
    ASSERT_EQ(S_OK, u->Encode64(plain.get(), encoded.get()));
    ASSERT_EQ(VT_BSTR, V_VT(encoded.get()));
    const std::wstring base64(V_BSTR(encoded.get()), SysStringLen(V_BSTR(encoded.get())));
    std::wstring broken;  // lines of 76, as mail and many servers write it
    // The breaks add two characters for each line, 5264 lines in all, so the room promised by this
    // text is thousands of characters more than the message needs.
    for (size_t i = 0; i < base64.size(); i += 76) broken += base64.substr(i, 76) + L"\r\n";

    struct Case {
        const char* name;
        std::wstring reply;
        HRESULT hr;
        std::wstring text;
    };
    // A reply is a status, a bar and the content. After status 00 the content is decoded, and a
    // decoding error decides the code: 5 for a lone pad, 9 for a character outside ASCII. Any
    // other status, like the 20 here, fails with 1.
    const Case cases[] = {
        {"long", L"00|" + base64, S_OK, longText},
        {"long in lines", L"00|" + broken, S_OK, longText},
        {"short", L"00|YWJj", S_OK, L"abc"},
        {"empty", L"00|", S_OK, L""},
        {"line breaks alone", L"00|\r\n\r\n", S_OK, L""},
        {"pad alone", L"00|=", static_cast<HRESULT>(0x800A0005), L""},
        {"not Base64", L"00|YW\u00e9j", static_cast<HRESULT>(0x800A0009), L""},
        {"refused", L"20|Unknown message", static_cast<HRESULT>(0x800A0001), L""},
    };
    FakeSoap fake;
    {
        auto ws = newTarvik();
        ASSERT_TRUE(ws);
        ASSERT_EQ(S_OK, ws->putref_soap(&fake));
        short once = 1, noPause = 0;
        ws->SetReintentos(&once);
        ws->SetSleepReintentos(&noPause);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            fake.message = c.reply;
            BSTR id = SysAllocString(L"7_1");
            LONG number = 7;
            for (int byLong = 0; byLong < 2; ++byLong) {
                SCOPED_TRACE(byLong ? "GetMessageByLong" : "GetMessage");
                BSTR result = SysAllocString(L"stale");
                // result is an out parameter, so the object may overwrite the pointer but not free
                // what it pointed to. The test frees the old string itself, and a heap check would
                // show a second release.
                BSTR stale = result;  // the caller's, not the object's to free
                const HRESULT hr = byLong ? ws->GetMessageByLong(&number, &result) : ws->GetMessage(&id, &result);
                EXPECT_EQ(c.hr, hr);
                if (SUCCEEDED(c.hr)) {
                    ASSERT_NE(nullptr, result);
                    ASSERT_EQ(c.text.size(), SysStringLen(result));
                    // Compared inside EXPECT_TRUE so that a mismatch does not print 300002
                    // characters.
                    EXPECT_TRUE(std::wstring(result, SysStringLen(result)) == c.text);
                    // A BSTR has a null after its counted characters, which callers that treat it
                    // as a plain string depend on.
                    EXPECT_EQ(L'\0', result[SysStringLen(result)]);
                    SysFreeString(result);
                } else {
                    EXPECT_EQ(nullptr, result);
                }
                SysFreeString(stale);
            }
            SysFreeString(id);
        }
    }
    EXPECT_EQ(1u, fake.refs.load());
}

// A failure of the caller's client that raises no exception of its own (an
// operation it does not know) carries its own code, and no error information
// left on the thread by an earlier call.
TEST_F(SoapObject, ACallersClientsPlainFailureCarriesNoStaleErrorInformation) {
    FakeSoap fake;
    {
        auto ws = newTarvik();
        ASSERT_TRUE(ws);
        ASSERT_EQ(S_OK, ws->putref_soap(&fake));
        short once = 1, noPause = 0;
        ws->SetReintentos(&once);
        ws->SetSleepReintentos(&noPause);

        // Builds an error object as an earlier failing call would have left it and puts it on the
        // thread.
        ComPtr<ICreateErrorInfo> create;
        ASSERT_EQ(S_OK, CreateErrorInfo(create.put()));
        create->SetSource(const_cast<LPOLESTR>(L"Earlier"));
        create->SetDescription(const_cast<LPOLESTR>(L"an earlier failure"));
        auto stale = create.query<IErrorInfo>(IID_IErrorInfo);
        SetErrorInfo(0, stale.get());

        BSTR call = SysAllocString(L"ESVLC26001");
        ComBstr reply;
        // FakeSoap knows no operation of this name, so the failure comes from the name lookup,
        // before any EXCEPINFO could be filled.
        EXPECT_EQ(DISP_E_UNKNOWNNAME, ws->GetEscala(&call, reply.put()));
        ErrorInfo e = takeErrorInfo();
        // Whether any error information is left is not fixed here, only that it is not the one
        // planted above.
        EXPECT_NE("an earlier failure", e.description);
        EXPECT_NE("Earlier", e.source);
        SysFreeString(call);
    }
    EXPECT_EQ(1u, fake.refs.load());
}

// A result is an out-parameter: whatever the caller's variant held before the
// call is not the component's to free (callers hand in uninitialised ones).
TEST_F(SoapObject, WhatAResultVariantHeldBeforeIsLeftAlone) {
    auto ws = newTarvik();
    auto u = newUtil();
    ASSERT_TRUE(ws && u);
    ComPtr<IDispatch> soap;
    ASSERT_EQ(S_OK, ws->get_soap(soap.put()));
    FakeSoap held;  // stands for whatever the result's memory happened to hold
    auto heldBy = [&](VARIANT* v) {
        VariantInit(v);
        V_VT(v) = VT_DISPATCH;
        // If the component cleared the variant before writing to it, it would release this object
        // and the count would fall from 1 to 0.
        V_DISPATCH(v) = &held;  // no reference taken: not the callee's to release
    };
    VARIANT text, property;
    VariantInit(&text);
    V_VT(&text) = VT_BSTR;
    V_BSTR(&text) = SysAllocString(L"12_1.A.B.C");
    VariantInit(&property);
    V_VT(&property) = VT_BSTR;
    V_BSTR(&property) = SysAllocString(L"Timeout");
    struct Case {
        const char* what;
        std::function<HRESULT(VARIANT*)> call;
    };
    const Case cases[] = {
        {"Invoke of TarvikWS",
         [&](VARIANT* r) {
             DISPPARAMS p{&text, nullptr, 1, 0};
             return ws->Invoke(idOf(ws.get(), L"GetTrkId"), IID_NULL, 0, DISPATCH_METHOD, &p, r, nullptr, nullptr);
         }},
        {"Invoke of the SOAP client",
         [&](VARIANT* r) {
             DISPPARAMS p{&property, nullptr, 1, 0};
             return soap->Invoke(idOf(soap.get(), L"ConnectorProperty"), IID_NULL, 0, DISPATCH_PROPERTYGET, &p, r,
                                 nullptr, nullptr);
         }},
        {"Encode64 bound early", [&](VARIANT* r) { return u->Encode64(&text, r); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VARIANT r;
        heldBy(&r);
        EXPECT_EQ(S_OK, c.call(&r));
        EXPECT_EQ(1u, held.refs.load());
        // Put back to 1 so that a failing case does not make the following ones fail too.
        held.refs = 1;
        // If the variant still points at held, clearing it would release a reference nobody took.
        // Otherwise it holds the component's result, which the test now owns and clears.
        if (V_VT(&r) == VT_DISPATCH && V_DISPATCH(&r) == &held) {
            ADD_FAILURE() << "no result delivered";
        } else {
            VariantClear(&r);
        }
    }
    VariantClear(&text);
    VariantClear(&property);
}

// ---------------------------------------------------------------------------
// A caller that lets go of its last reference while a method runs, from
// inside code of its own that the method calls: the object lives until the
// method returns and ends then. run.sh runs these under Wine's heap checks
// too, which show a write into freed memory.

// An object of the caller's that, when the component calls it, releases the
// component object it was handed (the caller's last reference to it), then
// answers: as a SOAP client, any operation with answer (by default "00|" and
// the operation's name); as a value, its default member with answer.
class LetsGo final : public IDispatch {
public:
    IUnknown* victim = nullptr;  // the caller's reference, given to this object
    // Starts at a value that no real count reaches here. A 0 after the call would mean that the
    // component held no reference of its own while its method was running.
    ULONG countAfterRelease = 0xFFFF;
    bool objectsLeftDuringCall = false;
    std::wstring answer;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        std::wstring n = names[0];
        if (n == L"MSSoapInit") *ids = 1;
        else if (n == L"ConnectorProperty") *ids = 2;
        else {
            // Operations get identifiers from 100 up, in the order in which they are asked for, so
            // Invoke can find the name again: the second one is 101 and stands at index 1.
            operations.push_back(n);
            *ids = 100 + static_cast<DISPID>(operations.size() - 1);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                     UINT*) override {
        if (id == 1 || id == 2) return S_OK;
        if (id != DISPID_VALUE && id < 100) return DISP_E_MEMBERNOTFOUND;
        // Without an answer the reply is built from the operation's name. A read of the default
        // member has the identifier DISPID_VALUE, which is 0 and belongs to no operation, so a
        // case that uses this object as a value must set answer.
        const std::wstring text = !answer.empty() ? answer : L"00|" + operations.at(id - 100);
        if (victim) {
            // The pointer is cleared before the release, so a further call during the same method
            // does not release the component a second time. This is the caller's last reference,
            // and the method that led here is still running.
            countAfterRelease = std::exchange(victim, nullptr)->Release();
            objectsLeftDuringCall = Server::get().canUnloadNow() == S_FALSE;
        }
        if (result) {
            // Initialised and not cleared: what the caller's result held before is not this
            // object's to free.
            VariantInit(result);
            V_VT(result) = VT_BSTR;
            V_BSTR(result) = SysAllocString(text.c_str());
        }
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::vector<std::wstring> operations;
};

using Lifetime = ComTest;

TEST_F(Lifetime, ACallerReleasingItsLastReferenceMidCallEndsTheObjectAfterTheCall) {
    // The checks after each case ask whether the module is free of objects, which tells something
    // only if it was so at the start.
    ASSERT_EQ(S_OK, Server::get().canUnloadNow()) << "objects left by an earlier test";
    // A TarvikWS driving the caller's SOAP client, ready to call it once.
    auto tarvikOver = [](LetsGo& soap) {
        // Detached, so the bare pointer carries the only reference. The case hands it to
        // soap.victim, and from then on it must not be released again here.
        _TarvikWS* ws = newTarvik().detach();
        if (!ws) return ws;
        // Setting the client and Init happen while victim is still null, so the calls they make to
        // soap do not yet let go of the object.
        EXPECT_EQ(S_OK, ws->putref_soap(&soap));
        BSTR wsdl = SysAllocString(L"platform.wsdl"), port = SysAllocString(L"rpcrouter");
        EXPECT_EQ(S_OK, ws->Init(&wsdl, &port));
        short once = 1, noPause = 0;
        ws->SetReintentos(&once);
        ws->SetSleepReintentos(&noPause);
        SysFreeString(wsdl);
        SysFreeString(port);
        return ws;
    };
    auto text = [](Variant& v, const wchar_t* s) {
        V_VT(v.get()) = VT_BSTR;
        V_BSTR(v.get()) = SysAllocString(s);
        return v.get();
    };
    struct Case {
        const char* what;
        // Makes the object, hands it to soap, calls it; returns the call's
        // HRESULT and what it answered as text.
        std::function<HRESULT(LetsGo& soap, std::string& answer)> run;
    };
    const Case cases[] = {
        {"TarvikWS.Authenticate bound early",
         [&](LetsGo& soap, std::string& answer) {
             _TarvikWS* ws = tarvikOver(soap);
             if (!ws) return E_FAIL;
             // From here on the next operation the component calls releases ws, in the middle of
             // the method below. ws must not be used once that method has returned.
             soap.victim = ws;
             BSTR user = SysAllocString(L"u"), pass = SysAllocString(L"p"), esnif = SysAllocString(L"B1");
             VARIANT_BOOL ok = VARIANT_FALSE;
             HRESULT hr = ws->Authenticate(&user, &pass, &esnif, &ok);
             // No answer is set, so the reply is "00|" and the operation's name, which
             // Authenticate takes for success.
             answer = ok == VARIANT_TRUE ? "true" : "false";
             for (BSTR b : {user, pass, esnif}) SysFreeString(b);
             return hr;
         }},
        {"TarvikWS.SendMessage bound early",
         [&](LetsGo& soap, std::string& answer) {
             _TarvikWS* ws = tarvikOver(soap);
             if (!ws) return E_FAIL;
             soap.victim = ws;
             soap.answer = L"00|42";
             BSTR to = SysAllocString(L"B2"), type = SysAllocString(L"T"), body = SysAllocString(L"x"),
                  format = SysAllocString(L"F");
             LONG number = 0;
             HRESULT hr = ws->SendMessage(&to, &type, &body, &format, &number);
             answer = std::to_string(number);
             for (BSTR b : {to, type, body, format}) SysFreeString(b);
             return hr;
         }},
        {"TarvikWS.GetGenericWS through Invoke",
         [&](LetsGo& soap, std::string& answer) {
             _TarvikWS* ws = tarvikOver(soap);
             if (!ws) return E_FAIL;
             soap.victim = ws;
             Variant f, a, b, c;
             CallResult r;
             invoke(ws, idOf(ws, L"GetGenericWS"), DISPATCH_METHOD,
                    {text(f, L"ECHO"), text(a, L"x"), text(b, L""), text(c, L"")}, r);
             answer = V_VT(r.result.get()) == VT_BSTR ? narrow(V_BSTR(r.result.get())) : "?";
             return r.hr;
         }},
        {"Util.Encode64 bound early, of an object's default value",
         [&](LetsGo& soap, std::string& answer) {
             _Util* u = newUtil().detach();
             if (!u) return E_FAIL;
             soap.victim = u;
             soap.answer = L"plain";
             Variant plain, encoded;
             V_VT(plain.get()) = VT_DISPATCH;
             V_DISPATCH(plain.get()) = &soap;
             // The variant is to hold a reference of its own, which it gives back when it is
             // cleared; the final check expects the count of soap to be 1 again.
             soap.AddRef();
             HRESULT hr = u->Encode64(plain.get(), encoded.get());
             answer = V_VT(encoded.get()) == VT_BSTR ? narrow(V_BSTR(encoded.get())) : "?";
             return hr;
         }},
        {"Util.Base64Decode through Invoke, of an object's default value",
         [&](LetsGo& soap, std::string& answer) {
             _Util* u = newUtil().detach();
             if (!u) return E_FAIL;
             soap.victim = u;
             // The Base64 form of "plain", the reverse of the case before. The component has to
             // ask the object for its default value to get this text, and that call is where the
             // object lets go.
             soap.answer = L"cGxhaW4=";
             Variant scrambled;
             V_VT(scrambled.get()) = VT_DISPATCH;
             V_DISPATCH(scrambled.get()) = &soap;
             soap.AddRef();
             CallResult r;
             invoke(u, idOf(u, L"Base64Decode"), DISPATCH_METHOD, {scrambled.get()}, r);
             answer = V_VT(r.result.get()) == VT_BSTR ? narrow(V_BSTR(r.result.get())) : "?";
             return r.hr;
         }},
    };
    // In the order of cases and matched by position, so a new case needs its answer at the same
    // place.
    const char* answers[] = {"true", "42", "GenericWS", "cGxhaW4=", "plain"};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LetsGo soap;
        std::string answer;
        EXPECT_EQ(S_OK, c.run(soap, answer));
        EXPECT_EQ(answers[k++], answer);
        EXPECT_EQ(nullptr, soap.victim) << "the caller's object was not called";
        // The component has to hold itself for the length of the method. The next checks then show
        // that this reference kept the module in use during the call and was dropped at its end,
        // neither earlier nor never.
        EXPECT_NE(0u, soap.countAfterRelease) << "the object ended in the middle of its method";
        EXPECT_TRUE(soap.objectsLeftDuringCall);
        EXPECT_EQ(S_OK, Server::get().canUnloadNow()) << "the object outlived its method";
        EXPECT_EQ(1u, soap.refs.load()) << "the caller's object is let go";
    }
}

// ---------------------------------------------------------------------------
// What IDispatch::Invoke and every member promise a C++ caller.

using DispatchContract = ComTest;

VARIANT textArg(const wchar_t* s) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocString(s);
    return v;
}

// riid is reserved and must be IID_NULL: any other is refused before the
// member runs, and the result is left empty.
TEST_F(DispatchContract, AnInterfaceOtherThanNullRunsNothing) {
    auto ws = newTarvik();
    auto u = newUtil();
    ASSERT_TRUE(ws && u);
    ComPtr<IDispatch> soap;
    ASSERT_EQ(S_OK, ws->get_soap(soap.put()));
    // Reads the time-out through the client with a proper call, before and after the refused ones,
    // to show that none of them reached a member.
    auto timeout = [&] {
        CallResult r;
        readConnectorProperty(soap.get(), L"Timeout", r);
        Variant n;
        EXPECT_EQ(S_OK, VariantChangeType(n.get(), r.result.get(), 0, VT_I4));
        return V_I4(n.get());
    };
    const LONG before = timeout();
    Variant seconds, name, millis, plain;
    V_VT(seconds.get()) = VT_I2;
    V_I2(seconds.get()) = 7;
    *name.get() = textArg(L"Timeout");
    V_VT(millis.get()) = VT_I4;
    V_I4(millis.get()) = 5000;
    *plain.get() = textArg(L"abc");
    FakeSoap held;
    const GUID other = {0x8d5c3a10, 0x1b2e, 0x4f6a, {0x9c, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
    // Real interfaces are among them, even those of the objects themselves: a caller may think the
    // interface it uses belongs here, but only IID_NULL is accepted.
    for (const GUID* riid : {&IID_IUnknown, &IID_IDispatch, &IID__TarvikWS, &IID__Util, &other}) {
        struct Case {
            const char* what;
            IDispatch* object;
            DISPID id;
            WORD flags;
            std::vector<VARIANT*> args;
            bool namedPut;
        };
        const Case cases[] = {
            {"SetTimeout of TarvikWS", ws.get(), idOf(ws.get(), L"SetTimeout"), DISPATCH_METHOD, {seconds.get()},
             false},
            {"ConnectorProperty of the SOAP client", soap.get(), idOf(soap.get(), L"ConnectorProperty"),
             DISPATCH_PROPERTYPUT, {name.get(), millis.get()}, true},
            {"Encode64 of Util", u.get(), idOf(u.get(), L"Encode64"), DISPATCH_METHOD, {plain.get()}, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<VARIANT> rg;
            for (auto it = c.args.rbegin(); it != c.args.rend(); ++it) rg.push_back(**it);
            DISPID put = DISPID_PROPERTYPUT;
            DISPPARAMS p{rg.data(), c.namedPut ? &put : nullptr, static_cast<UINT>(rg.size()), c.namedPut ? 1u : 0u};
            VARIANT result;
            VariantInit(&result);
            V_VT(&result) = VT_DISPATCH;
            // The result starts with an object no reference was taken for. It has to come back as
            // VT_EMPTY without a release, which the count of held shows at the end.
            V_DISPATCH(&result) = &held;
            EXCEPINFO info{};
            EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
                      c.object->Invoke(c.id, *riid, LOCALE_USER_DEFAULT, c.flags, &p, &result, &info, nullptr));
            EXPECT_EQ(VT_EMPTY, V_VT(&result));
            EXPECT_EQ(nullptr, info.bstrSource);
        }
    }
    EXPECT_EQ(before, timeout()) << "a refused call changed the time-out";
    EXPECT_EQ(1u, held.refs.load());
}

// ITypeInfo::Invoke's rule: with no EXCEPINFO to fill, a failing member's
// own HRESULT is the answer (0x800A0000 + its number, or the SOAP client's
// code), and its error information is left on the thread; with one, the
// answer is DISP_E_EXCEPTION and the EXCEPINFO carries the same.
TEST_F(DispatchContract, WithoutExcepInfoAFailingMemberAnswersItsOwnCode) {
    auto ws = newTarvik();
    auto u = newUtil();
    ASSERT_TRUE(ws && u);
    ComPtr<IDispatch> soap;
    ASSERT_EQ(S_OK, ws->get_soap(soap.put()));
    // The SOAP client's code for a description that cannot be read, as the
    // early-bound Init returns it.
    BSTR missing = SysAllocString(L"C:\\no\\such\\file.wsdl"), port = nullptr;
    // The object is a temporary and ends with the statement; only its code is wanted. The table
    // then expects the same code from the late-bound Init and from MSSoapInit.
    const HRESULT soapCode = newTarvik()->Init(&missing, &port);
    ASSERT_EQ(0x8004u, static_cast<unsigned>(soapCode) >> 16);
    SysFreeString(missing);

    Variant one, noDot, null, badDate, wsdl, empty;
    V_VT(one.get()) = VT_I2;
    V_I2(one.get()) = 1;
    *noDot.get() = textArg(L"abc");
    V_VT(null.get()) = VT_NULL;
    *badDate.get() = textArg(L"20111399000000");
    *wsdl.get() = textArg(L"C:\\no\\such\\file.wsdl");
    *empty.get() = textArg(L"");
    struct Case {
        const char* what;
        IDispatch* object;
        const wchar_t* name;
        WORD flags;
        std::vector<VARIANT*> args;
        HRESULT hr;
        const char* source;  // nullptr: not checked
    };
    const WORD get = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
    // Each row runs twice below, once without and once with an EXCEPINFO. The codes again hold the
    // error number in their lower half: 5E is 94, the error for Null.
    const Case cases[] = {
        {"a position beyond the end", ws.get(), L"ListPendingFullItem", get, {one.get()},
         static_cast<HRESULT>(0x800A0002), "Item fuera de rango"},
        {"a tracking id without a point", ws.get(), L"GetTrkId", DISPATCH_METHOD, {noDot.get()},
         static_cast<HRESULT>(0x800A0005), "TarvikWebServices.TarvikWS"},
        {"decoding Null", u.get(), L"Base64Decode", DISPATCH_METHOD, {null.get()}, static_cast<HRESULT>(0x800A005E),
         "TarvikWebServices.Util"},
        {"a bad date text", u.get(), L"StrToDate", DISPATCH_METHOD, {badDate.get()},
         static_cast<HRESULT>(0x800A000D), "TarvikWebServices.Util"},
        {"Init with a description that cannot be read", ws.get(), L"Init", DISPATCH_METHOD,
         {wsdl.get(), empty.get()}, soapCode, nullptr},
        {"MSSoapInit of the SOAP client", soap.get(), L"MSSoapInit", DISPATCH_METHOD, {wsdl.get()}, soapCode,
         "TarvikWebServices.SoapClient"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DISPID id = idOf(c.object, c.name);
        std::vector<VARIANT> rg;
        for (auto it = c.args.rbegin(); it != c.args.rend(); ++it) rg.push_back(**it);
        DISPPARAMS p{rg.data(), nullptr, static_cast<UINT>(rg.size()), 0};

        // Nothing from an earlier row may be left on the thread, since this call must put its own
        // information there.
        SetErrorInfo(0, nullptr);
        Variant result;
        EXPECT_EQ(c.hr, c.object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, c.flags, &p, result.get(), nullptr,
                                         nullptr));
        ErrorInfo left = takeErrorInfo();
        EXPECT_TRUE(left.present) << "no error information on the thread";
        if (c.source) {
            EXPECT_EQ(c.source, left.source);
        }

        CallResult withInfo;
        withInfo.hr = c.object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, c.flags, &p, withInfo.result.get(),
                                       &withInfo.info, nullptr);
        EXPECT_EQ(DISP_E_EXCEPTION, withInfo.hr);
        EXPECT_EQ(c.hr, withInfo.info.scode);
        // The EXCEPINFO is compared with what the first call left on the thread, so both ways of
        // reporting must tell the same, whatever the texts are.
        EXPECT_EQ(left.source, narrow(withInfo.info.bstrSource));
        EXPECT_EQ(left.description, narrow(withInfo.info.bstrDescription));
    }
}

// Every out-parameter holds a value the caller can clear after a failure:
// an empty variant, a null string, zero; never what it held before, which is
// not the component's to free.
TEST_F(DispatchContract, OutParametersAreEmptyAfterAFailure) {
    auto ws = newTarvik();
    auto u = newUtil();
    ASSERT_TRUE(ws && u);
    FakeSoap held;  // stands for whatever the caller's variant held
    Variant equals, null, high, array, text;
    *equals.get() = textArg(L"=");
    V_VT(null.get()) = VT_NULL;
    *high.get() = textArg(L"QU\x00e9" L"D");
    V_VT(array.get()) = VT_ARRAY | VT_I4;
    V_ARRAY(array.get()) = SafeArrayCreateVector(VT_I4, 0, 2);
    *text.get() = textArg(L"abc");
    auto viaInvoke = [&](IDispatch* d, const wchar_t* name, std::vector<VARIANT*> args, bool excepInfo,
                         const GUID& riid = IID_NULL) {
        // The lambda keeps copies of the arguments and of the identifier, because it runs after
        // viaInvoke has returned. The variants it points to and the object stay owned by the test.
        return [=](VARIANT* r) {
            std::vector<VARIANT> rg;
            for (auto it = args.rbegin(); it != args.rend(); ++it) rg.push_back(**it);
            DISPPARAMS p{rg.data(), nullptr, static_cast<UINT>(rg.size()), 0};
            EXCEPINFO info{};
            HRESULT hr = d->Invoke(idOf(d, name), riid, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &p, r,
                                   excepInfo ? &info : nullptr, nullptr);
            SysFreeString(info.bstrSource);
            SysFreeString(info.bstrDescription);
            SysFreeString(info.bstrHelpFile);
            return hr;
        };
    };
    IDispatch* ud = u.get();
    struct Case {
        const char* what;
        std::function<HRESULT(VARIANT*)> call;
        HRESULT hr;
    };
    // The rows fail at different stages: in the member itself, while arguments are counted, and at
    // the interface check before anything else. The result has to be emptied in each of them.
    const Case variants[] = {
        {"Base64Decode of \"=\"", [&](VARIANT* r) { return u->Base64Decode(equals.get(), r); },
         static_cast<HRESULT>(0x800A0005)},
        {"Base64Decode of Null", [&](VARIANT* r) { return u->Base64Decode(null.get(), r); },
         static_cast<HRESULT>(0x800A005E)},
        {"Base64Decode of a character above 127", [&](VARIANT* r) { return u->Base64Decode(high.get(), r); },
         static_cast<HRESULT>(0x800A0009)},
        {"Encode64 of an array", [&](VARIANT* r) { return u->Encode64(array.get(), r); },
         static_cast<HRESULT>(0x800A000D)},
        {"Base64Decode through Invoke", viaInvoke(ud, L"Base64Decode", {equals.get()}, true), DISP_E_EXCEPTION},
        {"Base64Decode through Invoke without EXCEPINFO", viaInvoke(ud, L"Base64Decode", {equals.get()}, false),
         static_cast<HRESULT>(0x800A0005)},
        {"Encode64 through Invoke without its argument", viaInvoke(ud, L"Encode64", {}, true), DISP_E_BADPARAMCOUNT},
        {"Encode64 through Invoke with an array", viaInvoke(ud, L"Encode64", {array.get()}, true), DISP_E_EXCEPTION},
        {"Encode64 through Invoke for another interface", viaInvoke(ud, L"Encode64", {text.get()}, true, IID__Util),
         DISP_E_UNKNOWNINTERFACE},
    };
    for (const Case& c : variants) {
        SCOPED_TRACE(c.what);
        VARIANT r;
        VariantInit(&r);
        V_VT(&r) = VT_DISPATCH;
        V_DISPATCH(&r) = &held;  // no reference taken
        EXPECT_EQ(c.hr, c.call(&r));
        // Even the calls refused before the member runs must have emptied the result, or a caller
        // clearing it afterwards would release something that was never its own.
        EXPECT_EQ(VT_EMPTY, V_VT(&r));
        EXPECT_EQ(1u, held.refs.load());
        held.refs = 1;
    }

    // Strings and scalars bound early.
    BSTR callers = SysAllocString(L"the caller's own text");
    BSTR noDot = SysAllocString(L"abc"), badDate = SysAllocString(L"20111399000000");
    // 1e9 days lie far beyond the last day of the year 9999, so the conversion overflows.
    DATE farAway = 1e9;
    {
        // r shares the string with callers. The method may only set r to null; had it freed the
        // string, reading callers below would touch freed memory.
        BSTR r = callers;
        EXPECT_EQ(static_cast<HRESULT>(0x800A0005), ws->GetTrkId(&noDot, &r));
        EXPECT_EQ(nullptr, r);
        r = callers;
        EXPECT_EQ(static_cast<HRESULT>(0x800A0006), u->DateToString(&farAway, &r));
        EXPECT_EQ(nullptr, r);
        DATE d = 123.5;
        EXPECT_EQ(static_cast<HRESULT>(0x800A000D), u->StrToDate(&badDate, &d));
        EXPECT_EQ(0.0, d);
    }
    EXPECT_EQ("the caller's own text", narrow(callers));
    for (BSTR b : {callers, noDot, badDate}) SysFreeString(b);
}

// ---------------------------------------------------------------------------
// Objects on two threads, each in its own apartment.

TEST(Threads, ObjectsOnTwoThreadsWorkAtTheSameTime) {
    ASSERT_NE(nullptr, Server::get().module);
    std::atomic<int> failures{0};
    auto work = [&](unsigned seed) {
        // Not one of the ComTest tests: each thread enters an apartment of its own, and the main
        // thread only waits. Failures are counted in an atomic and checked once after both threads
        // have ended.
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
            ++failures;
            return;
        }
        {
            // The inner block releases the object before CoUninitialize takes the thread's
            // apartment down.
            auto u = newUtil();
            std::mt19937 rng(seed);
            for (int i = 0; i < 300 && u; ++i) {
                std::wstring s;
                // Printable ASCII from 32 to 126 and lengths from 0 to 39, so the empty text is
                // covered too.
                for (int n = rng() % 40; n > 0; --n) s += static_cast<wchar_t>(32 + rng() % 95);
                Variant plain, encoded, decoded;
                V_VT(plain.get()) = VT_BSTR;
                V_BSTR(plain.get()) = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
                if (FAILED(u->Encode64(plain.get(), encoded.get())) || FAILED(u->Base64Decode(encoded.get(), decoded.get())) ||
                    V_VT(decoded.get()) != VT_BSTR ||
                    std::wstring(V_BSTR(decoded.get()), SysStringLen(V_BSTR(decoded.get()))) != s)
                    ++failures;
            }
            if (!u) ++failures;
        }
        CoUninitialize();
    };
    std::thread a(work, 1), b(work, 2);
    a.join();
    b.join();
    EXPECT_EQ(0, failures.load());
}

// ---------------------------------------------------------------------------
// The system's ANSI code page: run.sh runs these under other code pages too.

std::string base64(const std::string& bytes) {
    // A plain encoder of the test's own, so the component's output is compared with a separate
    // computation.
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for texts shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    // One byte left over gives two letters and two pads, two bytes give three letters and one: "a"
    // becomes YQ== and "ab" becomes YWI=.
    if (bytes.size() - i == 1) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

using CodePage = ComTest;

TEST_F(CodePage, TextBecomesBytesOfTheSystemCodePage) {
    CPINFO info{};
    ASSERT_TRUE(GetCPInfo(CP_ACP, &info));
    // The checks below take one byte for one character, which does not hold in a multi-byte code
    // page.
    if (info.MaxCharSize != 1) GTEST_SKIP() << "the system code page is not single-byte";
    auto u = newUtil();
    ASSERT_TRUE(u);
    // Every byte decodes to the character the code page gives it.
    std::string all;
    // Byte 0 is left out. The 255 others make exactly 85 groups of three, so this text has no
    // pads.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    std::wstring expected(all.size(), L'\0');
    ASSERT_EQ(static_cast<int>(all.size()), MultiByteToWideChar(CP_ACP, 0, all.data(), static_cast<int>(all.size()),
                                                                 expected.data(), static_cast<int>(expected.size())));
    Variant encoded, decoded;
    V_VT(encoded.get()) = VT_BSTR;
    const std::string text = base64(all);
    const std::wstring b64(text.begin(), text.end());
    V_BSTR(encoded.get()) = SysAllocString(b64.c_str());
    ASSERT_EQ(S_OK, u->Base64Decode(encoded.get(), decoded.get()));
    ASSERT_EQ(VT_BSTR, V_VT(decoded.get()));
    std::wstring got(V_BSTR(decoded.get()), SysStringLen(V_BSTR(decoded.get())));
    EXPECT_EQ(expected, got) << "ACP " << GetACP();

    // Characters become their bytes; one without a byte becomes "?".
    const wchar_t samples[] = {L'a', 0x00F1, 0x20AC, 0x0416, 0x03A9, 0x05D0, 0x4E2D};
    for (wchar_t c : samples) {
        char byte = 0;
        BOOL usedDefault = FALSE;
        // Without WC_NO_BEST_FIT_CHARS the system could pick a similar letter where the code page
        // lacks the character. With it the byte is "?", whose encoding is Pw==. Under code page
        // 1252, for example, U+00F1 is the byte F1 and U+20AC the byte 80, while the Cyrillic,
        // Greek, Hebrew and Chinese samples become "?".
        int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &c, 1, &byte, 1, "?", &usedDefault);
        ASSERT_EQ(1, n);
        Variant plain, out;
        V_VT(plain.get()) = VT_BSTR;
        V_BSTR(plain.get()) = SysAllocStringLen(&c, 1);
        ASSERT_EQ(S_OK, u->Encode64(plain.get(), out.get()));
        EXPECT_EQ(base64(std::string(1, byte)), narrow(V_BSTR(out.get()))) << "U+" << std::hex << int(c);
    }
}

TEST_F(CodePage, LongTextsRoundTripThroughTheVectorKernels) {
    // Lengths around the blocks of every kernel width and across the codec's
    // chunks: each text encodes as its bytes do and decodes back.
    CPINFO info{};
    ASSERT_TRUE(GetCPInfo(CP_ACP, &info));
    if (info.MaxCharSize != 1) GTEST_SKIP() << "the system code page is not single-byte";
    auto u = newUtil();
    ASSERT_TRUE(u);
    std::mt19937 rng(5);
    // The lengths come in threes around a boundary, one below, on it and one above, so both a full
    // block and a rest of each size are met.
    for (size_t n : {47, 48, 49, 95, 96, 97, 191, 192, 193, 3071, 3072, 3073, 65543}) {
        std::string bytes(n, '\0');
        for (char& b : bytes) b = static_cast<char>(rng());
        std::wstring text(n, L'\0');
        ASSERT_EQ(static_cast<int>(n), MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(n), text.data(),
                                                             static_cast<int>(n)));
        // The bytes the characters stand for, and the text those give back.
        std::string back(n, '\0');
        BOOL usedDefault = FALSE;
        // The random bytes are not used as the expected value: a code page may leave a byte
        // undefined, and the way to a character and back need not return it. back holds the bytes
        // the characters really stand for, and again the text these bytes give.
        ASSERT_EQ(static_cast<int>(n), WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                                             static_cast<int>(n), back.data(), static_cast<int>(n),
                                                             "?", &usedDefault));
        std::wstring again(n, L'\0');
        ASSERT_EQ(static_cast<int>(n), MultiByteToWideChar(CP_ACP, 0, back.data(), static_cast<int>(n), again.data(),
                                                             static_cast<int>(n)));
        Variant plain, encoded, decoded;
        V_VT(plain.get()) = VT_BSTR;
        V_BSTR(plain.get()) = SysAllocStringLen(text.data(), static_cast<UINT>(n));
        ASSERT_EQ(S_OK, u->Encode64(plain.get(), encoded.get()));
        ASSERT_EQ(VT_BSTR, V_VT(encoded.get()));
        ASSERT_EQ(base64(back), narrow(V_BSTR(encoded.get()))) << n << " bytes";
        ASSERT_EQ(S_OK, u->Base64Decode(encoded.get(), decoded.get()));
        ASSERT_EQ(VT_BSTR, V_VT(decoded.get()));
        // Compared inside ASSERT_TRUE, so a mismatch prints the length and not the whole text.
        ASSERT_TRUE(again == std::wstring(V_BSTR(decoded.get()), SysStringLen(V_BSTR(decoded.get())))) << n << " bytes";
    }
}

// ---------------------------------------------------------------------------
// The version block.

// The keys of the string table 040904B0, read from the raw block.
std::vector<std::wstring> stringTableKeys(const BYTE* block) {
    // A node is three 16-bit words (total length, value length, type), a null-terminated UTF-16
    // key, padding, the value, more padding and then the children. Offsets are rounded from the
    // node's own start, which works because nodes themselves begin on multiples of four.
    struct Node {
        const BYTE* p;
        WORD length() const { return *reinterpret_cast<const WORD*>(p); }
        WORD valueLength() const { return *reinterpret_cast<const WORD*>(p + 2); }
        WORD type() const { return *reinterpret_cast<const WORD*>(p + 4); }
        const wchar_t* key() const { return reinterpret_cast<const wchar_t*>(p + 6); }
        // The key "FileVersion" takes (11 + 1) * 2 bytes after the 6 of the header, 30 in all, and
        // is padded to 32.
        size_t afterKey() const { return (6 + (wcslen(key()) + 1) * 2 + 3) & ~size_t(3); }
        size_t childrenOffset() const {
            // Type 1 marks a text value, whose length is counted in characters of two bytes; other
            // values count in bytes.
            size_t valueBytes = type() == 1 ? valueLength() * 2 : valueLength();
            return (afterKey() + valueBytes + 3) & ~size_t(3);
        }
        std::vector<Node> children() const {
            std::vector<Node> r;
            for (size_t off = childrenOffset(); off < length();) {
                Node c{p + off};
                // A length of 0 would leave off where it is and the loop would never end.
                if (c.length() == 0) break;
                r.push_back(c);
                off = (off + c.length() + 3) & ~size_t(3);
            }
            return r;
        }
    };
    std::vector<std::wstring> keys;
    for (const Node& top : Node{block}.children()) {
        if (std::wstring(top.key()) != L"StringFileInfo") continue;
        for (const Node& table : top.children()) {
            // The key is hexadecimal text and resource tools write its letters in either case.
            if (std::wstring(table.key()) != L"040904B0" && std::wstring(table.key()) != L"040904b0") continue;
            for (const Node& s : table.children()) keys.emplace_back(s.key());
        }
    }
    return keys;
}

TEST(VersionBlock, FixedInfoTranslationAndStrings) {
    const std::wstring path = dllPath();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The pointer leads into block and is good only as long as block lives; the same goes for the
    // translation and the strings below.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    // The project version, major.minor.0.revision.
    constexpr DWORD versionMS = (TARVIK_VERSION_MAJOR << 16) | TARVIK_VERSION_MINOR;
    constexpr DWORD versionLS = TARVIK_VERSION_REVISION;
    EXPECT_EQ(versionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(versionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(versionMS, fixed->dwProductVersionMS);
    EXPECT_EQ(versionLS, fixed->dwProductVersionLS);
    EXPECT_EQ(static_cast<DWORD>(VOS__WINDOWS32), fixed->dwFileOS);
    EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len));
    // Four bytes are one pair of language and code page. 0x0409 is US English and 1200 is UTF-16,
    // which is 04B0 in hexadecimal; together they form the name of the string table queried below.
    ASSERT_EQ(4u, len);
    EXPECT_EQ(0x0409, translation[0]);
    EXPECT_EQ(1200, translation[1]);

    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"CompanyName", L"TarvikWS Project"}, {L"FileVersion", L"" TARVIK_VERSION_TEXT},
        {L"InternalName", L"TarvikWS"},        {L"OLESelfRegister", L""},
        {L"OriginalFilename", L"TarvikWS.dll"}, {L"ProductName", L"TarvikWS"},
        {L"ProductVersion", L"" TARVIK_VERSION_TEXT},
    };
    std::vector<std::wstring> expectedKeys;
    for (auto [key, value] : strings) {
        expectedKeys.emplace_back(key);
        wchar_t* text = nullptr;
        std::wstring q = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
        ASSERT_TRUE(VerQueryValueW(block.data(), q.c_str(), reinterpret_cast<void**>(&text), &len)) << narrow(key);
        // The length may include the terminator, so the text ends at the first null within it.
        EXPECT_EQ(std::wstring(value), std::wstring(text, wcsnlen(text, len))) << narrow(key);
    }
    auto keys = stringTableKeys(block.data());
    std::sort(keys.begin(), keys.end());
    std::sort(expectedKeys.begin(), expectedKeys.end());
    // The queries above find only the keys they ask for; comparing the full lists also shows one
    // too many. Both are sorted, as the order within the table does not matter.
    EXPECT_EQ(expectedKeys, keys);
}

// ---------------------------------------------------------------------------
// Registry entries, as run.sh left them.

std::wstring guidText(REFGUID g) {
    // A GUID in braces has 38 characters, and with its terminator it fits into 40.
    wchar_t t[40];
    StringFromGUID2(g, t, 40);
    return t;
}

bool readValue(HKEY root, const std::wstring& path, const wchar_t* name, std::wstring& out) {
    wchar_t buf[1024];
    DWORD bytes = sizeof(buf);
    // Accepts plain string values only; another type, a missing value and one too long for the
    // buffer all read as not found. RegGetValueW makes sure the text is terminated, and a null
    // name means the key's default value.
    if (RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &bytes) != ERROR_SUCCESS) return false;
    out = buf;
    return true;
}

bool keyExists(HKEY root, const std::wstring& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

class Registry : public ComTest {
protected:
    void SetUp() override {
        ComTest::SetUp();
        mode_ = env(L"TARVIK_COM_REGISTERED");
        // Without the variable the state of the registry is unknown, so these tests are skipped
        // rather than failed.
        if (mode_.empty()) GTEST_SKIP() << "TARVIK_COM_REGISTERED not set";
    }
    std::wstring mode_;
};

TEST_F(Registry, EntriesOfTheRegistration) {
    const bool present = mode_ != L"none";
    const std::wstring base = L"Software\\Classes\\";
    std::vector<HKEY> roots = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER};
    for (HKEY root : roots) {
        // Both hives are looked at in each mode. With "machine" the entries must be in the first
        // and absent from the second, with "none" absent from both, and with any other value in
        // the user's hive only.
        const bool here = present && ((root == HKEY_LOCAL_MACHINE) == (mode_ == L"machine"));
        SCOPED_TRACE(root == HKEY_LOCAL_MACHINE ? "machine" : "user");
        struct Expect {
            std::wstring path;
            const wchar_t* name;
            std::wstring value;
        };
        const std::wstring clsid = guidText(CLSID_TarvikWS), uclsid = guidText(CLSID_Util);
        const std::wstring libid = guidText(LIBID_TarvikWebServices);
        // The system's automation marshaller. It builds its proxies from the type library, so an
        // interface that names it also needs the library's identifier and version beside it.
        const std::wstring marshaller = L"{00020424-0000-0000-C000-000000000046}";
        const std::vector<Expect> expected = {
            {L"CLSID\\" + clsid + L"\\InprocServer32", nullptr, dllPath()},
            {L"CLSID\\" + clsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
            {L"CLSID\\" + clsid + L"\\ProgID", nullptr, L"TarvikWebServices.TarvikWS"},
            {L"CLSID\\" + clsid + L"\\VersionIndependentProgID", nullptr, L"TarvikWebServices.TarvikWS"},
            {L"CLSID\\" + clsid + L"\\TypeLib", nullptr, libid},
            {L"CLSID\\" + clsid + L"\\Version", nullptr, L"1.2"},
            {L"CLSID\\" + uclsid + L"\\InprocServer32", nullptr, dllPath()},
            {L"CLSID\\" + uclsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
            {L"TarvikWebServices.TarvikWS\\CLSID", nullptr, clsid},
            {L"TarvikWebServices.Util\\CLSID", nullptr, uclsid},
            {L"Interface\\" + guidText(IID__TarvikWS) + L"\\ProxyStubClsid32", nullptr, marshaller},
            {L"Interface\\" + guidText(IID__TarvikWS) + L"\\TypeLib", nullptr, libid},
            {L"Interface\\" + guidText(IID__TarvikWS) + L"\\TypeLib", L"Version", L"1.2"},
            {L"Interface\\" + guidText(IID__Util) + L"\\ProxyStubClsid32", nullptr, marshaller},
            {L"TypeLib\\" + libid + L"\\1.2\\0\\" + (sizeof(void*) == 8 ? L"win64" : L"win32"), nullptr, dllPath()},
        };
        for (const Expect& e : expected) {
            SCOPED_TRACE(narrow(e.path));
            std::wstring value;
            bool found = readValue(root, base + e.path, e.name, value);
            // Not finding the value is the right result in the hive that should not have it, so
            // found is compared with here and not simply required.
            EXPECT_EQ(here, found);
            if (here && found) {
                // Case is ignored, because paths and the letters of identifiers mean the same in
                // either.
                EXPECT_EQ(0, _wcsicmp(e.value.c_str(), value.c_str())) << narrow(value);
            }
        }
        // After removal not even an empty key is left.
        if (!here) {
            // These are the top keys of the registration, not the values read above: a removal
            // that deleted the values and left the keys would pass the loop before.
            for (const std::wstring& key :
                 {L"CLSID\\" + clsid, L"CLSID\\" + uclsid, std::wstring(L"TarvikWebServices.TarvikWS"),
                  std::wstring(L"TarvikWebServices.Util"), L"Interface\\" + guidText(IID__TarvikWS),
                  L"Interface\\" + guidText(IID__Util), L"TypeLib\\" + libid}) {
                EXPECT_FALSE(keyExists(root, base + key)) << narrow(key);
            }
        }
    }
}

TEST_F(Registry, ClassesNotRegisteredAfterRemoval) {
    if (mode_ != L"none") GTEST_SKIP() << "for the state after removal";
    CLSID clsid{};
    for (const wchar_t* progId : {L"TarvikWebServices.TarvikWS", L"TarvikWebServices.Util"})
        EXPECT_TRUE(FAILED(CLSIDFromProgID(progId, &clsid))) << narrow(progId);
    for (const CLSID* c : {&CLSID_TarvikWS, &CLSID_Util}) {
        ComPtr<IDispatch> object;
        // The DLL is loaded in this process, but CoCreateInstance finds a class through the
        // registry, so it must fail all the same.
        EXPECT_EQ(REGDB_E_CLASSNOTREG,
                  CoCreateInstance(*c, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.putVoid()));
    }
}

// The 32-bit and 64-bit builds may be registered side by side, and the
// registry keeps one type library key for both: removing one build leaves the
// other's file entry in place, and removing the last removes the whole key.
TEST_F(Registry, RemovalKeepsTheOtherBuildsTypeLibrary) {
    if (mode_ != L"machine") GTEST_SKIP() << "re-registers the machine-wide registration run.sh made";
    HMODULE m = Server::get().module;
    auto reg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")));
    auto unreg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(m, "DllUnregisterServer")));
    auto install = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR)>(
        reinterpret_cast<void*>(GetProcAddress(m, "DllInstall")));
    // A missing export gives a null pointer and ends the test before anything in the registry is
    // changed.
    ASSERT_TRUE(reg && unreg && install);
    struct Case {
        const char* what;
        HKEY root;
        std::function<HRESULT()> add, remove;
    };
    // DllRegisterServer and DllUnregisterServer stand for the machine-wide entries; DllInstall
    // with the text "user" handles those of the current user.
    const Case cases[] = {
        {"machine", HKEY_LOCAL_MACHINE, reg, unreg},
        {"user", HKEY_CURRENT_USER, [&] { return install(TRUE, L"user"); },
         [&] { return install(FALSE, L"user"); }},
    };
    const std::wstring lib = L"Software\\Classes\\TypeLib\\" + guidText(LIBID_TarvikWebServices);
    // The library's key has one subkey per build, win32 or win64. The pointer size tells which is
    // ours, and the other is planted by hand.
    const std::wstring ours = lib + L"\\1.2\\0\\" + (sizeof(void*) == 8 ? L"win64" : L"win32");
    const std::wstring other = lib + L"\\1.2\\0\\" + (sizeof(void*) == 8 ? L"win32" : L"win64");
    const std::wstring server = L"Software\\Classes\\CLSID\\" + guidText(CLSID_TarvikWS) + L"\\InprocServer32";
    const std::wstring otherFile = L"C:\\Other\\TarvikWS.dll";
    // However this test ends: no planted entry is left, and the machine-wide
    // registration the other tests and run.sh expect is made again.
    struct Restore {
        HRESULT(STDAPICALLTYPE* reg)();
        HRESULT(STDAPICALLTYPE* install)(BOOL, LPCWSTR);
        const std::wstring& other;
        // The planted entries go first, since the removal keeps the library's key as long as
        // another build has an entry there. Deleting a key that does not exist only returns an
        // error, which is ignored. The machine-wide registration comes last, so no removal follows
        // it.
        ~Restore() {
            for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) RegDeleteKeyW(root, other.c_str());
            EXPECT_EQ(S_OK, install(FALSE, L"user"));
            EXPECT_EQ(S_OK, reg());
        }
    } restore{reg, install, other};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring value;
        ASSERT_EQ(S_OK, c.add());
        ASSERT_TRUE(readValue(c.root, ours, nullptr, value));
        HKEY k = nullptr;
        // Plants the entry the other build would have made. The size given to RegSetValueExW is in
        // bytes and includes the terminator.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(c.root, other.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr));
        RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(otherFile.c_str()),
                       static_cast<DWORD>((otherFile.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);

        EXPECT_EQ(S_OK, c.remove());
        EXPECT_FALSE(readValue(c.root, ours, nullptr, value));
        // The class entries go even though the library's key has to stay for the other build.
        EXPECT_FALSE(readValue(c.root, server, nullptr, value));
        ASSERT_TRUE(readValue(c.root, other, nullptr, value)) << "the other build's entry went too";
        EXPECT_EQ(otherFile, value);

        // With the other build gone too, nothing of the library is left.
        RegDeleteTreeW(c.root, lib.c_str());
        RegDeleteKeyW(c.root, lib.c_str());
        // Registered and removed once more, now with no other entry in place, so this time the
        // whole key has to go. The results of the two deletions above do not matter; only the
        // state after this round does.
        ASSERT_EQ(S_OK, c.add());
        EXPECT_EQ(S_OK, c.remove());
        EXPECT_FALSE(keyExists(c.root, lib));
    }
}

TEST_F(Registry, CreatedByProgIdAndCalledFromAnotherApartment) {
    if (mode_ != L"machine") GTEST_SKIP() << "creation by ProgID needs the machine-wide registration";
    CLSID clsid{};
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"TarvikWebServices.TarvikWS", &clsid));
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_TarvikWS));
    ComPtr<_TarvikWS> ws;
    // Unlike create, this goes through the registry: the class, the path of the DLL and its
    // threading model all come from the entries.
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__TarvikWS, ws.putVoid()));

    // Another apartment reaches the object through the automation marshaller.
    IStream* stream = nullptr;
    // An apartment's interface pointer may not be used from another one directly. The stream
    // carries it over, and the receiving thread gets a proxy for it.
    ASSERT_EQ(S_OK, CoMarshalInterThreadInterfaceInStream(IID__TarvikWS, ws.get(), &stream));
    std::string trk;
    // Written by the other thread without a lock and read only after join, which orders the two.
    HRESULT fullItem = S_OK;
    std::atomic<bool> done{false};
    std::thread other([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            ComPtr<_TarvikWS> proxy;
            // Releases the stream as well, so it is not released again. The block around the proxy
            // ends before CoUninitialize, while its apartment still exists.
            if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID__TarvikWS, proxy.putVoid()))) {
                BSTR s = SysAllocString(L"77_1.TYPE.FMT.A12345674");
                ComBstr r;
                if (SUCCEEDED(proxy->GetTrkId(&s, r.put()))) trk = narrow(r.get());
                SysFreeString(s);
                // The new object has an empty list, so position 3 fails with error 2 and the code
                // has to come back through the proxy.
                short pos = 3;
                fullItem = proxy->get_ListPendingFullItem(&pos, r.put());
            }
        }
        CoUninitialize();
        done = true;
    });
    // This apartment serves the calls while the other thread makes them.
    for (int i = 0; i < 30000 && !done; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(1);
    }
    other.join();
    EXPECT_EQ("77_1", trk);
    // (Wine's marshaller does not carry error information across apartments,
    // so only the failure code is checked here.)
    EXPECT_EQ(static_cast<HRESULT>(0x800A0002), fullItem);
}

}  // namespace
