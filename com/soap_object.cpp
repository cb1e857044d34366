#include "com/soap_object.hpp"

#include <algorithm>
#include <cwctype>

#include <dispex.h>

#include "com/boundary.hpp"
#include "com/com_object.hpp"
#include "com/dispatch.hpp"
#include "com/guids.hpp"
#include "com/module.hpp"
#include "com/variant.hpp"

namespace tarvik::com {
namespace {

// IID_IDispatchEx, which the import libraries do not carry.
constexpr GUID kIID_IDispatchEx = {0xa6ef9860, 0xc720, 0x11d0, {0x93, 0x37, 0x00, 0xa0, 0xc9, 0x0d, 0xca, 0xa9}};

constexpr DISPID kDispInit = 1;
constexpr DISPID kDispConnectorProperty = 2;
// Operation identifiers are this base plus the index in operations_, so the first recorded name
// gets 0x100 and the third 0x102, clear of the two fixed members.
constexpr DISPID kDispFirstOperation = 0x100;

bool sameName(BStrView a, BStrView b) {
    // The sizes must be compared first: std::equal takes no end for b and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return std::towlower(x) == std::towlower(y);
           });
}

// An argument as text, or the failure HRESULT of its conversion.
HRESULT argText(const VARIANT* arg, BStr& out) noexcept {
    // The function is noexcept, so running out of memory while copying the text has to become an
    // HRESULT here.
    try {
        const VARIANT* v = derefArg(arg);
        Variant text;
        HRESULT hr = VariantChangeType(text.get(), const_cast<VARIANT*>(v), 0, VT_BSTR);
        if (FAILED(hr)) return hr;
        out = toBStr(V_BSTR(text.get()));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

class SoapObject final : public ComObject<SoapObject, IDispatch, ISupportErrorInfo> {
public:
    explicit SoapObject(SoapClientPtr client) : client_(std::move(client)) {}

    void* interfaceFor(REFIID iid) noexcept {
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == kIID_TarvikSoapClient)
            return static_cast<IDispatch*>(this);
        if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
        return nullptr;
    }

    // ISupportErrorInfo
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override {
        // Answers for IDispatch alone, the same interface identifier that Invoke passes to
        // callBoundary.
        return iid == IID_IDispatch ? S_OK : S_FALSE;
    }

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (!names || !ids) return E_POINTER;
        if (count == 0) return E_INVALIDARG;
        try {
            HRESULT hr = S_OK;
            // Names are plain NUL-terminated texts here, not BSTRs.
            BStr name = names[0] ? BStr(reinterpret_cast<const char16_t*>(names[0])) : BStr();
            ids[0] = idOf(name);
            if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
            for (UINT i = 1; i < count; ++i) {  // no named arguments
                ids[i] = DISPID_UNKNOWN;
                hr = DISP_E_UNKNOWNNAME;
            }
            return hr;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    // Runs nothing for an riid other than IID_NULL; the result is an
    // out-parameter, empty after a failure.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override {
        HRESULT hr = riid == IID_NULL
                         ? guarded([&] { return invokeMember(member, flags, params, result, excepInfo, argErr); })
                         : DISP_E_UNKNOWNINTERFACE;
        if (FAILED(hr) && result) VariantInit(result);
        return hr;
    }

    const SoapClientPtr& client() const noexcept { return client_; }

private:
    HRESULT invokeMember(DISPID member, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                         UINT* argErr) {
        const InvokeArgs args(params);
        if (HRESULT hr = args.check(); FAILED(hr)) return hr;
        const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
        if (put ? !args.namesOnlyThePutValue() : args.named() != 0) return DISP_E_NONAMEDARGS;
        const UINT positional = args.positional();

        // The first count arguments as texts, in declared order.
        std::vector<BStr> texts;
        auto readTexts = [&](UINT count) -> HRESULT {
            texts.assign(count, BStr());
            for (UINT j = 0; j < count; ++j) {
                const VARIANT* v = args.at(args.indexOf(j));
                if (InvokeArgs::isMissing(v)) continue;  // optional, ""
                HRESULT hr = argText(v, texts[j]);
                if (FAILED(hr)) {
                    if (argErr) *argErr = args.indexOf(j);
                    return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
                }
            }
            return S_OK;
        };

        Variant out;
        HRESULT hr = S_OK;
        if (member == kDispInit) {
            if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
            if (positional < 1 || positional > 4) return DISP_E_BADPARAMCOUNT;
            if (FAILED(hr = readTexts(positional))) return hr;
            texts.resize(4);
            hr = callBoundary(static_cast<IDispatch*>(this), kSourceSoapClient, IID_IDispatch,
                              [&] { client_->init(texts[0], texts[1], texts[2], texts[3]); });
        } else if (member == kDispConnectorProperty) {
            if (put) {
                if (positional != 1) return DISP_E_BADPARAMCOUNT;
                if (FAILED(hr = readTexts(1))) return hr;
                hr = callBoundary(static_cast<IDispatch*>(this), kSourceSoapClient, IID_IDispatch,
                                  [&] { client_->setProperty(texts[0], toValue(args.raw(0))); });
            } else if (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) {
                if (positional != 1) return DISP_E_BADPARAMCOUNT;
                if (FAILED(hr = readTexts(1))) return hr;
                hr = callBoundary(static_cast<IDispatch*>(this), kSourceSoapClient, IID_IDispatch,
                                  [&] { toVariant(client_->getProperty(texts[0]), out.get()); });
            } else {
                return DISP_E_MEMBERNOTFOUND;
            }
        } else if (member >= kDispFirstOperation &&
                   static_cast<size_t>(member - kDispFirstOperation) < operations_.size()) {
            if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) || put) return DISP_E_MEMBERNOTFOUND;
            if (FAILED(hr = readTexts(positional))) return hr;
            const BStr& name = operations_[member - kDispFirstOperation];
            hr = callBoundary(static_cast<IDispatch*>(this), kSourceSoapClient, IID_IDispatch, [&] {
                putText(out.get(), client_->invoke(name, texts));
            });
        } else {
            return DISP_E_MEMBERNOTFOUND;
        }
        if (FAILED(hr)) return invokeFailure(hr, excepInfo);
        if (result) out.moveTo(result);  // an out-parameter: what it held is not ours to free
        return S_OK;
    }

    // The member identifier of a name: the two members of the client, then the
    // operations of the initialised port, each keeping the identifier it got
    // first.
    DISPID idOf(const BStr& name) {
        // The fixed names are tested first, so an operation with the same name cannot be reached
        // by name.
        if (sameName(name, u"MSSoapInit")) return kDispInit;
        if (sameName(name, u"ConnectorProperty")) return kDispConnectorProperty;
        for (size_t i = 0; i < operations_.size(); ++i)
            if (sameName(operations_[i], name)) return kDispFirstOperation + static_cast<DISPID>(i);
        // A list, even an empty one, is binding: a name missing from it is unknown. The miss is
        // not recorded, so the next lookup asks the client again.
        if (const std::optional<std::vector<BStr>> listed = client_->operationNames()) {
            for (const BStr& op : *listed) {
                if (sameName(op, name)) {
                    operations_.push_back(op);
                    return kDispFirstOperation + static_cast<DISPID>(operations_.size() - 1);
                }
            }
            return DISPID_UNKNOWN;
        }
        // A client that does not list its operations: any name is handed on
        // and the client answers for it.
        operations_.push_back(name);
        return kDispFirstOperation + static_cast<DISPID>(operations_.size() - 1);
    }

    SoapClientPtr client_;
    // Append only: identifiers already given out are indexes into this vector, so removing or
    // reordering entries would make them call another operation.
    std::vector<BStr> operations_;
};

}  // namespace

