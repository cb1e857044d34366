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

#include "com/comptr.hpp"

namespace tarvik::com {

class TypeInfoDispatch {
public:
    // The type information of the dual interface iid from the module's library.
    explicit TypeInfoDispatch(REFIID iid);

    HRESULT getTypeInfoCount(UINT* count) noexcept;
    HRESULT getTypeInfo(UINT index, ITypeInfo** info) noexcept;
    HRESULT getIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) noexcept;
    // self is the dual interface pointer whose vtable the members live in.
    HRESULT invoke(void* self, DISPID member, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) noexcept;

private:
    ComPtr<ITypeInfo> dispInfo_;  // the dispatch view, handed to callers
    ComPtr<ITypeInfo> vtblInfo_;  // the interface view: vtable offsets and the retval
};

// The argument of rgvarg with its by-reference variants followed.
const VARIANT* derefArg(const VARIANT* v) noexcept;

}  // namespace tarvik::com
