/*
 * Converts between automation VARIANTs and the engine's Value. toValue works on its own
 * dereferenced copy, keeps the types Value has, widens other small integers to 64 bits and falls
 * back to text; toVariant maps each alternative of Value to one variant type. A round trip can
 * therefore change the type: a VT_UI2 comes back as VT_I8.
 */
#include "com/variant.hpp"

#include <type_traits>
#include <variant>

#include "com/boundary.hpp"
#include "com/comptr.hpp"
#include "com/dispatch.hpp"

namespace tarvik::com {

Value toValue(const VARIANT* arg) {
    const VARIANT* v = derefArg(arg);
    if (!v) throw ComError(E_POINTER);
    Variant copy;
    // VariantCopyInd resolves VT_BYREF, so the switch sees plain types only, and the copy is
    // released on every way out, throws included.
    check(VariantCopyInd(copy.get(), const_cast<VARIANT*>(v)));
    VARIANT* c = copy.get();
    switch (V_VT(c)) {
        case VT_EMPTY:
            return Value();
        case VT_NULL:
            return Value::null();
        case VT_BSTR:
            return Value(toBStr(V_BSTR(c)));
        case VT_BOOL:
            // Anything other than VARIANT_FALSE counts as true, not just the usual -1.
            return Value(V_BOOL(c) != VARIANT_FALSE);
        case VT_UI1:
            return Value(static_cast<uint8_t>(V_UI1(c)));
        case VT_I2:
            return Value(static_cast<int16_t>(V_I2(c)));
        case VT_I4:
            return Value(static_cast<int32_t>(V_I4(c)));
        case VT_I8:
            return Value(static_cast<int64_t>(V_I8(c)));
        case VT_I1:
            // The signed char cast keeps the sign even where plain char is unsigned: the byte 0xFF
            // becomes -1, not 255.
            return Value(int64_t{static_cast<signed char>(V_I1(c))});
        case VT_UI2:
            return Value(int64_t{V_UI2(c)});
        case VT_UI4:
            // Value has no unsigned 32-bit type; in 64 bits 4294967295 stays positive, where
            // int32_t would make it -1.
            return Value(int64_t{V_UI4(c)});
        case VT_INT:
            return Value(int64_t{V_INT(c)});
        case VT_UINT:
            return Value(int64_t{V_UINT(c)});
        case VT_R4:
            return Value(static_cast<float>(V_R4(c)));
        case VT_R8:
            return Value(static_cast<double>(V_R8(c)));
        case VT_DATE:
            return Value(Date{V_DATE(c)});
        default: {
            // Currency, decimals, the largest integers and objects with a
            // default value: their text as automation gives it.
            Variant text;
            // Contents with no text form, such as arrays, end in a type mismatch.
            if (FAILED(VariantChangeType(text.get(), c, 0, VT_BSTR))) throwError(errnum::kTypeMismatch);
            return Value(toBStr(V_BSTR(text.get())));
        }
    }
}

void toVariant(const Value& value, VARIANT* out) {
    // Overwrites out without clearing it, so the caller must not pass a variant that still owns
    // something; afterwards the caller owns the contents.
    VariantInit(out);
    std::visit(
        [out](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                V_VT(out) = VT_EMPTY;
            } else if constexpr (std::is_same_v<T, Null>) {
                V_VT(out) = VT_NULL;
            } else if constexpr (std::is_same_v<T, BStr>) {
                // The string is allocated before the type is set, so if allocation throws, out is
                // still a valid VT_EMPTY.
                V_BSTR(out) = allocBstr(x);
                V_VT(out) = VT_BSTR;
            } else if constexpr (std::is_same_v<T, bool>) {
                V_VT(out) = VT_BOOL;
                // VARIANT_TRUE is -1, so the bool cannot simply be assigned, as that would store
                // 1.
                V_BOOL(out) = x ? VARIANT_TRUE : VARIANT_FALSE;
            } else if constexpr (std::is_same_v<T, uint8_t>) {
                V_VT(out) = VT_UI1;
                V_UI1(out) = x;
            } else if constexpr (std::is_same_v<T, int16_t>) {
                V_VT(out) = VT_I2;
                V_I2(out) = x;
            } else if constexpr (std::is_same_v<T, int32_t>) {
                V_VT(out) = VT_I4;
                V_I4(out) = x;
            } else if constexpr (std::is_same_v<T, int64_t>) {
                V_VT(out) = VT_I8;
                V_I8(out) = x;
            } else if constexpr (std::is_same_v<T, float>) {
                V_VT(out) = VT_R4;
                V_R4(out) = x;
            } else if constexpr (std::is_same_v<T, double>) {
                V_VT(out) = VT_R8;
                V_R8(out) = x;
            } else if constexpr (std::is_same_v<T, Date>) {
                V_VT(out) = VT_DATE;
                V_DATE(out) = x.value;
            }
        },
        value.storage());
}

}  // namespace tarvik::com
