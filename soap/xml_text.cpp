#include "soap/xml_text.hpp"

#include <algorithm>
#include <cstring>

#include "util/codec_kernels.hpp"

namespace tarvik::soap {

size_t findInvalidXmlChar(BStrView text) {
    const size_t n = text.size();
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

constexpr size_t kBlock = 64;

// Whether a block of kBlock bytes holds a byte that test picks: branch-free,
// so that the compiler can take the block a vector at a time.
template <typename Test>
inline bool blockHas(const unsigned char* p, Test test) {
    unsigned any = 0;
    for (size_t k = 0; k < kBlock; ++k) any |= test(p[k]) ? 1u : 0u;
    return any != 0;
}

inline bool notPlainAscii(unsigned char b) { return b >= 0x80 || (b < 0x20 && b != '\t' && b != '\n' && b != '\r'); }

// A byte that escaping writes as an entity, or one outside printable ASCII.
inline bool notCopiedAsIs(unsigned char b) {
    return b < 0x20 || b >= 0x7F || b == '&' || b == '<' || b == '>' || b == '"' || b == '\'';
}

}  // namespace

size_t firstNonPlainAscii(std::string_view utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i + kBlock <= n && !blockHas(p + i, notPlainAscii)) i += kBlock;
    for (; i < n; ++i)
        if (notPlainAscii(p[i])) return i;
    return std::string_view::npos;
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
    // One pass from UTF-16 to escaped UTF-8, through a buffer appended whole:
    // runs of plain ASCII a vector block at a time, the rest one character at
    // a time.
    constexpr size_t kChunk = 4096;
    char buf[kChunk + 16];
    const char16_t* p = text.data();
    const size_t n = text.size();
    out.reserve(out.size() + n);
    size_t i = 0;
    while (i < n) {
        size_t nb = 0;
        while (i < n && nb < kChunk) {
            const size_t run = kernels::narrowAscii(p + i, std::min(n - i, kChunk - nb), buf + nb, true);
            nb += run;
            i += run;
            for (const size_t stop = std::min(n, i + 16); i < stop && nb < kChunk;) {
                const char16_t c = p[i];
                if (c < 0x80) {
                    if (const char* e = entityFor(c)) {
                        const size_t len = std::strlen(e);
                        std::memcpy(buf + nb, e, len);
                        nb += len;
                    } else {
                        buf[nb++] = static_cast<char>(c);
                    }
                    ++i;
                } else {
                    // One character, or a surrogate pair, as toUtf8 writes it.
                    const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF;
                    const size_t take = pair ? 2 : 1;
                    const std::string one = toUtf8(text.substr(i, take));
                    i += take;
                    std::memcpy(buf + nb, one.data(), one.size());
                    nb += one.size();
                }
            }
        }
        out.append(buf, nb);
    }
}

void appendEscaped(std::string& out, std::string_view utf8) {
    out.reserve(out.size() + utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        // Blocks that need no entity are appended whole.
        size_t run = i;
        while (run + kBlock <= n && !blockHas(p + run, notCopiedAsIs)) run += kBlock;
        if (run > i) {
            out.append(utf8.data() + i, run - i);
            i = run;
        }
        for (const size_t stop = std::min(n, i + kBlock); i < stop; ++i) {
            if (const char* e = entityFor(p[i])) out += e;
            else out.push_back(static_cast<char>(p[i]));
        }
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
