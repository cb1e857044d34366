// The two creatable classes, TarvikWS and Util, their class factories and the
// entry points that hand the factories out. Each method converts its
// arguments, calls the engine inside the one boundary, and converts the result.
#include <new>

#include "client/tarvik_ws.hpp"
#include "com/boundary.hpp"
#include "com/com_object.hpp"
#include "com/comptr.hpp"
#include "com/dispatch.hpp"
#include "com/guids.hpp"
#include "com/module.hpp"
#include "com/soap_object.hpp"
#include "com/trace_switch.hpp"
#include "com/variant.hpp"
#include "soap/client.hpp"
#include "util/util.hpp"

namespace tarvik::com {
namespace {

// The text of an [in, out] string argument; the caller's BSTR is not touched.
BStr in(const BSTR* p) {
    if (!p) throw ComError(E_POINTER);
    return toBStr(*p);
}
template <class T>
T in(const T* p) {
    if (!p) throw ComError(E_POINTER);
    return *p;
}
template <class T>
T* out(T* p) {
    if (!p) throw ComError(E_POINTER);
    return p;
}
// A scalar out-parameter after the call: zero when the call failed.
template <class T>
HRESULT outValue(T* p, HRESULT hr) noexcept {
    if (FAILED(hr) && p) *p = T{};
    return hr;
}

// IDispatch and ISupportErrorInfo for a class whose default interface is the
// dual interface Itf, and the boundary every member runs in: whether called
// through the vtable or through Invoke, the object lives until the member
// returns, whatever the caller releases meanwhile. Derived names the
// identifiers its interface answers to (ownsInterface); IUnknown and
// IDispatch answer with the same interface.
template <class Derived, class Itf>
class DualObject : public ComObject<Derived, Itf, ISupportErrorInfo> {
public:
    DualObject(REFIID iid, const wchar_t* source) : iid_(iid), source_(source), dispatch_(iid) {}

