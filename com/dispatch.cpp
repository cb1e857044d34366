/*
 * Builds a table of an interface's members from its type information once, then answers late-bound
 * calls from that table. The constructor fills members_, and the other methods only read it. For a
 * call, invoke checks the argument counts, find picks the accessor, mapArguments works out which
 * rgvarg entry feeds each declared input, and call converts the values and goes through the
 * vtable. The order matters: mapArguments indexes arrays whose counts have been checked, and call
 * relies on slot holding a valid index for each input.
 */
#include "com/dispatch.hpp"

#include <cstring>
#include <vector>

#include "com/boundary.hpp"
#include "com/module.hpp"

namespace tarvik::com {
namespace {

// A user-defined type, or a pointer to one or to IDispatch or IUnknown, becomes VT_DISPATCH; other
// types keep their own tag, so this must not be given a plain out-pointer such as BSTR*, which
// would come back as VT_PTR.
VARTYPE baseType(const TYPEDESC& t) {
    if (t.vt == VT_USERDEFINED) return VT_DISPATCH;
    if (t.vt == VT_PTR && t.lptdesc &&
        (t.lptdesc->vt == VT_USERDEFINED || t.lptdesc->vt == VT_DISPATCH || t.lptdesc->vt == VT_UNKNOWN))
        return VT_DISPATCH;
    return t.vt;
}

// The automation type a declared parameter holds, and whether it is passed by
// reference. Interface pointers count as IDispatch, the only kind used.
DeclaredParam paramType(const TYPEDESC& t) {
    // One level of pointer is taken off here: BSTR* gives {VT_BSTR, true}, and a pointer to an
    // interface pointer gives {VT_DISPATCH, true}.
    if (t.vt == VT_PTR && t.lptdesc) {
        VARTYPE inner = baseType(*t.lptdesc);
        // IDispatch* itself (a pointer to a user-defined interface) is a value.
        if (t.lptdesc->vt == VT_USERDEFINED) return {VT_DISPATCH, false};
        return {inner, true};
    }
    return {baseType(t), false};
}

// The value members of a VARIANT share one address in its union, so the address of the 8-byte
// member also serves for a BSTR, a LONG or a pointer.
void* valueSlot(VARIANT* v) noexcept { return &V_I8(v); }

// Converts src into dest of type vt; returns the failure HRESULT, if any.
HRESULT coerce(const VARIANT* src, VARTYPE vt, VARIANT* dest) noexcept {
    // A parameter declared as VARIANT takes the value in whatever type it has; only the
    // by-reference indirection is removed.
    if (vt == VT_VARIANT) return VariantCopyInd(dest, const_cast<VARIANT*>(src));
    Variant value;
    HRESULT hr = VariantCopyInd(value.get(), const_cast<VARIANT*>(src));
    if (FAILED(hr)) return hr;
    // Empty and Null stand for "no object" and become a null interface pointer instead of going
    // through VariantChangeType.
    if (vt == VT_DISPATCH && (V_VT(value.get()) == VT_EMPTY || V_VT(value.get()) == VT_NULL)) {
        V_VT(dest) = VT_DISPATCH;
        V_DISPATCH(dest) = nullptr;
        return S_OK;
    }
    // moveTo overwrites dest without clearing it, so dest must come in empty, as the fresh locals
    // in call do.
    if (V_VT(value.get()) == vt) {
        value.moveTo(dest);
        return S_OK;
    }
    return VariantChangeType(dest, value.get(), 0, vt);
}

}  // namespace

TypeInfoDispatch::Member TypeInfoDispatch::memberOf(const FUNCDESC& f) {
    Member m;
    m.id = f.memid;
    m.kind = f.invkind;
    m.vtableOffset = f.oVft;
    m.callConv = f.callconv;
    const int declared = f.cParams;
    // Only the last parameter can be the result: with two declared parameters and the second
    // marked retval, there is one input.
    m.hasResult = declared > 0 && (f.lprgelemdescParam[declared - 1].paramdesc.wParamFlags & PARAMFLAG_FRETVAL);
    const int inputs = declared - (m.hasResult ? 1 : 0);
    for (int k = 0; k < inputs; ++k) m.inputs.push_back(paramType(f.lprgelemdescParam[k].tdesc));
    // A retval is declared as a pointer, so only the type it points to is kept: LONG* gives VT_I4.
    if (m.hasResult) m.resultType = paramType(f.lprgelemdescParam[declared - 1].tdesc).vt;
    return m;
}

// Follows only references to whole variants; a typed reference such as VT_BYREF | VT_BSTR stays as
// it is and is resolved by VariantCopyInd in coerce. A null reference ends the loop.
const VARIANT* derefArg(const VARIANT* v) noexcept {
    while (v && V_VT(v) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(v)) v = V_VARIANTREF(v);
    return v;
}

// The members of the interface, read once: a FUNCDESC is released as soon as
// what a call needs of it is copied out.
TypeInfoDispatch::TypeInfoDispatch(REFIID iid) {
    dispInfo_ = typeInfoOf(iid);
    HREFTYPE ref = 0;
    // Index -1 asks a dual interface's dispatch view for its vtable view, where the retval appears
    // as a parameter. Without one, the dispatch view serves for both.
    if (FAILED(dispInfo_->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) ||
        FAILED(dispInfo_->GetRefTypeInfo(ref, vtblInfo_.put())) || !vtblInfo_)
        vtblInfo_ = dispInfo_;

    TYPEATTR* attr = nullptr;
    check(vtblInfo_->GetTypeAttr(&attr));
    const UINT funcs = attr->cFuncs;
    vtblInfo_->ReleaseTypeAttr(attr);
    members_.reserve(funcs);
    for (UINT i = 0; i < funcs; ++i) {
        FUNCDESC* f = nullptr;
        check(vtblInfo_->GetFuncDesc(i, &f));
        // Copying the description allocates, so it can throw; the descriptor belongs to the type
        // info and has to go back on that path too.
        try {
            members_.push_back(memberOf(*f));
        } catch (...) {
            vtblInfo_->ReleaseFuncDesc(f);
            throw;
        }
        vtblInfo_->ReleaseFuncDesc(f);
    }
}

HRESULT TypeInfoDispatch::getTypeInfoCount(UINT* count) noexcept {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT TypeInfoDispatch::getTypeInfo(UINT index, ITypeInfo** info) noexcept {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    *info = dispInfo_.copy();
    return S_OK;
}

HRESULT TypeInfoDispatch::getIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) noexcept {
    if (!names || !ids) return E_POINTER;
    // Any names after the first are parameter names, and their identifiers are zero-based
    // positions in the declaration; mapArguments uses them directly as indexes into slot.
    return DispGetIDsOfNames(dispInfo_.get(), names, count, ids);
}

const TypeInfoDispatch::Member* TypeInfoDispatch::find(DISPID id, WORD flags, bool putObject) const noexcept {
    for (const Member& m : members_) {
        // The accessors of one property share an identifier, so a member of the wrong kind does
        // not end the search; the first that fits wins.
        if (m.id != id) continue;
        bool match = false;
        switch (m.kind) {
            case INVOKE_FUNC:
                // A caller that reads a property may reach a plain method, but only one that takes
                // no inputs.
                match = (flags & DISPATCH_METHOD) || ((flags & DISPATCH_PROPERTYGET) && m.inputs.empty());
                break;
            case INVOKE_PROPERTYGET:
                match = (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) != 0;
                break;
            case INVOKE_PROPERTYPUT:
                match = (flags & DISPATCH_PROPERTYPUT) != 0;
                break;
            case INVOKE_PROPERTYPUTREF:
                // A caller may assign an object with an ordinary put, so a put whose value is an
                // object also reaches this accessor.
                match = (flags & DISPATCH_PROPERTYPUTREF) || ((flags & DISPATCH_PROPERTYPUT) && putObject);
                break;
        }
        if (match) return &m;
    }
    return nullptr;
}

// Where each declared input of m comes from in rgvarg (which runs backwards):
// named arguments where they are named, positional ones in order, the value
// of a property put last.
HRESULT TypeInfoDispatch::mapArguments(const Member& m, const InvokeArgs& args, std::vector<int>& slot,
                                       UINT* argErr) noexcept {
    const UINT cNamed = args.named(), positional = args.positional();
    const int inputs = static_cast<int>(m.inputs.size());
    // slot[k] is the rgvarg index for declared input k, -1 while unfilled. For inputs a, b, c with
    // c named, rgvarg holds c, b, a: the named loop sets slot[2] = 0, then indexOf gives 2 and 1,
    // so slot ends as {2, 1, 0}.
    slot.assign(m.inputs.size(), -1);
    if (m.kind == INVOKE_PROPERTYPUT || m.kind == INVOKE_PROPERTYPUTREF) {
        if (!args.namesOnlyThePutValue()) return DISP_E_PARAMNOTFOUND;
        if (inputs == 0) return DISP_E_BADPARAMCOUNT;
        slot[inputs - 1] = 0;
        if (positional != static_cast<UINT>(inputs - 1)) return DISP_E_BADPARAMCOUNT;
    } else {
        for (UINT i = 0; i < cNamed; ++i) {
            DISPID id = args.namedId(i);
            // Refuses an unknown position, a reserved negative identifier such as
            // DISPID_PROPERTYPUT, and a name given twice.
            if (id < 0 || id >= inputs || slot[id] != -1) {
                if (argErr) *argErr = i;
                return DISP_E_PARAMNOTFOUND;
            }
            slot[id] = static_cast<int>(i);
        }
        // Keeps slot[j] in range in the loop below; the put branch ensures the same with its exact
        // count.
        if (positional > static_cast<UINT>(inputs)) return DISP_E_BADPARAMCOUNT;
    }
    for (UINT j = 0; j < positional; ++j) {
        if (slot[j] != -1) {
            if (argErr) *argErr = args.indexOf(j);
            return DISP_E_PARAMNOTFOUND;
        }
        slot[j] = static_cast<int>(args.indexOf(j));
    }
    for (int k = 0; k < inputs; ++k) {
        // Inputs have no defaults here: one without an argument fails, and so does one passed
        // explicitly as missing.
        if (slot[k] == -1) return DISP_E_BADPARAMCOUNT;
        if (InvokeArgs::isMissing(args.at(static_cast<UINT>(slot[k])))) {
            if (argErr) *argErr = static_cast<UINT>(slot[k]);
            return DISP_E_PARAMNOTOPTIONAL;
        }
    }
    return S_OK;
}

// Converts each argument into a local copy of its declared type, calls the
// vtable member with references to the copies, and hands on its result.
HRESULT TypeInfoDispatch::call(void* self, const Member& m, const InvokeArgs& given, const std::vector<int>& slot,
                               VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
    const int inputs = static_cast<int>(m.inputs.size());
    const int declared = inputs + (m.hasResult ? 1 : 0);
    // All vectors get their full size now, because argPtrs and the by-reference arguments point
    // into args and locals, and growth would move them.
    std::vector<Variant> locals(declared);
    std::vector<VARIANTARG> args(declared);
    std::vector<VARIANTARG*> argPtrs(declared);
    std::vector<VARTYPE> types(declared);
    for (int k = 0; k < inputs; ++k) {
        const DeclaredParam& t = m.inputs[k];
        HRESULT hr = coerce(given.at(static_cast<UINT>(slot[k])), t.vt, locals[k].get());
        if (FAILED(hr)) {
            if (argErr) *argErr = static_cast<UINT>(slot[k]);
            // Apart from overflow, every conversion failure is reported as a type mismatch, with
            // argErr naming the rgvarg entry.
            return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
        }
        VariantInit(&args[k]);
        if (t.byRef) {
            V_VT(&args[k]) = VT_BYREF | t.vt;
            V_BYREF(&args[k]) = t.vt == VT_VARIANT ? static_cast<void*>(locals[k].get()) : valueSlot(locals[k].get());
        } else {
            args[k] = *locals[k].get();  // shallow: the local keeps ownership
        }
        types[k] = V_VT(&args[k]);
        argPtrs[k] = &args[k];
    }
    if (m.hasResult) {
        VARIANT* out = locals[inputs].get();
        VARIANTARG& arg = args[inputs];
        VariantInit(&arg);
        if (m.resultType == VT_VARIANT) {
            V_VT(&arg) = VT_BYREF | VT_VARIANT;
            V_BYREF(&arg) = out;
        } else {
            std::memset(out, 0, sizeof(VARIANT));
            // Tagging the type before the call lets the local free a BSTR or interface pointer the
            // member stores there if it is not handed on.
            V_VT(out) = m.resultType;  // a zero value of the type: null BSTR, null pointer, 0
            V_VT(&arg) = VT_BYREF | m.resultType;
            V_BYREF(&arg) = valueSlot(out);
        }
        types[inputs] = V_VT(&arg);
        argPtrs[inputs] = &arg;
    }

    Variant callResult;
    // check covers a failure of DispCallFunc itself; the member's own HRESULT arrives in
    // callResult, because VT_ERROR is given as the return type.
    check(DispCallFunc(self, m.vtableOffset, m.callConv, VT_ERROR, static_cast<UINT>(declared), types.data(),
                       argPtrs.data(), callResult.get()));
    HRESULT hr = V_VT(callResult.get()) == VT_ERROR ? V_ERROR(callResult.get()) : S_OK;
    if (FAILED(hr)) return invokeFailure(hr, excepInfo);
    if (result) {
        VariantInit(result);  // an out-parameter: what it held is not ours to free
        // Without a result pointer the value stays in its local and is freed there; a member
        // without a retval leaves the caller an empty variant.
        if (m.hasResult) locals[inputs].moveTo(result);
    }
    return S_OK;
}

HRESULT TypeInfoDispatch::invoke(void* self, REFIID riid, DISPID member, WORD flags, DISPPARAMS* params,
                                 VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) noexcept {
    HRESULT hr = guarded([&]() -> HRESULT {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        const InvokeArgs args(params);
        if (HRESULT hr = args.check(); FAILED(hr)) return hr;
        const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
        const VARIANT* putValue = put ? args.putValue() : nullptr;
        const bool putObject = putValue && (V_VT(putValue) == VT_DISPATCH || V_VT(putValue) == VT_UNKNOWN);

        // m points into members_, so this dispatcher must outlive the call even if the member
        // drops the last outside reference; DualObject::Invoke holds one for that.
        const Member* m = find(member, flags, putObject);
        if (!m) return DISP_E_MEMBERNOTFOUND;
        std::vector<int> slot;
        if (HRESULT hr = mapArguments(*m, args, slot, argErr); FAILED(hr)) return hr;
        return call(self, *m, args, slot, result, excepInfo, argErr);
    });
    // The result is an out-parameter: after a failure it holds nothing, not
    // what the caller's variant held before.
    if (FAILED(hr) && result) VariantInit(result);
    return hr;
}

}  // namespace tarvik::com
