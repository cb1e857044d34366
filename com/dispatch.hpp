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

// The argument of rgvarg with its by-reference variants followed.
const VARIANT* derefArg(const VARIANT* v) noexcept;

// The arguments of one IDispatch::Invoke, for both dispatchers of the server:
// a null DISPPARAMS stands for no arguments, and check() refuses counts that
// disagree with their arrays before anything is read.
class InvokeArgs {
public:
    explicit InvokeArgs(const DISPPARAMS* params) noexcept : p_(params ? params : &none()) {}

    // S_OK, or E_INVALIDARG for more named arguments than arguments, or a
    // count without its array.
    HRESULT check() const noexcept {
        if (named() > count() || (count() && !p_->rgvarg) || (named() && !p_->rgdispidNamedArgs))
            return E_INVALIDARG;
        return S_OK;
    }

    UINT count() const noexcept { return p_->cArgs; }
    UINT named() const noexcept { return p_->cNamedArgs; }
    UINT positional() const noexcept { return count() - named(); }
    DISPID namedId(UINT i) const noexcept { return p_->rgdispidNamedArgs[i]; }
    // Whether the one named argument is the value of a property put.
    bool namesOnlyThePutValue() const noexcept { return named() == 1 && namedId(0) == DISPID_PROPERTYPUT; }
    // The index in rgvarg of positional argument j, counted in declared order
    // (rgvarg runs backwards).
    UINT indexOf(UINT j) const noexcept { return count() - 1 - j; }
    // Argument i of rgvarg as the caller passed it, and with its by-reference
    // variants followed.
    const VARIANT* raw(UINT i) const noexcept { return &p_->rgvarg[i]; }
    const VARIANT* at(UINT i) const noexcept { return derefArg(raw(i)); }
    // The value a property put assigns (rgvarg[0]); null without arguments.
    const VARIANT* putValue() const noexcept { return count() ? at(0) : nullptr; }

    // An optional argument the caller left out.
    static bool isMissing(const VARIANT* v) noexcept {
        return V_VT(v) == VT_ERROR && V_ERROR(v) == DISP_E_PARAMNOTFOUND;
    }

private:
    static const DISPPARAMS& none() noexcept {
        static const DISPPARAMS empty{};
        return empty;
    }
    const DISPPARAMS* p_;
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
    static HRESULT mapArguments(const Member& m, const InvokeArgs& args, std::vector<int>& slot,
                                UINT* argErr) noexcept;
    static HRESULT call(void* self, const Member& m, const InvokeArgs& given, const std::vector<int>& slot,
                        VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

    ComPtr<ITypeInfo> dispInfo_;  // the dispatch view, handed to callers
    ComPtr<ITypeInfo> vtblInfo_;  // the interface view: vtable offsets and the retval
    std::vector<Member> members_;
};

}  // namespace tarvik::com
