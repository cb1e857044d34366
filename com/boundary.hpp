// The one boundary between COM callers and the engine: every method body runs
// inside callBoundary, which keeps the object alive for the whole call and
// turns an exception into the method's HRESULT and the thread's error
// information.
#pragma once

#include "com/win.hpp"

#include <exception>
#include <new>

#include "util/automation.hpp"

namespace tarvik::com {

// A failure HRESULT raised inside the COM layer itself (a null out-pointer, a
// failed system call); it travels to the caller as it is.
class ComError : public std::exception {
public:
    explicit ComError(HRESULT hr) noexcept : hr_(hr) {}
    HRESULT hr() const noexcept { return hr_; }
    const char* what() const noexcept override { return "COM error"; }

private:
    HRESULT hr_;
};

inline void check(HRESULT hr) {
    if (FAILED(hr)) throw ComError(hr);
}

// The HRESULT of an automation error number: numbers 0..65535 in the control
// facility (0x800A0000 + n), any other number as it is.
HRESULT hresultOf(int32_t number) noexcept;
// The automation error number a caller reads back from an HRESULT.
int32_t numberOf(HRESULT hr) noexcept;

// Sets the thread's error information for e (source defaulting to
// defaultSource) and returns its HRESULT.
HRESULT reportError(const AutomationError& e, const wchar_t* defaultSource, REFIID iid) noexcept;

// A reference to the object a method runs on, held until the method returns.
// A caller may release its last reference while the method runs (from inside
// an object of its own that the method calls, a SOAP client of the caller's
// say, or a default value read from an argument): the object then ends when
// the method is done with it, not in the middle.
class SelfReference {
public:
    explicit SelfReference(IUnknown* self) noexcept : self_(self) { self_->AddRef(); }
    ~SelfReference() { self_->Release(); }
    SelfReference(const SelfReference&) = delete;
    SelfReference& operator=(const SelfReference&) = delete;

private:
    IUnknown* self_;
};

// Runs body on the object self, holding a reference to it until the HRESULT
// is made, and maps what body throws: AutomationError -> its HRESULT with
// error information, ComError -> its HRESULT, bad_alloc -> E_OUTOFMEMORY,
// anything else -> E_UNEXPECTED.
template <class F>
HRESULT callBoundary(IUnknown* self, const wchar_t* defaultSource, REFIID iid, F&& body) noexcept {
    const SelfReference hold(self);
    try {
        body();
        return S_OK;
    } catch (const AutomationError& e) {
        return reportError(e, defaultSource, iid);
    } catch (const ComError& e) {
        SetErrorInfo(0, nullptr);
        return e.hr();
    } catch (const std::bad_alloc&) {
        SetErrorInfo(0, nullptr);
        return E_OUTOFMEMORY;
    } catch (...) {
        SetErrorInfo(0, nullptr);
        return E_UNEXPECTED;
    }
}

// Runs body, which returns an HRESULT, mapping what it throws as callBoundary
// does but leaving the thread's error information alone: for the entry points
// and for IDispatch::Invoke, whose members report their own errors.
template <class F>
HRESULT guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const ComError& e) {
        return e.hr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// What IDispatch::Invoke answers for a member that failed with hr:
// DISP_E_EXCEPTION with info filled from the thread's error information.
// Without an EXCEPINFO to fill, the member's own code is the only way the
// caller learns the error number: hr itself, the error information left on
// the thread for it to read.
HRESULT invokeFailure(HRESULT hr, EXCEPINFO* info) noexcept;

// The AutomationError that a failed call on an outside object stands for:
// its EXCEPINFO when it raised one, otherwise its error information.
AutomationError errorFromHresult(HRESULT hr, EXCEPINFO* info);

}  // namespace tarvik::com