ComPtr<IDispatch> makeSoapObject(SoapClientPtr client) {
    return makeObject<IDispatch, SoapObject>(std::move(client));
}

SoapClientPtr soapClientOf(IDispatch* object) {
    if (!object) return nullptr;
    ComPtr<IDispatch> ours;
    if (FAILED(object->QueryInterface(kIID_TarvikSoapClient, ours.putVoid())) || !ours) return nullptr;
    // The downcast is unchecked and relies on two things: only SoapObject answers this interface
    // identifier, and its QueryInterface returns the IDispatch base for it. The client pointer is
    // copied before ours releases the object.
    return static_cast<SoapObject*>(ours.get())->client();
}

// DispatchSoapClient

DISPID DispatchSoapClient::idOf(const BStr& name) {
    ComBstr text(name);
    LPOLESTR names[] = {text.get()};
    DISPID id = DISPID_UNKNOWN;
    // Error information found after a failure must be the object's own, not
    // what an earlier call left on the thread.
    SetErrorInfo(0, nullptr);
    HRESULT hr = object_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    // Only E_NOTIMPL leads to the second attempt; an unknown name, for example, is thrown at once.
    // Without IDispatchEx, hr stays E_NOTIMPL and is thrown too.
    if (hr == E_NOTIMPL) {
        // Script objects (a script's own class, say) may name their members
        // through IDispatchEx only.
        ComPtr<IDispatchEx> ex;
        if (SUCCEEDED(object_->QueryInterface(kIID_IDispatchEx, ex.putVoid())) && ex)
            hr = ex->GetDispID(text.get(), fdexNameCaseInsensitive, &id);
    }
    if (FAILED(hr)) throw errorFromHresult(hr, nullptr);
    return id;
}

