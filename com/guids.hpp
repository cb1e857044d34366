// Identifiers of the type library's entries, as C++ constants. The values are
// those of TarvikWS.idl; they never change.
#pragma once

#include "com/win.hpp"

#include "TarvikWS_h.h"

namespace tarvik::com {

// The alias entries name earlier versions of _TarvikWS; an object answers a
// query for either with its _TarvikWS interface.
inline constexpr GUID kIID_TarvikWS_v0 = {0x57560921, 0x43b3, 0x4648, {0xaf, 0x6b, 0x0b, 0x7c, 0x03, 0x14, 0xc6, 0x24}};
inline constexpr GUID kIID_TarvikWS_v1 = {0xd941e692, 0xed67, 0x49d9, {0x8d, 0x46, 0x94, 0x17, 0xbd, 0xf7, 0x33, 0x99}};

// The SOAP client objects of this module answer this private identifier, so
// that a client handed back to `soap` is recognised as one of ours.
inline constexpr GUID kIID_TarvikSoapClient = {0x45930e04, 0x3345, 0x46b1, {0x9d, 0xfa, 0xe5, 0xe8, 0x8f, 0x9a, 0xa5, 0xf0}};

inline constexpr wchar_t kProgIdTarvikWS[] = L"TarvikWebServices.TarvikWS";
inline constexpr wchar_t kProgIdUtil[] = L"TarvikWebServices.Util";
inline constexpr wchar_t kSourceSoapClient[] = L"TarvikWebServices.SoapClient";

}  // namespace tarvik::com
