#include "soap/xml_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "util/codec_kernels.hpp"
#include "util/utf8.hpp"

namespace tarvik::soap {

namespace {

// Texts up to this long (a token, a code, a date: most arguments) are first
// tried a character at a time, which costs less than setting up the vector
// loops for them.
constexpr size_t kShortText = 64;

}  // namespace

size_t findInvalidXmlChar(BStrView text) {
    const size_t n = text.size();
    if (n <= kShortText) {
        size_t i = 0;
        while (i < n && text[i] >= 0x20 && text[i] < 0xD800) ++i;
        if (i == n) return BStrView::npos;
    }
    for (size_t i = 0; i < n; ++i) {
        // Runs of ordinary characters a vector block at a time.
        if ((i & 15) == 0) {
            i += kernels::xmlSafeRun(text.data() + i, n - i);
            if (i >= n) break;
        }
        const char16_t c = text[i];
        if (c < 0x20) {
            if (c != u'\t' && c != u'\n' && c != u'\r') return i;
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= n || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return i;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return i;
        } else if (c == 0xFFFE || c == 0xFFFF) {
            return i;
        }
    }
    return BStrView::npos;
}

namespace {

inline bool notPlainAscii(unsigned char b) { return b >= 0x80 || (b < 0x20 && b != '\t' && b != '\n' && b != '\r'); }

inline bool needsEntity(unsigned char b) {
    return b == '&' || b == '<' || b == '>' || b == '"' || b == '\'' || b == '\r';
}

// The length of the leading run of bytes that stop does not pick: 16 bytes a
// vector at a time where the processor has them, the rest one by one.
template <typename VectorStop, typename Stop>
inline size_t runUntil(const char* p, size_t n, VectorStop vectorStop, Stop stop) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(vectorStop(x))))
            return i + static_cast<size_t>(__builtin_ctz(m));
    }
#else
    (void)vectorStop;
#endif
    while (i < n && !stop(static_cast<unsigned char>(p[i]))) ++i;
    return i;
}

#if defined(__SSE2__)
inline __m128i notPlainAsciiVector(__m128i x) {
    // Signed: the bytes from 0x80 count as below 0x20.
    __m128i ok = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n')));
    ok = _mm_or_si128(ok, _mm_cmpeq_epi8(x, _mm_set1_epi8('\r')));
    return _mm_andnot_si128(ok, _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
}

inline __m128i needsEntityVector(__m128i x) {
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')), _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\'')));
    return _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\r')));
}
#else
inline int notPlainAsciiVector(int) { return 0; }
inline int needsEntityVector(int) { return 0; }
#endif

}  // namespace

size_t firstNonPlainAscii(std::string_view utf8) {
    const size_t at = runUntil(utf8.data(), utf8.size(), notPlainAsciiVector, notPlainAscii);
    return at < utf8.size() ? at : std::string_view::npos;
}

namespace {

// The entity for an ASCII character that needs one, or null.
inline const char* entityFor(char32_t c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&apos;";
        case '\r': return "&#13;";
        default: return nullptr;
    }
}

}  // namespace

void appendEscaped(std::string& out, BStrView text) {
    if (text.size() <= kShortText) {
        // A short text of printable ASCII that needs no entity, as it stands.
        char plain[kShortText];
        size_t k = 0;
        for (; k < text.size(); ++k) {
            const char16_t c = text[k];
            if (c < 0x20 || c >= 0x7F || needsEntity(static_cast<unsigned char>(c))) break;
            plain[k] = static_cast<char>(c);
        }
        if (k == text.size()) {
            out.append(plain, k);
            return;
        }
    }
    // One pass from UTF-16 to escaped UTF-8: runs of plain ASCII a vector
    // block at a time, the rest one character at a time.
    utf8::appendFromUtf16(out, text.data(), text.size(), true, [](char16_t c, char* to) {
        if (const char* e = entityFor(c)) {
            const size_t len = std::strlen(e);
            std::memcpy(to, e, len);
            return len;
        }
        *to = static_cast<char>(c);
        return size_t{1};
    });
}

void appendEscaped(std::string& out, std::string_view utf8) {
    out.reserve(out.size() + utf8.size());
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        // A run that needs no entity is appended whole.
        const size_t run = runUntil(utf8.data() + i, n - i, needsEntityVector, needsEntity);
        out.append(utf8.data() + i, run);
        i += run;
        if (i < n) out += entityFor(static_cast<unsigned char>(utf8[i++]));
    }
}

std::string escaped(std::string_view utf8) {
    std::string out;
    appendEscaped(out, utf8);
    return out;
}

std::string maskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    auto hide = [&out](const std::string& secret) {
        if (secret.empty()) return;
        for (size_t pos = 0; (pos = out.find(secret, pos)) != std::string::npos; pos += 8)
            out.replace(pos, secret.size(), "********");
    };
    for (const std::string& secret : secrets) {
        hide(secret);
        hide(escaped(secret));
    }
    return out;
}

}  // namespace tarvik::soap
