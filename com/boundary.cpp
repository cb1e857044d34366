/*
 * Carries errors across the COM boundary both ways. Outward, reportError turns an AutomationError
 * into an HRESULT and leaves its texts on the thread, from where invokeFailure can move them into
 * an EXCEPINFO. Inward, errorFromHresult rebuilds an AutomationError from an EXCEPINFO or else
 * from the thread. GetErrorInfo empties the thread's slot, so the details can be fetched only
 * once.
 */
#include "com/boundary.hpp"

#include "com/comptr.hpp"

namespace tarvik::com {

HRESULT hresultOf(int32_t number) noexcept {
    // 429 (0x1AD) becomes 0x800A01AD; a negative number, already a full failure code, passes
    // unchanged.
    if (number >= 0 && number <= 0xFFFF) return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, number);
    return static_cast<HRESULT>(number);
}

int32_t numberOf(HRESULT hr) noexcept {
    // Undoes hresultOf: 0x800A01AD gives 429 again, while 0x80004005, of another facility, keeps
    // all its bits.
    if (HRESULT_FACILITY(hr) == FACILITY_CONTROL && (hr & 0x80000000)) return HRESULT_CODE(hr);
    return static_cast<int32_t>(hr);
}

HRESULT reportError(const AutomationError& e, const wchar_t* defaultSource, REFIID iid) noexcept {
    HRESULT hr = hresultOf(e.number());
    try {
        ComPtr<ICreateErrorInfo> create;
        if (FAILED(CreateErrorInfo(create.put()))) return hr;
        create->SetGUID(iid);
        if (e.hasSource()) {
            ComBstr source(e.source());
            create->SetSource(source.get());
        } else {
            create->SetSource(const_cast<LPOLESTR>(defaultSource));
        }
        ComBstr description(e.description());
        create->SetDescription(description.get());
        auto info = create.query<IErrorInfo>(IID_IErrorInfo);
        SetErrorInfo(0, info.get());
    } catch (...) {
        // No memory for the texts: the number alone still reaches the caller.
        SetErrorInfo(0, nullptr);
    }
    return hr;
}

namespace {

// Fills an EXCEPINFO from the thread's error information for a failed hr.
void fillExcepInfo(HRESULT hr, EXCEPINFO* info) noexcept {
    *info = EXCEPINFO{};
    info->scode = hr;
    ComPtr<IErrorInfo> error;
    if (GetErrorInfo(0, error.put()) == S_OK && error) {
        error->GetSource(&info->bstrSource);
        error->GetDescription(&info->bstrDescription);
        error->GetHelpFile(&info->bstrHelpFile);
        error->GetHelpContext(&info->dwHelpContext);
    }
}

}  // namespace

HRESULT invokeFailure(HRESULT hr, EXCEPINFO* info) noexcept {
    if (!info) return hr;
    fillExcepInfo(hr, info);
    return DISP_E_EXCEPTION;
}

AutomationError errorFromHresult(HRESULT hr, EXCEPINFO* info) {
    if (hr == DISP_E_EXCEPTION && info) {
        // The raiser may put off filling the texts until asked, so this must run before the
        // strings are taken.
        if (info->pfnDeferredFillIn) info->pfnDeferredFillIn(info);
        ComBstr source = ComBstr::attach(info->bstrSource);
        ComBstr description = ComBstr::attach(info->bstrDescription);
        ComBstr help = ComBstr::attach(info->bstrHelpFile);
        // The ComBstr objects own the strings now; clearing the pointers keeps the caller from
        // freeing them again.
        info->bstrSource = info->bstrDescription = info->bstrHelpFile = nullptr;
        // A raiser fills scode or wCode, not both: scode 0 with wCode 1004 gives 1004.
        int32_t number = info->scode ? numberOf(info->scode) : info->wCode;
        if (source.get()) return AutomationError(number, source.str(), description.str());
        return AutomationError(number, description.str());
    }
    ComPtr<IErrorInfo> error;
    if (GetErrorInfo(0, error.put()) == S_OK && error) {
        ComBstr source, description;
        error->GetSource(source.put());
        error->GetDescription(description.put());
        if (source.get()) return AutomationError(numberOf(hr), source.str(), description.str());
        return AutomationError(numberOf(hr), description.str());
    }
    return AutomationError(numberOf(hr));
}

}  // namespace tarvik::com
