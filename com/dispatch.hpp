// IDispatch for a dual interface, driven by its type information: names and
// member identifiers come from the type library, and a call reaches the
// vtable member after each argument has been converted to the declared type.
//
// Script engines hand their variables over by reference as variants. Each
// argument, by value or by reference, is converted into a local copy of the
// declared type and the member gets a reference to that copy, so the caller's
// variable never changes and no caller has to wrap arguments in parentheses.
#pragma once

#include "com/win.hpp"

#include <vector>

#include "com/comptr.hpp"

namespace tarvik::com {

// A declared parameter: the automation type it holds, and whether it is
// passed by reference.
struct DeclaredParam {
    VARTYPE vt = VT_EMPTY;
    bool byRef = false;
};

class TypeInfoDispatch {
public:
    // The type information of the dual interface iid from the module's library.
    explicit TypeInfoDispatch(REFIID iid);

    HRESULT getTypeInfoCount(UINT* count) noexcept;
    HRESULT getTypeInfo(UINT index, ITypeInfo** info) noexcept;
    HRESULT getIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) noexcept;
    // self is the dual interface pointer whose vtable the members live in.
    // Runs nothing for an riid other than IID_NULL; a failure leaves result
    // empty.
    HRESULT invoke(void* self, REFIID riid, DISPID member, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) noexcept;

private:
    // What a call of one member (one accessor of a property) needs of its
    // type information.
    struct Member {
        MEMBERID id = DISPID_UNKNOWN;
        INVOKEKIND kind = INVOKE_FUNC;
        SHORT vtableOffset = 0;
        CALLCONV callConv = CC_STDCALL;
        std::vector<DeclaredParam> inputs;  // in declared order
        bool hasResult = false;       // a last parameter marked retval
        VARTYPE resultType = VT_EMPTY;
    };

    static Member memberOf(const FUNCDESC& f);
    // The member with identifier id whose accessor kind flags allow; a put of
    // an object may reach the put-by-reference accessor.
    const Member* find(DISPID id, WORD flags, bool putObject) const noexcept;
    static HRESULT mapArguments(const Member& m, const DISPPARAMS& params, std::vector<int>& slot,
                                UINT* argErr) noexcept;
    static HRESULT call(void* self, const Member& m, const DISPPARAMS& params, const std::vector<int>& slot,
                        VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

    ComPtr<ITypeInfo> dispInfo_;  // the dispatch view, handed to callers
    ComPtr<ITypeInfo> vtblInfo_;  // the interface view: vtable offsets and the retval
    std::vector<Member> members_;
};

// The argument of rgvarg with its by-reference variants followed.
const VARIANT* derefArg(const VARIANT* v) noexcept;

}  // namespace tarvik::com
