#include "com/dispatch.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include "com/boundary.hpp"
#include "com/module.hpp"

namespace tarvik::com {
namespace {

class FuncDesc {
public:
    FuncDesc(ITypeInfo* info, UINT index) : info_(info) { check(info->GetFuncDesc(index, &fd_)); }
    FuncDesc(const FuncDesc&) = delete;
    FuncDesc& operator=(const FuncDesc&) = delete;
    ~FuncDesc() {
        if (fd_) info_->ReleaseFuncDesc(fd_);
    }
    const FUNCDESC* operator->() const noexcept { return fd_; }
    const FUNCDESC* get() const noexcept { return fd_; }

private:
    ITypeInfo* info_;
    FUNCDESC* fd_ = nullptr;
};

// The automation type a declared parameter holds, and whether it is passed by
// reference. Interface pointers count as IDispatch, the only kind used.
struct ParamType {
    VARTYPE vt = VT_EMPTY;
    bool byRef = false;
};

VARTYPE baseType(const TYPEDESC& t) {
    if (t.vt == VT_USERDEFINED) return VT_DISPATCH;
    if (t.vt == VT_PTR && t.lptdesc &&
        (t.lptdesc->vt == VT_USERDEFINED || t.lptdesc->vt == VT_DISPATCH || t.lptdesc->vt == VT_UNKNOWN))
        return VT_DISPATCH;
    return t.vt;
}

ParamType paramType(const TYPEDESC& t) {
    if (t.vt == VT_PTR && t.lptdesc) {
        VARTYPE inner = baseType(*t.lptdesc);
        // IDispatch* itself (a pointer to a user-defined interface) is a value.
        if (t.lptdesc->vt == VT_USERDEFINED) return {VT_DISPATCH, false};
        return {inner, true};
    }
    return {baseType(t), false};
}

void* valueSlot(VARIANT* v) noexcept { return &V_I8(v); }

bool isMissing(const VARIANT* v) noexcept { return V_VT(v) == VT_ERROR && V_ERROR(v) == DISP_E_PARAMNOTFOUND; }

// Converts src into dest of type vt; returns the failure HRESULT, if any.
HRESULT coerce(const VARIANT* src, VARTYPE vt, VARIANT* dest) noexcept {
    if (vt == VT_VARIANT) return VariantCopyInd(dest, const_cast<VARIANT*>(src));
    Variant value;
    HRESULT hr = VariantCopyInd(value.get(), const_cast<VARIANT*>(src));
    if (FAILED(hr)) return hr;
    if (vt == VT_DISPATCH && (V_VT(value.get()) == VT_EMPTY || V_VT(value.get()) == VT_NULL)) {
        V_VT(dest) = VT_DISPATCH;
        V_DISPATCH(dest) = nullptr;
        return S_OK;
    }
    if (V_VT(value.get()) == vt) {
        value.moveTo(dest);
        return S_OK;
    }
    return VariantChangeType(dest, value.get(), 0, vt);
}

}  // namespace

const VARIANT* derefArg(const VARIANT* v) noexcept {
    while (v && V_VT(v) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(v)) v = V_VARIANTREF(v);
    return v;
}

TypeInfoDispatch::TypeInfoDispatch(REFIID iid) {
    dispInfo_ = typeInfoOf(iid);
    HREFTYPE ref = 0;
    if (SUCCEEDED(dispInfo_->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) &&
        SUCCEEDED(dispInfo_->GetRefTypeInfo(ref, vtblInfo_.put())) && vtblInfo_) {
        return;
    }
    vtblInfo_ = dispInfo_;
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
    return DispGetIDsOfNames(dispInfo_.get(), names, count, ids);
}

HRESULT TypeInfoDispatch::invoke(void* self, DISPID member, WORD flags, DISPPARAMS* params,
                                 VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) noexcept {
    return guarded([&]() -> HRESULT {
        static DISPPARAMS none{};
        if (!params) params = &none;
        const UINT cArgs = params->cArgs, cNamed = params->cNamedArgs;
        if (cNamed > cArgs || (cArgs && !params->rgvarg) || (cNamed && !params->rgdispidNamedArgs))
            return E_INVALIDARG;
        const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
        const VARIANT* putValue = put && cArgs ? derefArg(&params->rgvarg[0]) : nullptr;
        const bool putObject = putValue && (V_VT(putValue) == VT_DISPATCH || V_VT(putValue) == VT_UNKNOWN);

        // The member: its identifier and an accessor kind the flags allow.
        TYPEATTR* attr = nullptr;
        check(vtblInfo_->GetTypeAttr(&attr));
        const UINT funcs = attr->cFuncs;
        vtblInfo_->ReleaseTypeAttr(attr);
        std::unique_ptr<FuncDesc> fd;
        for (UINT i = 0; i < funcs && !fd; ++i) {
            auto candidate = std::make_unique<FuncDesc>(vtblInfo_.get(), i);
            if ((*candidate)->memid != member) continue;
            const FUNCDESC* f = candidate->get();
            const int declared = f->cParams;
            const bool retval = declared > 0 &&
                                (f->lprgelemdescParam[declared - 1].paramdesc.wParamFlags & PARAMFLAG_FRETVAL);
            const int inputs = declared - (retval ? 1 : 0);
            bool match = false;
            switch (f->invkind) {
                case INVOKE_FUNC:
                    match = (flags & DISPATCH_METHOD) || ((flags & DISPATCH_PROPERTYGET) && inputs == 0);
                    break;
                case INVOKE_PROPERTYGET:
                    match = (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) != 0;
                    break;
                case INVOKE_PROPERTYPUT:
                    match = (flags & DISPATCH_PROPERTYPUT) != 0;
                    break;
                case INVOKE_PROPERTYPUTREF:
                    match = (flags & DISPATCH_PROPERTYPUTREF) || ((flags & DISPATCH_PROPERTYPUT) && putObject);
                    break;
            }
            if (match) fd = std::move(candidate);
        }
        if (!fd) return DISP_E_MEMBERNOTFOUND;

        const FUNCDESC* f = fd->get();
        const int declared = f->cParams;
        const bool retval =
            declared > 0 && (f->lprgelemdescParam[declared - 1].paramdesc.wParamFlags & PARAMFLAG_FRETVAL);
        const int inputs = declared - (retval ? 1 : 0);
        const bool isPut = f->invkind == INVOKE_PROPERTYPUT || f->invkind == INVOKE_PROPERTYPUTREF;

        // Where each declared input comes from in rgvarg (which runs backwards).
        std::vector<int> slot(inputs, -1);
        UINT positional = cArgs - cNamed;
        if (isPut) {
            if (cNamed != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
            if (inputs == 0) return DISP_E_BADPARAMCOUNT;
            slot[inputs - 1] = 0;
            if (positional != static_cast<UINT>(inputs - 1)) return DISP_E_BADPARAMCOUNT;
        } else {
            for (UINT i = 0; i < cNamed; ++i) {
                DISPID id = params->rgdispidNamedArgs[i];
                if (id < 0 || id >= inputs || slot[id] != -1) {
                    if (argErr) *argErr = i;
                    return DISP_E_PARAMNOTFOUND;
                }
                slot[id] = static_cast<int>(i);
            }
            if (positional > static_cast<UINT>(inputs)) return DISP_E_BADPARAMCOUNT;
        }
        for (UINT j = 0; j < positional; ++j) {
            if (slot[j] != -1) {
                if (argErr) *argErr = cArgs - 1 - j;
                return DISP_E_PARAMNOTFOUND;
            }
            slot[j] = static_cast<int>(cArgs - 1 - j);
        }
        for (int k = 0; k < inputs; ++k) {
            if (slot[k] == -1) return DISP_E_BADPARAMCOUNT;
            if (isMissing(derefArg(&params->rgvarg[slot[k]]))) {
                if (argErr) *argErr = static_cast<UINT>(slot[k]);
                return DISP_E_PARAMNOTOPTIONAL;
            }
        }

        // Local copies of the declared types; the member gets references to them.
        std::vector<Variant> locals(declared);
        std::vector<VARIANTARG> args(declared);
        std::vector<VARIANTARG*> argPtrs(declared);
        std::vector<VARTYPE> types(declared);
        for (int k = 0; k < inputs; ++k) {
            ParamType t = paramType(f->lprgelemdescParam[k].tdesc);
            HRESULT hr = coerce(derefArg(&params->rgvarg[slot[k]]), t.vt, locals[k].get());
            if (FAILED(hr)) {
                if (argErr) *argErr = static_cast<UINT>(slot[k]);
                return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
            }
            VariantInit(&args[k]);
            if (t.byRef) {
                V_VT(&args[k]) = VT_BYREF | t.vt;
                V_BYREF(&args[k]) = t.vt == VT_VARIANT ? static_cast<void*>(locals[k].get())
                                                       : valueSlot(locals[k].get());
            } else {
                args[k] = *locals[k].get();  // shallow: the local keeps ownership
            }
            types[k] = V_VT(&args[k]);
            argPtrs[k] = &args[k];
        }
        VARTYPE retType = VT_EMPTY;
        if (retval) {
            ParamType t = paramType(f->lprgelemdescParam[declared - 1].tdesc);
            retType = t.vt;
            VARIANT* out = locals[declared - 1].get();
            VariantInit(&args[declared - 1]);
            if (retType == VT_VARIANT) {
                V_VT(&args[declared - 1]) = VT_BYREF | VT_VARIANT;
                V_BYREF(&args[declared - 1]) = out;
            } else {
                std::memset(out, 0, sizeof(VARIANT));
                V_VT(out) = retType;  // a zero value of the type: null BSTR, null pointer, 0
                V_VT(&args[declared - 1]) = VT_BYREF | retType;
                V_BYREF(&args[declared - 1]) = valueSlot(out);
            }
            types[declared - 1] = V_VT(&args[declared - 1]);
            argPtrs[declared - 1] = &args[declared - 1];
        }

        Variant callResult;
        check(DispCallFunc(self, f->oVft, f->callconv, VT_ERROR, static_cast<UINT>(declared), types.data(),
                           argPtrs.data(), callResult.get()));
        HRESULT hr = V_VT(callResult.get()) == VT_ERROR ? V_ERROR(callResult.get()) : S_OK;
        if (FAILED(hr)) {
            fillExcepInfo(hr, excepInfo);
            return DISP_E_EXCEPTION;
        }
        if (result) {
            VariantInit(result);  // an out-parameter: what it held is not ours to free
            if (retval) locals[declared - 1].moveTo(result);
        }
        return S_OK;
    });
}

}  // namespace tarvik::com