void DispatchSoapClient::call(DISPID id, WORD flags, VariantList& args, bool namedPut, VARIANT* result) {
    args.reverse();  // rgvarg runs backwards
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params{args.data(), namedPut ? &putId : nullptr, args.size(), namedPut ? 1u : 0u};
    EXCEPINFO info{};
    UINT argErr = 0;
    SetErrorInfo(0, nullptr);
    HRESULT hr = object_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &info, &argErr);
    if (FAILED(hr)) throw errorFromHresult(hr, &info);
}

void DispatchSoapClient::init(const BStr& wsdlLocation, const BStr& serviceName, const BStr& portName,
                              const BStr& wsmlFile) {
    VariantList args;
    for (const BStr* s : {&wsdlLocation, &serviceName, &portName, &wsmlFile}) args.addText(*s);
    call(idOf(u"MSSoapInit"), DISPATCH_METHOD, args, false, nullptr);
}

void DispatchSoapClient::setProperty(const BStr& name, const Value& value) {
    VariantList args;
    args.addText(name);
    toVariant(value, args.add());
    call(idOf(u"ConnectorProperty"), DISPATCH_PROPERTYPUT, args, true, nullptr);
}

Value DispatchSoapClient::getProperty(const BStr& name) {
    VariantList args;
    args.addText(name);
    Variant result;
    call(idOf(u"ConnectorProperty"), DISPATCH_PROPERTYGET, args, false, result.get());
    return toValue(result.get());
}

// No list, as opposed to an empty one: a SoapObject over this client then accepts any operation
// name instead of refusing them all.
std::optional<std::vector<BStr>> DispatchSoapClient::operationNames() const { return std::nullopt; }

bool DispatchSoapClient::setTrace(TraceSink, std::vector<std::string>) { return false; }

BStr DispatchSoapClient::invoke(const BStr& operation, const std::vector<BStr>& arguments) {
    VariantList args;
    for (const BStr& a : arguments) args.addText(a);
    Variant result;
    call(idOf(operation), DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, false, result.get());
    Variant text;
    if (FAILED(VariantChangeType(text.get(), result.get(), 0, VT_BSTR))) throwError(errnum::kTypeMismatch);
    return toBStr(V_BSTR(text.get()));
}

}  // namespace tarvik::com