    void* interfaceFor(REFIID iid) noexcept {
        if (iid == IID_IUnknown || iid == IID_IDispatch || Derived::ownsInterface(iid))
            return static_cast<Itf*>(this);
        if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
        return nullptr;
    }
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override {
        return Derived::ownsInterface(iid) ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { return dispatch_.getTypeInfoCount(count); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        return dispatch_.getTypeInfo(index, info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return dispatch_.getIDsOfNames(names, count, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override {
        // The dispatcher reads the member's description again after the call.
        const SelfReference hold(static_cast<Itf*>(this));
        return dispatch_.invoke(static_cast<Itf*>(this), riid, member, flags, params, result, excepInfo, argErr);
    }

protected:
    // A member's body, inside the boundary.
    template <class F>
    HRESULT call(F&& body) {
        return callBoundary(static_cast<Itf*>(this), source_, iid_, std::forward<F>(body));
    }

private:
    const IID iid_;
    const wchar_t* const source_;
    TypeInfoDispatch dispatch_;
};

class TarvikWSObject final : public DualObject<TarvikWSObject, _TarvikWS> {
public:
    TarvikWSObject() : DualObject(IID__TarvikWS, kProgIdTarvikWS), engine_(soap::clientFactory()) {
        engine_.setTrace(traceOfNewObject());
    }

    // Callers built against an earlier version know the interface by an
    // alias identifier, ask for it under that one and ask under it whether
    // errors carry information.
    static bool ownsInterface(REFIID iid) noexcept {
        return iid == IID__TarvikWS || iid == kIID_TarvikWS_v0 || iid == kIID_TarvikWS_v1;
    }

    HRESULT STDMETHODCALLTYPE Init(BSTR* wsdl, BSTR* port) override {
        return call([&] { engine_.Init(in(wsdl), in(port)); });
    }
    HRESULT STDMETHODCALLTYPE SetProxy(BSTR* server, BSTR* port) override {
        return call([&] { engine_.SetProxy(in(server), in(port)); });
    }
    HRESULT STDMETHODCALLTYPE Authenticate(BSTR* user, BSTR* pass, BSTR* esnif, VARIANT_BOOL* result) override {
        return value(result, [&] {
            return engine_.Authenticate(in(user), in(pass), in(esnif)) ? VARIANT_TRUE : VARIANT_FALSE;
        });
    }
    HRESULT STDMETHODCALLTYPE SendMessage(BSTR* recipient, BSTR* type, BSTR* message, BSTR* format,
                                          LONG* result) override {
        return number<int32_t>(result, [&](int32_t& r) {
            engine_.SendMessage(in(recipient), in(type), in(message), in(format), r);
        });
    }
    HRESULT STDMETHODCALLTYPE GetPendingMessages(DATE* from, short* result) override {
        return number<int16_t>(result, [&](int16_t& r) { engine_.GetPendingMessages(in(from), r); });
    }
    HRESULT STDMETHODCALLTYPE GetPendingMessagesStringDate(BSTR* from, short* result) override {
        return number<int16_t>(result, [&](int16_t& r) { engine_.GetPendingMessagesStringDate(in(from), r); });
    }
    HRESULT STDMETHODCALLTYPE get_ListPendingFullItem(short* pos, BSTR* result) override {
        return text(result, [&] { return engine_.ListPendingFullItem(in(pos)); });
    }
    HRESULT STDMETHODCALLTYPE get_ListPendingTrkIdItem(short* pos, BSTR* result) override {
        return text(result, [&] { return engine_.ListPendingTrkIdItem(in(pos)); });
    }
    HRESULT STDMETHODCALLTYPE GetMessageByLong(LONG* trkId, BSTR* result) override {
        return longText(result, [&](TextRoom& room) {
            engine_.GetMessageByLong(static_cast<int32_t>(in(trkId)), room);
        });
    }
    HRESULT STDMETHODCALLTYPE GetMessage(BSTR* trkId, BSTR* result) override {
        return longText(result, [&](TextRoom& room) { engine_.GetMessage(in(trkId), room); });
    }
    HRESULT STDMETHODCALLTYPE GetEntregueseAdmitase(BSTR* tipoDoc, BSTR* nif, BSTR* num, BSTR* matricula,
                                                    BSTR* result) override {
        return text(result,
                    [&] { return engine_.GetEntregueseAdmitase(in(tipoDoc), in(nif), in(num), in(matricula)); });
    }
    HRESULT STDMETHODCALLTYPE GetImportManifest(BSTR* portOfCall, BSTR* result) override {
        return text(result, [&] { return engine_.GetImportManifest(in(portOfCall)); });
    }
    HRESULT STDMETHODCALLTYPE GetEscala(BSTR* portOfCall, BSTR* result) override {
        return text(result, [&] { return engine_.GetEscala(in(portOfCall)); });
    }
    HRESULT STDMETHODCALLTYPE GetTrkId(BSTR* s, BSTR* result) override {
        return text(result, [&] { return engine_.GetTrkId(in(s)); });
    }
    HRESULT STDMETHODCALLTYPE get_ListPendingCount(short* result) override {
        return value(result, [&] { return engine_.ListPendingCount(); });
    }
    HRESULT STDMETHODCALLTYPE get_LastSyncDate(DATE* result) override {
        return value(result, [&] { return engine_.LastSyncDate(); });
    }
    HRESULT STDMETHODCALLTYPE get_LastSyncString(BSTR* result) override {
        return text(result, [&] { return engine_.LastSyncString(); });
    }
    HRESULT STDMETHODCALLTYPE GetGenericWS(BSTR* function, BSTR* params, BSTR* fields, BSTR* records,
                                           BSTR* result) override {
        return text(result,
                    [&] { return engine_.GetGenericWS(in(function), in(params), in(fields), in(records)); });
    }
    HRESULT STDMETHODCALLTYPE get_soap(IDispatch** result) override {
        return call([&] {
            *out(result) = nullptr;
            *result = soapObject().copy();
        });
    }
    HRESULT STDMETHODCALLTYPE putref_soap(IDispatch* value) override {
        return call([&] {
            if (!value) {
                engine_.setSoap(nullptr);
                soapFor_.reset();
                soapObject_.reset();
                return;
            }
            SoapClientPtr client = soapClientOf(value);
            if (!client) client = std::make_shared<DispatchSoapClient>(ComPtr<IDispatch>(value));
            engine_.setSoap(client);
            soapFor_ = client;
            soapObject_ = ComPtr<IDispatch>(value);
        });
    }
    HRESULT STDMETHODCALLTYPE SetTimeout(short* seconds) override {
        return call([&] { engine_.SetTimeout(in(seconds)); });
    }
    HRESULT STDMETHODCALLTYPE SetReintentos(short* count) override {
        return call([&] { engine_.SetReintentos(in(count)); });
    }
    HRESULT STDMETHODCALLTYPE SetSleepReintentos(short* seconds) override {
        return call([&] { engine_.SetSleepReintentos(in(seconds)); });
    }
    HRESULT STDMETHODCALLTYPE GetSOAP(IDispatch** result) override { return get_soap(result); }
    HRESULT STDMETHODCALLTYPE getTokenSeguridad(BSTR* result) override {
        return text(result, [&] { return engine_.getTokenSeguridad(); });
    }

private:
    // A number that the engine leaves in r even when it fails (-1 on a reply's
    // status), and that the caller's out-parameter receives either way.
    template <class T, class Out, class F>
    HRESULT number(Out* result, F&& body) {
        T r = 0;
        HRESULT hr = call([&] {
            out(result);
            body(r);
        });
        if (result) *result = r;
        return hr;
    }
    template <class F>
    HRESULT text(BSTR* result, F&& body) {
        return call([&] {
            *out(result) = nullptr;
            BSTR value = allocBstr(body());
            *result = value;
        });
    }
    // A text that may run to megabytes (a message): the engine writes it
    // straight into the BSTR the caller receives.
    template <class F>
    HRESULT longText(BSTR* result, F&& body) {
        return call([&] {
            *out(result) = nullptr;
            BstrRoom room;
            body(room);
            *result = room.detach();
        });
    }
    template <class T, class F>
    HRESULT value(T* result, F&& body) {
        return outValue(result, call([&] { *out(result) = static_cast<T>(body()); }));
    }

    // The COM object for the engine's current client: the same object for as
    // long as the engine keeps the same client.
    ComPtr<IDispatch> soapObject() {
        SoapClientPtr client = engine_.soap();
        // Rebuilds when the engine has changed its client or no object is cached. Otherwise
        // repeated reads give the same COM object, so scripts see one identity.
        if (client != soapFor_ || !soapObject_) {
            // A client that wraps a foreign object is answered with that object, not with a second
            // wrapper around the wrapper.
            if (auto outside = dynamic_cast<DispatchSoapClient*>(client.get()))
                soapObject_ = ComPtr<IDispatch>(outside->object());
            else
                soapObject_ = makeSoapObject(client);
            // Recorded after the object exists, so if makeSoapObject throws, the old pair stays
            // consistent and the next read tries again.
            soapFor_ = client;
        }
        return soapObject_;
    }

    tarvik::TarvikWS engine_;
    // The client that soapObject_ stands for. Holding it shared keeps the old client alive, so a
    // new one cannot reuse its address and pass for it in the comparison.
    SoapClientPtr soapFor_;
    ComPtr<IDispatch> soapObject_;
};

class UtilObject final : public DualObject<UtilObject, _Util> {
public:
    UtilObject() : DualObject(IID__Util, kProgIdUtil) {}

    static bool ownsInterface(REFIID iid) noexcept { return iid == IID__Util; }

    HRESULT STDMETHODCALLTYPE Encode64(VARIANT* plain, VARIANT* result) override {
        return variant(result, [&] { return util_.Encode64(toValue(plain)); });
    }
    HRESULT STDMETHODCALLTYPE Base64Decode(VARIANT* scrambled, VARIANT* result) override {
        return variant(result, [&] { return util_.Base64Decode(toValue(scrambled)); });
    }
    HRESULT STDMETHODCALLTYPE DateToString(DATE* d, BSTR* result) override {
        return call([&] {
            *out(result) = nullptr;
            BSTR value = allocBstr(util_.DateToString(in(d)));
            *result = value;
        });
    }
    HRESULT STDMETHODCALLTYPE StrToDate(BSTR* s, DATE* result) override {
        return outValue(result, call([&] { *out(result) = util_.StrToDate(in(s)); }));
    }

private:
    // The result is an out-parameter: what it held is not ours to free, and
    // after a failure it is empty.
    template <class F>
    HRESULT variant(VARIANT* result, F&& body) {
        HRESULT hr = call([&] {
            out(result);
            Value value = body();
            Variant converted;
            toVariant(value, converted.get());
            converted.moveTo(result);
        });
        if (FAILED(hr) && result) VariantInit(result);
        return hr;
    }

    tarvik::Util util_;
};

// One factory per class, living as long as the module.
template <class Object>
class ClassFactory final : public ModuleObject<ClassFactory<Object>, IClassFactory> {
public:
    void* interfaceFor(REFIID iid) noexcept {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) return static_cast<IClassFactory*>(this);
        return nullptr;
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Aggregation is refused because these objects forward no IUnknown calls to an outer
        // object.
        if (outer) return CLASS_E_NOAGGREGATION;
        return guarded([&] {
            useSystemCodePage();
            // attach takes over the initial reference of one. A successful query raises the count
            // to two and leaving the scope drops it to one, the caller's. A failed query leaves it
            // at one, so leaving the scope deletes the object.
            auto object = ComPtr<Object>::attach(new Object());
            return object->QueryInterface(iid, ppv);
        });
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // BOOL is an integer, so any non-zero value counts as a lock.
        lockModule(lock != FALSE);
        return S_OK;
    }
};

ClassFactory<TarvikWSObject> g_tarvikFactory;
ClassFactory<UtilObject> g_utilFactory;

}  // namespace
}  // namespace tarvik::com

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The query adds a reference to the factory, which counts as a live object. The library thus
    // stays loaded from here until the caller releases the factory.
    if (clsid == CLSID_TarvikWS) return tarvik::com::g_tarvikFactory.QueryInterface(iid, ppv);
    if (clsid == CLSID_Util) return tarvik::com::g_utilFactory.QueryInterface(iid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Idle means no live objects, no outstanding factory references and no LockServer locks.
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return tarvik::com::moduleIdle() ? S_OK : S_FALSE; }
