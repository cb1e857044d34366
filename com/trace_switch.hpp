// Where the DLL's trace switch is read: the environment and the registry.
// What they mean (which wins, the levels, the file) is the engine's.
#pragma once

#include <memory>

#include "client/call_trace.hpp"

namespace tarvik::com {

// The trace of a new object as the switch stands now (null: off):
// TARVIK_TRACE and TARVIK_TRACE_LEVEL, else the values Trace and TraceLevel
// of HKCU\Software\TarvikWS, else those of HKLM\Software\TarvikWS (its
// 64-bit view, read alike by both builds).
std::shared_ptr<CallTrace> traceOfNewObject() noexcept;

}  // namespace tarvik::com
